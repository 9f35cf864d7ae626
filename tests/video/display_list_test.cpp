// Guest display-list calls: random lists give the same positions bound (first
// call and cached call) as interpreted on the CPU; the scan cache's cases; the
// stored content hash against xxhsum.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "halden/gx_api.h"
#include "halden/gfx/gx_state.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_immediate_mode.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/texture_shadows.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/video/gx_bridge_test_support.h"
#include "tests/video/video_test_support.h"

namespace {

constexpr uint32_t kList = 0x80400000;
constexpr uint32_t kNested = 0x80410000;
constexpr uint32_t kArray = 0x80420000;
constexpr uint32_t kArrayCount = 600;

// Builds list bytes most significant byte first, the order in which the guest and the command
// stream hold them. Each method returns the object, so a list is written as one chain of packets.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) { return b.push_back(v), *this; }
  Bytes& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Bytes& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  // Takes six bytes: opcode, register and a 32-bit value. Byte offsets used further down, such as
  // kList + 9, count on this size.
  Bytes& cp(uint8_t reg, uint32_t v) { return u8(0x08).u8(reg).u32(v); }
  // Takes five bytes. The register sits in the top byte of the word, so the value is cut to 24
  // bits to keep it from spilling into the register number.
  Bytes& bp(uint8_t reg, uint32_t v) { return u8(0x61).u32(uint32_t(reg) << 24 | (v & 0xFFFFFF)); }
  // Takes nine bytes: opcode, address and byte count of the nested list.
  Bytes& call(uint32_t a, uint32_t n) { return u8(0x40).u32(a).u32(n); }
};

// Stores bytes and flushes them from the data cache, which reports the write as the game's flush does.
void Put(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::memcpy(Memory::GetPointer(address, bytes.size()), bytes.data(), bytes.size());
  // Without the report, a list rewritten at an address used before could be served from its old
  // cache record, since a cache hit checks no bytes until a write is reported.
  GxNotifyGuestRamDmaWrite(address, uint32_t(bytes.size()));
}

// Positions as the array holds them: element i is (i, 2i, -i) * 0.25, stride 12.
float ArrayComponent(uint32_t index, int c) { return float(index) * 0.25f * (c == 0 ? 1.0f : c == 1 ? 2.0f : -1.0f); }

// Sets up an indexed position array and the vertex format for it, and turns what the test device
// received back into positions, so that tests can compare geometry whichever way a list was run.
class DisplayListTest : public video_test::VideoTest {
 protected:
  // The bridge is reset before the CP writes, which would otherwise be lost. The hooks sit behind
  // a function-local static, so they are installed once per process however many tests run.
  void SetUp() override {
    VideoTest::SetUp();
    video_test::ResetGxBridge();
    // The renderer takes guest pointers through the RAM aliases.
    static const bool hooks = (GxGuestWrite::InstallHaldenHooks(), true);
    (void)hooks;
    for (uint32_t i = 0; i < kArrayCount; ++i)
      for (int c = 0; c < 3; ++c) Memory::WriteFloat32(kArray + 12 * i + 4 * c, ArrayComponent(i, c));
    // Positions indexed from kArray, stride 12, in format 0 as XYZ f32.
    GxCpDecode::ApplyCpRegWrite(0xA0, kArray & 0x1FFFFFFF);
    GxCpDecode::ApplyCpRegWrite(0xB0, 12);
    // Bit 0 selects three components and bits 1 to 3 hold the component type, 4 for f32. This must
    // agree with the stride of 12 above.
    GxCpDecode::ApplyCpRegWrite(0x70, 1 | 4u << 1);
  }

  // Every position the device received, resolved through the bound array for an indexed draw.
  std::vector<float> DrawnPositions() {
    // Finishes the pending work first, so that the draws are on the device before they are read.
    GXDrawDone();
    std::vector<float> out;
    // Slot 9 is the position array, the one CP register 0xA0 sets. Draws are resolved through the
    // array bound now, so call this before another array is bound.
    const auto& pos = halden::gx::g_gxState.arrays[9];
    for (const halden::gx::DrawData& d : dev.draws()) {
      // The vertex size tells the kind of position: one byte is an 8-bit index, two bytes a
      // big-endian 16-bit index, and anything else is taken as the position itself. This holds
      // only for vertices that carry nothing before the position and, when indexed, nothing
      // besides it.
      const uint32_t stride = d.vertRange.size / d.vertexCount;
      for (uint32_t v = 0; v < d.vertexCount; ++v) {
        const uint8_t* p = dev.vertices.data() + d.vertRange.offset + stride * v;
        const uint8_t* element = p;
        if (stride == 1) element = static_cast<const uint8_t*>(pos.data) + pos.stride * p[0];
        else if (stride == 2) element = static_cast<const uint8_t*>(pos.data) + pos.stride * (p[0] << 8 | p[1]);
        for (int c = 0; c < 3; ++c) {
          uint32_t bits;
          // The element is still in guest byte order, so its bits are copied out and swapped
          // before they are read as a float.
          std::memcpy(&bits, element + 4 * c, 4);
          out.push_back(std::bit_cast<float>(__builtin_bswap32(bits)));
        }
      }
    }
    // Drops the draws just read, so that the next call returns only what was drawn since.
    dev.commands.clear();
    return out;
  }

