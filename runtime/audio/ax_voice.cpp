// Command 3: every voice of the list read into a host block, its queued
// updates applied per sub-frame, resampled, enveloped, filtered and mixed into
// the enabled mix buffers, and the block written back in the layout it came in.
#include "runtime/audio/ax_voice.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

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

uint32_t UpdateList(const AXPBGc& pb) { return (uint32_t(pb.w[kUpdateListHigh]) << 16) | pb.w[kUpdateListLow]; }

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

// A volume that steps by d per sample from v0, eight samples a register:
// v0 + d i in 32-bit lanes (wrapped to 16 bits by the user).
struct Ramp {
  __m256i at, step;
  Ramp(uint32_t v0, uint32_t d)
      : at(_mm256_add_epi32(_mm256_set1_epi32(int(v0)),
                            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(d))))),
        step(_mm256_set1_epi32(int(8 * d))) {}
  __m256i Next() {
    const __m256i v = at;
    at = _mm256_add_epi32(at, step);
    return v;
  }
};

// (s v) >> 15 clamped to 16 bits; s and v both fit 16 bits, so s v fits 32.
inline __m256i ScaleClamp(__m256i s, __m256i v) {
  const __m256i p = _mm256_srai_epi32(_mm256_mullo_epi32(s, v), 15);
  return _mm256_max_epi32(_mm256_min_epi32(p, _mm256_set1_epi32(32767)), _mm256_set1_epi32(-32768));
}

template <uint32_t L>
void Envelope(uint16_t* w, int32_t (&s)[L]) {
  const uint16_t v0 = w[kEnvelopeVolume], d = w[kEnvelopeStep];
  Ramp ramp(v0, d);
  for (uint32_t i = 0; i < L; i += 8) {
    // The volume is signed: its 16 bits sign-extended.
    const __m256i v = _mm256_srai_epi32(_mm256_slli_epi32(ramp.Next(), 16), 16);
    __m256i* at = reinterpret_cast<__m256i*>(s + i);
    _mm256_store_si256(at, ScaleClamp(_mm256_load_si256(at), v));
  }
  w[kEnvelopeVolume] = uint16_t(v0 + L * d);
}

// The converter: 32 samples from the accelerator through the four-sample
// history. The reads an output needs follow from the ratio alone, so a
// sub-frame's input is decoded in one run and the history is a window into it.
constexpr uint32_t kMaxRun = 2048;

// Samples a voice reads over the list at most for its decoder to read them in one run.
constexpr uint32_t kWholeReads = 400;

struct ConversionKind {
  enum Kind { kDirect, kRun, kRing };
};

// `L` outputs of a voice's converter (a sub-frame, or the whole list): planned
// before the accelerator is read, finished after.
template <uint32_t L, uint32_t kMaxReads>
struct ConversionT : ConversionKind {
  static constexpr uint32_t kOutputs = L;
  Kind kind;
  const int16_t* table;  // the polyphase taps; none: linear
  uint32_t p0, r, reads;
  alignas(32) uint32_t first[L];  // per output: samples read before it
  alignas(32) uint32_t phase[L];
  alignas(32) uint32_t taps[L];  // per output: the first of its phase's four taps
  alignas(32) int16_t seq[4 + kMaxReads];  // the history, oldest first, then every sample read
  const int16_t* from;  // where the converter reads them: seq, or the voice's run over the whole list
};
using Conversion = ConversionT<kSubFrameSamples, kMaxRun>;
using WholeConversion = ConversionT<kSubFrames * kSubFrameSamples, kWholeReads>;

