// The memory, float and gather-pipe conventions of translated code: the
// window test of stores, grouped fallbacks, lfs/stfs bit patterns, the
// inline paired-single forms and the pipe lowering.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/contract_memory.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "tests/core/default_layout.h"

namespace {

using ppcfp::Bits;
using ppcfp::FromBits;

constexpr uint32_t kBuf = 0x80500000;

std::vector<uint8_t> TakePipe() {
  std::vector<uint8_t> bytes = GxFifoPendingBytes();
  GxFifoClearPendingBytes();
  return bytes;
}

TEST(ContractMemory, StoresTestOnlyTheWindow) {
  GxFifoClearPendingBytes();
  guest::Store<uint32_t>(kGatherPipeAddress, 0x01020304);
  guest::Store<uint16_t>(kGatherPipeAddress, 0x0506);
  guest::Store<uint8_t>(kGatherPipeAddress, 0x07);
  guest::StoreSingle(kGatherPipeAddress, 2.0);
  guest::StoreDouble(kGatherPipeAddress, -1.0);  // the pipe takes a double as a single
  EXPECT_EQ(TakePipe(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0x40, 0, 0, 0, 0xBF, 0x80, 0, 0}));
  guest::Store<uint32_t>(kBuf, 0xA1B2C3D4);
  EXPECT_EQ(Memory::Read32(kBuf), 0xA1B2C3D4u);
  EXPECT_EQ(guest::Load<uint32_t>(kBuf), 0xA1B2C3D4u);
  EXPECT_EQ(guest::Load<uint16_t>(kBuf + 2), 0xC3D4u);
  // The window ends at 0xCDFFFFFF; addresses just outside are direct.
  EXPECT_TRUE(IsHardwareWindowAddress(0xCDFFFFFF));
  EXPECT_FALSE(IsHardwareWindowAddress(0xCE000000));
  EXPECT_FALSE(IsHardwareWindowAddress(0xCBFFFFFF));
}

