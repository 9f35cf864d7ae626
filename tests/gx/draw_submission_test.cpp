// Draw submission and merging on the CPU double: index templates, the merge
// rules, instanced lines and points, cull-all and minimum counts.
#include <gtest/gtest.h>

#include <cstring>

#include "halden/gfx/gx_enums.h"
#include "halden/gfx/host_memory.h"
#include "tests/gx/gx_test_device.h"

using namespace halden;
using namespace halden::gx;
using gxtest::Stream;

namespace {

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
  s.cp(0x50, GX_DIRECT << 9).cp(0x70, 1 | GX_F32 << 1);
  return s;
}

std::vector<u16> iota(u32 n) {
  std::vector<u16> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = u16(i);
  return v;
}

}  // namespace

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
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(fifo::cached_index_template(GX_QUADS, 8).length, 12u);
    const auto& t = fifo::cached_index_template(GX_TRIANGLES, other);
    EXPECT_EQ(t.length, 3u * (other / 3));
    EXPECT_EQ(t.primitive, u32(GX_TRIANGLES));
  }
}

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
  s.draw(0x90, 3, 36).draw(0x98, 4, 48).draw(0xA8, 2, 24).draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].vertexCount, 7u);
  EXPECT_EQ(draws[0].indexCount, 9u);
  EXPECT_EQ(dev.draw_indices(draws[0]), (std::vector<u16>{0, 1, 2, 3, 4, 5, 5, 4, 6}));
  EXPECT_EQ(draws[0].vertRange.size, 84u);
  EXPECT_EQ(gfx::g_mergedDrawCallCount, 1u);
  EXPECT_TRUE(draws[1].expandedPrimitive);
  EXPECT_EQ(draws[2].vertexCount, 3u);
  EXPECT_EQ(draws[3].vertexCount, 3u);
}

TEST_F(DrawSubmission, MergedVertexCountLimit) {
  struct Case {
    u16 second;
    std::size_t draws;
  } cases[] = {{65536 - 65532, 1}, {65537 - 65532, 2}};
  for (const Case& c : cases) {
    SetUp();
    dev.commands.clear();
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
  for (u8 i = 0; i < 12; ++i) s.bytes[drawAt + 3 + i] = i % 3;
  s.bp(0x41, 3);
  list = s.bytes;
  register_renderer_memory(list.data(), list.size());
  // Point the array into the list, after seven vertex bytes.
  Stream base;
  base.array_base(0, list.data() + drawAt + 3 + 7, 5, false);
  EXPECT_EQ(gxtest::run(base), base.bytes.size());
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
  s.bytes.back() = 2;
  s.bytes[s.bytes.size() - 2] = 1;
  s.bytes[s.bytes.size() - 3] = 0;
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  ASSERT_EQ(dev.draws().size(), 1u);
  ASSERT_GE(dev.storage.size(), sizeof(kPositions));
  EXPECT_EQ(std::memcmp(dev.storage.data(), kPositions, sizeof(kPositions)), 0);
  EXPECT_EQ(g_gxState.arrays[GX_VA_POS].uploadedRange >> 32, sizeof(kPositions));
  unregister_renderer_memory(kPositions);
}

TEST_F(DrawSubmission, BatchFullThenOneResume) {
  Stream s = positions();
  s.draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36);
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
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  std::vector<u8> v(36);
  EXPECT_FALSE(fifo::submit_raw_draw(GX_TRIANGLES, 0, nullptr, 3, 36));
  EXPECT_FALSE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 35));
  EXPECT_EQ(gxtest::log_lines_with("raw draw vertex-size mismatch prim=144 fmt=0 count=3").size(), 1u);
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 2, 24));  // too few: accepted, not drawn
  EXPECT_TRUE(dev.draws().empty());
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 36));
  EXPECT_TRUE(fifo::submit_raw_draw(GX_TRIANGLES, 0, v.data(), 3, 36));
  EXPECT_EQ(dev.draws().size(), 2u);  // raw draws never merge
}
