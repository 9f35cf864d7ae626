// Draw submission and merging on the CPU double: index templates, the merge
// rules, instanced lines and points, cull-all and minimum counts.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "halden/gx_enums.h"
#include "halden/host_memory.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;
using gxtest::Stream;

namespace {

// gtest builds a new fixture, and so a new device, for each test. Tests that loop over cases call
// SetUp again themselves; it resets the GX globals and the merge counter but leaves dev alone, so
// a loop that counts draws must also clear dev.commands.
class DrawSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    gxtest::reset_gx();
    gfx::g_mergedDrawCallCount = 0;
  }
  gxtest::TestDevice dev;
};

// Position only, three f32 per vertex: 12 bytes.
Stream positions() {
  Stream s;
  // Register 0x50 marks position as sent inline (bits 9 and 10); 0x70 describes format 0 as three
  // components (bit 0) of f32 (bits 1 to 3). The draws' byte counts below, 12 per vertex, depend
  // on this pair.
  s.cp(0x50, GX_DIRECT << 9).cp(0x70, 1 | GX_F32 << 1);
  return s;
}

std::vector<u16> iota(u32 n) {
  std::vector<u16> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = u16(i);
  return v;
}

}  // namespace

// Leftover vertices decide the sizes. Quads with 7 vertices give one quad (6 indices) plus a
// triangle from the last three; with 6, the two spare vertices are ignored. Every second strip
// triangle swaps its first two indices (2, 1, 3) to keep the winding. Lines and points get one
// six-index quad whatever the count, because each line or point is an instance of it.
TEST(IndexTemplates, EachPrimitive) {
  struct Case {
    u32 prim;
    u16 count;
    std::vector<u16> expected;
  } cases[] = {
      {GX_QUADS, 7, {0, 1, 2, 2, 3, 0, 4, 5, 6}},
      {GX_QUADS, 4, {0, 1, 2, 2, 3, 0}},
      {GX_QUADS, 6, {0, 1, 2, 2, 3, 0}},
      {GX_TRIANGLES, 7, iota(6)},
      {GX_TRIANGLESTRIP, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
      {GX_TRIANGLESTRIP, 2, {}},
      {GX_TRIANGLEFAN, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {GX_LINES, 10, {0, 1, 3, 3, 2, 0}},
      {GX_LINESTRIP, 4, {0, 1, 3, 3, 2, 0}},
      {GX_POINTS, 1, {0, 1, 3, 3, 2, 0}},
  };
  for (const Case& c : cases) {
    std::vector<u16> out;
    // The return value must agree with the number of indices written to the vector, so an empty
    // template (a strip of 2) returns 0.
    EXPECT_EQ(fifo::prepare_idx_template(out, c.prim, c.count), c.expected.size()) << c.prim << " " << c.count;
    EXPECT_EQ(out, c.expected) << c.prim << " " << c.count;
  }
}

TEST(IndexTemplates, SlotCollisionsRebuildTheSlot) {
  // Find two (primitive, count) pairs that share a slot.
  auto slot = [](u32 prim, u32 count) { return ((prim << 16 | count) >> 9 ^ count) & 0xFF; };
  u16 other = 0;
  for (u16 n = 4; n < 4096; ++n)
    if (slot(GX_TRIANGLES, n) == slot(GX_QUADS, 8)) {
      other = n;
      break;
    }
  ASSERT_NE(other, 0);
  // Alternating the two keys makes each lookup find the other's entry in the slot. A cache that
  // compared only the slot would return 6 indices for the quads instead of 12 from the second
  // round on.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(fifo::cached_index_template(GX_QUADS, 8).length, 12u);
    // This refers into the shared slot, so it is checked before the next round's quad lookup
    // rebuilds that slot.
    const auto& t = fifo::cached_index_template(GX_TRIANGLES, other);
    EXPECT_EQ(t.length, 3u * (other / 3));
    EXPECT_EQ(t.primitive, u32(GX_TRIANGLES));
  }
}

// Lines use a vertex pair per instance (4 vertices, 2 instances), a line strip one fewer than its
// vertices (4 gives 3) and points one each. Quads are drawn from 3 vertices up, since three still
// make a triangle. Draws below the minimum are skipped, but their bytes must still be consumed.
TEST_F(DrawSubmission, ExpandedPrimitivesAndMinimumCounts) {
  struct Case {
    u8 opcode;
    u16 count;
    bool drawn;
    u32 instances;
    bool expanded;
  } cases[] = {
      {0x80, 2, false, 0, false}, {0x80, 3, true, 1, false}, {0xB8, 0, false, 0, false},
      {0xB8, 1, true, 1, true},   {0xA8, 1, false, 0, false}, {0xA8, 4, true, 2, true},
      {0xB0, 4, true, 3, true},   {0x98, 2, false, 0, false}, {0xA0, 3, true, 1, false},
  };
  for (const Case& c : cases) {
    // Without the reset and the clear, draws from earlier cases would be counted here, or the new
    // draw could merge into one of them.
    SetUp();
    dev.commands.clear();
    Stream s = positions();
    s.draw(c.opcode, c.count, 12u * c.count);
    EXPECT_EQ(gxtest::run(s), s.bytes.size());
    const auto draws = dev.draws();
    ASSERT_EQ(draws.size(), c.drawn ? 1u : 0u) << int(c.opcode) << " " << c.count;
    if (!c.drawn) continue;
    EXPECT_EQ(draws[0].instanceCount, c.instances) << int(c.opcode);
    EXPECT_EQ(draws[0].expandedPrimitive, c.expanded) << int(c.opcode);
    EXPECT_EQ(draws[0].vertexCount, c.count);
  }
}

TEST_F(DrawSubmission, CullAllDropsTrianglesButNotLinesOrPoints) {
  Stream s = positions();
  s.bp(0x00, 3u << 14);  // genMode: cull all
  // Two of the four draws survive, the line and the point. The 0x41 writes dirty the state between
  // them, so the count of 2 does not depend on whether expanded draws can merge.
  s.draw(0x90, 3, 36).draw(0xA8, 2, 24).bp(0x41, 1).draw(0xB8, 1, 12).bp(0x41, 2).draw(0x80, 4, 48);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  ASSERT_EQ(g_gxState.cullMode, 3u);
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_TRUE(draws[0].expandedPrimitive);
  EXPECT_TRUE(draws[1].expandedPrimitive);
}

TEST_F(DrawSubmission, MergeRulesInOrder) {
  // Triangles then a strip merge; lines start a new draw; a dirtying write
  // between two triangle draws keeps them apart.
  Stream s = positions();
  // Five draws become four: the first two merge, the lines stand alone, the next triangle cannot
  // join the lines, and the 0x41 write separates the last one.
  s.draw(0x90, 3, 36).draw(0x98, 4, 48).draw(0xA8, 2, 24).draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].vertexCount, 7u);
  EXPECT_EQ(draws[0].indexCount, 9u);
  // The strip's template 0, 1, 2, 2, 1, 3 is shifted by the 3 vertices already in the draw, giving
  // 3, 4, 5, 5, 4, 6. The vertex range grows likewise to 7 * 12 = 84 bytes.
  EXPECT_EQ(dev.draw_indices(draws[0]), (std::vector<u16>{0, 1, 2, 3, 4, 5, 5, 4, 6}));
  EXPECT_EQ(draws[0].vertRange.size, 84u);
  EXPECT_EQ(gfx::g_mergedDrawCallCount, 1u);
  EXPECT_TRUE(draws[1].expandedPrimitive);
  EXPECT_EQ(draws[2].vertexCount, 3u);
  EXPECT_EQ(draws[3].vertexCount, 3u);
}

