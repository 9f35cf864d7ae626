// Guest-RAM write tracking: page generations through every alias, DMA reports
// marking exactly the textures and palettes whose data they touch (against a
// brute-force model), and the incremental interval table against a rebuild.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/gx_copy_replacements.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/texture_shadows.h"
#include "tests/video/video_test_support.h"

using namespace video_test;
using GxGuestWrite::GuestWriteGenerationHook;
using GxGuestWrite::kUntracked;

extern "C" {
// The linker's --wrap option sends calls to GXDestroyCopyTex here under its mangled name, so a
// copy dropped by the registry frees nothing on the host.
void __wrap__Z16GXDestroyCopyTexPKv(const void*) {}
// Code that asks to open a frame is told that it succeeded, without a renderer behind it.
bool __wrap__Z18halden_begin_framev() { return true; }
}

namespace {

// Asks for a single byte, so a test can hand the hooks a length that runs past the region; the
// hook itself then has to judge the range.
const uint8_t* Host(uint32_t address) { return Memory::GetPointer(address, 1); }
// `page` is the physical address shifted right by 16, with the alias bits already gone: 0x80210000
// and 0xC0210000 are both page 0x21.
uint32_t Counter(uint32_t page) { return GxGuestWrite::g_generations[page].load(); }

// The texture map, its interval table and the page counters are globals shared between tests, so
// SetUp neutralises old slots and most tests compare counters with a value read beforehand.
class GuestWrite : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    GxGuestWrite::InstallHaldenHooks();
    std::lock_guard lock(g_texObjMutex);
    // Old slots stay in the map but lose their image and size. The flag is cleared separately, so
    // it does not depend on the default of TexObjMeta.
    for (auto& [o, slot] : g_TexObjMeta) slot.meta = TexObjMeta{}, slot.meta.dataDirty = 0;
    // The loop edits slots in place, which leaves the interval table describing their old data;
    // this asks for a full rebuild.
    g_texObjIntervalsRebuildAll = true;
  }
  // A slot whose data lies at `image`; its dirty flag cleared.
  static TexObjSlot& Texture(uint32_t object, uint32_t image, uint16_t w, uint16_t h, uint32_t format,
                             uint8_t mipmap = 0, float maxLod = 0) {
    // The lock ends with the call while the returned reference lives on. The brute-force test
    // keeps such pointers while it adds more slots, so the map must not move its elements as it
    // grows.
    std::lock_guard lock(g_texObjMutex);
    TexObjMeta& m = GetTexObjMeta(object);
    m = TexObjMeta{};
    m.imageAddress = image;
    m.width = w;
    m.height = h;
    m.format = format;
    m.mipmap = mipmap;
    m.maxLod = maxLod;
    m.dataDirty = 0;
    return *FindTexObjSlot(object);
  }
};

TEST_F(GuestWrite, GenerationsAreTrackedOnlyWithinOneAlias) {
  // A range running past MEM1's last byte, or of no length, is not tracked.
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x817FFFF0), 0x20), kUntracked);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x80001000), 0), kUntracked);
  EXPECT_EQ(GuestWriteGenerationHook(nullptr, 4), kUntracked);
  // The length is 64 bits wide. 2^32 must be refused as it is, not wrap start plus length back to
  // the start.
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x80001000), uint64_t(1) << 32), kUntracked);
  // The last 64 KiB of MEM2 is its page's counter.
  const uint32_t lastPage = 0x17FF0000 >> 16;
  // The first report covers the whole page and the second its last byte through the uncached
  // alias. Each adds one whatever its length, giving 2, provided the counter starts this test at
  // zero.
  GxNotifyGuestRamDmaWrite(0x97FF0000, 0x10000);
  GxNotifyGuestRamDmaWrite(0xD7FFFFFF, 1);
  EXPECT_EQ(Counter(lastPage), 2u);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x97FF0000), 0x10000), 2u);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x97FF0000), 0x10001), kUntracked);
  // A range is the sum of its pages, whichever alias it is asked through.
  const uint64_t before = GuestWriteGenerationHook(Host(0x80200000), 0x20000);
  // The write falls in page 0x21, the second of the two pages summed, so the sum grows by one
  // while page 0x20 keeps its count.
  GxNotifyGuestRamDmaWrite(0x80210000, 4);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x80200000), 0x20000), before + 1);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0xC0200000), 0x20000), before + 1);
  EXPECT_EQ(GuestWriteGenerationHook(Host(0x80200000), 0x10000), uint64_t(Counter(0x20)));
}

TEST_F(GuestWrite, EveryAliasOfAnAddressBumpsTheSameCounterAndTexture) {
  TexObjSlot& slot = Texture(0x80400000, 0x00001000, 8, 8, 6);  // RGBA8 8x8: 256 bytes
  for (uint32_t address : {0xC0001000u, 0x80001000u, 0x00001000u}) {
    // Cleared on each pass; otherwise an alias that marks nothing would pass on the flag left by
    // the one before.
    slot.meta.dataDirty = 0;
    const uint32_t page0 = Counter(0);
    GxNotifyGuestRamDmaWrite(address, 32);
    EXPECT_EQ(Counter(0), page0 + 1) << std::hex << address;
    EXPECT_EQ(Counter(1), 0u) << std::hex << address;
    EXPECT_EQ(slot.meta.dataDirty, 1) << std::hex << address;
  }
}

