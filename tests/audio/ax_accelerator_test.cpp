// The sample accelerator: DSP-ADPCM against the python3 decoder written from
// the public format (tests/audio/dsp_adpcm.py, which also encodes the
// fixtures), and the PCM formats, loops and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/audio/aram.h"
#include "runtime/audio/ax_voice.h"
#include "tests/support/files.h"

using corvath::testing::ReadFile;
using Accelerator = AxDspHle::AcceleratorT<AXPBGc>;
namespace W = AxVoice;

namespace {

constexpr uint32_t kAramBase = 0x20000;  // byte address of the fixture data

struct Reader {
  const std::string& bytes;
  size_t at = 0;
  uint32_t U32() {
    const uint32_t v = uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                       uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    at += 4;
    return v;
  }
  uint16_t U16() {
    const uint16_t v = uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
    at += 2;
    return v;
  }
};

void SetLong(AXPBGc& pb, uint32_t word, uint32_t v) {
  pb.w[word] = uint16_t(v >> 16);
  pb.w[word + 1] = uint16_t(v);
}
uint32_t Long(const AXPBGc& pb, uint32_t word) { return uint32_t(pb.w[word]) << 16 | pb.w[word + 1]; }

}  // namespace

TEST(AxAccelerator, AdpcmMatchesThePublicFormatsDecoderAcrossFramesLoopsAndEnds) {
  const std::string bytes = ReadFile(ADPCM_FIXTURES);
  Reader in{bytes};
  ASSERT_EQ(in.U32(), 0x41445043u);
  const uint32_t records = in.U32();
  ASSERT_EQ(records, 4u);
  uint16_t pairs[16];
  for (uint16_t& c : pairs) c = in.U16();
  for (uint32_t r = 0; r < records; ++r) {
    SCOPED_TRACE(r);
    const uint32_t length = in.U32(), start = in.U32(), end = in.U32(), loopStart = in.U32(), looping = in.U32();
    const uint16_t header = in.U16(), loopHeader = in.U16(), loopH1 = in.U16(), loopH2 = in.U16();
    const uint32_t count = in.U32();
    uint8_t* aram = GcAramHostBase();
    std::memcpy(aram + kAramBase, bytes.data() + in.at, length);
    in.at += length;
    std::vector<int16_t> expected(count);
    for (int16_t& s : expected) s = int16_t(in.U16());

    AXPBGc pb{};
    std::memcpy(pb.w + W::kCoefficients, pairs, sizeof pairs);
    const uint32_t offset = 2 * kAramBase;
    SetLong(pb, W::kLoopStart, loopStart + offset);
    SetLong(pb, W::kEnd, end + offset);
    SetLong(pb, W::kCurrent, start + offset);
    pb.w[W::kRunning] = 1;
    pb.w[W::kLooping] = uint16_t(looping);
    pb.w[W::kPredScale] = header;
    pb.w[W::kLoopPredScale] = loopHeader;
    pb.w[W::kLoopHistory1] = loopH1;
    pb.w[W::kLoopHistory2] = loopH2;
    const AXPBGc initial = pb;

    // Sample by sample, as the converter's slow path reads.
    Accelerator one;
    one.Bind(&pb);
    std::vector<int16_t> got(count);
    for (int16_t& s : got) s = one.ReadSample();
    one.Store();
    ASSERT_EQ(got, expected);
    const AXPBGc afterOne = pb;

    // In runs of 32 with the block in between, as sub-frames do: the same samples, the same block.
    pb = initial;
    std::vector<int16_t> runs(count);
    for (uint32_t i = 0; i < count; i += 32) {
      if (pb.w[W::kRunning] != 1) break;  // a stopped voice is not read again: its samples stay 0
      Accelerator acc;
      acc.Bind(&pb);
      acc.Read(runs.data() + i, std::min<uint32_t>(32, count - i));
      acc.Store();
    }
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], expected[i]) << "sample " << i;
    EXPECT_EQ(std::memcmp(&pb, &afterOne, sizeof pb), 0);
    if (!looping) {
      EXPECT_EQ(pb.w[W::kRunning], 0);
      EXPECT_EQ(Long(pb, W::kCurrent), loopStart + offset);
    }
  }
}