// Indices are 16 bits wide, so a merged draw can address at most 65536 vertices. 65532 + 4 reaches
// exactly that, with 65535 as the last index, and stays one draw; 65532 + 5 must start a second.
TEST_F(DrawSubmission, MergedVertexCountLimit) {
  struct Case {
    u16 second;
    std::size_t draws;
  } cases[] = {{65536 - 65532, 1}, {65537 - 65532, 2}};
  for (const Case& c : cases) {
    SetUp();
    dev.commands.clear();
    // The vertices take up to 65537 * 12 = 786444 bytes. The capacity is raised well past that so
    // that the index range, not a full buffer, decides the split.
    dev.vertexCapacity = 16 << 20;
    Stream s = positions();
    s.draw(0x80, 65532, 12u * 65532).draw(0x80, c.second, 12u * c.second);
    EXPECT_EQ(gxtest::run(s), s.bytes.size());
    EXPECT_EQ(dev.draws().size(), c.draws) << c.second;
  }
}

TEST_F(DrawSubmission, VertexSizeChangeEndsMerging) {
  Stream s = positions();
  s.draw(0x90, 3, 36);
  // Adding a direct four-byte colour takes the vertex from 12 to 16 bytes. One draw has a single
  // stride, so the 48 bytes that follow cannot be appended to the 36 before them.
  s.cp(0x50, GX_DIRECT << 9 | GX_DIRECT << 13).cp(0x70, 1 | GX_F32 << 1 | 1 << 13 | 5 << 14);  // + RGBA8 colour
  s.draw(0x90, 3, 48);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_EQ(dev.draws().size(), 2u);
}

