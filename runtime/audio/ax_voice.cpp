// Command 3: every voice of the list read into a host block, its queued
// updates applied per sub-frame, resampled, enveloped, filtered and mixed into
// the enabled mix buffers, and the block written back in the layout it came in.
#include "runtime/audio/ax_voice.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/mix_memory.h"

namespace AXWii {
namespace {

using namespace AxVoice;
using Accelerator = AxDspHle::AcceleratorT<AXPBGc>;

constexpr uint32_t kSubFrames = 5;
constexpr uint32_t kSubFrameSamples = 32;
constexpr uint32_t kUpdateEntries = 32;
constexpr uint32_t kMaxVoices = 256;

// Per mix buffer: the word of its (volume, step) pair and of its last sample.
constexpr uint8_t kVolumeWord[kMixBufferCount] = {9, 11, 23, 13, 15, 25, 17, 19, 21};
constexpr uint8_t kLastSampleWord[kMixBufferCount] = {41, 44, 47, 42, 45, 48, 43, 46, 49};

constexpr uint32_t Bit(MixBuffer b) { return 1u << b; }

struct MixerFlags {
  uint32_t on = 0;    // one bit per mix buffer
  uint32_t ramp = 0;
};

MixerFlags StandardMapping(uint16_t c) {
  MixerFlags f;
  auto set = [&](uint32_t bit, MixBuffer b) { if (c & (1u << bit)) f.on |= Bit(b); };
  auto ramp = [&](uint32_t bit, uint32_t buffers) { if (c & (1u << bit)) f.ramp |= buffers; };
  set(0, kMainLeft); set(1, kMainRight); set(2, kMainSurround);
  set(4, kAuxALeft); set(5, kAuxARight); set(7, kAuxASurround);
  set(9, kAuxBLeft); set(10, kAuxBRight); set(12, kAuxBSurround);
  ramp(3, Bit(kMainLeft) | Bit(kMainRight) | Bit(kMainSurround));
  ramp(6, Bit(kAuxALeft) | Bit(kAuxARight));
  ramp(8, Bit(kAuxASurround));
  ramp(11, Bit(kAuxBLeft) | Bit(kAuxBRight));
  ramp(13, Bit(kAuxBSurround));
  return f;
}

MixerFlags OlderMapping(uint16_t c) {
  MixerFlags f;
  f.on = Bit(kMainLeft) | Bit(kMainRight);
  const uint32_t low = c & 7;
  if (!(c & 0x10)) {
    if (c & 1) f.on |= Bit(kAuxALeft) | Bit(kAuxARight);
    if (c & 2) f.on |= Bit(kAuxBLeft) | Bit(kAuxBRight);
    if (c & 4) {
      f.on |= Bit(kMainSurround);
      if (c & 1) f.on |= Bit(kAuxASurround);
      if (c & 2) f.on |= Bit(kAuxBSurround);
    }
  } else if (low == 0) {
    f.on |= Bit(kAuxBLeft) | Bit(kAuxBRight);
  } else if (low == 1) {
    f.on |= Bit(kAuxALeft) | Bit(kAuxARight) | Bit(kAuxASurround) | Bit(kAuxBLeft) | Bit(kAuxBRight);
  }
  if (c & 8) f.ramp = (1u << kMixBufferCount) - 1;
  return f;
}

inline int32_t Clamp16(int64_t v) { return int32_t(std::clamp<int64_t>(v, -32768, 32767)); }

// One output of the polyphase or linear converter from the four history
// samples s (oldest first) at fractional position f.
inline int32_t Convert(const int16_t* table, const int16_t* s, uint32_t f) {
  if (table) {
    const int16_t* c = table + (f >> 9) * 4;
    const int64_t sum = int64_t(c[0]) * s[0] + int64_t(c[1]) * s[1] + int64_t(c[2]) * s[2] + int64_t(c[3]) * s[3];
    return Clamp16(sum >> 15);
  }
  const int64_t a = s[0], b = s[1];
  return f == 0 ? int32_t(a) : int16_t(uint16_t(uint64_t(a * (0x10000 - int64_t(f)) + b * int64_t(f)) >> 16));
}

// The converter: 32 samples from the accelerator through the four-sample
// history. The reads an output needs follow from the ratio alone, so a
// sub-frame's input is decoded in one run and the history is a window into it.
constexpr uint32_t kMaxRun = 2048;

void Resample(AXWii::AxInstance& ax, uint16_t* w, Accelerator& acc, int32_t (&out)[kSubFrameSamples]) {
  alignas(32) int16_t seq[4 + kMaxRun];  // the history, oldest first, then every sample read
  for (uint32_t j = 0; j < 4; ++j) seq[j] = int16_t(w[kRing + j]);
  const uint16_t type = w[kSrcType];
  if (type >= 2) {
    acc.Read(seq + 4, kSubFrameSamples);
    for (uint32_t i = 0; i < kSubFrameSamples; ++i) out[i] = seq[4 + i];
    for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(seq[kSubFrameSamples + j]);
    return;
  }
  const uint16_t set = w[kCoefSet];
  const int16_t* table = type == 0 && ax.coefficientsLoaded && set < 4 ? ax.coefficients + set * 128 * 4 : nullptr;
  const uint32_t p0 = w[kPosition];
  uint32_t p = p0;
  const uint32_t r = (uint32_t(w[kRatioHigh]) << 16) | w[kRatioLow];
  alignas(32) uint32_t first[kSubFrameSamples];  // per output: samples read before it
  alignas(32) uint32_t phase[kSubFrameSamples];
  // Output i sits at p0 + (i + 1) r in sixteenths of a sample: the samples read
  // before it are the whole part, its phase the fraction.
  const uint64_t total = p0 + uint64_t{kSubFrameSamples} * r;
  const uint64_t reads = total >> 16;
  w[kPosition] = uint16_t(total);
  if (reads <= kMaxRun) {
    // Every position then fits in 32 bits.
    const __m256i step = _mm256_set1_epi32(int(8 * r));
    __m256i at = _mm256_add_epi32(_mm256_set1_epi32(int(p0)),
                                  _mm256_mullo_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), _mm256_set1_epi32(int(r))));
    for (uint32_t i = 0; i < kSubFrameSamples; i += 8, at = _mm256_add_epi32(at, step)) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(first + i), _mm256_srli_epi32(at, 16));
      _mm256_store_si256(reinterpret_cast<__m256i*>(phase + i), _mm256_and_si256(at, _mm256_set1_epi32(0xFFFF)));
    }
    acc.Read(seq + 4, uint32_t(reads));
    if (table && ax.coefficientsAboveMin) {
      // Two products per 32-bit lane (pmaddwd), four outputs a register. The
      // 64-bit sum of an output's two pair sums, shifted by 15, is the sum of
      // their shifted high parts plus the carry of their low 15 bits.
      auto pairs = [&](uint32_t i) {
        auto two = [&](const int16_t* a, const int16_t* b) {
          return _mm_castpd_si128(
              _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                           reinterpret_cast<const double*>(b)));
        };
        const __m256i c = _mm256_set_m128i(two(table + (phase[i + 2] >> 9) * 4, table + (phase[i + 3] >> 9) * 4),
                                           two(table + (phase[i] >> 9) * 4, table + (phase[i + 1] >> 9) * 4));
        const __m256i s = _mm256_set_m128i(two(seq + first[i + 2], seq + first[i + 3]),
                                           two(seq + first[i], seq + first[i + 1]));
        return _mm256_madd_epi16(c, s);
      };
      const __m256i low = _mm256_set1_epi32(0x7FFF);
      for (uint32_t i = 0; i < kSubFrameSamples; i += 8) {
        const __m256i a = pairs(i), b = pairs(i + 4);
        const __m256i high = _mm256_hadd_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15));
        const __m256i carry =
            _mm256_srli_epi32(_mm256_hadd_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 15);
        // hadd interleaves the halves: outputs 0 1 4 5 2 3 6 7.
        __m256i v = _mm256_permute4x64_epi64(_mm256_add_epi32(high, carry), 0xD8);
        v = _mm256_max_epi32(_mm256_min_epi32(v, _mm256_set1_epi32(32767)), _mm256_set1_epi32(-32768));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), v);
      }
    } else {
      for (uint32_t i = 0; i < kSubFrameSamples; ++i) out[i] = Convert(table, seq + first[i], phase[i]);
    }
    for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(seq[reads + j]);
    return;
  }
  // A guest ratio this large reads more than one run holds: through a ring.
  int16_t ring[4] = {seq[0], seq[1], seq[2], seq[3]};
  uint32_t oldest = 0;
  uint32_t q = p0;
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) {
    q += r;
    for (uint32_t n = q >> 16; n; --n) {
      ring[oldest] = acc.ReadSample();
      oldest = (oldest + 1) & 3;
    }
    q &= 0xFFFF;
    const int16_t s[4] = {ring[oldest], ring[(oldest + 1) & 3], ring[(oldest + 2) & 3], ring[(oldest + 3) & 3]};
    out[i] = Convert(table, s, q);
  }
  for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(ring[(oldest + j) & 3]);
}

