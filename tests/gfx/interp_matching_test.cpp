// Frame interpolation on synthetic frames: draws recorded through the
// uniform builder's entry point with the GX state's matrices, paired across
// frames, their uniform copies rewritten for the extra frames; pacing, late
// drops, replay safety, the worker pool and the diagnostics.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/frame_interpolation_internal.h"
#include "halden/gfx/interpolation_blend.h"
#include "halden/gx/command_processor.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/process.h"

using namespace halden::gx;
using halden::gfx::MappedUniform;
using halden::gfx::Range;

namespace {

constexpr std::uint64_t kUnpaired = ~std::uint64_t{0};

// Hands out distinct uniform copies from one block, as the staging does.
class CopyDevice : public halden::gfx::DeviceServices {
 public:
  std::vector<std::uint8_t> staging = std::vector<std::uint8_t>(1 << 22);
  std::uint32_t used = 0;
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  bool staging_has_space(const halden::gfx::StagingNeed&) override { return true; }
  Range push_verts(const std::uint8_t*, std::uint64_t) override { return {}; }
  void split_staging_batch() override {}
  void push_draw_command(const DrawData&) override {}
  void set_viewport(const halden::webgpu::Viewport&) override {}
  void set_scissor(const halden::gfx::ClipRect&) override {}
  std::uint64_t get_render_target_size() override { return 0; }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override { return 0; }
  std::uint32_t current_frame() override { return 0; }
  MappedUniform map_uniform(std::uint32_t size) override {
    const std::uint32_t at = (used + 255) & ~255u;
    if (at + size > staging.size()) return {};
    used = at + size;
    return {halden::ByteBuffer::view(staging.data() + at, size), Range{at, size}};
  }
};

// A uniform block laid out like the renderer's: projection, then position
// matrices, then normal matrices (ten slots each).
constexpr std::uint64_t kProj = 0, kPos = 64, kNrm = 64 + 480, kBlock = 64 + 960;

struct Block {
  std::uint8_t bytes[kBlock];
};

Mat3x4 At(float x, float y = 0, float z = 0) { return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}}}; }

Mat3x4 TurnZ(float degrees, float x) {
  const float r = degrees * float(M_PI) / 180, c = std::cos(r), s = std::sin(r);
  return {{{c, -s, 0, x}, {s, c, 0, 0}, {0, 0, 1, 0}}};
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = halden::gfx::set_device_services(&device_);
    set_frame_interpolation_fps(120);
    begin_frame_interpolation();  // a rate change drops what earlier tests left
    finalize_frame_interpolation();
  }
  void TearDown() override {
    set_frame_interpolation_fps(0);
    begin_frame_interpolation();
    finalize_frame_interpolation();
    begin_frame_interpolation();
    halden::gfx::set_device_services(previous_);
  }

  void Begin() {
    device_.used = 0;
    blocks_.clear();
    begin_frame_interpolation();
  }

  // Records one non-indexed draw whose current matrix is `m`; its result ranges.
  InterpolationRecord Draw(std::uint64_t key, std::uint64_t stable, const Mat3x4& m) {
    g_gxState.currentPnMtx = 0;
    g_gxState.pnMtx[0].pos = m;
    g_gxState.pnMtx[0].nrm = m;
    return Record(key, stable, 0, false, m);
  }

  InterpolationRecord Indexed(std::uint64_t key, std::uint64_t stable, std::uint16_t mask,
                              const std::vector<Mat3x4>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) g_gxState.pnMtx[i].pos = g_gxState.pnMtx[i].nrm = slots[i];
    return Record(key, stable, mask, true, slots[0]);
  }

  InterpolationRecord Record(std::uint64_t key, std::uint64_t stable, std::uint16_t mask, bool indexed,
                             const Mat3x4& first) {
    Block& block = blocks_.emplace_back();
    std::memset(block.bytes, 0, sizeof block.bytes);
    std::memcpy(block.bytes + kPos, &first, sizeof first);
    // Element 11 alternates between frames, so a copy's projection shows the lerp.
    float proj[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, float(frame_ % 2)}, {0, 0, 0, 1}};
    std::memcpy(block.bytes + kProj, proj, sizeof proj);
    InterpolatedUniformLayout layout;
    layout.data = block.bytes;
    layout.size = kBlock;
    layout.projOffset = kProj;
    layout.postexOffset = kPos;
    layout.nrmOffset = kNrm;
    layout.pnMtxIndexed = indexed;
    FrameInterpolationDrawIdentity identity;
    identity.combined = key;
    identity.pipelineHash = stable;
    return record_interpolation_draw(identity, proj, mask, layout);
  }

  void End() {
    finalize_frame_interpolation();
    ++frame_;
  }

  float CopiedProjection(std::uint64_t word, int element) const {
    Range r;
    std::memcpy(&r, &word, sizeof r);
    float v;
    std::memcpy(&v, device_.staging.data() + r.offset + kProj + 4 * element, sizeof v);
    return v;
  }

  // Position matrix `slot` of a copy, as the extra frame will read it.
  Mat3x4 CopiedPosition(std::uint64_t word, int slot = 0) const {
    Range r;
    std::memcpy(&r, &word, sizeof r);
    Mat3x4 m;
    std::memcpy(&m, device_.staging.data() + r.offset + kPos + 48 * slot, sizeof m);
    return m;
  }

  CopyDevice device_;
  halden::gfx::DeviceServices* previous_ = nullptr;
  std::deque<Block> blocks_;
  int frame_ = 0;
};