template <typename C>
void Plan(AXWii::AxInstance& ax, uint16_t* w, C& c) {
  constexpr uint32_t L = C::kOutputs;
  for (uint32_t j = 0; j < 4; ++j) c.seq[j] = int16_t(w[kRing + j]);
  c.from = c.seq;
  const uint16_t type = w[kSrcType];
  if (type >= 2) {
    c.kind = C::kDirect;
    c.reads = L;
    return;
  }
  const uint16_t set = w[kCoefSet];
  c.table = type == 0 && ax.coefficientsLoaded && set < 4 ? ax.coefficients + set * 128 * 4 : nullptr;
  c.p0 = w[kPosition];
  c.r = (uint32_t(w[kRatioHigh]) << 16) | w[kRatioLow];
  // Output i sits at p0 + (i + 1) r in sixteenths of a sample: the samples read
  // before it are the whole part, its phase the fraction.
  const uint64_t total = c.p0 + uint64_t{L} * c.r;
  const uint64_t reads = total >> 16;
  w[kPosition] = uint16_t(total);
  if (reads > sizeof c.seq / 2 - 4) {
    c.kind = C::kRing;
    c.reads = 0;
    return;
  }
  c.kind = C::kRun;
  c.reads = uint32_t(reads);
  // Every position then fits in 32 bits.
  const __m256i step = _mm256_set1_epi32(int(8 * c.r));
  __m256i at = _mm256_add_epi32(_mm256_set1_epi32(int(c.p0)),
                                _mm256_mullo_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), _mm256_set1_epi32(int(c.r))));
  for (uint32_t i = 0; i < L; i += 8, at = _mm256_add_epi32(at, step)) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(c.first + i), _mm256_srli_epi32(at, 16));
    _mm256_store_si256(reinterpret_cast<__m256i*>(c.phase + i), _mm256_and_si256(at, _mm256_set1_epi32(0xFFFF)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(c.taps + i),
                       _mm256_and_si256(_mm256_srli_epi32(at, 7), _mm256_set1_epi32(0x1FC)));
  }
}

// The plan's outputs, enveloped.
template <typename C>
void Convert(AXWii::AxInstance& ax, uint16_t* w, Accelerator& acc, C& c, int32_t (&out)[C::kOutputs]) {
  constexpr uint32_t L = C::kOutputs;
  const int16_t* seq = c.from;
  const int16_t* table = c.table;
  if (c.kind == C::kDirect) {
    for (uint32_t i = 0; i < L; ++i) out[i] = seq[4 + i];
    for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(seq[L + j]);
    Envelope(w, out);
    return;
  }
  if (c.kind == C::kRun) {
    const uint32_t *first = c.first, *phase = c.phase, *taps = c.taps;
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
        const __m256i t = _mm256_set_m128i(two(table + taps[i + 2], table + taps[i + 3]),
                                           two(table + taps[i], table + taps[i + 1]));
        const __m256i s = _mm256_set_m128i(two(seq + first[i + 2], seq + first[i + 3]),
                                           two(seq + first[i], seq + first[i + 1]));
        return _mm256_madd_epi16(t, s);
      };
      const __m256i low = _mm256_set1_epi32(0x7FFF);
      // The envelope on each eight as they come.
      const uint16_t v0 = w[kEnvelopeVolume], d = w[kEnvelopeStep];
      Ramp envelope(v0, d);
      for (uint32_t i = 0; i < L; i += 8) {
        const __m256i a = pairs(i), b = pairs(i + 4);
        const __m256i high = _mm256_hadd_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15));
        const __m256i carry =
            _mm256_srli_epi32(_mm256_hadd_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 15);
        // hadd interleaves the halves: outputs 0 1 4 5 2 3 6 7.
        __m256i v = _mm256_permute4x64_epi64(_mm256_add_epi32(high, carry), 0xD8);
        v = _mm256_max_epi32(_mm256_min_epi32(v, _mm256_set1_epi32(32767)), _mm256_set1_epi32(-32768));
        v = ScaleClamp(v, _mm256_srai_epi32(_mm256_slli_epi32(envelope.Next(), 16), 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), v);
      }
      w[kEnvelopeVolume] = uint16_t(v0 + L * d);
    } else {
      for (uint32_t i = 0; i < L; ++i) out[i] = Convert(table, seq + first[i], phase[i]);
      Envelope(w, out);
    }
    for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(seq[c.reads + j]);
    return;
  }
  if constexpr (L == kSubFrameSamples) {
  // A guest ratio this large reads more than one run holds: through a ring.
  int16_t ring[4] = {seq[0], seq[1], seq[2], seq[3]};
  uint32_t oldest = 0;
  uint32_t q = c.p0;
  for (uint32_t i = 0; i < kSubFrameSamples; ++i) {
    q += c.r;
    for (uint32_t n = q >> 16; n; --n) {
      ring[oldest] = acc.ReadSample();
      oldest = (oldest + 1) & 3;
    }
    q &= 0xFFFF;
    const int16_t s[4] = {ring[oldest], ring[(oldest + 1) & 3], ring[(oldest + 2) & 3], ring[(oldest + 3) & 3]};
    out[i] = Convert(table, s, q);
  }
  for (uint32_t j = 0; j < 4; ++j) w[kRing + j] = uint16_t(ring[(oldest + j) & 3]);
  Envelope(w, out);
  }
}