TEST_F(DrawSubmission, DisplayListDrawIsTrimmedAtTheArrayBehindIt) {
  // Twelve position-indexed triangles declared, but the position array begins
  // after seven vertices: the draw keeps six (two whole triangles) and the
  // decoder steps over all twelve.
  std::vector<u8> list;
  Stream s;
  s.cp(0x50, GX_INDEX8 << 9).cp(0x70, 1 | GX_F32 << 1);
  const std::size_t drawAt = s.bytes.size();
  s.draw(0x90, 12, 12);
  // The payload starts 3 bytes after the draw: one opcode byte and a two-byte count. Each vertex
  // is a single index byte here, so byte offsets and vertex numbers coincide.
  for (u8 i = 0; i < 12; ++i) s.bytes[drawAt + 3 + i] = i % 3;
  s.bp(0x41, 3);
  // The bytes are copied before any address is taken. From here on the list must not be resized,
  // since both the registration and the array base point into its buffer.
  list = s.bytes;
  register_renderer_memory(list.data(), list.size());
  // Point the array into the list, after seven vertex bytes.
  Stream base;
  // The array covers the last 5 of the 12 index bytes, leaving 7 vertices in front of it. 7 / 3
  // gives two whole triangles, hence the 6 expected below.
  base.array_base(0, list.data() + drawAt + 3 + 7, 5, false);
  EXPECT_EQ(gxtest::run(base), base.bytes.size());
  // The flag is a global, so it is raised only around the list itself; the array base above is
  // loaded as ordinary FIFO data.
  fifo::g_replayingDisplayList = true;
  EXPECT_EQ(gxtest::run(list), list.size());
  fifo::g_replayingDisplayList = false;
  unregister_renderer_memory(list.data());
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].vertexCount, 6u);
  EXPECT_EQ(g_gxState.bpRegs[0x41] & 0xFFFFFF, 3u);  // decoding continued after the declared data
}

TEST_F(DrawSubmission, IndexedArraysAreStagedAsStorage) {
  static const float kPositions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  register_renderer_memory(kPositions, sizeof(kPositions));
  Stream s;
  s.cp(0x50, GX_INDEX8 << 9).cp(0x70, 1 | GX_F32 << 1);
  s.array_base(0, kPositions, sizeof(kPositions), true);
  s.draw(0x90, 3, 3);
  // The draw's payload is three index bytes at the end of the stream; they are patched to 0, 1, 2
  // so that the whole array is referenced.
  s.bytes.back() = 2;
  s.bytes[s.bytes.size() - 2] = 1;
  s.bytes[s.bytes.size() - 3] = 0;
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  ASSERT_EQ(dev.draws().size(), 1u);
  ASSERT_GE(dev.storage.size(), sizeof(kPositions));
  EXPECT_EQ(std::memcmp(dev.storage.data(), kPositions, sizeof(kPositions)), 0);
  // The upper 32 bits of uploadedRange hold the staged size, 36 bytes here.
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].uploadedRange >> 32, sizeof(kPositions));
  unregister_renderer_memory(kPositions);
}

