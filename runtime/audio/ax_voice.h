// The AX voice parameter block as the host holds it (122 host-order words,
// whichever layout the guest uses) and the DSP's sample accelerator bound to
// one such block: ADPCM and PCM decoding from the host ARAM, loop and end
// handling, decoder history.
#pragma once

#include <cstdint>

#include "runtime/audio/aram.h"

struct AXPBGc {
  static constexpr uint32_t kWords = 122;
  static constexpr uint32_t kBytes = 244;
  static constexpr uint32_t kOlderBytes = 236;
  uint16_t w[kWords];
};

namespace AxVoice {
// Word numbers of the host block.
inline constexpr uint32_t kNextHigh = 0, kNextLow = 1;
inline constexpr uint32_t kSrcType = 4, kCoefSet = 5, kMixerControl = 6, kRunning = 7, kStream = 8;
inline constexpr uint32_t kVolumes = 9;  // nine (volume, step) pairs
inline constexpr uint32_t kUpdateCounts = 34;
inline constexpr uint32_t kUpdateListHigh = 39, kUpdateListLow = 40;
inline constexpr uint32_t kLastSamples = 41;
inline constexpr uint32_t kEnvelopeVolume = 50, kEnvelopeStep = 51;
inline constexpr uint32_t kLooping = 55, kFormat = 56;
inline constexpr uint32_t kLoopStart = 57, kEnd = 59, kCurrent = 61;
inline constexpr uint32_t kCoefficients = 63;
inline constexpr uint32_t kGain = 79, kPredScale = 80, kHistory1 = 81, kHistory2 = 82;
inline constexpr uint32_t kRatioHigh = 83, kRatioLow = 84, kPosition = 85, kRing = 86;
inline constexpr uint32_t kLoopPredScale = 90, kLoopHistory1 = 91, kLoopHistory2 = 92;
inline constexpr uint32_t kLowPassOn = 93, kLowPassState = 94, kLowPassA0 = 95, kLowPassB0 = 96;
inline constexpr uint32_t kLoopCounter = 97;
// The older layout: guest bytes 0-185 are words 0-92, bytes 186-235 words 97-121.
inline constexpr uint32_t kOlderFirstPartBytes = 186;
inline constexpr uint32_t kOlderSecondPartWord = 97;
inline constexpr uint32_t kOlderSecondPartBytes = 50;
}  // namespace AxVoice

namespace AxDspHle {

inline uint8_t ReadAramByte(uint32_t address) {
  static uint8_t* const aram = GcAramHostBase();
  return aram[address & 0xFFFFFF];
}

template <typename PB>
class AcceleratorT {
 public:
  PB* voice = nullptr;  // none: idle
  uint32_t loopStart = 0;
  uint32_t end = 0;
  uint32_t current = 0;
  uint16_t format = 0;
  int16_t gain = 0;
  int16_t history1 = 0;
  int16_t history2 = 0;
  uint16_t predScale = 0;
  bool endReached = false;
  // A sample was read since Bind: the block's decoder words need Store.
  bool dirty = false;

  // Fills the fields from the block at the start of a sub-frame.
  void Bind(PB* pb) {
    using namespace AxVoice;
    const uint16_t* w = pb->w;
    voice = pb;
    loopStart = (uint32_t(w[kLoopStart] & 0x3FFF) << 16) | w[kLoopStart + 1];
    end = (uint32_t(w[kEnd] & 0x3FFF) << 16) | w[kEnd + 1];
    current = ((uint32_t(w[kCurrent]) << 16) & 0xBFFF0000u) | w[kCurrent + 1];
    format = w[kFormat];
    gain = int16_t(w[kGain]);
    history1 = int16_t(w[kHistory1]);
    history2 = int16_t(w[kHistory2]);
    predScale = w[kPredScale] & 0x7F;
    endReached = false;
    dirty = false;
  }

  // The decoder state into the block, as if written after every sample.
  void Store() {
    if (!dirty) return;
    using namespace AxVoice;
    uint16_t* w = voice->w;
    w[kCurrent] = uint16_t(current >> 16);
    w[kCurrent + 1] = uint16_t(current);
    w[kHistory1] = uint16_t(history1);
    w[kHistory2] = uint16_t(history2);
    w[kPredScale] = predScale;
    dirty = false;
  }

  static uint8_t ReadAram8(uint32_t address) { return ReadAramByte(address); }

  uint32_t CurrentRawSample() const {
    switch (format & 3) {
      case 0: {
        const uint8_t b = ReadAramByte(current >> 1);
        return (current & 1) ? (b & 0xF) : (b >> 4);
      }
      case 1: return ReadAramByte(current);
      case 2: return uint32_t(ReadAramByte(current * 2) << 8) | ReadAramByte(current * 2 + 1);
      default: return 0;
    }
  }

  int16_t ReadSample() {
    using namespace AxVoice;
    if (!voice || endReached) return 0;
    const uint32_t raw = CurrentRawSample();
    const uint32_t k = (predScale >> 4) & 7;
    const int32_t c1 = int16_t(voice->w[kCoefficients + 2 * k]);
    const int32_t c2 = int16_t(voice->w[kCoefficients + 2 * k + 1]);
    const uint32_t decoding = (format >> 2) & 3;
    int16_t out;
    uint32_t step;
    if (decoding != 0) {
      static constexpr uint8_t kShift[4] = {11, 0, 16, 11};
      const uint32_t g = kShift[(format >> 4) & 3];
      const int32_t s = int16_t(uint16_t(raw));
      // Three terms of up to 2^30 each: the sum wraps, as the 16-bit result does.
      const uint32_t sum = uint32_t((s * gain) >> g) + uint32_t((c1 * history1) >> g) + uint32_t((c2 * history2) >> g);
      out = int16_t(uint16_t(sum));
      history2 = history1;
      history1 = out;
      if (decoding != 1) ++current;
      step = 1;
    } else {
      const int32_t n = int32_t(raw << 28) >> 28;
      // A guest-set history may pass 2^31 here; the 64-bit sum clamps soundly.
      const int64_t predicted = (int64_t(c1) * history1 + int64_t(c2) * history2 + 0x400) >> 11;
      int64_t v = int64_t(n * (1 << (predScale & 0xF))) + predicted;
      v = v < -32767 ? -32767 : (v > 32767 ? 32767 : v);
      out = int16_t(v);
      history2 = history1;
      history1 = out;
      const uint32_t old = current;
      ++current;
      if (current == end && (end & 0xF) == 0) {
        current = loopStart + 1;
        step = 1;
      } else if ((end & 0xF) == 1 && old == end - 2) {
        current = loopStart;
        step = 1;
      } else if ((current & 0xF) == 0) {
        predScale = ReadAram8(current >> 1) & 0x7F;
        current += 2;
        step = 3;
      } else {
        step = 1;
      }
    }
    if (current == end + step) {
      current = loopStart;
      endReached = true;
      if (voice->w[kLooping] != 0) {
        predScale = voice->w[kLoopPredScale] & 0x7F;
        if (voice->w[kStream] == 1) {
          ++voice->w[kLoopCounter];
        } else {
          history1 = int16_t(voice->w[kLoopHistory1]);
          history2 = int16_t(voice->w[kLoopHistory2]);
        }
        endReached = false;
      } else {
        voice->w[kRunning] = 0;
      }
    }
    current &= 0xBFFFFFFFu;
    dirty = true;
    return out;
  }
};

}  // namespace AxDspHle