// Unique stable keys: pass 2 never regroups what pass 1 left.
std::uint64_t Unique(int i) { return 1000 + i; }

}  // namespace

TEST_F(Frames, GroupsPairOneToOneAndTwoAndTwoByScore) {
  // One draw each under a key: paired however far apart.
  Begin();
  Draw(1, Unique(0), At(0));
  Draw(2, Unique(1), At(0));
  Draw(2, Unique(2), At(2000));
  Draw(3, Unique(3), At(0));
  Indexed(4, Unique(4), 1, {At(0)});
  Draw(5, Unique(5), At(0));
  Draw(5, Unique(6), At(100));
  Indexed(5, Unique(7), 1, {At(0)});
  Indexed(5, Unique(8), 1, {At(100)});
  End();
  Begin();
  Draw(1, Unique(10), At(10000));
  Draw(2, Unique(11), At(10));    // nearest the first previous draw
  Draw(2, Unique(12), At(4000));  // 2000 from the second: no edge
  Indexed(3, Unique(13), 1, {At(0)});  // indexed against non-indexed, one to one
  Draw(4, Unique(14), At(0));
  Indexed(5, Unique(15), 1, {At(5)});
  Indexed(5, Unique(16), 1, {At(95)});
  Draw(5, Unique(17), At(1));
  Draw(5, Unique(18), At(99));
  End();
  const std::vector<std::uint64_t> expected = {0, 1, kUnpaired, 3, 4, 7, 8, 5, 6};
  EXPECT_EQ(interp::last_pairing(), expected);
  HaldenFrameInterpolationDiagnostics d;
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.candidates, 9u);
  EXPECT_EQ(d.matchable, 9u);
  EXPECT_EQ(d.matches, 8u);
}

TEST_F(Frames, NewKeysPairNothingAndOnlyIndexedDrawsGetCopies) {
  Begin();
  Indexed(1, 2, 1, {At(0)});
  End();
  Begin();
  const auto plain = Draw(50, 51, At(0));
  const auto indexed = Indexed(60, 61, 1, {At(0)});
  End();
  HaldenFrameInterpolationDiagnostics d;
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.matchable, 0u);
  EXPECT_EQ(d.matches, 0u);
  EXPECT_EQ(plain.words[0], 0u);
  EXPECT_NE(indexed.words[0], 0u);
}

