// Helpers that touch guest memory, with the default layout mapped once for
// the process: string moves, the reservation, byte reversal, dcbz, and the
// quantised paired-single loads and stores against a small model written
// from the GQR rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "runtime/core/memory.h"
#include "tests/core/gather_pipe_tap.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/ppc_quantized.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "tests/support/process.h"
#include "tests/core/default_layout.h"

namespace {

using ppcfp::Bits;
using ppcfp::FloatFromBits;
using ppcfp::FromBits;

uint32_t F(float f) { return Bits(f); }
double Pair(uint32_t ps0, uint32_t ps1) { return FromBits((uint64_t(ps0) << 32) | ps1); }
double PairF(float a, float b) { return Pair(F(a), F(b)); }
uint32_t Hi(double p) { return uint32_t(Bits(p) >> 32); }
uint32_t Lo(double p) { return uint32_t(Bits(p)); }

constexpr uint32_t kBuf = 0x80400000;

// Each byte of the buffer holds 0x10 plus its offset, so an expected value shows which addresses
// it came from: 0x14151617 is the word at offset 4. The fill is repeated for each test because
// guest memory outlives the fixture.
class MemoryHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.r[1] = 0x81000000;
    for (uint32_t k = 0; k < 64; ++k) Memory::Write8(kBuf + k, uint8_t(0x10 + k));
  }
  CpuContext ctx{};
  CpuContextScope scope{&ctx};
};

TEST_F(MemoryHelpers, LoadStringFillsRegistersMostSignificantFirst) {
  PPC_Lswi(5, kBuf, 0);  // 32 bytes into r5-r12
  EXPECT_EQ(ctx.r[5], 0x10111213u);
  EXPECT_EQ(ctx.r[12], 0x2C2D2E2Fu);
  EXPECT_EQ(ctx.r[13], 0u);
  // Five bytes fill r3 and one byte of r4, and the rest of r4 must be zeroed.
  PPC_Lswi(3, kBuf, 5);
  EXPECT_EQ(ctx.r[3], 0x10111213u);
  EXPECT_EQ(ctx.r[4], 0x14000000u);
  PPC_Lswi(31, kBuf + 1, 6);  // wraps from r31 to r0
  EXPECT_EQ(ctx.r[31], 0x11121314u);
  EXPECT_EQ(ctx.r[0], 0x15160000u);
  // The count is the low seven bits, here 3; the flags set at the top of XER must not count
  // towards the length.
  ctx.xer = 0xE0000003;
  PPC_Lswx(20, kBuf);
  EXPECT_EQ(ctx.r[20], 0x10111200u);
  ctx.xer = 0;
  ctx.r[21] = 7;
  PPC_Lswx(21, kBuf);  // count 0: nothing
  EXPECT_EQ(ctx.r[21], 7u);
}