// When a batch has no room, run stops early and returns the bytes it consumed. The caller splits
// the batch and resumes from that offset. The second draw must then appear exactly once, neither
// lost nor submitted twice.
TEST_F(DrawSubmission, BatchFullThenOneResume) {
  Stream s = positions();
  s.draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36);
  // The capacity is in bytes: three u16 indices take 6, so the second triangle does not fit.
  dev.indexCapacity = 6;  // one triangle's indices per batch
  const u32 first = gxtest::run(s);
  EXPECT_LT(first, s.bytes.size());
  EXPECT_EQ(dev.draws().size(), 1u);
  dev.split_staging_batch();
  std::vector<u8> rest(s.bytes.begin() + first, s.bytes.end());
  EXPECT_EQ(gxtest::run(rest), rest.size());
  EXPECT_EQ(dev.draws().size(), 2u);
}

TEST_F(DrawSubmission, RawDrawChecksTheVertexSize) {
  Stream s = positions();
  // Raw draws take their vertex layout from the current registers, so the stream that sets format
  // 0 to 12 bytes has to run first.
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  std::vector<u8> v(36);
  EXPECT_FALSE(fifo::submit_raw_draw(GX_TRIANGLES, 0, nullptr, 3, 36));
  EXPECT_FALSE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 35));
  // Exactly one line: the 35-byte call logs it (144 is 0x90, triangles), while the null call is
  // refused without this message although it has the same primitive and count.
  EXPECT_EQ(gxtest::log_lines_with("raw draw vertex-size mismatch prim=144 fmt=0 count=3").size(), 1u);
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 2, 24));  // too few: accepted, not drawn
  EXPECT_TRUE(dev.draws().empty());
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 36));
  // Nothing changes state between these two identical draws, so FIFO draws in their place would
  // have merged.
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 36));
  EXPECT_EQ(dev.draws().size(), 2u);  // raw draws never merge
}