TEST_F(Frames, TheGridPairsLikeFullScoringAndLeavesFarDrawsAlone) {
  // 40 and 40 under one key (1600 combinations): through the grid.
  Begin();
  for (int i = 0; i < 39; ++i) Draw(7, Unique(i), At(i * 10.0f));
  Draw(7, Unique(39), At(5000));
  End();
  Begin();
  for (int i = 0; i < 40; ++i) Draw(7, Unique(100 + i), At(i * 10.0f + 1));
  End();
  std::vector<std::uint64_t> expected(40);
  for (int i = 0; i < 39; ++i) expected[i] = std::uint64_t(i);
  expected[39] = kUnpaired;
  EXPECT_EQ(interp::last_pairing(), expected);

  // Random frames whose true pairs lie within 1500: the grid's pairs are
  // those of greedy full scoring, computed here.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-20000, 20000), near(-200, 200);
  for (int round = 0; round < 3; ++round) {
    std::vector<Mat3x4> prev, cur;
    for (int i = 0; i < 60; ++i) prev.push_back(At(wide(rng), wide(rng), wide(rng) * 0.01f));
    for (int i = 0; i < 60; ++i) {
      const Mat3x4& p = prev[std::size_t(i * 37 % 60)];
      cur.push_back(At(p[0][3] + near(rng), p[1][3] + near(rng), p[2][3] + near(rng)));
    }
    Begin();
    for (int i = 0; i < 60; ++i) Draw(9 + round, Unique(i), prev[i]);
    End();
    Begin();
    for (int i = 0; i < 60; ++i) Draw(9 + round, Unique(200 + i), cur[i]);
    End();
    struct Edge {
      float d;
      std::size_t p, c;
    };
    std::vector<Edge> edges;
    for (std::size_t p = 0; p < 60; ++p)
      for (std::size_t c = 0; c < 60; ++c) {
        float t2 = 0;
        for (int k = 0; k < 3; ++k) t2 += (prev[p][k][3] - cur[c][k][3]) * (prev[p][k][3] - cur[c][k][3]);
        if (t2 <= 2250000.0f) edges.push_back({transform_match_distance_squared(prev[p], cur[c]), p, c});
      }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.d < b.d; });
    std::vector<std::uint64_t> brute(60, kUnpaired);
    std::vector<bool> taken(60);
    for (const Edge& e : edges)
      if (!taken[e.p] && brute[e.c] == kUnpaired) taken[e.p] = true, brute[e.c] = e.p;
    EXPECT_EQ(interp::last_pairing(), brute) << "round " << round;
  }
}

// Three frames of draws whose candidates compete: neighbours 200 to 600 units
// apart, turning and scaled so the linear part can change which is nearest,
// on both sides of cell borders, the third frame paired against the second's
// extrapolated positions. One key of 48 (the grid) and one of 20 (full
// scoring); the pairing of each frame against the python reference.
TEST_F(Frames, GridPairingMatchesTheReference) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(-1, 1), turn(-0.7f, 0.7f), speed(150, 350);
  struct Body {
    float x, y, z, angle, scale, vx, vy, spin;
  };
  std::vector<Body> bodies;
  for (int i = 0; i < 68; ++i) {
    const bool grid = i < 48;
    // Rows of 8, 400 apart with 100 of noise, across x = 1500, 3000 and y = 0.
    const int col = grid ? i % 8 : (i - 48) % 5, row = grid ? i / 8 : (i - 48) / 5;
    const float heading = unit(rng) * float(M_PI), v = speed(rng);
    bodies.push_back({1100 + 400.0f * float(col) + 100 * unit(rng) + (grid ? 0 : 20000),
                      -1300 + 400.0f * float(row) + 100 * unit(rng), 40 * unit(rng), unit(rng) * float(M_PI),
                      250 + 50 * unit(rng), v * std::cos(heading), v * std::sin(heading), turn(rng)});
  }
  const auto matrix = [](const Body& b) {
    const float c = b.scale * std::cos(b.angle), s = b.scale * std::sin(b.angle);
    return Mat3x4{{{c, -s, 0, b.x}, {s, c, 0, b.y}, {0, 0, b.scale, b.z}}};
  };
  std::string input;
  std::vector<std::vector<std::uint64_t>> ours;
  std::vector<int> order(bodies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  for (int frame = 0; frame < 3; ++frame) {
    std::shuffle(order.begin(), order.end(), rng);  // the recording order changes too
    input += "frame\n";
    Begin();
    for (int i : order) {
      const Mat3x4 m = matrix(bodies[std::size_t(i)]);
      const std::uint64_t key = i < 48 ? 71 : 72, stable = Unique(1000 * frame + i);
      Draw(key, stable, m);
      char line[512];
      int n = std::snprintf(line, sizeof line, "draw %llu %llu", static_cast<unsigned long long>(key),
                            static_cast<unsigned long long>(stable));
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) n += std::snprintf(line + n, sizeof line - std::size_t(n), " %.9g", m[r][c]);
      input += line;
      input += "\n";
    }
    End();
    if (frame > 0) ours.push_back(interp::last_pairing());
    for (Body& b : bodies) {
      b.x += b.vx + 30 * unit(rng);
      b.y += b.vy + 30 * unit(rng);
      b.angle += b.spin;
    }
  }
  const auto r = corvath::testing::RunProcess(
      {DEBIAN_PYTHON3, std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/interp_pairing_reference.py"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::size_t f = 0; f < ours.size(); ++f) {
    std::string word;
    ASSERT_TRUE(lines >> word) << r.out;
    ASSERT_EQ(word, "pairing");
    std::vector<std::uint64_t> reference(ours[f].size());
    std::size_t paired = 0;
    for (auto& v : reference) {
      long long p = 0;
      ASSERT_TRUE(lines >> p);
      v = p < 0 ? kUnpaired : std::uint64_t(p);
      paired += p >= 0;
    }
    EXPECT_EQ(ours[f], reference) << "frame " << f + 1;
    EXPECT_GT(paired, 60u) << "frame " << f + 1;
  }
}