TEST_F(MemoryHelpers, StoreStringWritesTheRegisterBytes) {
  ctx.r[30] = 0xA1A2A3A4;
  ctx.r[31] = 0xB1B2B3B4;
  ctx.r[0] = 0xC1C2C3C4;
  // Nine bytes take r30, r31 and then, after wrapping, one byte of r0. The tenth expected byte,
  // 0x19, is the fill and shows that the store stopped in time.
  PPC_Stswi(30, kBuf, 9);
  const uint8_t want[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0xC1, 0x19};
  for (uint32_t k = 0; k < sizeof want; ++k) EXPECT_EQ(Memory::Read32(kBuf + k) >> 24, want[k]) << k;
  ctx.xer = 2;
  PPC_Stswx(0, kBuf + 32);
  // Two bytes come from r0, and the fill bytes 0x32 and 0x33 behind them stay.
  EXPECT_EQ(Memory::Read32(kBuf + 32), 0xC1C23233u);
  // Into the gather pipe, byte by byte through the slow path.
  GxFifoClearPendingBytes();
  PPC_Stswi(30, 0xCC008000, 3);
  // Pending bytes belong to the process and not to the fixture, which is why the pipe is cleared
  // before and after each use.
  EXPECT_EQ(GxFifoPendingBytes(), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
  GxFifoClearPendingBytes();
}

TEST_F(MemoryHelpers, ReservationIsOneForTheProcess) {
  Memory::Write32(kBuf, 0x11223344);
  ctx.xer = 0x80000000;
  EXPECT_EQ(PPC_Lwarx(kBuf), 0x11223344u);
  EXPECT_EQ(PPC_Stwcx(kBuf + 4, 0xDEAD), 0u);  // another address: fails, drops it
  EXPECT_EQ(ctx.cr >> 28, 1u);
  EXPECT_EQ(Memory::Read32(kBuf + 4), 0x14151617u);
  // The address is the reserved one this time, but the failed attempt above has already dropped
  // the reservation.
  EXPECT_EQ(PPC_Stwcx(kBuf, 0xDEAD), 0u);
  PPC_Lwarx(kBuf);
  Memory::Write32(kBuf, 5);  // ordinary stores leave the reservation alone
  EXPECT_EQ(PPC_Stwcx(kBuf, 0xCAFEF00D), 1u);
  // 3 is EQ for success plus SO copied from XER. The failed attempts above left only SO, which is
  // 1.
  EXPECT_EQ(ctx.cr >> 28, 3u);
  EXPECT_EQ(Memory::Read32(kBuf), 0xCAFEF00Du);
  EXPECT_EQ(PPC_Stwcx(kBuf, 1), 0u);
}

TEST_F(MemoryHelpers, ByteReversedAccess) {
  EXPECT_EQ(PPC_LoadWordByteReverse(kBuf), 0x13121110u);
  EXPECT_EQ(PPC_LoadHalfwordByteReverse(kBuf + 2), 0x1312u);
  PPC_StoreWordByteReverse(kBuf, 0x11223344);
  EXPECT_EQ(Memory::Read32(kBuf), 0x44332211u);
  // Only the low half counts: 0xABCD is stored as CD AB and the 0xFFFF above it is ignored.
  PPC_StoreHalfwordByteReverse(kBuf + 4, 0xFFFFABCD);
  EXPECT_EQ(Memory::Read16(kBuf + 4), 0xCDABu);
  GxFifoClearPendingBytes();
  PPC_StoreWordByteReverse(0xCC008000, 0x11223344);
  // stfiwx writes the low word of the register as it stands, without converting it, so the high
  // word of ones must not appear in the pipe.
  PPC_Stfiwx(0xCC008000, FromBits(0xFFFFFFFF01020304ull));
  EXPECT_EQ(GxFifoPendingBytes(), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4}));
  GxFifoClearPendingBytes();
  PPC_Stfiwx(kBuf + 8, FromBits(0x12345678AABBCCDDull));
  EXPECT_EQ(Memory::Read32(kBuf + 8), 0xAABBCCDDu);
}

TEST_F(MemoryHelpers, DcbzClearsTheAlignedBlockHoldingTheAddress) {
  // The address is rounded down to 32 bytes: 0x2D clears 0x20 to 0x3F, and the word at 0x1C just
  // before the block must stay.
  EXPECT_EQ(memset_zero_32(kBuf + 0x2D), 0u);
  for (uint32_t k = 0x20; k < 0x40; ++k) EXPECT_EQ(Memory::Read32(kBuf + k) >> 24, 0u) << k;
  EXPECT_EQ(Memory::Read32(kBuf + 0x1C), 0x2C2D2E2Fu);
  EXPECT_EQ(memset_zero_32(kBuf + 0x1F), 0u);
  EXPECT_EQ(Memory::Read32(kBuf), 0u);
}

// ---- quantised paired singles ------------------------------------------------------