TEST(ContractMemory, GroupedStoresIntoTheWindowKeepProgramOrder) {
  GxFifoClearPendingBytes();
  const uint32_t base = kGatherPipeAddress;
  const bool direct = guest::GroupStoresDirect(base, 11);
  ASSERT_FALSE(direct);
  guest::GroupStore<uint8_t>(direct, base + 0, 0x61);
  guest::GroupStore<uint32_t>(direct, base + 1, 0x11223344);
  guest::GroupStoreSingle(direct, base + 4, 1.0);
  guest::GroupStoreDouble(direct, base + 4, 0.0);
  EXPECT_EQ(TakePipe(), (std::vector<uint8_t>{0x61, 0x11, 0x22, 0x33, 0x44, 0x3F, 0x80, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(guest::GroupStoresDirect(kBuf, 11));
  guest::GroupStore<uint16_t>(true, kBuf, 0xBEEF);
  guest::GroupStoreSingle(true, kBuf + 4, -0.5);
  EXPECT_EQ(guest::GroupLoad<uint16_t>(false, kBuf), 0xBEEFu);
  EXPECT_EQ(guest::GroupLoadSingle(false, kBuf + 4), -0.5);
  EXPECT_EQ(guest::GroupLoadSingle(true, kBuf + 4), -0.5);
}

TEST(ContractMemory, SingleLoadsAndStoresKeepBitPatterns) {
  struct Row {
    uint32_t single;
    uint64_t dbl;
  } rows[] = {
      {0x00000001, 0x36A0000000000000},  // the smallest denormal is 2^-149 exactly
      {0x7F800001, 0x7FF0000020000000},  // a signalling NaN stays signalling
      {0xFFC00000, 0xFFF8000000000000},
      {0x80000000, 0x8000000000000000},
      {0x007FFFFF, 0x380FFFFFC0000000},
      {0x3F800000, 0x3FF0000000000000},
  };
  for (const Row& r : rows) {
    Memory::Write32(kBuf, r.single);
    EXPECT_EQ(Bits(guest::LoadSingle(kBuf)), r.dbl) << std::hex << r.single;
    guest::StoreSingle(kBuf + 4, FromBits(r.dbl));
    EXPECT_EQ(Memory::Read32(kBuf + 4), r.single) << std::hex << r.single;
  }
  // Below 2^-150 the store keeps selecting bits instead of writing zero.
  guest::StoreSingle(kBuf, 0x1p-160);
  EXPECT_EQ(Memory::Read32(kBuf), MemoryInline::StoreSingleBits(0x1p-160));
  EXPECT_NE(Memory::Read32(kBuf), 0u);
}

TEST(ContractMemory, InlinePairedSingles) {
  CpuContext ctx{};
  ctx.r[1] = 0x81000000;
  CpuContextScope scope(&ctx);  // the generic helpers read the GQR from it
  Memory::Write32(kBuf, 0x7F800001);
  Memory::Write32(kBuf + 4, 0x40400000);
  EXPECT_EQ((guest::PsqLoad<0, 0>(&ctx, kBuf)), 0x7FC0000140400000ull);
  EXPECT_EQ((guest::PsqLoad<1, 0>(&ctx, kBuf)), 0x7F8000013F800000ull);
  guest::PsqStore<0, 0>(&ctx, kBuf + 8, 0x800000057FA00000ull);
  EXPECT_EQ(Memory::Read64(kBuf + 8), 0x800000007FE00000ull);
  guest::PsqStore<1, 0>(&ctx, kBuf + 16, 0x4049000000000000ull);
  EXPECT_EQ(Memory::Read32(kBuf + 16), 0x40490000u);
  guest::PsqStoreStack<0, 0>(&ctx, 0x80FFFFF0, 0x3F80000040000000ull);
  EXPECT_EQ(Memory::Read64(0x80FFFFF0), 0x3F80000040000000ull);
  guest::PsqStoreStack<1, 0>(&ctx, 0x80FFFFE8, 0x40A0000000000000ull);
  EXPECT_EQ(Memory::Read32(0x80FFFFE8), 0x40A00000u);
  EXPECT_EQ(Memory::Read32(0x80FFFFEC), 0u);  // a single save writes four bytes only
  // Float type with a non-zero scale: the inline test of the type field alone
  // would give the same result, as does the generic path taken here.
  ctx.gqr[0] = 0x3F003F00;
  EXPECT_EQ((guest::PsqLoad<0, 0>(&ctx, kBuf + 8)), 0x800000007FE00000ull);
  // A u8 GQR goes to the generic helpers.
  ctx.gqr[0] = 0x00040004;
  Memory::Write16(kBuf, 0x0A14);
  EXPECT_EQ((guest::PsqLoad<0, 0>(&ctx, kBuf)), (uint64_t(Bits(10.0f)) << 32) | Bits(20.0f));
  guest::PsqStore<0, 0>(&ctx, kBuf + 2, (uint64_t(Bits(7.9f)) << 32) | Bits(300.0f));
  EXPECT_EQ(Memory::Read16(kBuf + 2), 0x07FFu);
  // Pairs from the context carry ps1 = ps0; only ps0 goes back.
  EXPECT_EQ(guest::PairFromContext(1.5), (uint64_t(Bits(1.5f)) << 32) | Bits(1.5f));
  EXPECT_EQ(guest::PairToContext((uint64_t(Bits(-3.0f)) << 32) | Bits(9.0f)), -3.0);
}

TEST(ContractMemory, PipeBurstSendsTheSameBytesAsSingleWrites) {
  GxFifoClearPendingBytes();
  guest::PipeWrite32(0x61000001);
  guest::PipeWrite32(0x61000002);
  const auto singles = TakePipe();
  guest::PipeBurst<16> burst;
  burst.Put32(0x61000001);
  burst.Put32(0x61000002);
  burst.Send();
  EXPECT_EQ(TakePipe(), singles);
  burst.Put8(0x61);
  burst.Put16(0x4500);
  burst.PutFloat(0.5);
  burst.Send();
  guest::PipeWrite8(0x61);
  guest::PipeWrite16(0x4500);
  guest::PipeWriteFloat(0.5);
  const auto bytes = TakePipe();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x61, 0x45, 0, 0x3F, 0, 0, 0, 0x61, 0x45, 0, 0x3F, 0, 0, 0}));
}

}  // namespace