TEST_F(Frames, ExtrapolationFollowsAMovingDraw) {
  // A draw moving 10 units a frame and one standing at 14, under one key: a
  // third frame's draw at 20 is nearer the standing one's 14 than the
  // mover's 10, and pairs with the mover only through its extrapolation.
  for (float x : {0.0f, 10.0f}) {
    Begin();
    Draw(3, Unique(0), At(x));
    Draw(3, Unique(1), At(14));
    End();
  }
  ASSERT_TRUE(interp::previous_entries()[0].hasExtrapolation);
  EXPECT_EQ(interp::previous_entries()[0].extrapolated[0][3], 20.0f);
  EXPECT_EQ(transform_match_distance_squared(interp::previous_entries()[0].extrapolated, At(20)), 0.0f);
  Begin();
  Draw(3, Unique(2), At(20));
  End();
  EXPECT_EQ(interp::last_pairing(), (std::vector<std::uint64_t>{0}));
}

TEST_F(Frames, ExtendingAddsOnlyNewSlots) {
  Begin();
  Indexed(1, 2, 0b011, {At(1), At(2), At(3)});
  g_gxState.pnMtx[1].pos = At(99);
  extend_interpolation_draw(0b011);
  const FrameTransformEntry& e = interp::current_entries().back();
  EXPECT_EQ(e.slotMask, 0b011);
  EXPECT_EQ(e.indexed->position[1], At(2));
  extend_interpolation_draw(0b110);
  EXPECT_EQ(e.slotMask, 0b111);
  EXPECT_EQ(e.indexed->position[1], At(2));
  EXPECT_EQ(e.indexed->position[2], At(3));
  End();
}