TEST_F(GuestWrite, ARendererWriteBumpsItsPagesButMarksNoTexture) {
  TexObjSlot& slot = Texture(0x80400040, 0x00300000, 8, 8, 6);
  GxNotifyGuestRamDmaWrite(0x80000000, 4);  // builds the table
  slot.meta.dataDirty = 0;
  const uint32_t page = Counter(0x30), next = Counter(0x31);
  // Two bytes from 0x8030FFFF are the last of page 0x30 and the first of page 0x31, so both
  // counters move.
  GxGuestWrite::GuestWriteNotifyHook(Host(0x8030FFFF), 2);
  EXPECT_EQ(Counter(0x30), page + 1);
  EXPECT_EQ(Counter(0x31), next + 1);
  EXPECT_EQ(slot.meta.dataDirty, 0);
  GxGuestWrite::GuestWriteNotifyHook(Host(0x817FFFFF), 2);  // crosses MEM1's end: dropped
  // The first byte of that range does lie in page 0x17F, yet the range is dropped whole and not
  // cut at the end of MEM1.
  EXPECT_EQ(Counter(0x17F), 0u);
}

TEST_F(GuestWrite, ALengthZeroReportDoesNothingAtAll) {
  TexObjSlot& slot = Texture(0x80400080, 0x00500000, 8, 8, 6);
  GxNotifyGuestRamDmaWrite(0x80000000, 4);
  slot.meta.dataDirty = 0;
  // A texture copy there stays registered too.
  GX__SetTexCopySrc_8016f478(0, 0, 16, 16);
  GX__SetTexCopyDst_8016f4dc(16, 16, 4, 0);
  GX__CopyTex_8016fd74(0x80500000, 0);
  // The registry is asked by physical address although the copy was given 0x80500000. The size is
  // read before the empty report so that the two can be compared.
  const uint32_t copyBytes = EfbCopyDestinationSize(0x00500000);
  const uint32_t page = Counter(0x50);
  GxNotifyGuestRamDmaWrite(0x80500000, 0);
  EXPECT_EQ(Counter(0x50), page);
  EXPECT_EQ(slot.meta.dataDirty, 0);
  EXPECT_EQ(EfbCopyDestinationSize(0x00500000), copyBytes);
  // Without this, a copy that was never registered would pass the comparison above as 0 == 0.
  EXPECT_NE(copyBytes, 0u);
}

TEST_F(GuestWrite, RangesMarkTexturesTheyTouchAndNoOthers) {
  // 8x8 RGBA8 at 0x100000 holds 0x100000-0x1000FF.
  TexObjSlot& slot = Texture(0x804000C0, 0x00100000, 8, 8, 6);
  struct Case {
    uint32_t address, length;
    bool marks;
  };
  // In order: a range ending exactly where the texture starts, its last byte, the first byte after
  // it, a range whose second byte is the texture's first, and one that encloses it. Ends are
  // exclusive.
  for (const Case& c : {Case{0x800FFF00, 0x100, false}, Case{0x801000FF, 1, true}, Case{0x80100100, 16, false},
                        Case{0x800FFFFF, 2, true}, Case{0x80000000, 0x01000000, true}}) {
    slot.meta.dataDirty = 0;
    GxNotifyGuestRamDmaWrite(c.address, c.length);
    EXPECT_EQ(slot.meta.dataDirty, c.marks) << std::hex << c.address << " +" << c.length;
  }
}