// y = (s a0 + y b0) >> 15, clamped, for up to eight voices side by side, a
// voice a 32-bit lane: each chain is serial, the voices' chains overlap. With
// a0 up to 65535 the sum passes 2^31, but each product fits 32 bits (pmaddwd
// forms y b0): with s a0 = h 2^15 + l, l its low 15 bits, the shifted sum is
// h + ((l + y b0) >> 15), and l + y b0 fits 32 bits. Only y b0, that add, the
// shift, h and the clamp are on the chain.
template <uint32_t L>
void LowPassColumns(uint16_t* const* w, int32_t* const* s, uint32_t n) {
  alignas(32) int32_t a0[8] = {}, b0[8] = {}, y0[8] = {};
  for (uint32_t j = 0; j < n; ++j)
    a0[j] = w[j][kLowPassA0], b0[j] = w[j][kLowPassB0], y0[j] = int16_t(w[j][kLowPassState]);
  const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(a0));
  const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(b0));  // b0 low, 0 high
  __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(y0));
  const __m256i low = _mm256_set1_epi32(0x7FFF), top = _mm256_set1_epi32(32767), bottom = _mm256_set1_epi32(-32768);
  // Lanes past the last read and write a spare row.
  alignas(32) int32_t spare[L] = {};
  int32_t* row[8];
  for (uint32_t j = 0; j < 8; ++j) row[j] = j < n ? s[j] : spare;
  for (uint32_t i = 0; i < L; i += 8) {
    __m256i r[8];
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) r[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(row[j] + i));
    AxDspHle::Transpose8(r);
#pragma GCC unroll 8
    for (uint32_t k = 0; k < 8; ++k) {
      const __m256i sa = _mm256_mullo_epi32(r[k], a);
      const __m256i high = _mm256_srai_epi32(sa, 15), rest = _mm256_and_si256(sa, low);
      const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(rest, _mm256_madd_epi16(y, b)), 15);
      r[k] = y = _mm256_max_epi32(_mm256_min_epi32(_mm256_add_epi32(high, t), top), bottom);
    }
    AxDspHle::Transpose8(r);
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(row[j] + i), r[j]);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(y0), y);
  for (uint32_t j = 0; j < n; ++j) w[j][kLowPassState] = uint16_t(int16_t(y0[j]));
}

// The voices of a group mixed into one buffer: their adds summed in registers
// first (mix buffers wrap, so the order of the adds does not matter).
[[gnu::always_inline]] inline void MixInto(uint16_t* const* w, const int32_t* const* s, const bool* ramp, uint32_t count,
                                           int32_t* buffer, uint32_t n) {
  __m256i sum[kSubFrameSamples / 8];
#pragma GCC unroll 4
  for (uint32_t i = 0; i < kSubFrameSamples / 8; ++i) sum[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + 8 * i));
  for (uint32_t j = 0; j < count; ++j) {
    uint16_t* x = w[j];
    const uint16_t v0 = x[kVolumeWord[n]];
    const uint16_t d = ramp[j] ? x[kVolumeWord[n] + 1] : 0;
    __m256i c = _mm256_setzero_si256();
    Ramp volume(v0, d);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < kSubFrameSamples / 8; ++i) {
      // The volume is unsigned: its 16 bits.
      const __m256i v = _mm256_and_si256(volume.Next(), _mm256_set1_epi32(0xFFFF));
      c = ScaleClamp(_mm256_load_si256(reinterpret_cast<const __m256i*>(s[j] + 8 * i)), v);
      // Mix buffers wrap: a plain 32-bit add.
      sum[i] = _mm256_add_epi32(sum[i], c);
    }
    x[kVolumeWord[n]] = uint16_t(v0 + 32 * d);
    x[kLastSampleWord[n]] = uint16_t(int16_t(_mm256_extract_epi32(c, 7)));
  }
#pragma GCC unroll 4
  for (uint32_t i = 0; i < kSubFrameSamples / 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer + 8 * i), sum[i]);
}

struct Update {
  uint16_t word, value;
};

// A voice as the list holds it: its block in host order and its update list.
struct Voice {
  AXPBGc pb;
  Update updates[kUpdateEntries];
};

