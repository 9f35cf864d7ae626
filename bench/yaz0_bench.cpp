// EGG's Yaz0 decoder replacement on 1 MiB of text-like data in guest MEM1,
// against Debian's zlib inflating the same megabyte. Yaz0 is the simpler
// format; back-references make both byte-serial, so memcpy is no anchor.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/guest_memory_fixture.h"
#include "runtime/system/system_config.h"

namespace {

// Guest addresses. The two blocks lie 4 MiB apart, so even an incompressible megabyte, which grows
// by one code byte per eight literals plus the header, ends well before the output begins.
constexpr uint32_t kSource = 0x80800000;
constexpr uint32_t kOutput = 0x80C00000;
constexpr size_t kSize = 1 << 20;

// Sentences of a vocabulary of a few hundred words, some of them repeated, as
// game text is (about 0.37 of its size once encoded).
const std::vector<uint8_t>& Plain() {
  static const std::vector<uint8_t> data = [] {
    // The fixed seed gives each run the same text, so timings and ratios stay comparable.
    std::mt19937 rng(2026);
    std::vector<std::string> words(240);
    for (std::string& w : words)
      for (int n = 2 + int(rng() % 8); n > 0; --n) w += char('a' + rng() % 26);
    std::vector<std::string> sentences;
    std::string text;
    while (text.size() < kSize) {
      // About one time in four an earlier sentence is repeated whole. The emptiness test comes
      // first because the modulo below would otherwise divide by zero.
      if (!sentences.empty() && rng() % 4 == 0) {
        text += sentences[rng() % sentences.size()];
        continue;
      }
      std::string s;
      for (int n = 4 + int(rng() % 9); n > 0; --n) s += words[rng() % words.size()] + (n > 1 ? " " : "");
      s += rng() % 4 ? ". " : ".\n";
      sentences.push_back(s);
      text += s;
    }
    // The loop stops at or past kSize, so the last sentence is cut to leave exactly 1 MiB.
    return std::vector<uint8_t>(text.begin(), text.begin() + kSize);
  }();
  return data;
}

// A greedy Yaz0 encoder: the longest of a few candidates from a 3-byte hash chain.
std::vector<uint8_t> EncodeYaz0(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out = {'Y', 'a', 'z', '0', uint8_t(in.size() >> 24), uint8_t(in.size() >> 16),
                              uint8_t(in.size() >> 8), uint8_t(in.size())};
  out.resize(16, 0);
  // head holds the newest position for each hash and prev links each position to the one before it
  // with the same hash; -1 ends a chain.
  std::vector<int32_t> head(1 << 16, -1), prev(in.size(), -1);
  const auto hash = [&](size_t p) { return ((in[p] << 16 | in[p + 1] << 8 | in[p + 2]) * 2654435761u) >> 16; };
  size_t pos = 0;
  const auto insert = [&](size_t p) {
    // The hash reads three bytes, so the last two positions are never entered.
    if (p + 2 >= in.size()) return;
    const uint32_t h = hash(p);
    prev[p] = head[h];
    head[h] = int32_t(p);
  };
  while (pos < in.size()) {
    // Kept as an index, because the appends below may reallocate the vector.
    const size_t codeAt = out.size();
    out.push_back(0);
    for (int bit = 0; bit < 8 && pos < in.size(); ++bit) {
      size_t bestLength = 0, bestDistance = 0;
      if (pos + 2 < in.size()) {
        int32_t cand = head[hash(pos)];
        // Chains run from newest to oldest, so the first candidate beyond the 4096-byte window
        // ends the search.
        for (int tries = 0; cand >= 0 && tries < 16 && pos - size_t(cand) <= 4096; ++tries, cand = prev[size_t(cand)]) {
          const size_t limit = std::min<size_t>(273, in.size() - pos);
          // The match may run past pos into the bytes it is producing, which a byte-by-byte copy
          // reproduces.
          size_t length = 0;
          while (length < limit && in[size_t(cand) + length] == in[pos + length]) ++length;
          if (length > bestLength) bestLength = length, bestDistance = pos - size_t(cand);
        }
      }
      size_t step = 1;
      if (bestLength >= 3) {
        // Distance is stored less one, so 1 to 4096 fits 12 bits.
        const size_t d = bestDistance - 1;
        // Lengths 18 to 273 take a third byte and leave the top nibble zero, which marks this
        // form.
        if (bestLength >= 18) {
          out.insert(out.end(), {uint8_t(d >> 8), uint8_t(d), uint8_t(bestLength - 18)});
        } else {
          // Length 5 at distance 300 gives d = 0x12B and the bytes 0x31, 0x2B.
          out.insert(out.end(), {uint8_t((bestLength - 2) << 4 | d >> 8), uint8_t(d)});
        }
        step = bestLength;
      } else {
        out[codeAt] |= uint8_t(0x80 >> bit);
        out.push_back(in[pos]);
      }
      // Positions inside a match are entered too, so later matches can start there.
      for (size_t i = 0; i < step; ++i) insert(pos + i);
      pos += step;
    }
  }
  return out;
}

void BM_Yaz0Decode1MiB(benchmark::State& state) {
  EnsureGuestMemory();
  const std::vector<uint8_t> packed = EncodeYaz0(Plain());
  std::memcpy(Memory::GetPointer(kSource, packed.size()), packed.data(), packed.size());
  for (auto _ : state) benchmark::DoNotOptimize(EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput));
  // Checked once after the timed loop, so the comparison costs the measurement nothing.
  if (std::memcmp(Memory::GetPointer(kOutput, kSize), Plain().data(), kSize) != 0) state.SkipWithError("mismatch");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.counters["ratio"] = double(packed.size()) / double(kSize);
}
BENCHMARK(BM_Yaz0Decode1MiB);

void BM_ZlibInflate1MiB(benchmark::State& state) {
  EnsureGuestMemory();
  const std::vector<uint8_t>& plain = Plain();
  std::vector<uint8_t> packed(compressBound(plain.size()));
  uLongf packedSize = packed.size();
  compress2(packed.data(), &packedSize, plain.data(), plain.size(), 6);
  uint8_t* out = Memory::GetPointer(kOutput, kSize);
  for (auto _ : state) {
    // uncompress reads this as the capacity and overwrites it with the length produced, so it is
    // set again each time.
    uLongf outSize = kSize;
    benchmark::DoNotOptimize(uncompress(out, &outSize, packed.data(), packedSize));
  }
  if (std::memcmp(out, plain.data(), kSize) != 0) state.SkipWithError("mismatch");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.counters["ratio"] = double(packedSize) / double(kSize);
}
BENCHMARK(BM_ZlibInflate1MiB);

}  // namespace