TEST_F(Frames, ExtraFramesHoldBlendedTransformsAndLerpedSlots) {
  set_frame_interpolation_fps(180);
  Begin();
  Draw(1, 11, TurnZ(0, 0));
  Indexed(2, 12, 0b101, {At(0), At(5), At(100)});
  Draw(3, 13, TurnZ(0, 0));
  End();
  Begin();
  const auto rigid = Draw(1, 11, TurnZ(60, 30));
  const auto slots = Indexed(2, 12, 0b101, {At(30), At(5), At(130)});
  const auto far = Draw(3, 13, TurnZ(120, 0));
  End();
  HaldenFrameInterpolationDiagnostics d;
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.targetFps, 180u);
  EXPECT_EQ(d.allowedExtraFrames, 2u);
  EXPECT_EQ(d.extraFrames, 2u);
  EXPECT_EQ(interpolated_frame_count(), 2u);
  for (int k = 0; k < 2; ++k) {
    const float t = (k + 1) / 3.0f;
    Mat3x4 expected;
    interpolate_transform(TurnZ(0, 0), TurnZ(60, 30), t, expected);
    const Mat3x4 got = CopiedPosition(rigid.words[k]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(got[i][j], expected[i][j], 1e-6) << k;
    EXPECT_NEAR(got[0][3], 30 * t, 1e-5);
    EXPECT_NEAR(CopiedPosition(slots.words[k], 0)[0][3], 30 * t, 1e-5);
    EXPECT_NEAR(CopiedPosition(slots.words[k], 2)[0][3], 100 + 30 * t, 1e-4);
    EXPECT_EQ(CopiedPosition(far.words[k]), TurnZ(120, 0));  // refused: the newer matrix
    EXPECT_NEAR(CopiedProjection(rigid.words[k], 11), t, 1e-6);      // 0 then 1
    EXPECT_NEAR(CopiedProjection(slots.words[k], 11), t, 1e-6);
  }
  EXPECT_EQ(rigid.words[2], 0u);
}

TEST_F(Frames, PacingReducesAndRestoresTheExtraFrames) {
  set_frame_interpolation_fps(180);
  corvath::testing::LogCapture log;
  const auto window = [](int misses) {
    for (int i = 0; i < 60; ++i) report_producer_paced(i >= misses);
  };
  HaldenFrameInterpolationDiagnostics d;
  window(30);
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.allowedExtraFrames, 2u);
  window(45);
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.allowedExtraFrames, 1u);
  EXPECT_EQ(d.slotReductions, 1u);
  window(15);
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.allowedExtraFrames, 2u);
  std::vector<std::string> info;
  for (const auto& l : log.lines)
    if (l.module == "halden::gx::interp") info.push_back(l.text);
  EXPECT_EQ(info, (std::vector<std::string>{
                      "interpolation slots reduced to 1: 45/60 frames overran their retrace budget",
                      "interpolation slots restored to 2: 15/60 frames overran their retrace budget"}));
  set_frame_interpolation_fps(60);
  EXPECT_EQ(halden::gx::detail::g_frameInterpolationFps, 0u);
}

// The game thread presents its own images: each frame costs the game g ms,
// then c ms per image (the real frame and its extra frames; `extra` ms for an
// extra one when set), then it waits for the next retrace. The verdict is the
// hand-over to hand-over time against the period and an eighth; the cost
// reported is the measured cycle less the waits.
struct CostPhase {
  int frames;
  double g, c, extra;
};
struct PacingRun {
  std::vector<int> reducedAt, restoredAt;  // report index of each message
  std::uint32_t allowedAtEnd = 0;
};

