// The copy replacements: the destination registry against a brute-force model
// over every mirror, copy textures dropped through the destination they were
// made at (also when the write report comes from another thread), and the
// copy setters' guest mirror.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "halden/gfx/gx_state.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/gx_copy_replacements.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {

std::vector<const void*> g_destroyed;
std::vector<std::thread::id> g_destroyedOn;

}  // namespace

extern "C" {
void __wrap__Z16GXDestroyCopyTexPKv(const void* host) {
  g_destroyed.push_back(host);
  g_destroyedOn.push_back(std::this_thread::get_id());
}
bool __wrap__Z18halden_begin_framev() { return true; }
}

namespace {

// GX_TF_RGB565 and GX_TF_I8.
constexpr uint32_t kRgb565 = 4, kI8 = 1;

void TexCopy(uint32_t destination, uint16_t srcW, uint16_t srcH, uint16_t dstW, uint16_t dstH, uint32_t format,
             uint32_t mipmap) {
  GX__SetTexCopySrc_8016f478(0, 0, srcW, srcH);
  GX__SetTexCopyDst_8016f4dc(dstW, dstH, format, mipmap);
  GX__CopyTex_8016fd74(destination, 0);
}

const void* Host(uint32_t address) { return Memory::GetPointer(address, 1); }

class CopyRegistry : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    g_destroyed.clear();
    g_destroyedOn.clear();
  }
};

TEST_F(CopyRegistry, RegistersTheHalvedCopySizeAtThePhysicalAddress) {
  struct Case {
    uint32_t destination;
    uint16_t srcW, srcH, dstW, dstH;
    uint32_t format, mipmap, bytes;
  };
  // Bytes: texels of the (halved, clamped) copy in 4x4 (RGB565, 2 bytes) or 8x4 (I8) blocks.
  for (const Case& c : {Case{0x80100000, 640, 480, 320, 240, kRgb565, 1, 320 * 240 * 2},
                        Case{0x80140000, 640, 480, 320, 240, kI8, 0, 320 * 240},
                        Case{0xC0180000, 1, 1, 64, 64, kRgb565, 1, 32},
                        Case{0x90200000, 100, 30, 64, 64, kI8, 0, (64 / 8) * (32 / 4) * 32}}) {
    TexCopy(c.destination, c.srcW, c.srcH, c.dstW, c.dstH, c.format, c.mipmap);
    EXPECT_EQ(EfbCopyDestinationSize(EfbCopyPhysicalAddress(c.destination)), c.bytes) << std::hex << c.destination;
  }
  EXPECT_EQ(EfbCopyPhysicalAddress(0x80100000), 0x00100000u);
  EXPECT_EQ(EfbCopyPhysicalAddress(0xC0100000), 0x00100000u);
  EXPECT_EQ(EfbCopyPhysicalAddress(0x90200000), 0x10200000u);
  EXPECT_EQ(EfbCopyPhysicalAddress(0xD0200000), 0x10200000u);
  EXPECT_EQ(EfbCopyPhysicalAddress(0x7E000000), 0x7E000000u);
}

TEST_F(CopyRegistry, AWriteDropsTheCopyTextureMadeAtTheCachedDestination) {
  constexpr uint32_t kDest = 0x80300000;  // 64x32 RGB565: 4096 bytes
  TexCopy(kDest, 64, 32, 64, 32, kRgb565, 0);
  ASSERT_EQ(EfbCopyDestinationSize(0x00300000), 4096u);
  InvalidateEfbCopyDestinationsForRange(0xC02FFFFF, 1);  // one byte before, through the uncached mirror
  EXPECT_TRUE(g_destroyed.empty());
  EXPECT_EQ(EfbCopyDestinationSize(0x00300000), 4096u);
  InvalidateEfbCopyDestinationsForRange(0xC02FFFFF, 2);
  EXPECT_EQ(g_destroyed, std::vector<const void*>{Host(kDest)});
  EXPECT_EQ(EfbCopyDestinationSize(0x00300000), 0u);
  InvalidateEfbCopyDestinationsForRange(0x80300000, 0x1000);
  EXPECT_EQ(g_destroyed.size(), 1u);  // gone for good
  // Disc, ARAM and card reads report their writes the same way.
  TexCopy(kDest, 64, 32, 64, 32, kRgb565, 0);
  GxNotifyGuestRamDmaWrite(kDest + 4095, 1);
  EXPECT_EQ(g_destroyed.size(), 2u);
}