void Envelope(uint16_t* w, int32_t (&s)[kSubFrameSamples]) {
  const uint16_t v0 = w[kEnvelopeVolume], d = w[kEnvelopeStep];
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) {
    const int32_t v = int16_t(uint16_t(v0 + d * i));
    s[i] = Clamp16((s[i] * v) >> 15);
  }
  w[kEnvelopeVolume] = uint16_t(v0 + 32 * d);
}

void LowPass(uint16_t* w, int32_t (&s)[kSubFrameSamples]) {
  const int64_t a0 = w[kLowPassA0], b0 = int16_t(w[kLowPassB0]);
  int64_t y = int16_t(w[kLowPassState]);
  // With a0 up to 65535 the sum passes 2^31: formed in 64 bits.
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) {
    y = (s[i] * a0 + y * b0) >> 15;
    // A branch keeps the rare clamp off the sample-to-sample chain.
    if (uint64_t(y + 32768) > 65535) [[unlikely]]
      y = y < 0 ? -32768 : 32767;
    s[i] = int32_t(y);
  }
  w[kLowPassState] = uint16_t(int16_t(y));
}

void MixInto(uint16_t* w, const int32_t (&s)[kSubFrameSamples], int32_t* buffer, uint32_t n, bool ramp) {
  const uint16_t v0 = w[kVolumeWord[n]];
  const uint16_t d = ramp ? w[kVolumeWord[n] + 1] : 0;
  int32_t c[kSubFrameSamples];
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) {
    const int32_t v = uint16_t(v0 + d * i);
    c[i] = Clamp16((s[i] * v) >> 15);
  }
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) buffer[i] = int32_t(uint32_t(buffer[i]) + uint32_t(c[i]));
  w[kVolumeWord[n]] = uint16_t(v0 + 32 * d);
  w[kLastSampleWord[n]] = uint16_t(int16_t(c[kSubFrameSamples - 1]));
}