// Whether a voice's decoder may read the whole list's input at once (how much,
// 0: not), after the first sub-frame's updates: no later update can change
// what it reads, the ratio is that of every sub-frame, the input fits one run,
// and it cannot stop on the way (a stop ends a sub-frame's reads and the
// sub-frames after it).
bool NoLaterUpdates(const uint16_t* w) {
  for (uint32_t m = 1; m < kSubFrames; ++m)
    if (w[kUpdateCounts + m] != 0) return false;
  return true;
}

uint32_t WholeReads(const uint16_t* w, const Accelerator& acc) {
  if (!NoLaterUpdates(w)) return 0;
  constexpr uint32_t kOutputs = WholeConversion::kOutputs;
  const uint32_t r = (uint32_t(w[kRatioHigh]) << 16) | w[kRatioLow];
  const uint64_t reads = w[kSrcType] >= 2 ? kOutputs : (w[kPosition] + uint64_t{kOutputs} * r) >> 16;
  if (reads > kWholeReads) return 0;
  if (w[kLooping] == 0) {
    // Clear of the end and of the top of the address space: an address moves
    // at most two a sample, or past a header. A voice stops reading at its
    // end, or, in a format that never moves its address, at its first read
    // when it stands at end + 1: either lies within end + 1 - current.
    const uint32_t span = 2 * uint32_t(reads) + 40;
    if (acc.end + 1 - acc.current <= span + 1 || (acc.current & 0x3FFFFFFF) + span >= 0x40000000) return 0;
  }
  return uint32_t(reads);
}

// The voices' mix adds into the enabled buffers, `L` samples from sub-frame `m` on.
template <uint32_t N, uint32_t L>
void MixVoices(AxInstance& ax, Voice* voices, const bool* running, const MixerFlags* flags,
               int32_t (&samples)[N][L], uint32_t m) {
  uint32_t buffers = 0;
  for (uint32_t j = 0; j < N; ++j)
    if (running[j]) buffers |= flags[j].on;
  for (; buffers != 0; buffers &= buffers - 1) {
    const uint32_t n = uint32_t(std::countr_zero(buffers));
    uint16_t* w[N];
    const int32_t* s[N];
    bool ramp[N];
    uint32_t count = 0;
    for (uint32_t j = 0; j < N; ++j)
      if (running[j] && (flags[j].on >> n & 1))
        w[count] = voices[j].pb.w, s[count] = samples[j], ramp[count++] = flags[j].ramp >> n & 1;
    for (uint32_t k = 0; k < L / kSubFrameSamples; ++k) {
      MixInto(w, s, ramp, count, ax.mix[n] + (m + k) * kSubFrameSamples, n);
      for (uint32_t j = 0; j < count; ++j) s[j] += kSubFrameSamples;
    }
  }
}

// Each running voice's converter outputs, enveloped, then the filtered ones'
// low-pass side by side; `offset` (if any) moves on by the samples converted.
template <uint32_t N, typename C>
void Shape(AxInstance& ax, Voice* voices, Accelerator* acc, const bool* running, C* conversion,
           int32_t (&samples)[N][C::kOutputs], uint32_t* offset) {
  uint16_t* filteredWords[N];
  int32_t* filteredSamples[N];
  uint32_t nf = 0;
  for (uint32_t j = 0; j < N; ++j) {
    if (!running[j]) continue;
    uint16_t* w = voices[j].pb.w;
    Convert(ax, w, acc[j], conversion[j], samples[j]);
    if (offset) offset[j] += conversion[j].reads;
    acc[j].Store();
    if (w[kLowPassOn] != 0) filteredWords[nf] = w, filteredSamples[nf++] = samples[j];
  }
  if (nf != 0) LowPassColumns<C::kOutputs>(filteredWords, filteredSamples, nf);
}

// A group whose every voice reads the whole list's input at once (or stays
// idle throughout), its first sub-frame's updates applied and its decoders
// bound: each stage runs once over the whole list.
template <uint32_t N>
void ProcessWhole(AxInstance& ax, Voice* voices, Accelerator* acc, const bool* running, const MixerFlags* flags) {
  constexpr uint32_t L = WholeConversion::kOutputs;
  WholeConversion conversion[N];
  Accelerator* a[N];
  int16_t* out[N];
  uint32_t reads[N], n = 0;
  for (uint32_t j = 0; j < N; ++j) {
    if (!running[j]) continue;
    Plan(ax, voices[j].pb.w, conversion[j]);
    a[n] = &acc[j], out[n] = conversion[j].seq + 4, reads[n++] = conversion[j].reads;
  }
  if (n != 0) Accelerator::ReadSideBySide(a, out, reads, n);
  alignas(32) int32_t samples[N][L];
  Shape<N>(ax, voices, acc, running, conversion, samples, nullptr);
  MixVoices<N, L>(ax, voices, running, flags, samples, 0);
}

}  // namespace