  gxtest::TestDevice dev;
};

// A random list of triangles with 8- or 16-bit position indices, with BP writes
// and no-operations between the draws.
std::vector<uint8_t> RandomList(std::mt19937& rng, std::vector<float>& expected) {
  Bytes list;
  const bool wide = rng() & 1;
  // The position field of the descriptor starts at bit 9: 2 means an 8-bit index and 3 a 16-bit
  // one. The list sets it itself and so does not depend on the state it is called in.
  list.cp(0x50, (wide ? 3u : 2u) << 9);
  const uint32_t draws = 1 + rng() % 4;
  for (uint32_t d = 0; d < draws; ++d) {
    if (rng() & 1) list.bp(0xE4 + (rng() & 1), rng() & 0xFFFFFF);
    for (uint32_t n = rng() % 3; n; --n) list.u8(0x00);
    // Whole triangles only: 3 to 18 vertices.
    const uint32_t count = 3 * (1 + rng() % 6);
    list.u8(0x90).u16(uint16_t(count));
    for (uint32_t v = 0; v < count; ++v) {
      // An 8-bit index reaches only the first 256 elements; a 16-bit one may name any of the 600.
      const uint32_t index = rng() % (wide ? kArrayCount : 256u);
      if (wide) list.u16(uint16_t(index));
      else list.u8(uint8_t(index));
      // Expected positions are one flat run across the draws, so the comparison does not depend on
      // how many device draws the triangles arrive in.
      for (int c = 0; c < 3; ++c) expected.push_back(ArrayComponent(index, c));
    }
  }
  while (list.b.size() % 32) list.u8(0);
  return list.b;
}

TEST_F(DisplayListTest, RandomListsDrawTheSamePositionsBoundCachedAndInterpreted) {
  std::mt19937 rng(23);
  // The list changes the vertex descriptor, and the cache key includes a hash of the vertex state.
  // Going back to this copy before each run gives the three runs the same start and lets the
  // second call find the first one's record.
  const HleGxState before = g_hleGxState;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    g_hleGxState = before;
    std::vector<float> expected;
    const std::vector<uint8_t> list = RandomList(rng, expected);
    // Each round writes a new list to the same address, so the first call of the round must scan
    // again even if the length happens to repeat.
    Put(kList, list);
    const uint64_t scans = g_dlCallStats.scans;
    GX__CallDisplayList_80172f64(kList, uint32_t(list.size()));
    EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
    EXPECT_EQ(g_dlCallStats.scans, scans + 1);
    EXPECT_EQ(DrawnPositions(), expected);

    g_hleGxState = before;
    GX__CallDisplayList_80172f64(kList, uint32_t(list.size()));
    EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
    EXPECT_TRUE(g_dlCallStats.lastFromCache);
    EXPECT_EQ(DrawnPositions(), expected);

    g_hleGxState = before;
    // Skips the call path and its cache and walks the packets on the CPU, as a third result to
    // hold against the same expected positions.
    InterpretDisplayList(Memory::GetPointer(kList, list.size()), uint32_t(list.size()));
    EXPECT_EQ(DrawnPositions(), expected);
  }
}