TEST_F(CopyRegistry, WriteReportsFromAnotherThreadWaitForTheMainThread) {
  constexpr uint32_t kDest = 0x80340000;
  TexCopy(kDest, 64, 32, 64, 32, kRgb565, 0);
  std::thread([] { InvalidateEfbCopyDestinationsForRange(0x80340010, 4); }).join();
  EXPECT_TRUE(g_destroyed.empty());
  EXPECT_EQ(EfbCopyDestinationSize(0x00340000), 0u);
  // The next copy issues the queued drop on the main thread.
  TexCopy(0x80380000, 8, 8, 8, 8, kRgb565, 0);
  EXPECT_EQ(g_destroyed, std::vector<const void*>{Host(kDest)});
  EXPECT_EQ(g_destroyedOn, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Copies at random places of MEM1 and MEM2, then write reports through random
// mirrors: what is dropped and what stays must match a brute-force scan.
TEST_F(CopyRegistry, OverlapMatchesABruteForceModel) {
  std::mt19937 rng(20261219);
  struct Entry {
    uint32_t destination, size;
  };
  std::map<uint32_t, Entry> model;  // physical -> entry
  const uint32_t bases[] = {0x80800000, 0x90800000};
  for (int i = 0; i < 48; ++i) {
    const uint32_t base = bases[i % 2];
    const uint32_t destination = base + (rng() % 0x40000) * 32;
    const uint16_t w = uint16_t(4 + rng() % 200), h = uint16_t(4 + rng() % 120);
    TexCopy(destination, w, h, w, h, i % 3 ? kRgb565 : kI8, rng() % 2);
    const uint32_t physical = EfbCopyPhysicalAddress(destination);
    model[physical] = {destination, EfbCopyDestinationSize(physical)};
  }
  auto mirror = [&](uint32_t physical) {
    const bool mem2 = physical >= 0x10000000;
    switch (rng() % 3) {
      case 0: return physical;
      case 1: return physical + (mem2 ? 0x80000000u : 0x80000000u);
      default: return physical + 0xC0000000u;
    }
  };
  for (int i = 0; i < 400; ++i) {
    const bool mem2 = i % 2;
    const uint32_t start = (mem2 ? 0x10800000u : 0x00800000u) + rng() % 0x800000;
    const uint32_t size = i % 5 == 0 ? rng() % 0x20000 + 1 : rng() % 256 + 1;
    std::vector<const void*> expected;
    for (auto it = model.begin(); it != model.end();) {
      if (uint64_t(it->first) < uint64_t(start) + size && uint64_t(it->first) + it->second.size > start) {
        expected.push_back(Host(it->second.destination));
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    g_destroyed.clear();
    InvalidateEfbCopyDestinationsForRange(mirror(start), size);
    ASSERT_EQ(g_destroyed, expected) << std::hex << start << " +" << size;
  }
  for (const auto& [physical, entry] : model) EXPECT_EQ(EfbCopyDestinationSize(physical), entry.size);
}

TEST_F(CopyRegistry, CopySettersReachTheHostAndTheGuestRecord) {
  using halden::gx::g_gxState;
  EXPECT_EQ(GX__GetYScaleFactor_HLE(0, 480), 1.0f);
  EXPECT_EQ(GX__GetYScaleFactor_HLE(480, 0), 1.0f);
  EXPECT_EQ(GX__GetYScaleFactor_HLE(480, 1025), 1.0f);

  Memory::Write32(0x8027D028, 0);
  GX__SetCopyClamp_8016f618(2);
  EXPECT_EQ(g_gxState.copyClamp, 2u);
  constexpr uint32_t kRecord = 0x80360000;
  Memory::Write32(kRecord + 572, 0xFFFFFFFF);
  Memory::Write32(kRecord + 588, 0xFFFFFFFF);
  EXPECT_EQ(Memory::Read32(kRecord + 572), 0xFFFFFFFFu);  // untouched while no record is published
  Memory::Write32(0x8027D028, kRecord);
  GX__SetCopyClamp_8016f618(1);
  EXPECT_EQ(Memory::Read32(kRecord + 572), 0xFFFFFFFDu);
  EXPECT_EQ(Memory::Read32(kRecord + 588), 0xFFFFFFFDu);
  GX__SetDispCopyFrame2Field_8016f5f8(2);
  EXPECT_EQ(g_gxState.dispCopyFrame2Field, 2u);
  EXPECT_EQ(Memory::Read32(kRecord + 572), 0xFFFFEFFDu);
  EXPECT_EQ(Memory::Read32(kRecord + 588), 0xFFFFCFFDu);
  Memory::Write32(0x8027D028, 0);

  // A null sample pattern reaches the host as zeros; the coefficients are read from the guest.
  constexpr uint32_t kFilter = 0x80360400;
  const uint8_t coefficients[7] = {1, 2, 3, 4, 5, 6, 7};
  for (uint32_t i = 0; i < 7; ++i) *Memory::GetPointer(kFilter + i) = coefficients[i];
  GX__SetCopyFilter_8016fa40(1, 0, 1, kFilter);
  for (const auto& p : g_gxState.copySamplePattern) EXPECT_EQ(p, (std::array<uint8_t, 2>{0, 0}));
  EXPECT_EQ(g_gxState.copyVertFilter, (std::array<uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