bool g_decodeWholeLists = true;

namespace {

// Up to eight voices, sub-frame by sub-frame. Voices share only the mix
// buffers, whose wrapping adds may come in any order, so they go through each
// stage side by side: their decoder and filter chains overlap, a voice a lane.
template <uint32_t N>
void ProcessVoices(AxInstance& ax, Voice* voices, bool older) {
  uint32_t start[N] = {};
  Accelerator acc[N];
  // Voices whose decoder read the whole list's input in the first sub-frame:
  // each sub-frame's converter reads its part from `offset` on.
  uint32_t whole[N] = {}, offset[N] = {};
  alignas(32) int16_t wholeSeq[N][4 + kWholeReads];
  MixerFlags flags[N];
  uint32_t control[N];
  for (uint32_t j = 0; j < N; ++j) control[j] = 0x10000;  // no control word: the first sub-frame maps it
  for (uint32_t j = 0; j < N; ++j)
    if (voices[j].pb.w[kRunning] == 1) ++ax.runningVoices;
  for (uint32_t m = 0; m < kSubFrames; ++m) {
    bool running[N];
    for (uint32_t j = 0; j < N; ++j) {
      uint16_t* w = voices[j].pb.w;
      const Update* updates = voices[j].updates;
      const uint32_t count = w[kUpdateCounts + m];
      if (start[j] <= 31 && count > 0 && start[j] + count <= kUpdateEntries)
        for (uint32_t e = start[j]; e < start[j] + count; ++e)
          if (updates[e].word < AXPBGc::kWords) w[updates[e].word] = updates[e].value;
      start[j] += count;
      // The mapping only changes with the control word.
      if (w[kMixerControl] != control[j]) {
        control[j] = w[kMixerControl];
        flags[j] = older ? OlderMapping(control[j]) : StandardMapping(control[j]);
      }
      running[j] = w[kRunning] == 1;
      if (running[j] && whole[j] == 0) acc[j].Bind(&voices[j].pb);
    }
    if (m == 0 && g_decodeWholeLists) {
      // Idle voices stay idle unless a later update starts them.
      bool all = true;
      for (uint32_t j = 0; j < N; ++j) {
        const uint16_t* w = voices[j].pb.w;
        if (running[j]) whole[j] = WholeReads(w, acc[j]);
        all &= running[j] ? whole[j] != 0 : NoLaterUpdates(w);
      }
      if (all) return ProcessWhole<N>(ax, voices, acc, running, flags);
    }
    Conversion conversion[N];
    for (uint32_t j = 0; j < N; ++j) {
      if (!running[j]) continue;
      uint16_t* w = voices[j].pb.w;
      Plan(ax, w, conversion[j]);
      if (m == 0 && whole[j] != 0) std::memcpy(wholeSeq[j], conversion[j].seq, 4 * sizeof(int16_t));
      if (whole[j] != 0) conversion[j].from = wholeSeq[j] + offset[j];
    }
    // The decoders side by side; a ring reads as it converts.
    {
      Accelerator* a[N];
      int16_t* out[N];
      uint32_t reads[N], n = 0;
      for (uint32_t j = 0; j < N; ++j) {
        if (!running[j] || conversion[j].kind == Conversion::kRing) continue;
        if (whole[j] == 0) a[n] = &acc[j], out[n] = conversion[j].seq + 4, reads[n++] = conversion[j].reads;
        else if (m == 0) a[n] = &acc[j], out[n] = wholeSeq[j] + 4, reads[n++] = whole[j];
      }
      if (n != 0) Accelerator::ReadSideBySide(a, out, reads, n);
    }
    alignas(32) int32_t samples[N][kSubFrameSamples];
    Shape<N>(ax, voices, acc, running, conversion, samples, offset);
    MixVoices<N, kSubFrameSamples>(ax, voices, running, flags, samples, m);
  }
}

uint32_t GuestBytes(bool older) { return older ? AXPBGc::kOlderBytes : AXPBGc::kBytes; }

void Fetch(uint32_t address, bool older, Voice& v) {
  // The copies write every word they cover; only what they leave is cleared.
  AXPBGc& pb = v.pb;
  if (older) {
    CopyGuestToStruct(address, 0, pb.w, 0, kOlderFirstPartBytes);
    std::fill(pb.w + kOlderFirstPartBytes / 2, pb.w + kOlderSecondPartWord, uint16_t(0));
    CopyGuestToStruct(address, kOlderFirstPartBytes, pb.w, 2 * kOlderSecondPartWord, kOlderSecondPartBytes);
  } else {
    CopyGuestToStruct(address, 0, pb.w, 0, AXPBGc::kBytes);
  }
  const uint32_t list = UpdateList(pb);
  if (list != 0) CopyGuestToStruct(list, 0, v.updates, 0, sizeof(v.updates));
  else std::memset(v.updates, 0, sizeof v.updates);
}

void WriteBack(uint32_t address, bool older, const Voice& v) {
  const AXPBGc& pb = v.pb;
  if (older) {
    CopyStructToGuest(pb.w, 0, address, 0, kOlderFirstPartBytes);
    CopyStructToGuest(pb.w, 2 * kOlderSecondPartWord, address, kOlderFirstPartBytes, kOlderSecondPartBytes);
  } else {
    CopyStructToGuest(pb.w, 0, address, 0, AXPBGc::kBytes);
  }
}

uint32_t NextVoice(const AXPBGc& pb) { return (uint32_t(pb.w[kNextHigh]) << 16) | pb.w[kNextLow]; }

// Whether the voice at `next`, which the last of `count` voices read ahead
// names, may be read before they are written back with the same result: none
// of the last one's updates can change where the list goes on, and next's
// block and update list lie in guest memory clear of every block before it.
// `host` holds the fast-memory pointers of the blocks read (none: not there);
// next's joins them.
bool ReadAhead(const uint8_t** host, const Voice* v, uint32_t count, uint32_t next, bool older, Voice& ahead) {
  // Updates apply only while a sub-frame's count is set, and only updates set counts.
  const Voice& last = v[count - 1];
  bool updating = false;
  for (uint32_t m = 0; m < kSubFrames; ++m) updating |= last.pb.w[kUpdateCounts + m] != 0;
  if (updating)
    for (const Update& u : last.updates)
      if (u.word == kNextHigh || u.word == kNextLow) return false;
  const uint32_t bytes = GuestBytes(older);
  const uint8_t* b = AxDspHle::MixFastPointer(next, bytes);
  if (!b) return false;
  auto clear = [&](const uint8_t* p, size_t size) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* a = host[k];
      if (!a || !(p + size <= a || a + bytes <= p)) return false;
    }
    return true;
  };
  if (!clear(b, bytes)) return false;
  host[count] = b;
  Fetch(next, older, ahead);
  const uint32_t list = UpdateList(ahead.pb);
  if (list == 0) return true;
  const uint8_t* u = AxDspHle::MixFastPointer(list, sizeof ahead.updates);
  return u && clear(u, sizeof ahead.updates);
}

