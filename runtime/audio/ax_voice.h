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

inline uint8_t* GcAramHostBaseCached() {
  static uint8_t* const aram = GcAramHostBase();
  return aram;
}

inline uint8_t ReadAramByte(uint32_t address) { return GcAramHostBaseCached()[address & 0xFFFFFF]; }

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

  uint32_t CurrentRawSample() const { return Load().Raw(); }

  int16_t ReadSample() {
    if (!voice || endReached) return 0;
    Decoder d = Load();
    const int16_t out = d.Step(voice->w);
    Save(d);
    return out;
  }

  // `count` samples in a row, the decoder state kept in locals meanwhile.
  void Read(int16_t* out, uint32_t count) {
    if (!voice || endReached) {
      for (uint32_t i = 0; i < count; ++i) out[i] = 0;
      return;
    }
    Decoder d = Load();
    uint16_t* w = voice->w;
    uint32_t i = 0;
    if ((d.format & 0xF) == 0) i = d.RunAdpcm4(w, out, count);
    for (; i < count && !d.endReached; ++i) out[i] = d.Step(w);
    for (; i < count; ++i) out[i] = 0;
    Save(d);
  }

 private:
  struct Decoder {
    uint32_t loopStart, end, current;
    uint16_t format;
    int32_t gain, history1, history2;
    uint16_t predScale;
    bool endReached;

    uint32_t Raw() const {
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

    // Four-bit ADPCM, the common case, with the pair and the ARAM base kept
    // in registers; returns how many samples it produced (stops at an end).
    uint32_t RunAdpcm4(uint16_t* w, int16_t* out, uint32_t count) {
      using namespace AxVoice;
      const uint8_t* aram = GcAramHostBaseCached();
      uint32_t cur = current;
      int32_t h1 = history1, h2 = history2;
      uint32_t ps = predScale;
      int64_t c1 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7)]);
      int64_t c2 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7) + 1]);
      uint32_t i = 0;
      for (; i < count; ++i) {
        const uint8_t b = aram[(cur >> 1) & 0xFFFFFF];
        const int32_t n = int32_t(uint32_t((cur & 1) ? b : b >> 4) << 28) >> 28;
        // (n << scale) + (x >> 11) is (x + (n << scale) x 2048) >> 11 exactly; everything
        // but c1 x h1 is ready before the previous sample, which shortens the chain.
        const int64_t ready = c2 * h2 + 0x400 + int64_t(n * (1 << (ps & 0xF))) * 2048;
        int64_t v = (c1 * h1 + ready) >> 11;
        // A branch, not selects: clamping is rare in real material, and a
        // predicted branch keeps it off the sample-to-sample chain.
        if (uint64_t(v + 32767) > 65534) [[unlikely]]
          v = v < 0 ? -32767 : 32767;
        h2 = h1;
        h1 = int32_t(v);
        out[i] = int16_t(v);
        const uint32_t old = cur;
        ++cur;
        uint32_t step = 1;
        if (cur == end && (end & 0xF) == 0) {
          cur = loopStart + 1;
        } else if ((end & 0xF) == 1 && old == end - 2) {
          cur = loopStart;
        } else if ((cur & 0xF) == 0) {
          ps = aram[(cur >> 1) & 0xFFFFFF] & 0x7F;
          c1 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7)]);
          c2 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7) + 1]);
          cur += 2;
          step = 3;
        }
        if (cur == end + step) [[unlikely]] {
          current = cur, history1 = h1, history2 = h2, predScale = uint16_t(ps);
          EndOfData(w);
          current &= 0xBFFFFFFFu;
          return i + 1;
        }
        cur &= 0xBFFFFFFFu;
      }
      current = cur, history1 = h1, history2 = h2, predScale = uint16_t(ps);
      return i;
    }

    // The end of the sample data: loop, or stop the voice.
    void EndOfData(uint16_t* w) {
      using namespace AxVoice;
      current = loopStart;
      endReached = true;
      if (w[kLooping] != 0) {
        predScale = w[kLoopPredScale] & 0x7F;
        if (w[kStream] == 1) {
          ++w[kLoopCounter];
        } else {
          history1 = int16_t(w[kLoopHistory1]);
          history2 = int16_t(w[kLoopHistory2]);
        }
        endReached = false;
      } else {
        w[kRunning] = 0;
      }
    }

    [[gnu::always_inline]] int16_t Step(uint16_t* w) {
      using namespace AxVoice;
      const uint32_t raw = Raw();
      const uint32_t k = (predScale >> 4) & 7;
      const int32_t c1 = int16_t(w[kCoefficients + 2 * k]);
      const int32_t c2 = int16_t(w[kCoefficients + 2 * k + 1]);
      const uint32_t decoding = (format >> 2) & 3;
      int16_t out;
      uint32_t step;
      if (decoding != 0) {
        static constexpr uint8_t kShift[4] = {11, 0, 16, 11};
        const uint32_t g = kShift[(format >> 4) & 3];
        const int32_t s = int16_t(uint16_t(raw));
        // Three terms of up to 2^30 each: the sum wraps, as the 16-bit result does.
        const uint32_t sum =
            uint32_t((s * gain) >> g) + uint32_t((c1 * history1) >> g) + uint32_t((c2 * history2) >> g);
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
          predScale = ReadAramByte(current >> 1) & 0x7F;
          current += 2;
          step = 3;
        } else {
          step = 1;
        }
      }
      if (current == end + step) [[unlikely]] EndOfData(w);
      current &= 0xBFFFFFFFu;
      return out;
    }
  };

  Decoder Load() const {
    return {loopStart, end, current, format, gain, history1, history2, predScale, endReached};
  }
  void Save(const Decoder& d) {
    current = d.current;
    history1 = int16_t(d.history1);
    history2 = int16_t(d.history2);
    predScale = d.predScale;
    endReached = d.endReached;
    dirty = true;
  }
};

}  // namespace AxDspHle