TEST(AxAccelerator, FormatsLoopsAndEnds) {
  uint8_t* aram = GcAramHostBase();
  struct Row {
    const char* name;
    uint16_t format, gain, predScale;
    uint32_t current, end, loopStart;
    uint16_t looping, stream;
    std::vector<uint8_t> data;  // at ARAM byte 0x1000
    std::vector<int16_t> samples;
    uint32_t currentAfter;
    uint16_t runningAfter = 1, loopCounterAfter = 0;
    int16_t history1After = 0;
  };
  const Row rows[] = {
      {"16-bit PCM at gain 0x800 passes samples and steps one address each", 0x000A, 0x800, 0, 0x800, 0x900, 0x800,
       1, 0, {0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00}, {0x1234, -2, -32768}, 0x803, 1, 0, -32768},
      {"8-bit PCM reads 0xFF as 255", 0x0009, 0x800, 0, 0x1000, 0x1100, 0x1000, 1, 0, {0xFF, 0x01}, {255, 1},
       0x1002, 1, 0, 1},
      {"gain shift 1 means 0, 2 means 16", 0x001A, 2, 0, 0x800, 0x900, 0x800, 1, 0, {0x00, 0x10}, {32}, 0x801, 1, 0,
       32},
      {"gain shift 2: (s x gain) >> 16", 0x002A, 0x4000, 0, 0x800, 0x900, 0x800, 1, 0, {0x40, 0x00}, {0x1000},
       0x801, 1, 0, 0x1000},
      {"no data reads 0", 0x000B, 0x800, 0, 0x800, 0x900, 0x800, 1, 0, {0x7F, 0x7F}, {0, 0}, 0x802, 1, 0, 0},
      {"decoding 1 repeats the sample and never reaches its end", 0x0006, 0x800, 0, 0x8FF, 0x8FF, 0x800, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0}, {}, 0x8FF, 1, 0, 0},
      {"decoding 1 at end + 1 ends at once", 0x0006, 0x800, 0, 0x801, 0x800, 0x700, 0, 0, {0, 0, 0x00, 0x09},
       {9, 0}, 0x700, 0, 0, 9},
      {"a non-looping PCM voice ends and reads 0 after", 0x000A, 0x800, 0, 0x800, 0x801, 0x7F0, 0, 0,
       {0, 5, 0, 6, 0, 7}, {5, 6, 0, 0}, 0x7F0, 0, 0, 6},
      {"a streamed voice loops keeping its history and counts the loop", 0x000A, 0x800, 0, 0x800, 0x801, 0x800, 1, 1,
       {0, 5, 0, 6}, {5, 6, 5}, 0x801, 1, 1, 5},
      {"a four-bit voice at 0x1F takes the next frame's header and goes on at 0x22", 0x0000, 0, 0x00, 0x201F,
       0x3000, 0x2002, 1, 0, {}, {}, 0x2022, 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::memset(aram + 0x1000, 0, 0x40);
    if (!row.data.empty()) std::memcpy(aram + 0x1000, row.data.data(), row.data.size());
    AXPBGc pb{};
    pb.w[W::kFormat] = row.format;
    pb.w[W::kGain] = row.gain;
    pb.w[W::kPredScale] = row.predScale;
    pb.w[W::kRunning] = 1;
    pb.w[W::kLooping] = row.looping;
    pb.w[W::kStream] = row.stream;
    pb.w[W::kLoopHistory1] = 0x1111;  // would show if a streamed loop reloaded it
    SetLong(pb, W::kCurrent, row.current);
    SetLong(pb, W::kEnd, row.end);
    SetLong(pb, W::kLoopStart, row.loopStart);
    Accelerator acc;
    acc.Bind(&pb);
    const uint32_t reads = row.samples.empty() ? 3 : uint32_t(row.samples.size());
    for (uint32_t i = 0; i < reads; ++i) {
      const int16_t s = acc.ReadSample();
      if (!row.samples.empty()) {
        EXPECT_EQ(s, row.samples[i]) << i;
      }
    }
    if (row.format == 0) {  // the four-bit row: one sample, then look at the state
      SetLong(pb, W::kCurrent, row.current);
      aram[0x100F] = 0x00;
      aram[0x1010] = 0x25;  // next frame: pair 2, scale 5
      acc.Bind(&pb);
      acc.ReadSample();
      EXPECT_EQ(acc.predScale, 0x25);
    }
    acc.Store();
    EXPECT_EQ(Long(pb, W::kCurrent), row.currentAfter);
    EXPECT_EQ(pb.w[W::kRunning], row.runningAfter);
    EXPECT_EQ(pb.w[W::kLoopCounter], row.loopCounterAfter);
    if (row.format != 0) {
      EXPECT_EQ(int16_t(pb.w[W::kHistory1]), row.history1After);
    }
  }
}

