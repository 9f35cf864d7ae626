// The AX voice parameter block as the host holds it (122 host-order words,
// whichever layout the guest uses) and the DSP's sample accelerator bound to
// one such block: ADPCM and PCM decoding from the host ARAM, loop and end
// handling, decoder history.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Eight rows of eight 32-bit values transposed: row j's value k becomes row k's value j.
[[gnu::always_inline]] inline void Transpose8(__m256i (&r)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20), r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20), r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20), r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20), r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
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

  uint32_t CurrentRawSample() const { return Load().Raw(); }

  int16_t ReadSample() {
    if (!voice || endReached) return 0;
    Decoder d = Load();
    const int16_t out = d.Step(voice->w);
    Save(d);
    return out;
  }

  // `count` samples in a row, the decoder state kept in locals meanwhile. A
  // run of none reads nothing, so it writes nothing back either.
  void Read(int16_t* out, uint32_t count) {
    if (count == 0) return;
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

  // Up to eight voices' runs at once, as a Read each gives them: four-bit
  // ADPCM's sample-to-sample chain is serial within a voice, and the voices'
  // chains overlap, a voice a 32-bit lane.
  static constexpr uint32_t kSideBySide = 8;
  static void ReadSideBySide(AcceleratorT* const* acc, int16_t* const* out, const uint32_t* count, uint32_t n) {
    Decoder d[kSideBySide];
    // Lanes in place: each refers to its decoder.
    alignas(Adpcm4Lane) unsigned char storage[kSideBySide][sizeof(Adpcm4Lane)];
    Adpcm4Lane* lane[kSideBySide];
    uint32_t of[kSideBySide], lanes = 0;
    for (uint32_t k = 0; k < n; ++k) {
      AcceleratorT* x = acc[k];
      if (!x->voice || x->endReached || (x->format & 0xF) != 0 || count[k] == 0) {
        x->Read(out[k], count[k]);
        continue;
      }
      d[lanes] = x->Load();
      lane[lanes] = new (storage[lanes]) Adpcm4Lane(d[lanes], x->voice->w, out[k], count[k]);
      of[lanes++] = k;
    }
    if (lanes > 1) Adpcm4Lane::RunColumns(lane, lanes);
    for (uint32_t j = 0; j < lanes; ++j) {
      lane[j]->Run();
      const uint32_t i = lane[j]->Finish();
      if (i == count[of[j]]) acc[of[j]]->Save(d[j]);
      else acc[of[j]]->Complete(d[j], out[of[j]], i, count[of[j]]);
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
      if (!Span()) return false;
      FrameTerms(aram, cur, ps, terms);
      e = terms + (cur & 0xF);
      return true;
    }

    // The stretch's length, without its terms.
    bool Span() {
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

    // One sample by the lane's own step.
    void StepOne() {
      if (left != 0 || Span()) {
        FrameTerms(aram, cur, ps, terms);
        e = terms + (cur & 0xF);
        const int64_t v = Predict(c1, h1, c2, h2, e[0]);
        h2 = h1, h1 = v;
        out[i] = int16_t(v);
        Take(1);
      } else {
        General();
      }
    }

    // n << scale of sixteen nibbles from `at` on (those past its frame are of no use).
    template <bool kAfterHeader = false>
    [[gnu::always_inline]] static void Scales(const uint8_t* aram, uint32_t at, uint32_t ps, __m256i& low,
                                              __m256i& high) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(aram + (((at >> 1) & 0xFFFFFF) & ~7u)));
      const __m128i low4 = _mm_set1_epi8(0xF), eight = _mm_set1_epi8(8);
      // Byte k holds nibbles 2k (high) and 2k + 1; each sign-extended from four bits.
      __m128i n = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low4), _mm_and_si128(bytes, low4));
      n = _mm_sub_epi8(_mm_xor_si128(n, eight), eight);
      if constexpr (kAfterHeader) {
        n = _mm_srli_si128(n, 2);
      } else {
        n = _mm_shuffle_epi8(n, _mm_add_epi8(_mm_set1_epi8(char(at & 0xF)),
                                             _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
      }
      const __m128i shift = _mm_cvtsi32_si128(int(ps & 0xF));
      low = _mm256_sll_epi32(_mm256_cvtepi8_epi32(n), shift);
      high = _mm256_sll_epi32(_mm256_cvtepi8_epi32(_mm_srli_si128(n, 8)), shift);
    }

    // The pair of `ps`, c1 low and c2 high.
    int32_t PackedPair(uint32_t ps) const {
      int32_t pair;
      std::memcpy(&pair, w + AxVoice::kCoefficients + 2 * ((ps >> 4) & 7), 4);
      return pair;
    }

    // Lanes side by side, a voice a 32-bit lane: each lane's stretches are laid
    // out sample by sample first (its pair and n << scale, headers skipped), so
    // frames end anywhere without breaking the run; then one chain, pmaddwd ->
    // round -> shift -> add -> clamp, serves every lane, eight samples of the
    // eight lanes transposed at a time. The pair sum c1 h1 + c2 h2 fits 32 bits
    // unless all four are -32768, which only a guest's histories can start:
    // such a lane takes one step of its own first. A header nibble or an end
    // takes the general step between runs.
    static void RunColumns(Adpcm4Lane* const* lane, uint32_t lanes) {
      // A whole list's input of a voice at the common ratios in one chain.
      constexpr uint32_t kSteps = 192;
      // Per lane: rows of samples, with room for a stretch's sixteen past the last.
      alignas(32) int32_t scales[8][kSteps + 16], pairs[8][kSteps + 16];
      for (uint32_t j = lanes; j < 8; ++j)
        for (uint32_t k = 0; k < kSteps + 16; k += 8) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(scales[j] + k), _mm256_setzero_si256());
          _mm256_store_si256(reinterpret_cast<__m256i*>(pairs[j] + k), _mm256_setzero_si256());
        }
      for (;;) {
        uint32_t got[8] = {}, base[8] = {}, steps = 0;
        bool blocked[8] = {}, done = true;
        alignas(32) int32_t start[8] = {};
        for (uint32_t j = 0; j < lanes; ++j) {
          Adpcm4Lane& x = *lane[j];
          while (!x.Done() && x.h1 == -32768 && x.h2 == -32768) x.StepOne();
          base[j] = x.i;
          start[j] = int32_t(uint32_t(uint16_t(x.h1)) | uint32_t(uint16_t(x.h2)) << 16);
          uint32_t g = 0;
          const uint32_t need = std::min(x.count - x.i, kSteps);
          // Nibbles `need` samples span at most, headers included.
          const uint32_t span = need + need / 4 + 20;
          if (!x.stopped && need != 0 && (x.cur & 0xF) >= 2 && x.d.end - x.cur > span + 18 &&
              (x.cur & 0x3FFFFFFF) + span < 0x40000000) {
            // Clear of the end and of the top of the address space: frame after frame.
            uint32_t cur = x.cur, ps = x.ps;
            __m256i pair = _mm256_set1_epi32(x.PackedPair(ps));
            auto lay = [&](__m256i low, __m256i high) {
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales[j] + g), low);
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales[j] + g + 8), high);
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs[j] + g), pair);
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs[j] + g + 8), pair);
            };
            // The next frame's header, as the last nibble's step reads it.
            auto header = [&] {
              ps = x.aram[(cur >> 1) & 0xFFFFFF] & 0x7F;
              pair = _mm256_set1_epi32(x.PackedPair(ps));
              cur = (cur + 2) & 0xBFFFFFFFu;
            };
            // The rest of the first frame, then whole frames from their first sample.
            __m256i low, high;
            const uint32_t frameLeft = 16 - (cur & 0xF), first = std::min(frameLeft, need);
            Scales(x.aram, cur, ps, low, high);
            lay(low, high);
            g += first, cur += first;
            if (first == frameLeft) header();
            for (; need - g >= 14; g += 14) {
              Scales<true>(x.aram, cur, ps, low, high);
              lay(low, high);
              cur += 14;
              header();
            }
            if (g != need) {
              Scales<true>(x.aram, cur, ps, low, high);
              lay(low, high);
              cur += need - g, g = need;
            }
            x.cur = cur, x.ps = ps, x.i += need, x.left = 0;
            x.Pair();
          }
          while (g < kSteps && !x.Done()) {
            if (x.left == 0 && !x.Span()) {
              blocked[j] = true;
              break;
            }
            const uint32_t n = std::min(x.left, kSteps - g);
            __m256i low, high;
            Scales(x.aram, x.cur, x.ps, low, high);
            const __m256i pair = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(x.c1)) | uint32_t(uint16_t(x.c2)) << 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales[j] + g), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales[j] + g + 8), high);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs[j] + g), pair);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs[j] + g + 8), pair);
            g += n;
            x.Take(n);
          }
          got[j] = g;
          steps = std::max(steps, g);
        }
        int16_t* to[8];
        uint32_t fewest = kSteps;
        for (uint32_t j = 0; j < lanes; ++j) to[j] = lane[j]->out + base[j], fewest = std::min(fewest, got[j]);
        __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
        const __m256i round = _mm256_set1_epi32(0x400);
        const __m256i top = _mm256_set1_epi32(32767), bottom = _mm256_set1_epi32(-32767);
        for (uint32_t k0 = 0; k0 < steps; k0 += 8) {
          __m256i p[8], n[8], v[8];
#pragma GCC unroll 8
          for (uint32_t j = 0; j < 8; ++j) {
            p[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs[j] + k0));
            n[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales[j] + k0));
          }
          Transpose8(p), Transpose8(n);