struct Update {
  uint16_t word, value;
};

void ProcessVoice(AxInstance& ax, AXPBGc& pb, const Update (&updates)[kUpdateEntries], bool older) {
  uint16_t* w = pb.w;
  if (w[kRunning] == 1) ++ax.runningVoices;
  uint32_t start = 0;
  Accelerator acc;
  for (uint32_t m = 0; m < kSubFrames; ++m) {
    const uint32_t count = w[kUpdateCounts + m];
    if (start <= 31 && count > 0 && start + count <= kUpdateEntries)
      for (uint32_t e = start; e < start + count; ++e)
        if (updates[e].word < AXPBGc::kWords) w[updates[e].word] = updates[e].value;
    start += count;
    const MixerFlags flags = older ? OlderMapping(w[kMixerControl]) : StandardMapping(w[kMixerControl]);
    if (w[kRunning] != 1) continue;
    acc.Bind(&pb);
    alignas(32) int32_t samples[kSubFrameSamples];
    Resample(ax, w, acc, samples);
    acc.Store();
    Envelope(w, samples);
    if (w[kLowPassOn]) LowPass(w, samples);
    for (uint32_t n = 0; n < kMixBufferCount; ++n)
      if (flags.on & (1u << n)) MixInto(w, samples, ax.mix[n] + m * kSubFrameSamples, n, flags.ramp & (1u << n));
  }
}

}  // namespace

void ProcessVoiceList(uint32_t address) {
  AxInstance& ax = Instance();
  const bool older = ax.microcodeHash == kOlderMicrocodeHash;
  for (uint32_t voices = 0; address != 0 && voices < kMaxVoices; ++voices) {
    // The copies write every word they cover; only what they leave is cleared.
    AXPBGc pb;
    Update updates[kUpdateEntries];
    if (older) {
      CopyGuestToStruct(address, 0, pb.w, 0, kOlderFirstPartBytes);
      std::fill(pb.w + kOlderFirstPartBytes / 2, pb.w + kOlderSecondPartWord, uint16_t(0));
      CopyGuestToStruct(address, kOlderFirstPartBytes, pb.w, 2 * kOlderSecondPartWord, kOlderSecondPartBytes);
    } else {
      CopyGuestToStruct(address, 0, pb.w, 0, AXPBGc::kBytes);
    }
    const uint32_t list = (uint32_t(pb.w[kUpdateListHigh]) << 16) | pb.w[kUpdateListLow];
    if (list != 0) CopyGuestToStruct(list, 0, updates, 0, sizeof(updates));
    else std::memset(updates, 0, sizeof updates);
    ProcessVoice(ax, pb, updates, older);
    if (older) {
      CopyStructToGuest(pb.w, 0, address, 0, kOlderFirstPartBytes);
      CopyStructToGuest(pb.w, 2 * kOlderSecondPartWord, address, kOlderFirstPartBytes, kOlderSecondPartBytes);
    } else {
      CopyStructToGuest(pb.w, 0, address, 0, AXPBGc::kBytes);
    }
    address = (uint32_t(pb.w[kNextHigh]) << 16) | pb.w[kNextLow];
  }
}

}  // namespace AXWii