TEST(AxAccelerator, AdpcmPredictionAtTheExtremesSumsIn64Bits) {
  // c1 h1 + c2 h2 + 0x400 with both terms 2^30 passes 2^31.
  struct Row {
    int16_t c1, c2, h1, h2;
    uint8_t nibbleByte;
    int16_t expected;
  };
  const Row rows[] = {
      {-32768, -32768, -32768, -32768, 0x00, 32767},
      {-32768, -32768, 32767, 32767, 0x00, -32767},
      {32767, 32767, 32767, 32767, 0x70, 32767},
      {2048, 0, -32768, 0, 0x00, -32767},  // a history of -32768 passes through as -32767
  };
  uint8_t* aram = GcAramHostBase();
  for (const Row& row : rows) {
    aram[0x3000] = 0x0C;  // pair 0, scale 12
    aram[0x3001] = row.nibbleByte;
    AXPBGc pb{};
    pb.w[W::kCoefficients] = uint16_t(row.c1);
    pb.w[W::kCoefficients + 1] = uint16_t(row.c2);
    pb.w[W::kHistory1] = uint16_t(row.h1);
    pb.w[W::kHistory2] = uint16_t(row.h2);
    pb.w[W::kPredScale] = 0x0C;
    pb.w[W::kRunning] = 1;
    SetLong(pb, W::kCurrent, 0x6002);
    SetLong(pb, W::kEnd, 0x6FFF);
    Accelerator acc;
    acc.Bind(&pb);
    EXPECT_EQ(acc.ReadSample(), row.expected) << row.c1 << " " << row.h1;
    int16_t run;
    SetLong(pb, W::kCurrent, 0x6002);
    pb.w[W::kHistory1] = uint16_t(row.h1);
    pb.w[W::kHistory2] = uint16_t(row.h2);
    acc.Bind(&pb);
    acc.Read(&run, 1);
    EXPECT_EQ(run, row.expected);
  }
}