// Random slots, moves and ranges: the marked set is the brute-force overlap set,
// and the table built one change at a time equals a fresh rebuild.
TEST_F(GuestWrite, DirtyMarkingMatchesABruteForceModel) {
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 rng(23);
  constexpr uint32_t kFormats[] = {0, 1, 4, 6, 8, 9, 14};
  struct Model {
    uint32_t object;
    TexObjSlot* slot;
  };
  std::vector<Model> slots;
  // Images crowd into 256 KiB at 32-byte steps, so ranges often meet several. One in five gets
  // image 0, and IsUsableTexObjMeta decides in the model whether such a slot counts.
  auto randomise = [&](uint32_t object) {
    const uint16_t w = uint16_t(1 + rng() % 128), h = uint16_t(1 + rng() % 128);
    const uint32_t image = (0x00600000 + (rng() % 0x40000)) & ~31u;
    const uint8_t mip = uint8_t(rng() % 2);
    return &Texture(object, rng() % 5 == 0 ? 0 : image, w, h, kFormats[rng() % 7], mip, float(rng() % 8));
  };
  for (uint32_t i = 0; i < 300; ++i) slots.push_back({0x80700000 + 32 * i, randomise(0x80700000 + 32 * i)});
  auto check = [&](int round) {
    const uint32_t a = 0x00600000 + rng() % 0x48000, len = 1 + rng() % 0x2000;
    {
      std::lock_guard lock(g_texObjMutex);
      for (Model& m : slots) m.slot->meta.dataDirty = 0;
    }
    // The report goes in through the cached alias while the model compares physical addresses, so
    // `a` itself stays without the top bit.
    GxNotifyGuestRamDmaWrite(a | 0x80000000, len);
    for (const Model& m : slots) {
      const TexObjMeta& t = m.slot->meta;
      bool expect = false;
      if (IsUsableTexObjMeta(t)) {
        const uint32_t size = GXGetTexBufferSize(t.width, t.height, t.format, t.mipmap, uint8_t(t.maxLod));
        // Two half-open ranges overlap when each starts before the other ends. With an image at
        // 0x600000 of 0x100 bytes, a write at 0x6000FF meets it and one at 0x600100 does not. The
        // sums are 64-bit so they cannot wrap.
        expect = size && a < t.imageAddress + uint64_t(size) && t.imageAddress < uint64_t(a) + len;
      }
      ASSERT_EQ(t.dataDirty, expect) << "round " << round << std::hex << " object " << m.object << " range " << a
                                     << "+" << len;
    }
  };
  for (int round = 0; round < 60; ++round) {
    check(round);
    // A few slots move (incremental); some rounds move 200 (rebuild after 64 changes).
    const int moves = round % 10 == 9 ? 200 : int(rng() % 8);
    // The same object gives the same slot, so the pointer already held in `slots` stays right and
    // the result is dropped.
    for (int k = 0; k < moves; ++k) randomise(slots[rng() % slots.size()].object);
  }
  // One more report, so the moves made after the check of round 59 are taken into the table before
  // it is compared.
  check(60);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> incremental, rebuilt;
  std::lock_guard lock(g_texObjMutex);
  // Copied out first because the rebuild replaces the table in place. The vectors are compared in
  // order, so the sorting has to agree too.
  for (const auto& e : g_texObjIntervals) incremental.emplace_back(e.start, e.size, e.guestObject);
  RebuildTexObjIntervalsLocked();
  for (const auto& e : g_texObjIntervals) rebuilt.emplace_back(e.start, e.size, e.guestObject);
  EXPECT_EQ(incremental, rebuilt);
  EXPECT_FALSE(incremental.empty());
}

TEST_F(GuestWrite, PalettesWithValidDataAreMarkedWhereTheRangeMeetsThem) {
  struct Tlut {
    uint32_t object, palette;
    uint16_t entries;
    uint32_t format;
    bool marked;  // by a write of 0x80900000-0x809000FF
  };
  // 16 entries of two bytes take 0x20 bytes: 0x809000F0 runs to 0x80900110 and is met, while
  // 0x808FFFE0 ends at 0x80900000 and is not. The last three have no entries, no palette and
  // format 3, and count as invalid.
  const Tlut tluts[] = {{0x80A00000, 0x80900000, 16, 0, true},  {0x80A00010, 0x809000F0, 16, 2, true},
                        {0x80A00020, 0x80900100, 16, 1, false}, {0x80A00030, 0x808FFFE0, 16, 0, false},
                        {0x80A00040, 0x80900000, 0, 0, false},  {0x80A00050, 0, 16, 0, false},
                        {0x80A00060, 0x80900000, 16, 3, false}};
  {
    std::lock_guard lock(g_tlutObjMutex);
    for (const Tlut& t : tluts) {
      TlutObjMeta& m = GetTlutObjMeta(t.object);
      m.paletteAddress = CanonicalizeGxMainRamAddress(t.palette);
      m.entryCount = t.entries;
      m.format = t.format;
      m.dirty = 0;
    }
  }
  GxNotifyGuestRamDmaWrite(0xC0900000, 0x100);
  std::lock_guard lock(g_tlutObjMutex);
  for (const Tlut& t : tluts) EXPECT_EQ(g_TlutObjMeta[t.object].dirty, t.marked) << std::hex << t.object;
  // The invalid ones do not widen the bounds.
  EXPECT_EQ(g_tlutObjBoundsStart, 0x008FFFE0u);
  // The end is exclusive and comes from the valid palette at 0x00900100 plus 0x20, although the
  // write missed that one. Bounds cover valid palettes, not marked ones.
  EXPECT_EQ(g_tlutObjBoundsEnd, 0x00900120u);
}

TEST_F(GuestWrite, ReportsFromAnotherThreadReachTheSameCounters) {
  const uint32_t page = Counter(0x70);
  std::thread([] {
    // The join comes before the counter is read, so the exact sum shows that no report was lost.
    for (int i = 0; i < 1000; ++i) GxNotifyGuestRamDmaWrite(0x80700000, 8);
  }).join();
  EXPECT_EQ(Counter(0x70), page + 1000);
}

}  // namespace