#pragma GCC unroll 8
          for (uint32_t k = 0; k < 8; ++k) {
            const __m256i sum = _mm256_madd_epi16(p[k], h);
            const __m256i s = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, round), 11), n[k]);
            v[k] = _mm256_max_epi32(_mm256_min_epi32(s, top), bottom);
            // The next pair of histories: this sample low, the last one high.
            h = _mm256_blend_epi16(_mm256_slli_epi32(h, 16), v[k], 0x55);
          }
          Transpose8(v);
          // Two lanes' eight samples each, in range: packed exactly.
          __m128i eight[8];
          for (uint32_t j = 0; j < 8; j += 2) {
            const __m256i both = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[j], v[j + 1]), 0xD8);
            eight[j] = _mm256_castsi256_si128(both), eight[j + 1] = _mm256_extracti128_si256(both, 1);
          }
          if (k0 + 8 <= fewest) {
            for (uint32_t j = 0; j < lanes; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(to[j] + k0), eight[j]);
            continue;
          }
          for (uint32_t j = 0; j < lanes; ++j) {
            alignas(16) int16_t tail[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(tail), eight[j]);
            for (uint32_t k = k0; k < k0 + 8 && k < got[j]; ++k) to[j][k] = tail[k - k0];
          }
        }
        for (uint32_t j = 0; j < lanes; ++j) {
          Adpcm4Lane& x = *lane[j];
          const uint32_t g = got[j];
          if (g == 0) continue;
          const int16_t* o = x.out + base[j];
          x.h2 = g >= 2 ? o[g - 2] : x.h1;
          x.h1 = o[g - 1];
        }
        for (uint32_t j = 0; j < lanes; ++j) {
          Adpcm4Lane& x = *lane[j];
          if (blocked[j] && !x.Done()) x.General();
          done &= x.Done();
        }
        if (done) return;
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