// Runs (one voice; two, four or eight side by side) against the sample-by-sample step over
// random four-bit material: every pair and scale, coefficients and histories
// at the extremes (so the clamp fires), starts on any nibble including header
// nibbles, ends on every low nibble and close to the start, loops that reload
// the history or keep it (streams), voices that stop, and run lengths that cut
// frames anywhere, up to a whole list's input, and runs of none.
TEST(AxAccelerator, AdpcmRunsMatchTheSampleBySampleStep) {
  std::mt19937 rng(59);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  uint8_t* aram = GcAramHostBase();
  constexpr uint32_t kBase = 0x40000;  // byte address of the material
  struct Case {
    AXPBGc pb;
    std::vector<uint32_t> lengths;  // reads per run, the block kept in between
  };
  auto randomCase = [&](uint32_t region) {
    Case c{};
    AXPBGc& pb = c.pb;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t kind = pick(8);
      pb.w[W::kCoefficients + i] = kind == 0 ? 0x8000 : kind == 1 ? 0x7FFF : uint16_t(int16_t(pick(4096)) - 2048);
    }
    auto history = [&] { return pick(6) == 0 ? uint16_t(0x8000) : uint16_t(rng()); };
    pb.w[W::kHistory1] = history(), pb.w[W::kHistory2] = history();
    pb.w[W::kLoopHistory1] = history(), pb.w[W::kLoopHistory2] = history();
    pb.w[W::kPredScale] = uint16_t(rng() & 0xFF), pb.w[W::kLoopPredScale] = uint16_t(rng() & 0xFF);
    pb.w[W::kRunning] = 1;
    pb.w[W::kLooping] = uint16_t(pick(4) != 0);
    pb.w[W::kStream] = uint16_t(pick(3) == 0);
    // Some voices run across the top of the address space: the address wraps
    // to 0 (and the ARAM index with it); some carry a guest's bit 31.
    const bool wraps = pick(6) == 0;
    const uint32_t first = wraps ? 0x40000000u - 0x80 : 2 * (kBase + region);  // nibble address of the first frame
    const uint32_t start = first + pick(64);
    uint32_t end = pick(4) == 0 ? start + pick(40) : start + 40 + pick(400);
    if (wraps) end &= 0x3FFFFFFF;
    const uint32_t loopStart = first + pick(200);
    SetLong(pb, W::kCurrent, start | (!wraps && pick(10) == 0 ? 0x80000000u : 0)), SetLong(pb, W::kEnd, end);
    SetLong(pb, W::kLoopStart, loopStart);
    // Runs as long as a whole list's input now and then.
    for (uint32_t total = 0; total < 900;) {
      const uint32_t n = pick(5) == 0 ? 1 + pick(3) : pick(8) == 0 ? 100 + pick(300) : 1 + pick(90);
      c.lengths.push_back(n);
      total += n;
    }
    // Every other voice first reads none: its block keeps the bits the
    // decoder drops (the current address's bit 30, the predictor word's 7 and up).
    if (region / 0x200 % 2 == 0) {
      c.lengths.insert(c.lengths.begin(), 0);
      pb.w[W::kCurrent] |= 0x4000, pb.w[W::kPredScale] |= 0x8000;
    }
    return c;
  };
  // The block after the first run and after the last.
  auto stepByStep = [](AXPBGc pb, const std::vector<uint32_t>& lengths, std::vector<int16_t>& out, AXPBGc& first) {
    for (size_t r = 0; r < lengths.size(); ++r) {
      Accelerator acc;
      acc.Bind(&pb);
      for (uint32_t i = 0; i < lengths[r]; ++i) out.push_back(acc.ReadSample());
      acc.Store();
      if (r == 0) first = pb;
    }
    return pb;
  };
  for (uint32_t trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    // Headers with every pair and scale; the bytes of loud frames swing to both
    // ends. The material, and the top and bottom of ARAM for wrapping voices.
    auto fill = [&](uint32_t at, uint32_t bytes) {
      for (uint32_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(rng());
        aram[at + i] = i % 8 == 0 ? uint8_t(b & 0x7F) : b;
      }
    };
    fill(kBase, 0x1000), fill(0, 0x400), fill(kAramSize - 0x40, 0x40);
    Case cases[8];
    for (uint32_t k = 0; k < 8; ++k) cases[k] = randomCase(0x200 * k);
    std::vector<int16_t> want[8];
    AXPBGc after[8], afterFirst[8];
    for (uint32_t k = 0; k < 8; ++k) after[k] = stepByStep(cases[k].pb, cases[k].lengths, want[k], afterFirst[k]);

    // One voice in runs.
    {
      AXPBGc pb = cases[0].pb;
      std::vector<int16_t> got;
      for (size_t r = 0; r < cases[0].lengths.size(); ++r) {
        const uint32_t n = cases[0].lengths[r];
        Accelerator acc;
        acc.Bind(&pb);
        got.resize(got.size() + n);
        acc.Read(got.data() + got.size() - n, n);
        acc.Store();
        if (r == 0) {
          ASSERT_EQ(std::memcmp(&pb, &afterFirst[0], sizeof pb), 0) << "after the first run";
        }
      }
      ASSERT_EQ(got, want[0]);
      ASSERT_EQ(std::memcmp(&pb, &after[0], sizeof pb), 0);
    }
    // Two, three, four and eight voices side by side, each run of one beside a run of each other.
    auto together = [&](auto lanes) {
      constexpr uint32_t L = decltype(lanes)::value;
      SCOPED_TRACE(L);
      AXPBGc pb[L];
      std::vector<int16_t> got[L];
      size_t runs = 0;
      for (uint32_t k = 0; k < L; ++k) pb[k] = cases[k].pb, runs = std::max(runs, cases[k].lengths.size());
      for (size_t r = 0; r < runs; ++r) {
        Accelerator acc[L];
        Accelerator* at[L];
        int16_t* out[L];
        uint32_t n[L];
        for (uint32_t k = 0; k < L; ++k) {
          n[k] = r < cases[k].lengths.size() ? cases[k].lengths[r] : 0;
          acc[k].Bind(&pb[k]);
          got[k].resize(got[k].size() + n[k]);
          at[k] = &acc[k], out[k] = got[k].data() + got[k].size() - n[k];
        }
        Accelerator::ReadSideBySide(at, out, n, L);
        for (Accelerator& x : acc) x.Store();
        for (uint32_t k = 0; k < L && r == 0; ++k) {
          ASSERT_EQ(std::memcmp(&pb[k], &afterFirst[k], sizeof pb[k]), 0) << "voice " << k << " after the first run";
        }
      }
      for (uint32_t k = 0; k < L; ++k) {
        ASSERT_EQ(got[k], want[k]) << "voice " << k;
        ASSERT_EQ(std::memcmp(&pb[k], &after[k], sizeof pb[k]), 0) << "voice " << k;
      }
    };
    together(std::integral_constant<uint32_t, 2>{});
    together(std::integral_constant<uint32_t, 3>{});
    together(std::integral_constant<uint32_t, 4>{});
    together(std::integral_constant<uint32_t, 8>{});
  }
}