TEST_F(DisplayListTest, ListsThatDrawNothingRunDirectlyUncachedAndLeaveTheMirror) {
  Bytes list;
  // The XF header holds the word count less one in its upper half: 0x000B announces 12 words,
  // loaded from address 0, the first position matrix.
  list.bp(0xE4, 0x123456).u8(0x10).u32(0x000B0000);
  for (int i = 0; i < 12; ++i) list.u32(std::bit_cast<uint32_t>(float(i)));
  list.u8(0x48);
  Put(kList, list.b);
  const HleGxState before = g_hleGxState;
  GX__CallDisplayList_80172f64(kList, uint32_t(list.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Direct);
  // A list without draws leaves no record behind, so a second call could not be answered from the
  // cache.
  EXPECT_EQ(DlScanCacheRecords(), 0u);
  EXPECT_EQ(0, std::memcmp(before.vcd, g_hleGxState.vcd, sizeof before.vcd));
  EXPECT_EQ(0, std::memcmp(before.arrays, g_hleGxState.arrays, sizeof before.arrays));
  GXDrawDone();
  // The twelve words are 0 to 11 and fill three rows of four, so the last one lands in row 2,
  // column 3.
  EXPECT_FLOAT_EQ(halden::gx::g_gxState.pnMtx[0].pos[2][3], 11.0f);
}

// A list that only writes the vertex descriptor runs on the host and changes the host's
// descriptor behind the mirror: the next bound list must not take its state as applied.
TEST_F(DisplayListTest, ABoundListAfterADescriptorOnlyListPushesItsStateAgain) {
  GxCpDecode::ApplyCpRegWrite(0x50, 2u << 9 | 1u << 13);  // position by 8-bit index, colour 0 direct
  // Position as XYZ f32 and colour 0 as RGBA8, which makes a vertex of the drawing list five
  // bytes: one index byte and four colour bytes.
  GxCpDecode::ApplyCpRegWrite(0x70, 1 | 4u << 1 | 1u << 13 | 5u << 14);
  Bytes draw;
  draw.u8(0x90).u16(3);
  for (uint8_t i : {1, 2, 3}) draw.u8(i).u32(0x10203040u * i);
  Bytes descriptorOnly;
  descriptorOnly.cp(0x50, 2u << 9);
  Put(kList, draw.b);
  Put(kNested, descriptorOnly.b);
  std::vector<float> expected;
  for (uint32_t i : {1, 2, 3})
    for (int c = 0; c < 3; ++c) expected.push_back(ArrayComponent(i, c));
  GX__CallDisplayList_80172f64(kList, uint32_t(draw.b.size()));
  GX__CallDisplayList_80172f64(kNested, uint32_t(descriptorOnly.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Direct);
  GX__CallDisplayList_80172f64(kList, uint32_t(draw.b.size()));
  // The descriptor-only list left the mirror alone, so the state hash is the same as at the first
  // call and the record is found. That makes this the case where the state could wrongly be taken
  // as already applied.
  EXPECT_TRUE(g_dlCallStats.lastFromCache);
  GXDrawDone();
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 2u);
  // With the descriptor of the list in between still in force, a vertex would be one byte instead
  // of five and the second draw would differ in size from the first.
  for (const auto& d : draws) EXPECT_EQ(d.vertRange.size, draws[0].vertRange.size);
}

TEST_F(DisplayListTest, ArraysAreBoundForTheHighestIndexAndPackedWhenTheStrideIsWide) {
  struct Case {
    uint32_t stride;
    uint32_t boundBytes;
    uint8_t boundStride;
    bool packed;
  };
  // 12 + 12 x 500 bytes as they lie; a stride of 300 is copied out to the element size.
  for (const Case& c : {Case{12, 6012, 12, false}, Case{300, 12 * 501, 12, true}}) {
    SCOPED_TRACE(c.stride);
    GxCpDecode::ApplyCpRegWrite(0xB0, c.stride);
    Bytes list;
    // The highest index stands in the middle, so a bound size taken from the first or the last
    // vertex would be wrong.
    list.cp(0x50, 3u << 9).u8(0x90).u16(3).u16(0).u16(500).u16(7);
    Put(kList, list.b);
    GX__CallDisplayList_80172f64(kList, uint32_t(list.b.size()));
    EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
    GXDrawDone();
    const auto& a = halden::gx::g_gxState.arrays[9];
    EXPECT_EQ(a.size, c.boundBytes);
    EXPECT_EQ(a.stride, c.boundStride);
    // With stride 12 the guest's own memory is bound; with 300 the data must lie somewhere else,
    // in the packed copy.
    EXPECT_EQ(a.data == Memory::GetPointer(kArray, 1), !c.packed);
    // The packed copy holds element 500 at 500 x 12.
    const uint8_t* element = static_cast<const uint8_t*>(a.data) + 12 * 500;
    // With stride 300 the source element lies 150000 bytes into the array, past the 7200 bytes
    // that SetUp filled. The check is therefore against whatever guest memory holds there, not
    // against ArrayComponent.
    EXPECT_EQ(0, std::memcmp(element, Memory::GetPointer(kArray + c.stride * 500, 12), 12));
  }
}

TEST_F(DisplayListTest, TheCacheSkipsScanAndHashUntilTheListIsReportedWritten) {
  Bytes list;
  list.cp(0x50, 2u << 9).u8(0x90).u16(3).u8(1).u8(2).u8(3);
  Put(kList, list.b);
  const uint32_t n = uint32_t(list.b.size());
  const HleGxState before = g_hleGxState;
  GX__CallDisplayList_80172f64(kList, n);
  ASSERT_EQ(DlScanCacheRecords(), 1u);
  // Counters run on across calls, so the checks below compare against these values from after the
  // first call.
  const uint64_t scans = g_dlCallStats.scans, hashes = g_dlCallStats.hashes;

  g_hleGxState = before;
  GX__CallDisplayList_80172f64(kList, n);
  EXPECT_TRUE(g_dlCallStats.lastFromCache);
  EXPECT_EQ(g_dlCallStats.scans, scans);
  EXPECT_EQ(g_dlCallStats.hashes, hashes);

  // Unchanged bytes after a reported write: one hash, and the record stands.
  g_hleGxState = before;
  // A report only casts doubt on the record. The next call hashes the bytes once and keeps the
  // scan result when the hash agrees.
  GxNotifyGuestRamDmaWrite(kList, n);
  GX__CallDisplayList_80172f64(kList, n);
  EXPECT_TRUE(g_dlCallStats.lastFromCache);
  EXPECT_EQ(g_dlCallStats.hashes, hashes + 1);
  EXPECT_EQ(g_dlCallStats.scans, scans);

  // Rewritten in place: the hash differs and the list is scanned again.
  g_hleGxState = before;
  // Offset 9 is the first vertex index: six bytes of CP write, one opcode and two count bytes come
  // before it. Address, length and starting state stay the same, so only the content hash can tell
  // the two lists apart.
  Memory::Write8(kList + 9, 9);
  GxNotifyGuestRamDmaWrite(kList + 9, 1);
  GX__CallDisplayList_80172f64(kList, n);
  EXPECT_FALSE(g_dlCallStats.lastFromCache);
  EXPECT_EQ(g_dlCallStats.hashes, hashes + 2);
  EXPECT_EQ(g_dlCallStats.scans, scans + 1);
  EXPECT_EQ(DrawnPositions().size(), 9u * 4);  // four draws of three vertices
}

TEST_F(DisplayListTest, NestedListsAreInlinedAndNeverStored) {
  Bytes inner;
  inner.u8(0x90).u16(3).u8(4).u8(5).u8(6);
  while (inner.b.size() % 32) inner.u8(0);
  Put(kNested, inner.b);
  Bytes outer;
  // The nested draw comes before the outer one, so the inner vertices 4, 5, 6 must precede 7, 8, 9
  // in the result.
  outer.cp(0x50, 2u << 9).call(kNested, uint32_t(inner.b.size())).u8(0x90).u16(3).u8(7).u8(8).u8(9);
  Put(kList, outer.b);
  GX__CallDisplayList_80172f64(kList, uint32_t(outer.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
  // The key covers the called list's address and length and the vertex state, none of which would
  // show a change in the nested list's bytes.
  EXPECT_EQ(DlScanCacheRecords(), 0u);
  std::vector<float> expected;
  for (uint32_t i : {4, 5, 6, 7, 8, 9})
    for (int c = 0; c < 3; ++c) expected.push_back(ArrayComponent(i, c));
  EXPECT_EQ(DrawnPositions(), expected);
}

TEST_F(DisplayListTest, ArrayWritesAreDroppedFromTheFlattenedListAndBoundFromTheMirror) {
  constexpr uint32_t kOther = kArray + 12 * 100;  // element 100 becomes element 0
  Bytes list;
  list.cp(0x50, 2u << 9).cp(0xA0, kOther & 0x1FFFFFFF).u8(0x90).u16(3).u8(0).u8(1).u8(2);
  Put(kList, list.b);
  // Taken before the call, because the list writes the descriptor and the state hash afterwards
  // need not be the one the record was stored under.
  const uint64_t hash = CurrentVtxStateHash();
  GX__CallDisplayList_80172f64(kList, uint32_t(list.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
  const DlScanCacheRecord* r = FindDlScanCache(DlScanCacheKey(kList & 0x01FFFFFF, uint32_t(list.b.size()), hash));
  ASSERT_NE(r, nullptr);
  // The list is 18 bytes and its flattened form 12: the six-byte array write is gone and the other
  // packets keep their order.
  Bytes flat;
  flat.cp(0x50, 2u << 9).u8(0x90).u16(3).u8(0).u8(1).u8(2);
  EXPECT_EQ(r->flat, flat.b);
  EXPECT_EQ(halden::gx::g_gxState.arrays[9].data, Memory::GetPointer(kOther, 1));
  std::vector<float> expected;
  for (uint32_t i : {100, 101, 102})
    for (int c = 0; c < 3; ++c) expected.push_back(ArrayComponent(i, c));
  EXPECT_EQ(DrawnPositions(), expected);
}

TEST_F(DisplayListTest, StubsOfUnknownHostListsAreOrdinaryLists) {
  Bytes list;
  for (uint8_t c : {uint8_t(0), uint8_t(0), uint8_t(0), uint8_t('Q'), uint8_t('X'), uint8_t('M'), uint8_t('D'), uint8_t('L')}) list.u8(c);
  // Host lists are numbered from 0, so count + 5 names none that exists.
  list.u32(HaldenDisplayListCount() + 5);
  while (list.b.size() < 32) list.u8(0);
  Put(kList, list.b);
  GX__CallDisplayList_80172f64(kList, 32);
  // The marker's letters are no packets: the CPU walk passes over them.
  EXPECT_NE(g_dlCallStats.lastKind, DlRunKind::Host);
  EXPECT_NE(g_dlCallStats.lastKind, DlRunKind::Dropped);
}

// A direct triangle recorded into a host list; the guest buffer holds its stub.
Bytes RecordTriangle(uint32_t list) {
  GX__Init_8016b850(0, 0);
  Bytes draw;
  // The descriptor write, the draw header and nine floats make 6 + 3 + 36 = 45 bytes, which the
  // padding below brings to 48 so that the list can be sent in whole words.
  draw.cp(0x50, 1u << 9).u8(0x90).u16(3);
  for (int v = 0; v < 9; ++v) draw.u32(std::bit_cast<uint32_t>(float(v)));
  while (draw.b.size() % 4) draw.u8(0);
  GX__BeginDisplayList_80172e00(list, 256);
  // Sends the bytes as the game's 32-bit pipe writes would, with the first byte of each group in
  // the top of the word.
  for (size_t i = 0; i < draw.b.size(); i += 4)
    HleFifoWrite(uint32_t(draw.b[i]) << 24 | uint32_t(draw.b[i + 1]) << 16 | uint32_t(draw.b[i + 2]) << 8 | draw.b[i + 3],
                 4);
  // The size returned is that of the stub left in the guest buffer, 32 bytes, not of the 48 bytes
  // recorded.
  EXPECT_EQ(GX__EndDisplayList_80172eb4(), 32u);
  GXDrawDone();
  return draw;
}

TEST_F(DisplayListTest, RecordedStubsCallTheirHostList) {
  constexpr uint32_t kRecorded = 0x80440000;
  const Bytes draw = RecordTriangle(kRecorded);
  dev.commands.clear();
  GX__CallDisplayList_80172f64(kRecorded, 32);
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Host);
  GXDrawDone();
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].vertexCount, 3u);
  // Bytes 9 to 44 of the recorded list are the vertex data, after the six-byte descriptor write
  // and the three-byte draw header.
  EXPECT_EQ(std::vector<uint8_t>(dev.vertices.begin() + draws[0].vertRange.offset,
                                 dev.vertices.begin() + draws[0].vertRange.offset + 36),
            std::vector<uint8_t>(draw.b.begin() + 9, draw.b.begin() + 45));
}

// Run by the ctest video_display_lists_skip, with QXM_SKIP_MATDL naming the first host list.
TEST_F(DisplayListTest, TheListAfterTheSkippedHostListIsNotRun) {
  if (!std::getenv("QXM_SKIP_MATDL")) GTEST_SKIP() << "run with QXM_SKIP_MATDL=0";
  constexpr uint32_t kRecorded = 0x80440000;
  RecordTriangle(kRecorded);
  // The stub holds the host list's number at offset 8, after the eight marker bytes.
  ASSERT_EQ(Memory::Read32(kRecorded + 8), 0u);  // the first host list
  Bytes list;
  list.cp(0x50, 2u << 9).u8(0x90).u16(3).u8(1).u8(2).u8(3);
  Put(kList, list.b);
  GX__CallDisplayList_80172f64(kRecorded, 32);
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Host);
  GX__CallDisplayList_80172f64(kList, uint32_t(list.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Skipped);
  // The skip is used up by one call: the same list runs normally the second time.
  GX__CallDisplayList_80172f64(kList, uint32_t(list.b.size()));
  EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
}

TEST_F(DisplayListTest, StoredContentHashIsXxh3OfTheListBytes) {
  std::mt19937 rng(5);
  std::vector<float> expected;
  const std::vector<uint8_t> list = RandomList(rng, expected);
  Put(kList, list);
  const uint64_t hash = CurrentVtxStateHash();
  GX__CallDisplayList_80172f64(kList, uint32_t(list.size()));
  const DlScanCacheRecord* r = FindDlScanCache(DlScanCacheKey(kList & 0x01FFFFFF, uint32_t(list.size()), hash));
  ASSERT_NE(r, nullptr);
  corvath::testing::TempDir dir("corvath-dl-hash");
  const std::string path = (dir.path / "list.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(list.data()), std::streamsize(list.size()));
  const auto x = corvath::testing::RunProcess({"/usr/bin/xxhsum", "-H3", path});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  // "XXH3 (<path>) = <hex>"
  const size_t at = x.out.rfind("= ");
  ASSERT_NE(at, std::string::npos) << x.out;
  // A 64-bit hash is 16 hex digits, so the trailing newline is left out. The stored hash is
  // printed with leading zeros to the same width.
  const std::string word = x.out.substr(at + 2, 16);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r->contentHash));
  EXPECT_EQ(word, text);
}

TEST_F(DisplayListTest, BeginIntoAnEmptyCaptureRecordsTheListRaw) {
  constexpr uint32_t kRecorded = 0x80448000;
  GX__Init_8016b850(0, 0);
  std::memset(Memory::GetPointer(kRecorded, 64), 0xEE, 64);
  GX__BeginDisplayList_80172e00(kRecorded, 64);
  ASSERT_EQ(g_qxmHaldenDlActive, 1);
  // The buffer still holds nothing, so Begin can give up the host capture and go on as a raw
  // recording. The header is the primitive or-ed with the format, 0x98 | 2 = 0x9A, then the count
  // 300 = 0x012C.
  GX__Begin_8016f0f0(0x98, 2, 300);
  EXPECT_EQ(g_qxmHaldenDlActive, 0);
  EXPECT_EQ(g_dlRecordState.recording, 1);
  const uint8_t* p = Memory::GetPointer(kRecorded, 4);
  EXPECT_EQ(p[0], 0x9A);
  EXPECT_EQ(p[1], 0x01);
  EXPECT_EQ(p[2], 0x2C);
  // Only the three header bytes were recorded, and a raw recording returns its own length instead
  // of a stub's.
  EXPECT_EQ(GX__EndDisplayList_80172eb4(), 3u);
}

TEST_F(DisplayListTest, BeginWithoutVerticesLeavesThePipeReadingPackets) {
  GX__Begin_8016f0f0(0x90, 0, 0);
  EXPECT_EQ(g_hleGxState.inPrimitive, 0);
  // TEV register 2 = 20 40 60 80: red and alpha, then blue and green.
  Bytes bp;
  bp.bp(0xE4, 0x80u << 12 | 0x20).bp(0xE5, 0x40u << 12 | 0x60);
  // Were the pipe still inside a primitive, these bytes would be taken for vertex data and the
  // colour register would stay as it was.
  for (uint8_t b : bp.b) HleFifoWrite(b, 1);
  GXDrawDone();
  EXPECT_EQ(g_hleGxState.fifoLen, 0u);
  EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[2][0], 0x20 / 255.0f);
  EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[2][2], 0x60 / 255.0f);
}

