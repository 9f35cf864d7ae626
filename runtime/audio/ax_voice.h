// The AX voice parameter block as the host holds it (122 host-order words,
// whichever layout the guest uses) and the DSP's sample accelerator bound to
// one such block: ADPCM and PCM decoding from the host ARAM, loop and end
// handling, decoder history.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <new>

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
    uint32_t i = 0;
    if ((d.format & 0xF) == 0) {
      Adpcm4Lane lane(d, voice->w, out, count);
      lane.Run();
      i = lane.Finish();
    }
    Complete(d, out, i, count);
  }

  // Two or four voices' runs at once, as a Read each gives them: four-bit
  // ADPCM's sample-to-sample chain is serial within a voice, and the voices'
  // chains overlap.
  template <uint32_t L>
  static void ReadTogether(AcceleratorT* const (&acc)[L], int16_t* const (&out)[L], const uint32_t (&count)[L]) {
    static_assert(L == 2 || L == 4);
    bool adpcm4 = true;
    for (AcceleratorT* x : acc) adpcm4 &= x->voice && !x->endReached && (x->format & 0xF) == 0;
    if (!adpcm4) {
      if constexpr (L == 4) {
        ReadTogether<2>({acc[0], acc[1]}, {out[0], out[1]}, {count[0], count[1]});
        ReadTogether<2>({acc[2], acc[3]}, {out[2], out[3]}, {count[2], count[3]});
      } else {
        for (uint32_t k = 0; k < L; ++k) acc[k]->Read(out[k], count[k]);
      }
      return;
    }
    Decoder d[L] = {};
    for (uint32_t k = 0; k < L; ++k) d[k] = acc[k]->Load();
    // Lanes in place: each refers to its decoder.
    alignas(Adpcm4Lane) unsigned char storage[L][sizeof(Adpcm4Lane)];
    Adpcm4Lane* lane[L];
    for (uint32_t k = 0; k < L; ++k) lane[k] = new (storage[k]) Adpcm4Lane(d[k], acc[k]->voice->w, out[k], count[k]);
    Adpcm4Lane::RunTogether(lane);
    for (uint32_t k = 0; k < L; ++k) {
      lane[k]->Run();
      acc[k]->Complete(d[k], out[k], lane[k]->Finish(), count[k]);
    }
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

  // Four-bit ADPCM, the common case: one voice's decoder in locals, with the
  // pair and the ARAM base at hand. A frame's samples need no check unless an
  // end is among them or just after them, so they run as one stretch with only
  // the predictor on the chain, the next header read after it; a start on a
  // header nibble and the samples at an end take one step with every check.
  struct Adpcm4Lane {
    Decoder& d;
    uint16_t* w;
    const uint8_t* aram = GcAramHostBaseCached();
    int16_t* out;
    uint32_t count, i = 0;
    uint32_t cur, ps;
    int64_t h1, h2, c1 = 0, c2 = 0;  // side by side: two lanes load them as pairs
    uint32_t left = 0;  // samples of the open stretch; `e` their terms
    const int32_t* e = nullptr;
    bool through = false;  // the stretch ends with the frame: the next header follows
    bool stopped = false;  // the voice stopped at an end; `d` holds its state
    alignas(32) int32_t terms[16];

    Adpcm4Lane(Decoder& dec, uint16_t* words, int16_t* o, uint32_t n)
        : d(dec), w(words), out(o), count(n), cur(dec.current), ps(dec.predScale), h1(dec.history1),
          h2(dec.history2) {
      Pair();
    }

    bool Done() const { return stopped || i == count; }

    void Pair() {
      using namespace AxVoice;
      c1 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7)]);
      c2 = int16_t(w[kCoefficients + 2 * ((ps >> 4) & 7) + 1]);
    }

    // A stretch from `cur`: through the frame's last nibble and the next
    // header when neither the end nor the count comes first, else up to the
    // last nibble or the end.
    bool Open() {
      const uint32_t at = cur & 0xF, frameLeft = 16 - at;
      if (at < 2) return false;
      through = count - i >= frameLeft && d.end - cur > frameLeft + 1;
      if (through) {
        left = frameLeft;
      } else {
        if (at > 14) return false;
        left = std::min({15 - at, count - i, d.end - cur});
        if (left == 0) return false;
      }
      FrameTerms(aram, cur, ps, terms);
      e = terms + at;
      return true;
    }

    void Take(uint32_t n) {
      cur += n, i += n, e += n, left -= n;
      if (left == 0 && through) {
        // The next frame's header, as the last nibble's step reads it.
        ps = aram[(cur >> 1) & 0xFFFFFF] & 0x7F;
        Pair();
        cur = (cur + 2) & 0xBFFFFFFFu;
      }
    }

    // (n << scale) + (x >> 11) is (x + (n << scale) x 2048) >> 11 exactly;
    // everything but c1 x h1 is ready before the previous sample.
    [[gnu::always_inline]] static int64_t Predict(int64_t c1, int64_t h1, int64_t c2, int64_t h2, int64_t term) {
      int64_t v = (c1 * h1 + (c2 * h2 + term)) >> 11;
      // A branch, not selects: clamping is rare in real material, and a
      // predicted branch keeps it off the sample-to-sample chain.
      if (uint64_t(v + 32767) > 65534) [[unlikely]]
        v = v < 0 ? -32767 : 32767;
      return v;
    }

    void RunStretch() {
      int64_t x1 = h1, x2 = h2;
      const int64_t k1 = c1, k2 = c2;
      int16_t* o = out + i;
      for (uint32_t k = 0; k < left; ++k) {
        const int64_t v = Predict(k1, x1, k2, x2, e[k]);
        x2 = x1, x1 = v;
        o[k] = int16_t(v);
      }
      h1 = x1, h2 = x2;
      Take(left);
    }

    // Two or four stretches at once, a voice a 64-bit lane, with exact
    // products (pmuldq) and the clamp as min and max. The sum carries a bias
    // of 2^40, which keeps it positive for a logical shift, and the histories
    // one of 2^29, which keeps them positive in the 32 bits pmuldq reads.
    template <uint32_t L>
    static void RunStretches(Adpcm4Lane* const (&lane)[L], uint32_t n) {
      constexpr int64_t kBias = int64_t{1} << 29, kSumBias = int64_t{1} << 40;
      auto four = [&](auto field) {
        auto at = [&](uint32_t k) { return k < L ? field(*lane[k]) : int64_t{0}; };
        return _mm256_set_epi64x(at(3), at(2), at(1), at(0));
      };
      const __m256i c1 = four([](const Adpcm4Lane& x) { return x.c1; });
      const __m256i c2 = four([](const Adpcm4Lane& x) { return x.c2; });
      const __m256i biasB = _mm256_set1_epi64x(kBias);
      __m256i h1 = _mm256_add_epi64(four([](const Adpcm4Lane& x) { return x.h1; }), biasB);
      __m256i h2 = _mm256_add_epi64(four([](const Adpcm4Lane& x) { return x.h2; }), biasB);
      // c1 (h1 + B) + c2 (h2 + B) + e + 2^40 - (c1 + c2) B is the sum plus 2^40.
      const __m256i bias =
          _mm256_sub_epi64(_mm256_set1_epi64x(kSumBias), _mm256_slli_epi64(_mm256_add_epi64(c1, c2), 29));
      const __m256i top = _mm256_set1_epi32(int32_t(kBias + 32767)), bottom = _mm256_set1_epi32(int32_t(kBias - 32767));
      const int32_t* e[L];
      int16_t* o[L];
      for (uint32_t k = 0; k < L; ++k) e[k] = lane[k]->e, o[k] = lane[k]->out + lane[k]->i;
      for (uint32_t k = 0; k < n; ++k) {
        __m128i terms = _mm_insert_epi32(_mm_cvtsi32_si128(e[0][k]), e[1][k], 1);
        if constexpr (L == 4) terms = _mm_insert_epi32(_mm_insert_epi32(terms, e[2][k], 2), e[3][k], 3);
        const __m256i t = _mm256_add_epi64(_mm256_cvtepi32_epi64(terms), bias);
        const __m256i sum = _mm256_add_epi64(_mm256_mul_epi32(c1, h1), _mm256_add_epi64(_mm256_mul_epi32(c2, h2), t));
        // (sum + 2^40) >> 11 is the sample plus 2^29: clamped there, in the low 32 bits.
        const __m256i v = _mm256_max_epi32(_mm256_min_epi32(_mm256_srli_epi64(sum, 11), top), bottom);
        h2 = h1, h1 = v;
        // 2^29 leaves the low 16 bits as they are.
        const __m128i low = _mm256_castsi256_si128(v);
        o[0][k] = int16_t(_mm_extract_epi16(low, 0));
        o[1][k] = int16_t(_mm_extract_epi16(low, 4));
        if constexpr (L == 4) {
          const __m128i high = _mm256_extracti128_si256(v, 1);
          o[2][k] = int16_t(_mm_extract_epi16(high, 0));
          o[3][k] = int16_t(_mm_extract_epi16(high, 4));
        }
      }
      // The samples are the low 32 bits of each lane, less the bias.
      alignas(32) int32_t s1[8], s2[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(s1), h1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(s2), h2);
      for (uint32_t k = 0; k < L; ++k) {
        lane[k]->h1 = s1[2 * k] - kBias, lane[k]->h2 = s2[2 * k] - kBias;
        lane[k]->Take(n);
      }
    }

    void General() {
      const uint8_t byte = aram[(cur >> 1) & 0xFFFFFF];
      const int32_t n = int32_t(uint32_t((cur & 1) ? byte : byte >> 4) << 28) >> 28;
      const int64_t v = Predict(c1, h1, c2, h2, 0x400 + int64_t(n * (1 << (ps & 0xF))) * 2048);
      h2 = h1, h1 = v;
      out[i++] = int16_t(v);
      const uint32_t old = cur, end = d.end;
      ++cur;
      uint32_t step = 1;
      if (cur == end && (end & 0xF) == 0) {
        cur = d.loopStart + 1;
      } else if ((end & 0xF) == 1 && old == end - 2) {
        cur = d.loopStart;
      } else if ((cur & 0xF) == 0) {
        ps = aram[(cur >> 1) & 0xFFFFFF] & 0x7F;
        Pair();
        cur += 2;
        step = 3;
      }
      if (cur == end + step) [[unlikely]] {
        Finish();
        d.EndOfData(w);
        d.current &= 0xBFFFFFFFu;
        stopped = d.endReached;
        // Looping: on from the loop start.
        cur = d.current, h1 = d.history1, h2 = d.history2, ps = d.predScale;
        Pair();
        return;
      }
      cur &= 0xBFFFFFFFu;
    }

    void Run() {
      while (!Done()) {
        if (left != 0 || Open()) RunStretch();
        else General();
      }
    }

    // All lanes until one is done; the others then run on their own.
    template <uint32_t L>
    static void RunTogether(Adpcm4Lane* const (&lane)[L]) {
      for (;;) {
        uint32_t n = ~0u;
        for (Adpcm4Lane* x : lane) {
          if (x->Done()) return;
          if (x->left == 0 && !x->Open()) {
            x->General();
            n = 0;
            break;
          }
          n = std::min(n, x->left);
        }
        if (n != 0) RunStretches(lane, n);
      }
    }

    // The lane's state into the decoder; returns the samples produced.
    uint32_t Finish() {
      if (!stopped) d.current = cur, d.history1 = int32_t(h1), d.history2 = int32_t(h2), d.predScale = uint16_t(ps);
      return i;
    }

    // Per nibble of the frame holding `at`: (n << scale) x 2048 + 0x400, the
    // part of a sample's sum that needs no history (at most 2^29 in size).
    static void FrameTerms(const uint8_t* aram, uint32_t at, uint32_t ps, int32_t (&terms)[16]) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(aram + (((at >> 1) & 0xFFFFFF) & ~7u)));
      const __m128i low4 = _mm_set1_epi8(0xF), eight = _mm_set1_epi8(8);
      // Byte k holds nibbles 2k (high) and 2k + 1; each sign-extended from four bits.
      __m128i n = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low4), _mm_and_si128(bytes, low4));
      n = _mm_sub_epi8(_mm_xor_si128(n, eight), eight);
      const __m128i shift = _mm_cvtsi32_si128(int((ps & 0xF) + 11));
      const __m256i round = _mm256_set1_epi32(0x400);
      _mm256_store_si256(reinterpret_cast<__m256i*>(terms),
                         _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepi8_epi32(n), shift), round));
      _mm256_store_si256(reinterpret_cast<__m256i*>(terms + 8),
                         _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepi8_epi32(_mm_srli_si128(n, 8)), shift), round));
    }
  };

  // After an ADPCM lane: the rest by the general step, zeros past a stop.
  void Complete(Decoder& d, int16_t* out, uint32_t i, uint32_t count) {
    uint16_t* w = voice->w;
    for (; i < count && !d.endReached; ++i) out[i] = d.Step(w);
    for (; i < count; ++i) out[i] = 0;
    Save(d);
  }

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