// The model: GQR fields, element sizes, scaling and clamping written out
// directly from the register's description.
struct Model {
  // The scale is a six-bit two's complement number: 61 stands for -3 and 63 for -1.
  static int Scale(uint32_t f) { return f < 32 ? int(f) : int(f) - 64; }
  // Multiplies the integer element by 2 to the power of minus the scale. Halfwords are put
  // together from big-endian bytes, and w loads a single element and sets ps1 to 1.0.
  static double Load(uint32_t type, uint32_t field, const uint8_t* bytes, bool w) {
    auto elem = [&](int k) -> float {
      switch (type) {
        case 4: return float(bytes[k]) * float(std::ldexp(1.0, -Scale(field)));
        case 6: return float(int8_t(bytes[k])) * float(std::ldexp(1.0, -Scale(field)));
        case 5: return float(uint16_t(bytes[2 * k] << 8 | bytes[2 * k + 1])) * float(std::ldexp(1.0, -Scale(field)));
        case 7: return float(int16_t(bytes[2 * k] << 8 | bytes[2 * k + 1])) * float(std::ldexp(1.0, -Scale(field)));
      }
      return 0;
    };
    return PairF(elem(0), w ? 1.0f : elem(1));
  }
  // Limits are tested before the conversion, so an out-of-range value is never cast; the rest is
  // truncated toward zero. A NaN would pass both tests and reach the cast, so callers must supply
  // finite values.
  static long Clamp(double v, long lo, long hi) { return v <= lo ? lo : v >= hi ? hi : long(std::trunc(v)); }
  // The inverse of Load: it multiplies by 2 to the power of the scale, clamps to the element type
  // and returns the bytes in guest order, for ps0 alone when w is set.
  static std::vector<uint8_t> Store(uint32_t type, uint32_t field, double pair, bool w) {
    std::vector<uint8_t> out;
    for (int k = 0; k < (w ? 1 : 2); ++k) {
      const float lane = FloatFromBits(k ? Lo(pair) : Hi(pair));
      const double v = double(lane * float(std::ldexp(1.0, Scale(field))));
      switch (type) {
        case 4: out.push_back(uint8_t(Clamp(v, 0, 255))); break;
        case 6: out.push_back(uint8_t(Clamp(v, -128, 127))); break;
        case 5: {
          const uint16_t x = uint16_t(Clamp(v, 0, 65535));
          out.push_back(uint8_t(x >> 8));
          out.push_back(uint8_t(x));
          break;
        }
        case 7: {
          const uint16_t x = uint16_t(Clamp(v, -32768, 32767));
          out.push_back(uint8_t(x >> 8));
          out.push_back(uint8_t(x));
          break;
        }
      }
    }
    return out;
  }
};

// Load settings fill the upper half and store settings the lower: Gqr(4, 1, 0, 0) is 0x01040000.
uint32_t Gqr(uint32_t ldType, uint32_t ldScale, uint32_t stType, uint32_t stScale) {
  return (ldScale << 24) | (ldType << 16) | (stScale << 8) | stType;
}

TEST_F(MemoryHelpers, QuantisedPathsAgreeWithTheModel) {
  std::mt19937_64 rng(5);
  int failures = 0;
  for (int n = 0; n < 4000; ++n) {
    const uint32_t type = 4 + rng() % 4, field = rng() % 64, w = rng() % 2;
    const uint32_t gqr = Gqr(type, field, type, field);
    ctx.gqr[0] = gqr;
    uint8_t bytes[4];
    for (auto& b : bytes) b = uint8_t(rng());
    for (int k = 0; k < 4; ++k) Memory::Write8(kBuf + k, bytes[k]);
    const double want = Model::Load(type, field, bytes, w);
    // The helper takes w as a template argument, so each value needs its own call.
    const double got = w ? PPC_PsqLGeneric<1, 0>(gqr, kBuf) : PPC_PsqLGeneric<0, 0>(gqr, kBuf);
    const double stack = w ? PPC_PsqLStackGeneric<1, 0>(gqr, kBuf) : PPC_PsqLStackGeneric<0, 0>(gqr, kBuf);
    const double viaCtx = PPC_PsqL(kBuf, w, 0);
    // Comparing bits also catches a zero with the wrong sign. The shared counter limits the output
    // to five reports for loads and stores together.
    if ((Bits(want) != Bits(got) || Bits(want) != Bits(stack) || Bits(want) != Bits(viaCtx)) && failures++ < 5) {
      ADD_FAILURE() << "load type " << type << " field " << field << " w " << w;
    }
    // The range goes past each type's limits once multiplied by 1.2: unsigned halfwords reach
    // 84000 and signed ones 48000 before scaling, so clamping is used on both sides.
    const float range = type == 5 ? 70000.0f : type == 7 ? 40000.0f : 300.0f;
    const double pair = PairF(float(int64_t(rng() % 2000) - 1000) / 1000.0f * range * 1.2f,
                              std::ldexp(float(int64_t(rng() % 2000) - 1000), int(rng() % 8) - 4));
    const auto expect = Model::Store(type, field, pair, w);
    auto check = [&](const char* path) {
      for (size_t k = 0; k < expect.size(); ++k) {
        const uint8_t b = uint8_t(Memory::Read32(kBuf + 8 + uint32_t(k)) >> 24);
        if (b != expect[k] && failures++ < 5) {
          ADD_FAILURE() << path << " store type " << type << " field " << field << " w " << w << " byte " << k;
        }
      }
      // Clears the target so that the next path cannot pass on bytes left by this one.
      Memory::Write64(kBuf + 8, 0);
    };
    w ? PPC_PsqStGeneric<1, 0>(gqr, kBuf + 8, pair) : PPC_PsqStGeneric<0, 0>(gqr, kBuf + 8, pair);
    check("generic");
    w ? PPC_PsqStStackGeneric<1, 0>(gqr, kBuf + 8, pair) : PPC_PsqStStackGeneric<0, 0>(gqr, kBuf + 8, pair);
    check("stack");
    PPC_PsqSt(kBuf + 8, pair, w, 0);
    check("context");
    // The host pointer plus 8 and the guest address name the same bytes and must be kept in
    // agreement.
    w ? PPC_PsqStResolvedStateFallback<1>(gqr, Memory::GetPointer(kBuf, 16), 8, kBuf + 8, pair)
      : PPC_PsqStResolvedStateFallback<0>(gqr, Memory::GetPointer(kBuf, 16), 8, kBuf + 8, pair);
    check("resolved");
  }
}