TEST_F(Frames, PacingOnTheGameThreadFollowsTheCostOfAnImage) {
  const auto run = [&](const std::vector<CostPhase>& phases) {
    set_frame_interpolation_fps(120);
    corvath::testing::LogCapture log;
    constexpr double kPeriod = 16.666;
    const auto ns = [](double ms) { return std::uint64_t(ms * 1e6); };
    double t = 0, lastHandOver = -1, lastBusy = 0;
    std::uint32_t lastImages = 0;
    PacingRun out;
    int report = 0;
    for (const CostPhase& phase : phases)
      for (int f = 0; f < phase.frames; ++f, ++report) {
        Begin();
        Draw(1, 2, At(float(report)));
        t += phase.g;
        const bool paced = lastHandOver < 0 || t - lastHandOver <= kPeriod * 1.125;
        halden::frames::GameThreadCycle cost;
        if (lastImages) {
          cost.valid = true;
          cost.frameWorkNanos = ns(lastBusy + phase.g);
          cost.imageNanos = ns(lastBusy / lastImages);
          cost.periodNanos = ns(kPeriod);
        }
        lastHandOver = t;
        const std::size_t lines = log.lines.size();
        report_producer_paced(paced, cost);
        for (std::size_t i = lines; i < log.lines.size(); ++i) {
          if (log.lines[i].text.rfind("interpolation slots reduced", 0) == 0) out.reducedAt.push_back(report);
          if (log.lines[i].text.rfind("interpolation slots restored", 0) == 0) out.restoredAt.push_back(report);
        }
        End();
        const std::uint32_t extra = interpolated_frame_count();
        lastImages = 1 + extra;
        lastBusy = phase.c + extra * (phase.extra > 0 ? phase.extra : phase.c);
        t += lastBusy;
        t = std::ceil(t / kPeriod - 1e-9) * kPeriod;
      }
    HaldenFrameInterpolationDiagnostics d;
    get_frame_interpolation_diagnostics(d);
    out.allowedAtEnd = d.allowedExtraFrames;
    return out;
  };
  constexpr int kWindows20 = 20 * 60;

  // Cheap game, dear image: the extra frame never fits, nor would it again.
  PacingRun r = run({{kWindows20, 0.2, 12, 0}});
  ASSERT_EQ(r.reducedAt.size(), 1u);
  EXPECT_LT(r.reducedAt[0], 3 * 60) << "the stripped frames that fit count for nothing";
  EXPECT_TRUE(r.restoredAt.empty());
  EXPECT_EQ(r.allowedAtEnd, 0u);

  // Both images fit: never reduced.
  r = run({{kWindows20, 2, 6, 0}});
  EXPECT_TRUE(r.reducedAt.empty());
  EXPECT_EQ(r.allowedAtEnd, 1u);

  // A slow stretch reduces; once the game is quick again one more image fits.
  r = run({{5 * 60, 25, 6, 0}, {kWindows20 - 5 * 60, 2, 6, 0}});
  ASSERT_EQ(r.reducedAt.size(), 1u);
  EXPECT_LT(r.reducedAt[0], 5 * 60);
  ASSERT_EQ(r.restoredAt.size(), 1u);
  EXPECT_GE(r.restoredAt[0], 5 * 60);
  EXPECT_LT(r.restoredAt[0], 5 * 60 + 2 * 60);
  EXPECT_EQ(r.allowedAtEnd, 1u);

  // An extra image dearer than the measured one: each restore is reduced
  // again, and the next restore waits twice as many windows.
  r = run({{2 * kWindows20, 2, 6, 14}});
  ASSERT_GE(r.restoredAt.size(), 3u);
  EXPECT_GE(r.reducedAt.size(), r.restoredAt.size());
  for (std::size_t i = 2; i < r.restoredAt.size(); ++i)
    EXPECT_GT(r.restoredAt[i] - r.restoredAt[i - 1], r.restoredAt[i - 1] - r.restoredAt[i - 2]) << i;
}

TEST_F(Frames, ALateDropStillBecomesThePreviousFrame) {
  Begin();
  Draw(1, 2, At(0));
  End();
  Begin();
  Draw(1, 2, At(10));
  report_producer_paced(false);
  End();
  EXPECT_EQ(interpolated_frame_count(), 0u);
  HaldenFrameInterpolationDiagnostics d;
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.lateSealDrops, 1u);
  EXPECT_EQ(interp::previous_entries()[0].position[0][3], 10.0f);
  Begin();
  const auto r = Draw(1, 2, At(20));
  End();
  EXPECT_EQ(interpolated_frame_count(), 1u);
  EXPECT_NEAR(CopiedPosition(r.words[0])[0][3], 15.0f, 1e-5);
}