// Voices read ahead at most: they go through each stage together.
constexpr uint32_t kGroup = Accelerator::kSideBySide;

}  // namespace

void ProcessVoiceList(uint32_t address) {
  AxInstance& ax = Instance();
  const bool older = ax.microcodeHash == kOlderMicrocodeHash;
  Voice v[kGroup];
  uint32_t at[kGroup];
  const uint8_t* host[kGroup];
  for (uint32_t voices = 0; address != 0 && voices < kMaxVoices;) {
    Fetch(address, older, v[0]);
    at[0] = address, host[0] = AxDspHle::MixFastPointer(address, GuestBytes(older));
    uint32_t n = 1;
    while (n < kGroup && voices + n < kMaxVoices) {
      const uint32_t next = NextVoice(v[n - 1].pb);
      if (next == 0 || !ReadAhead(host, v, n, next, older, v[n])) break;
      at[n++] = next;
    }
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
      ((n == K + 1 ? ProcessVoices<K + 1>(ax, v, older) : void()), ...);
    }(std::make_integer_sequence<uint32_t, kGroup>{});
    for (uint32_t k = 0; k < n; ++k) WriteBack(at[k], older, v[k]);
    address = NextVoice(v[n - 1].pb);
    voices += n;
  }
}

}  // namespace AXWii