// Primitives the bridge draws by itself.
TEST_F(DisplayListTest, LayoutQuadsGoOutWholeInCornerOrder) {
  constexpr uint32_t kBase = 0x80430000, kSize = kBase + 8, kTex = kBase + 0x20;
  Memory::WriteFloat32(kBase, 10), Memory::WriteFloat32(kBase + 4, 20);
  Memory::WriteFloat32(kSize, 30), Memory::WriteFloat32(kSize + 4, 5);
  // One set: (s, t) for top-left, top-right, bottom-left, bottom-right.
  const float st[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  for (uint32_t i = 0; i < 8; ++i) Memory::WriteFloat32(kTex + 4 * i, st[i]);
  // Given in the same order as the texture corners: top-left, top-right, bottom-left,
  // bottom-right.
  const uint32_t colours[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  // Position XY f32, colour 0 RGBA8 and texture 0 ST f32, all direct.
  GxCpDecode::ApplyCpRegWrite(0x50, 1u << 9 | 1u << 13);
  GxCpDecode::ApplyCpRegWrite(0x60, 1);
  GxCpDecode::ApplyCpRegWrite(0x70, 4u << 1 | 1u << 13 | 5u << 14 | 1u << 21 | 4u << 22);
  EmitLytDrawQuad(kBase, kSize, 1, kTex, colours);
  GXDrawDone();
  const auto draws = dev.draws();
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].vertexCount, 4u);
  Bytes want;
  const auto vertex = [&](float x, float y, uint32_t colour, float s, float t) {
    want.u32(std::bit_cast<uint32_t>(x)).u32(std::bit_cast<uint32_t>(y)).u32(colour);
    want.u32(std::bit_cast<uint32_t>(s)).u32(std::bit_cast<uint32_t>(t));
  };
  // The right edge is 10 + 30 = 40 and the bottom edge 20 - 5 = 15, since y grows upwards. Corners
  // go round the quad, so the third vertex takes colour 3 and the fourth colour 2.
  vertex(10, 20, colours[0], 0, 0);
  vertex(40, 20, colours[1], 1, 0);
  vertex(40, 15, colours[3], 1, 1);
  vertex(10, 15, colours[2], 0, 1);
  ASSERT_EQ(draws[0].vertRange.size, want.b.size());
  EXPECT_EQ(std::vector<uint8_t>(dev.vertices.begin() + draws[0].vertRange.offset,
                                 dev.vertices.begin() + draws[0].vertRange.offset + want.b.size()),
            want.b);

  // Nine sets are more than a vertex can hold: nothing is drawn.
  dev.commands.clear();
  EmitLytDrawQuad(kBase, kSize, 9, kTex, colours);
  GXDrawDone();
  EXPECT_TRUE(dev.draws().empty());
  // The second quad replacement scales alpha: 0x80 x 128 / 255 = 0x40.
  Memory::Write32(kBase + 0x104, 0x10203080);
  // Index 1 reads the word at kBase + 0x104. The product 128 x 128 / 255 is 64.25 and is cut to
  // 0x40; the other three channels stay as they are.
  EXPECT_EQ(ReadModulatedLytColor(kBase + 0x100, 1, 128), 0x10203040u);
  EXPECT_EQ(ReadModulatedLytColor(kBase + 0x100, 1, 255), 0x10203080u);
}