TEST_F(Frames, LowMatchAndReplayUnsafeFramesAreCounted) {
  const auto frames = [&](int paired, int base) {
    Begin();
    for (int i = 0; i < 100; ++i) Draw(base + i, Unique(i), At(0));
    End();
    Begin();
    // Matchable through their keys; the unpaired ones are two per key, 3000 away.
    for (int i = 0; i < paired; ++i) Draw(base + i, Unique(i), At(0));
    for (int i = paired; i < 100; ++i) Draw(base + i, Unique(300 + i), At(3000));
    for (int i = paired; i < 100; ++i) Draw(base + i, Unique(600 + i), At(3000));
    End();
  };
  set_frame_interpolation_fps(120);
  frames(54, 5000);
  HaldenFrameInterpolationDiagnostics d;
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.matchable, 146u);
  EXPECT_EQ(d.matches, 54u);
  EXPECT_EQ(d.lowMatchFrames, 1u);
  // 80 of 120 is above 55%: not a low-match frame.
  frames(80, 6000);
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.lowMatchFrames, 1u);

  Begin();
  for (int i = 0; i < 20; ++i) Draw(1, Unique(i), At(0));
  End();
  Begin();
  for (int i = 0; i < 10; ++i) Draw(1, Unique(i), At(0));
  EXPECT_EQ(interp::pending_uniform_count(), 10u);
  mark_frame_interpolation_replay_unsafe();
  EXPECT_EQ(interp::pending_uniform_count(), 0u);
  const auto after = Draw(1, Unique(10), At(0));
  EXPECT_EQ(after.words[0], 0u);
  EXPECT_EQ(interp::pending_uniform_count(), 0u);
  End();
  get_frame_interpolation_diagnostics(d);
  EXPECT_EQ(d.replayUnsafeFrames, 1u);
  EXPECT_EQ(d.replaySafe, 0u);
  EXPECT_EQ(d.framesSealed, 6u);
}

TEST_F(Frames, LargeRewritesUseThePoolWithTheCallersBytes) {
  int base = 10000;
  const auto frames = [&](int draws, std::vector<std::uint8_t>& copies) {
    base += 1000;
    Begin();
    for (int i = 0; i < draws; ++i) Draw(base + i, Unique(i), TurnZ(float(i), float(i)));
    End();
    Begin();
    for (int i = 0; i < draws; ++i) Draw(base + i, Unique(i), TurnZ(float(i) + 40, float(i) + 9));
    End();
    copies.assign(device_.staging.begin(), device_.staging.begin() + device_.used);
  };
  interp::set_hardware_threads_for_testing(8);
  std::vector<std::uint8_t> onCaller, onPool, onNoWorkers;
  frames(63, onCaller);
  EXPECT_FALSE(interp::pool_created());
  frames(64, onPool);
  EXPECT_TRUE(interp::pool_created());
  EXPECT_EQ(interp::pool_worker_count(), 6u);
  // The first 63 copies are the same bytes whoever rewrote them.
  ASSERT_GE(onPool.size(), onCaller.size());
  const auto diff = std::mismatch(onCaller.begin(), onCaller.end(), onPool.begin());
  EXPECT_EQ(diff.first, onCaller.end()) << "first difference at byte " << (diff.first - onCaller.begin());
  interp::set_hardware_threads_for_testing(2);
  frames(64, onNoWorkers);
  EXPECT_EQ(interp::pool_worker_count(), 0u);
  EXPECT_EQ(onNoWorkers, onPool);
  interp::set_hardware_threads_for_testing(0);
}

// Jobs back to back: every item runs exactly once in each, even when a worker
// wakes for a job just as it ends.
TEST(InterpolationPool, BackToBackJobsRunEachItemOnce) {
  interp::set_hardware_threads_for_testing(8);
  constexpr std::uint64_t kItems = 300;
  std::vector<std::atomic<std::uint32_t>> runs(kItems);
  const std::function<void(std::uint64_t)> job = [&](std::uint64_t i) { runs[i].fetch_add(1); };
  for (int round = 0; round < 3000; ++round) interp::run_on_pool(kItems, job);
  std::uint64_t wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 3000;
  EXPECT_EQ(wrong, 0u);
  interp::set_hardware_threads_for_testing(0);
}

TEST_F(Frames, SlotsWhosePreviousDrawsDisagreeStayUnresolved) {
  // Two indexed draws sharing slot 0's matrix now, paired with previous draws
  // that had different matrices there: the slot is a conflict.
  Begin();
  Indexed(1, Unique(0), 1, {At(0)});
  Indexed(2, Unique(1), 1, {At(50)});
  End();
  Begin();
  const auto a = Indexed(1, Unique(0), 1, {At(20)});
  const auto b = Indexed(2, Unique(1), 1, {At(20)});
  End();
  EXPECT_EQ(CopiedPosition(a.words[0]), At(20));
  EXPECT_EQ(CopiedPosition(b.words[0]), At(20));
}