namespace {

// One draw whose plane is checked. xyz holds the vertices as flat triples, so the vertex count is
// its size divided by 3. With zFreeze set, the draw must leave the stored plane as it was.
struct PlaneCase {
  const char* what;
  u8 opcode;
  u32 projType;  // 1 orthographic, 0 perspective
  std::vector<float> xyz;
  bool zFreeze = false;
};

// The six values in the order of registers 0x1020 to 0x1025. All are non-zero, so leaving out any
// term changes the result.
constexpr float kOrtho[6] = {0.5f, 0.125f, -0.25f, 0.0625f, -0.75f, -0.5f};
constexpr float kPersp[6] = {1.2f, 0.1f, 1.5f, -0.05f, -1.01f, -2.02f};

// Loads the identity position matrix and the projection.
Stream projected(u32 type) {
  Stream s = positions();
  s.xff(0x0000, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
  const float* p = type == 1 ? kOrtho : kPersp;
  s.xff(0x1020, {p[0], p[1], p[2], p[3], p[4], p[5]}).xf(0x1026, {type});
  return s;
}

// The planes python3 computes for the cases, one line each.
std::vector<std::string> reference_planes(const std::vector<PlaneCase>& cases) {
  std::string in;
  for (const PlaneCase& c : cases) {
    const u32 prim = c.opcode == 0x88 ? 0x88 : c.opcode & 0xF8;
    in += std::to_string(prim) + " " + std::to_string(c.xyz.size() / 3) + " " + std::to_string(c.projType);
    // std::to_string keeps six decimals, enough for these short constants; the tiny f32 rounding
    // it drops is far below the tolerance in expect_plane.
    for (float p : c.projType == 1 ? kOrtho : kPersp) in += " " + std::to_string(double(p));
    char buf[32];
    for (float v : c.xyz) {
      // Nine significant digits are enough to carry an f32 through text unchanged.
      std::snprintf(buf, sizeof buf, " %.9g", double(v));
      in += buf;
    }
    in += "\n";
  }
  const auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gx/zfreeze_reference.py"}, in);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

// Compares the stored plane with one reference line, which is either "none" or three coefficients.
// For "none" the value seeded before the draw must survive bit for bit; otherwise the fourth
// element must be 1, the mark of a captured plane.
void expect_plane(const std::string& want, const std::array<float, 4>& before, const char* what, const char* path) {
  const auto& got = g_gxState.zFreezeRef;
  if (want == "none") {
    EXPECT_EQ(got, before) << what << " (" << path << ")";
    return;
  }
  double a, b, c;
  ASSERT_EQ(std::sscanf(want.c_str(), "%lf %lf %lf", &a, &b, &c), 3) << want;
  // The tolerance is absolute near zero and relative for large coefficients: a value of 100 may
  // differ by about 0.001.
  EXPECT_NEAR(got[0], a, 1e-5 * (1 + std::abs(a))) << what << " (" << path << ")";
  EXPECT_NEAR(got[1], b, 1e-5 * (1 + std::abs(b))) << what << " (" << path << ")";
  EXPECT_NEAR(got[2], c, 1e-5 * (1 + std::abs(c))) << what << " (" << path << ")";
  EXPECT_EQ(got[3], 1.0f) << what;
}

}  // namespace

// The plane a draw leaves for co-planar draws: its last whole primitive's
// three vertices, through FIFO and raw draws alike.
TEST_F(DrawSubmission, CoPlanarReferencePlanePerPrimitive) {
  // The spare vertices (9, 9, 9 and the like) would give another plane if they were used. In the
  // degenerate case the x, y edges are (1, 1) and (2, 2), whose cross product is 0, so depth
  // cannot be solved as a function of x and y.
  const std::vector<PlaneCase> cases = {
      {"quads, two left over", 0x80, 1, {0, 0, 1, 4, 0, 2, 4, 3, 1, 0, 3, 3, 9, 9, 9, 8, 8, 8}},
      {"two quads", 0x80, 1, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 1, 3, 1, 2, 2, 3, 5, 1, 2, 4}},
      {"quads opcode 0x88", 0x88, 1, {0, 0, 1, 4, 0, 2, 4, 3, 1, 0, 3, 3}},
      {"triangles, one left over", 0x90, 1, {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 2, 1, 5, 2, 3, 2, 6, 2, 7, 7, 7}},
      {"strip", 0x98, 1, {0, 0, 0, 1, 0, 1, 0, 1, 2, 2, 1, -1, 1, 3, 4}},
      {"fan", 0xA0, 1, {1, 1, 2, 3, 0, 1, 3, 3, 0, 0, 3, -2, 0, 0, 5}},
      {"perspective floor", 0x90, 0, {-2, -1, -3, 2, -1, -3, 0, -1, -9}},
      {"a vertex behind the eye", 0x90, 0, {-2, -1, -3, 2, -1, 1, 0, -1, -9}},
      {"degenerate", 0x90, 1, {0, 0, 0, 1, 1, 1, 2, 2, 5}},
      {"lines", 0xA8, 1, {0, 0, 0, 1, 1, 1}},
      {"co-planar on", 0x90, 1, {0, 0, 0, 1, 0, 2, 0, 1, 3}, true},
  };
  const std::vector<std::string> want = reference_planes(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PlaneCase& c = cases[i];
    const u16 count = u16(c.xyz.size() / 3);
    for (const char* path : {"fifo", "raw"}) {
      SetUp();
      Stream s = projected(c.projType);
      if (c.zFreeze) s.bp(0x00, 1u << 19);
      EXPECT_EQ(gxtest::run(s), s.bytes.size());
      const std::array<float, 4> before = {9, 9, 9, 0};
      // Seeded only after the setup stream has run, so any change found later comes from the draw
      // under test. The fourth element, 0, stands for no capture yet.
      g_gxState.zFreezeRef = before;
      if (path[0] == 'f') {
        Stream d;
        d.u8(u8(c.opcode)).u16(count);
        for (float v : c.xyz) d.f32(v);
        EXPECT_EQ(gxtest::run(d), d.bytes.size());
      } else {
        std::vector<u8> bytes;
        for (float v : c.xyz) {
          const u32 bits = std::bit_cast<u32>(v);
          // FIFO vertex data is big-endian, so the high byte goes first: 1.0f is 3F 80 00 00.
          for (int k = 3; k >= 0; --k) bytes.push_back(u8(bits >> (8 * k)));
        }
        if (c.opcode == 0x88) continue;  // raw draws take the primitive itself
        EXPECT_TRUE(fifo::submit_raw_draw(c.opcode & 0xF8, 0, bytes.data(), count, u32(bytes.size())));
      }
      // The reference input carries no co-planar flag, so for such a case the script's answer is
      // replaced with "none".
      expect_plane(c.zFreeze ? "none" : want[i], before, c.what, path);
    }
  }
}

// The pipeline's frozen-depth flag waits for a captured plane.
TEST_F(DrawSubmission, CoPlanarFlagOnlyAfterACapture) {
  Stream s = projected(1);
  s.bp(0x00, 1u << 19);  // co-planar on before any plane
  s.draw(0x90, 3, 36);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  ASSERT_EQ(dev.draws().size(), 1u);
  const u64 noPlane = dev.draws()[0].pipeline;
  Stream t;
  t.bp(0x00, 0);
  // With co-planar off, this triangle stores a plane: its corners satisfy z = x + 2y. The same
  // triangle then follows with co-planar on, so the geometry cannot explain the different
  // pipeline.
  t.u8(0x90).u16(3).f32(0).f32(0).f32(0).f32(1).f32(0).f32(1).f32(0).f32(1).f32(2);
  t.bp(0x00, 1u << 19);
  t.u8(0x90).u16(3).f32(0).f32(0).f32(0).f32(1).f32(0).f32(1).f32(0).f32(1).f32(2);
  EXPECT_EQ(gxtest::run(t), t.bytes.size());
  ASSERT_EQ(dev.draws().size(), 3u);
  EXPECT_EQ(g_gxState.zFreezeRef[3], 1.0f);
  EXPECT_NE(dev.draws()[2].pipeline, noPlane);
  EXPECT_EQ(dev.draws()[1].pipeline, dev.draws()[0].pipeline);
}

namespace {

// A quad in format 0 with corners (x0, y0) and (x1, y1) at depth z.
Stream& quad(Stream& s, float x0, float y0, float x1, float y1, float z = -1) {
  s.u8(0x80).u16(4);
  // The corners go round the outline rather than row by row, as a quad needs; swapping the last
  // two would cross its edges.
  for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}) s.f32(x).f32(y).f32(z);
  return s;
}