TEST_F(DisplayListTest, SpheresDrawTheirBandsAndRestoreTheVertexState) {
  GxCpDecode::ApplyCpRegWrite(0x50, 2u << 9 | 1u << 13);
  GxCpDecode::ApplyCpRegWrite(0x60, 1);  // textured
  // Sets format 3 to something recognisable, so that the comparison below shows a sphere that
  // failed to put it back.
  GxCpDecode::ApplyCpRegWrite(0x73, 1 | 3u << 1 | 5u << 4);
  struct Case {
    uint32_t major, minor;
    size_t draws;
  };
  for (const Case& c : {Case{0, 8, 0}, Case{3, 4, 3}}) {
    const HleGxState before = g_hleGxState;
    GX__DrawSphere_80172a30(c.major, c.minor);
    GXDrawDone();
    const auto draws = dev.draws();
    ASSERT_EQ(draws.size(), c.draws);
    // Each band is a strip round the sphere with two vertices per step and a closing pair: 2 x 4 +
    // 2 = 10 for four steps.
    for (const auto& d : draws) EXPECT_EQ(d.vertexCount, 2 * c.minor + 2);
    EXPECT_EQ(0, std::memcmp(before.vcd, g_hleGxState.vcd, sizeof before.vcd));
    EXPECT_EQ(0, std::memcmp(before.vat[3], g_hleGxState.vat[3], sizeof before.vat[3]));
    // The values come back but the generation moves on, so a holder of the old number sees that
    // the state has been touched.
    EXPECT_GT(g_hleGxState.vtxStateGeneration, before.vtxStateGeneration);
    dev.commands.clear();
  }
}

}  // namespace