TEST_F(MemoryHelpers, QuantisedEdgeCases) {
  const uint32_t u8 = Gqr(4, 0, 4, 0);
  Memory::Write8(kBuf, 200);
  EXPECT_EQ((PPC_PsqLGeneric<1, 0>(u8, kBuf)), PairF(200, 1));
  // The same byte, 200, is halved by scale 1 and doubled by scale 63, which is -1.
  EXPECT_EQ((PPC_PsqLGeneric<1, 0>(Gqr(4, 1, 0, 0), kBuf)), PairF(100, 1));
  EXPECT_EQ((PPC_PsqLGeneric<1, 0>(Gqr(4, 63, 0, 0), kBuf)), PairF(400, 1));
  // 300 clamps to 255 and -5 to 0, giving the bytes FF 00.
  PPC_PsqStGeneric<0, 0>(u8, kBuf, PairF(300, -5));
  EXPECT_EQ(Memory::Read16(kBuf), 0xFF00u);
  PPC_PsqStGeneric<1, 0>(Gqr(0, 0, 7, 0), kBuf, PairF(40000, 0));
  EXPECT_EQ(Memory::Read16(kBuf), 0x7FFFu);
  PPC_PsqStGeneric<1, 0>(Gqr(0, 0, 6, 0), kBuf, PairF(-1.9f, 0));
  EXPECT_EQ(Memory::Read32(kBuf) >> 24, 0xFFu);
  // u8 x 1/8, on every path.
  const uint32_t s61 = Gqr(0, 0, 4, 61);
  // 100 / 8 = 12.5 is cut to 12, and 7 / 8 to 0.
  PPC_PsqStGeneric<0, 0>(s61, kBuf, PairF(100, 7));
  EXPECT_EQ(Memory::Read16(kBuf), 0x0C00u);
  // 4000 / 8 = 500 clamps to 255. With this type and scale a NaN gives 0 even on the stack path,
  // unlike the signed halfword stack store further down.
  PPC_PsqStStackGeneric<0, 0>(s61, kBuf, PairF(NAN, 4000));
  EXPECT_EQ(Memory::Read16(kBuf), 0x00FFu);
  PpcStorePairPsqU8Scale61Fallback(kBuf, PairF(16, 2047));
  EXPECT_EQ(Memory::Read16(kBuf), 0x02FFu);
  PPC_PsqStGeneric<0, 0>(s61, 0x804FFFFF, PairF(8, 16));  // straddles into the next 1 MiB unit
  EXPECT_EQ(Memory::Read16(0x804FFFFF), 0x0102u);
  // NaN lanes: 0 on ordinary paths, the maximum on the stack pair store.
  PPC_PsqStGeneric<0, 0>(Gqr(0, 0, 7, 0), kBuf, PairF(NAN, NAN));
  EXPECT_EQ(Memory::Read32(kBuf), 0u);
  PPC_PsqStStackGeneric<0, 0>(Gqr(0, 0, 7, 0), kBuf, PairF(NAN, 1));
  EXPECT_EQ(Memory::Read32(kBuf), 0x7FFF0001u);
  PpcStorePairPsqQuantizedStackInline(kBuf, PairF(NAN, 3), 0);
  EXPECT_EQ(Memory::Read16(kBuf), 0xFF03u);
}