// The first row of the projection the draw's uniform block carries.
std::array<float, 4> proj_row0(const gxtest::TestDevice& dev, const DrawData& d) {
  std::array<float, 4> row;
  // Reads the draw's own uniform copy, not g_gxState.proj, because the full-screen override shows
  // only there. The row starts 80 bytes into the block; for an orthographic projection element 0
  // is the x scale and element 3 the x offset.
  std::memcpy(row.data(), dev.uniforms.data() + d.uniformRange.offset + 80, 16);
  return row;
}

}  // namespace

// Under a widened projection a quad over the whole screen keeps the game's
// own width; anything else stays widened, and nothing merges with it.
TEST_F(DrawSubmission, FullScreenQuadsUnderWidening) {
  // Orthographic 640 x 360 (a 16:9 picture, 2/p2 above 150) shifted right by
  // p1 = 0.25: x' = x / 320 + 0.25 spans -1..1 for x from -400 to 240.
  constexpr float kP0 = 2.0f / 640, kP1 = 0.25f;
  // Inverts x' = x * kP0 + kP1 to find the quad that ends at ±edge on screen. For 0.99 that is x
  // from -396.8 to 236.8 and y = ±178.2.
  const auto corners = [](float edge) {
    const float x0 = (-edge - kP1) / kP0, x1 = (edge - kP1) / kP0, y = edge * 180;
    return std::array<float, 4>{x0, -y, x1, y};
  };
  // Each case draws an ordinary quad, the case's own draw, then another ordinary quad. Three draws
  // mean the middle one stood apart, one means all merged, and two means the raw draw started its
  // own, which the last quad then joined.
  struct Case {
    const char* what;
    float aspect;  // 0: no widening
    std::function<void(Stream&)> draw;
    bool raw;
    bool fullScreen;
    std::size_t draws;
  } cases[] = {
      {"±0.99 quad", 2.39f, [&](Stream& s) { auto c = corners(0.99f); quad(s, c[0], c[1], c[2], c[3]); }, false, true, 3},
      {"±0.98 quad", 2.39f, [&](Stream& s) { auto c = corners(0.98f); quad(s, c[0], c[1], c[2], c[3]); }, false, false, 1},
      {"factor 1", 0, [&](Stream& s) { auto c = corners(1); quad(s, c[0], c[1], c[2], c[3]); }, false, false, 1},
      {"five vertices", 2.39f, [&](Stream& s) {
         auto c = corners(1);
         s.u8(0x80).u16(5);
         for (auto [x, y] : {std::pair{c[0], c[1]}, {c[2], c[1]}, {c[2], c[3]}, {c[0], c[3]}, {0.f, 0.f}})
           s.f32(x).f32(y).f32(-1);
       }, false, false, 1},
      {"three vertices", 2.39f, [&](Stream& s) {
         auto c = corners(1);
         s.u8(0x80).u16(3);
         for (auto [x, y] : {std::pair{c[0], c[1]}, {c[2], c[1]}, {c[2], c[3]}}) s.f32(x).f32(y).f32(-1);
       }, false, false, 1},
      {"raw draw", 2.39f, nullptr, true, false, 2},  // the quad after appends to it
  };
  for (const Case& c : cases) {
    SetUp();
    dev.commands.clear();
    // Set before the projection is loaded, so that the stream below runs with the widening in
    // effect.
    fifo::g_widePerspectiveAspect = c.aspect;
    Stream s = positions();
    s.xff(0x0000, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    s.xff(0x1020, {kP0, kP1, 2.0f / 360, 0.0f, -0.5f, -0.5f}).xf(0x1026, {1});
    quad(s, -10, -10, 10, 10);  // an ordinary quad before
    EXPECT_EQ(gxtest::run(s), s.bytes.size());
    // The factor is (16 / 9) / 2.39, about 0.744, or exactly 1 when the aspect is 0.
    const float widen = fifo::g_qxmProjWiden;
    if (c.aspect != 0)
      ASSERT_NEAR(widen, (16.0f / 9) / 2.39f, 1e-4) << c.what;
    else
      ASSERT_EQ(widen, 1.0f);
    Stream d;
    if (c.raw) {
      std::vector<u8> bytes;
      auto k = corners(1);
      for (float v : {k[0], k[1], -1.f, k[2], k[1], -1.f, k[2], k[3], -1.f, k[0], k[3], -1.f}) {
        const u32 bits = std::bit_cast<u32>(v);
        for (int b = 3; b >= 0; --b) bytes.push_back(u8(bits >> (8 * b)));
      }
      EXPECT_TRUE(fifo::submit_raw_draw(GX_QUADS, 0, bytes.data(), 4, 48));
    } else {
      c.draw(d);
    }
    quad(d, -10, -10, 10, 10);  // and one after
    EXPECT_EQ(gxtest::run(d), d.bytes.size());
    const auto draws = dev.draws();
    ASSERT_EQ(draws.size(), c.draws) << c.what;
    for (std::size_t i = 0; i < draws.size(); ++i) {
      const std::array<float, 4> row = proj_row0(dev, draws[i]);
      // Only the middle draw of a full-screen case gets the unwidened row. Scale and offset are
      // both multiplied, so p1 = 0.25 becomes about 0.186 in the others.
      const float w = c.fullScreen && i == 1 ? 1.0f : widen;
      EXPECT_FLOAT_EQ(row[0], kP0 * w) << c.what << " draw " << i;
      EXPECT_FLOAT_EQ(row[3], kP1 * w) << c.what << " draw " << i;
    }
    // The override must not leak: after the last draw the global projection is still the widened
    // one.
    EXPECT_FLOAT_EQ(g_gxState.proj[0][0], kP0 * widen) << c.what;
  }
  // This global outlives the test, so widening is switched off for those that follow.
  fifo::g_widePerspectiveAspect = 0;
}

namespace {

// Runs the disabled test `filter` names in a child with `env` added.
void run_child(const std::string& filter, const std::vector<std::string>& env) {
  auto r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The exit code alone is not enough: gtest also succeeds when a filter matches nothing.
  // Requiring one passed test catches a renamed child.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Takes the stream by value and returns an extended copy. The caller's stream stays as it was, so
// calling it twice with the same arguments gives equal bytes.
Stream triangle(Stream s, u8 opcode = 0x90) {
  s.u8(opcode).u16(3).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0);
  return s;
}

}  // namespace

// The draw limit counts first, cull-all drops next, and only then does the
// flat test see (and override or drop) the draw.
TEST(FlatTestOrder, Mode7InAChild) { run_child("FlatTestOrderChild.*Mode7*", {"QXM_FLAT_TEST=7"}); }
// The leading * in the filter also covers the DISABLED_ prefix of the child's name.
TEST(FlatTestOrder, Mode16InAChild) { run_child("FlatTestOrderChild.*Mode16*", {"QXM_FLAT_TEST=16"}); }

// Disabled so that an ordinary run skips it: the result depends on QXM_FLAT_TEST=7, which the
// parent sets in the child's environment.
TEST(FlatTestOrderChild, DISABLED_Mode7) {
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  EXPECT_EQ(gxtest::run(positions()), positions().bytes.size());
  // Mode 7 turns culling off for CMPR strips of format 0.
  alignas(32) static u8 texels[32];
  GXTexObj_& t = g_gxState.loadedTextures[0];
  t.format = 14;
  t.data = texels;
  Stream cullAll;
  cullAll.bp(0x00, 3u << 14);
  EXPECT_EQ(gxtest::run(triangle(cullAll, 0x98)), triangle(cullAll, 0x98).bytes.size());
  EXPECT_TRUE(dev.draws().empty());  // cull-all comes before the override
  Stream back;
  back.bp(0x00, 2u << 14);  // cull back faces (GX order: hardware 1)
  EXPECT_EQ(gxtest::run(triangle(back, 0x98)), triangle(back, 0x98).bytes.size());
  ASSERT_EQ(dev.draws().size(), 1u);
  const u32 cull = g_gxState.cullMode;
  EXPECT_NE(cull, 0u);  // restored after the draw
  // The draw used a cull mode that is no longer current. The dirty flag makes the next draw
  // rebuild its state instead of reusing what the override left.
  EXPECT_TRUE(g_gxState.stateDirty);
}

TEST(FlatTestOrderChild, DISABLED_Mode16) {
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  EXPECT_EQ(gxtest::run(positions()), positions().bytes.size());
  // Mode 16 drops untextured draws of the rasterised colour.
  g_gxState.tevStages[0].texMapId = 0xFF;
  g_gxState.tevStages[0].colorPass.d = 10;
  g_gxState.numTexGens = 0;
  // The limit is below the three draws sent, yet the counter must still reach 3: a draw counts
  // even when it is not submitted.
  fifo::g_qxmDrawLimit = 2;
  fifo::g_qxmDrawIdx = 0;
  Stream s;
  for (int i = 0; i < 3; ++i) s = triangle(s);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_TRUE(dev.draws().empty());
  EXPECT_EQ(fifo::g_qxmDrawIdx, 3);  // each draw counted before the flat test dropped it
  fifo::g_qxmDrawLimit = -1;
}