// Nested calls that repeat lists without end stop at the walk budget (16 bytes
// per byte of the called list, at least 1 MiB) with one log line per call; an
// ordinary nest flattens as tests/video/dl_flatten.py does from the packet rules.
TEST_F(DisplayListTest, NestedWalksStopAtTheWalkBudget) {
  constexpr uint32_t kChain = 0x80480000, kZeros = 0x80600000, kZeroBytes = 11u << 20;
  // The called lists are at most 90 bytes long, and 16 x 90 = 1440 is far below 1 MiB, so the
  // lower limit is the budget in each case.
  constexpr uint32_t kFloor = 1u << 20;
  const auto padded = [](Bytes b, size_t n) {
    while (b.b.size() < n) b.u8(0);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> lists;  // the first is the one called
    bool overBudget;
    int64_t flattenSize;  // over the budget: what the flatten walk kept, -1 for any amount up to the budget
  };
  std::vector<Case> cases;
  {
    Bytes self;
    // Ten call packets of nine bytes are 90 bytes, exactly the size each call names. The list
    // holds nothing but calls, so the flatten walk has nothing to keep.
    for (int i = 0; i < 10; ++i) self.call(kList, 90);
    cases.push_back({"a list calling itself ten times", {{kList, self}}, true, 0});
  }
  {
    // Each of eight lists calls the next four times; the last draws: 4^7 copies of it, 1.4 MiB in all.
    Case c{"eight chained lists, each calling the next four times", {}, true, -1};
    for (uint32_t i = 0; i < 8; ++i) {
      Bytes b;
      if (i == 0) b.cp(0x50, 2u << 9);
      if (i < 7)
        for (int k = 0; k < 4; ++k) b.call(kChain + (i + 1) * 0x100, 64);
      else
        b.u8(0x90).u16(3).u8(1).u8(2).u8(3);
      // Each list must fill the 64 bytes its caller names; the padding is no-operations, which
      // count towards the walk but draw nothing.
      c.lists.push_back({kChain + i * 0x100, padded(b, 64)});
    }
    cases.push_back(c);
  }
  {
    Bytes call;
    // The nine bytes of this packet are spent from the budget but not kept, which leaves 1048576 -
    // 9 = 1048567 zero bytes in the flattened result.
    call.call(kZeros, kZeroBytes);
    // The walk visits the call packet and then zero bytes up to the budget.
    cases.push_back({"a call into 11 MiB of zeros", {{kList, call}, {kZeros, Bytes{std::vector<uint8_t>(kZeroBytes)}}},
                     true, kFloor - 9});
  }
  {
    Bytes inner;
    inner.bp(0x28, 0x123456).u8(0x90).u16(3).u8(4).u8(5).u8(6).u8(0x48);
    Bytes middle;
    // The inner list is reached from here and again from the outer list. The draws therefore run
    // as middle, inner, outer, inner.
    middle.u8(0x90).u16(3).u8(7).u8(8).u8(9).call(kNested + 0x100, uint32_t(inner.b.size())).u8(0);
    Bytes outer;
    outer.cp(0x50, 2u << 9).call(kNested, uint32_t(middle.b.size())).u8(0x90).u16(3).u8(1).u8(2).u8(3);
    outer.call(kNested + 0x100, uint32_t(inner.b.size()));
    cases.push_back({"an ordinary two-level nest", {{kList, outer}, {kNested, middle}, {kNested + 0x100, inner}},
                     false, 0});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the records and state of the one before, since three of the four
    // cases put their list at the same address.
    ResetDisplayListCalls();
    corvath::testing::TempDir dir("corvath-dl-budget");
    for (const auto& [address, bytes] : c.lists) {
      Put(address, bytes.b);
      char name[32];
      // The script gets the directory and a start address, and finds each list by the guest
      // address in its file name.
      std::snprintf(name, sizeof name, "%08x.bin", address);
      std::ofstream((dir.path / name).string(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.b.data()), std::streamsize(bytes.b.size()));
    }
    const uint32_t address = c.lists[0].first, size = uint32_t(c.lists[0].second.b.size());
    const uint8_t* host = Memory::GetPointer(address, size);

    // Flattening needs the descriptor to know the vertex size. The state is put back afterwards so
    // that the call further down starts without this extra write.
    const HleGxVertexStateSnapshot before = CaptureGxVertexState();
    GxCpDecode::ApplyCpRegWrite(0x50, 2u << 9);  // the draws' one-byte vertices
    std::vector<uint8_t> flat;
    bool identity = true;
    const bool flattened = FlattenDisplayList(host, size, false, flat, &identity);
    RestoreGxVertexState(before);
    EXPECT_EQ(flattened, !c.overBudget);
    // Going over the budget reports failure but still leaves the part walked so far, which must
    // fit in the budget too.
    if (c.overBudget) {
      EXPECT_LE(flat.size(), kFloor);
      if (c.flattenSize >= 0) EXPECT_EQ(int64_t(flat.size()), c.flattenSize);
    } else {
      const auto py = corvath::testing::RunProcess(
          {"/usr/bin/python3", std::string(std::getenv("CORVATH_SOURCE_DIR")) + "/tests/video/dl_flatten.py",
           dir.path.string(), std::to_string(address), std::to_string(size), "1,1,1,1,1,1,1,1"});
      ASSERT_EQ(py.exitCode, 0) << py.err;
      std::string hex;
      for (uint8_t b : flat) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
      EXPECT_EQ(hex + "\n", py.out);
    }

    const uint64_t over = g_dlCallStats.overBudget;
    testing::internal::CaptureStderr();
    GX__CallDisplayList_80172f64(address, size);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_dlCallStats.overBudget - over, c.overBudget ? 1u : 0u);
    char line[160];
    std::snprintf(line, sizeof line,
                  "[gx] [dldrop] list 0x%08X (%u bytes): nested lists over the walk budget of %u bytes, rest dropped\n",
                  address, size, kFloor);
    // Counted apart from the exact text below: many nested calls are cut short in one walk, yet
    // they must share a single log line.
    size_t lines = 0;
    for (size_t at = log.find("over the walk budget"); at != std::string::npos;
         at = log.find("over the walk budget", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.overBudget ? 1u : 0u) << log;
    if (c.overBudget) EXPECT_NE(log.find(line), std::string::npos) << log;
    const size_t vertices = DrawnPositions().size() / 3;
    if (c.overBudget) {
      // A list over the budget has no complete flattened form to bind, so it is walked on the CPU
      // and may still draw what comes before the cut.
      EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Interpreted);
      // The chain ends part way through its 16384 leaves: some drawn, never all.
      if (c.lists.size() == 8) {
        EXPECT_GT(vertices, 0u);
        EXPECT_LT(vertices, 16384u * 3);
      }
    } else {
      EXPECT_EQ(g_dlCallStats.lastKind, DlRunKind::Bound);
      EXPECT_EQ(vertices, 12u);  // four draws: the outer, the middle and the inner twice
    }
  }
}