TEST_F(MemoryHelpers, FloatPairsQuietNaNsAndDropDenormals) {
  Memory::Write32(kBuf, 0x7F800001);  // signalling NaN
  Memory::Write32(kBuf + 4, 0x00000001);
  // The pair load quiets the NaN by setting bit 0x00400000, while the single load below keeps the
  // signalling pattern as it was.
  const double pair = PPC_PsqLGeneric<0, 0>(0, kBuf);
  EXPECT_EQ(Hi(pair), 0x7FC00001u);
  EXPECT_EQ(Lo(pair), 1u);  // denormals load unchanged
  EXPECT_EQ(Hi((PPC_PsqLGeneric<1, 0>(0, kBuf))), 0x7F800001u);
  EXPECT_EQ(Lo((PPC_PsqLGeneric<1, 0>(0, kBuf))), 0x3F800000u);
  EXPECT_EQ(Hi((PPC_PsqLStackGeneric<0, 0>(0, kBuf))), 0x7FC00001u);
  // Stores differ from loads here: a denormal becomes a zero with its sign kept, so 0x80000005 is
  // written as 0x80000000.
  PPC_PsqStGeneric<0, 0>(0, kBuf + 8, Pair(0x80000005, 0x7F800002));
  EXPECT_EQ(Memory::Read32(kBuf + 8), 0x80000000u);
  EXPECT_EQ(Memory::Read32(kBuf + 12), 0x7FC00002u);
  PPC_PsqStGeneric<1, 0>(0, kBuf + 8, Pair(0x00000005, 0));
  EXPECT_EQ(Memory::Read32(kBuf + 8), 0u);
  PpcStoreSinglePsqFloatStackInline(kBuf + 8, Pair(0xC0490FDB, 0));
  EXPECT_EQ(Memory::Read32(kBuf + 8), 0xC0490FDBu);
  // A float pair store into the hardware window goes through Memory::Write64.
  GxFifoClearPendingBytes();
  PPC_PsqStGeneric<0, 0>(0, 0xCC008000, PairF(1, 2));
  EXPECT_EQ(GxFifoPendingBytes(), (std::vector<uint8_t>{0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}));
  GxFifoClearPendingBytes();
  // Representable values survive a store and a load on every type.
  for (uint32_t type : {0u, 4u, 5u, 6u, 7u}) {
    for (uint32_t field : {0u, 3u, 60u}) {
      const uint32_t gqr = Gqr(type, field, type, field);
      const float scale = std::ldexp(1.0f, -Model::Scale(field));
      // Whole multiples of one quantised step survive exactly: with field 3 the step is 1/8, so
      // 12.5 is stored as 100. Types 6 and 7 are signed and get a negative second lane; 4 and 5
      // would clamp it to 0.
      const double value = type == 0 ? PairF(-1.5e-20f, 3.25e7f) : PairF(100 * scale, (type & 2 ? -3 : 7) * scale);
      ctx.gqr[0] = gqr;
      PPC_PsqStGeneric<0, 0>(gqr, kBuf + 16, value);
      PPC_PsqSt(kBuf + 24, value, 0, 0);
      // The paths are crossed: the context load reads what the generic store wrote, and the state
      // fallback reads what the context store wrote.
      EXPECT_EQ(Bits(PPC_PsqL(kBuf + 16, 0, 0)), Bits(value)) << type << " " << field;
      EXPECT_EQ(Bits((PPC_PsqLStateFallback<0, true>(gqr, kBuf + 24))), Bits(value)) << type << " " << field;
    }
  }
}

// Runs in children because the load ends the process. The GQR value 0x00020000 selects load type
// 2, which is reserved; the return of 0 is reached only if nothing aborts, and the signal check
// then fails.
TEST(QuantisedReservedTypes, EndTheProcess) {
  for (int w = 0; w < 2; ++w) {
    // The child inherits the parent's mapped layout.
    auto r = corvath::testing::RunInChild([w] {
      w ? PPC_PsqLGeneric<1, 0>(0x00020000, 0x80400000) : PPC_PsqLGeneric<0, 0>(0x00020000, 0x80400000);
      return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "");
  }
  // With no context installed there is no GQR to read, and the load must abort as well.
  auto noContext = corvath::testing::RunInChild([] {
    PPC_PsqL(0x80400000, 0, 0);
    return 0;
  });
  EXPECT_EQ(noContext.signal, SIGABRT);
}

}  // namespace
