// The integer, CR, XER and FPSCR helpers and the inline float moves against
// real PowerPC instructions run under qemu-ppc. Each case is one line for the
// oracle program; the expectation is computed from the oracle's own output
// where the instruction's input state is what the oracle reached (FPSCR).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/contract_ops.h"
#include "runtime/core/memory.h"
#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"
#include "tests/support/process.h"

namespace {

using ppcfp::Bits;
using ppcfp::FromBits;

// Results are compared as text, so the width, zero padding and lower case must match what the
// oracle prints.
std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}
std::string Hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Splits a line into hexadecimal words. Cases use it to pick out single fields, such as the XER
// that follows the result; std::stoul throws if a word does not start as a number.
std::vector<uint32_t> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<uint32_t> out;
  std::string w;
  while (in >> w) out.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
  return out;
}

// One line of oracle input together with the check for its answer. expect runs only after the
// whole batch has come back, so it must own its operands by value and not refer to loop variables.
struct Case {
  std::string op;
  uint64_t a = 0, b = 0, c = 0;
  // Returns the expected line given the oracle's line; also the compared form
  // of the oracle's line (some cases compare only part of it).
  std::function<std::pair<std::string, std::string>(const std::string& oracle)> expect;
};

// The tests first queue cases and then call RunAndCompare once, which sends the whole batch to a
// single oracle run and pairs answer i with case i. The helpers themselves run inside the expect
// callbacks, not while cases are being queued.
class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = CpuContext{};
    ctx_.r[1] = 0x81000000;
  }

  CpuContext ctx_{};
  std::vector<Case> cases_;
  // The fixed seed makes the generator deliver the same sequence on each run, so a reported
  // mismatch can be reproduced.
  std::mt19937_64 rng_{20261219};

  uint32_t U32() { return static_cast<uint32_t>(rng_()); }
  // Operands that hit carry and overflow edges often.
  uint32_t Operand() {
    static const uint32_t edges[] = {0,          1,          2,          0x7FFFFFFF, 0x80000000,
                                     0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x40000000, 0xC0000000};
    // About one operand in three comes from the edge table. Plain random words would almost never
    // give pairs such as 0x80000000 and 0xFFFFFFFF, where divwo overflows.
    return (rng_() % 3 == 0) ? edges[rng_() % 10] : U32();
  }
  // Sets only SO, OV, CA and the seven-bit byte count; the remaining XER bits stay 0.
  uint32_t XerIn() { return (U32() & 0xE0000000u) | (U32() & 0x7F); }

  void Add(Case c) { cases_.push_back(std::move(c)); }

  // For cases where the oracle's whole line must match. f is copied into the case because it is
  // called long after the caller's loop iteration has ended.
  void Same(const std::string& op, uint64_t a, uint64_t b, uint64_t c, std::function<std::string()> f) {
    Add({op, a, b, c, [f](const std::string& o) { return std::make_pair(f(), o); }});
  }

  // Builds the batch, runs the oracle once, then replays each case through its helper. Both
  // ASSERTs stop before any comparison, since a failed or short run would leave nothing valid to
  // compare.
  void RunAndCompare() {
    std::string input;
    for (const Case& c : cases_) {
      // The three operands are always sent, unused ones as 0. Immediate operands travel in the
      // name instead, as in rlwinm/5/3/27.
      input += c.op + " " + Hex16(c.a) + " " + Hex16(c.b) + " " + Hex16(c.c) + "\n";
    }
    auto r = corvath::testing::RunPpc(PPC_PPC_ORACLE_PATH, {}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Answers are matched to cases by position alone, so one missing line would shift all those
    // after it.
    ASSERT_EQ(lines.size(), cases_.size());
    std::map<std::string, int> failures;
    for (size_t i = 0; i < cases_.size(); ++i) {
      const Case& c = cases_[i];
      // Resets the context in place, so that no XER, CR or FPSCR value leaks from the previous
      // case. The test's CpuContextScope points at this same object and stays valid.
      ctx_ = CpuContext{};
      ctx_.r[1] = 0x81000000;
      auto [expected, seen] = c.expect(lines[i]);
      // A case that sets NI also switches the host to flushing denormals. Turning that off here
      // keeps the next case's arithmetic unaffected.
      TessaryApplyHostNiMode(0);
      // The counter moves only on a mismatch, because && skips it otherwise, and the first three
      // are reported for each name. Names include the immediates, so mcrf/0/7 and mcrf/5/2 are
      // counted apart.
      if (expected != seen && failures[c.op]++ < 3) {
        ADD_FAILURE() << c.op << " " << Hex16(c.a) << " " << Hex16(c.b) << " " << Hex16(c.c)
                      << ": helper " << expected << ", PowerPC " << seen;
      }
    }
  }
};

using Binary = uint32_t (*)(uint32_t, uint32_t);
using Unary = uint32_t (*)(uint32_t);

TEST_F(Oracle, CarryOverflowCrAndRotates) {
  // The scope has to last until RunAndCompare at the end of the test, as that is where the queued
  // callbacks call the helpers.
  CpuContextScope scope(&ctx_);
  const std::pair<const char*, Binary> binary[] = {
      {"addo", PPC_Addo},   {"addco", PPC_Addco},   {"addeo", PPC_Addeo}, {"subfo", PPC_Subfo},
      {"subfco", PPC_Subfco}, {"subfeo", PPC_Subfeo}, {"divwuo", PPC_Divwuo},
  };
  const std::pair<const char*, Unary> unary[] = {
      {"addmeo", PPC_Addmeo}, {"addzeo", PPC_Addzeo}, {"subfmeo", PPC_Subfmeo},
      {"subfzeo", PPC_Subfzeo}, {"nego", PPC_Nego},
  };
  for (int n = 0; n < 300; ++n) {
    for (auto [name, fn] : binary) {
      const uint32_t a = Operand(), b = Operand(), x = XerIn();
      // Division by zero leaves the quotient undefined on the PowerPC, so this case compares only
      // the second word of the oracle's answer, the XER.
      const bool undefined = std::string(name) == "divwuo" && b == 0;
      Add({name, a, b, x, [this, fn, a, b, x, undefined](const std::string& o) {
             ctx_.xer = x;
             const uint32_t r = fn(a, b);
             if (undefined) return std::make_pair(Hex8(ctx_.xer), Hex8(Fields(o)[1]));
             return std::make_pair(Hex8(r) + " " + Hex8(ctx_.xer), o);
           }});
    }
    for (auto [name, fn] : unary) {
      const uint32_t a = Operand(), x = XerIn();
      // Unary operations send XER in the second operand slot, unlike the binary ones, which send
      // it in the third.
      Same(name, a, x, 0, [this, fn, a, x] {
        ctx_.xer = x;
        const uint32_t r = fn(a);
        return Hex8(r) + " " + Hex8(ctx_.xer);
      });
    }
    {
      const uint32_t a = Operand(), b = Operand(), x = XerIn();
      Same("mullwo", a, b, x, [this, a, b, x] {
        ctx_.xer = x;
        const uint32_t r = PPC_Mullwo(int32_t(a), int32_t(b));
        return Hex8(r) + " " + Hex8(ctx_.xer);
      });
      // divw's quotient is undefined on overflow; only XER is compared then.
      const bool overflow = b == 0 || (a == 0x80000000u && b == 0xFFFFFFFFu);
      Add({"divwo", a, b, x, [this, a, b, x, overflow](const std::string& o) {
             ctx_.xer = x;
             const uint32_t r = PPC_Divwo(int32_t(a), int32_t(b));
             if (overflow) return std::make_pair(Hex8(ctx_.xer), Hex8(Fields(o)[1]));
             return std::make_pair(Hex8(r) + " " + Hex8(ctx_.xer), o);
           }});
      // The carry is drawn separately because the helper takes it as an argument of 0 or 1. The
      // same bit is put into the XER sent to the oracle, so both sides add the same carry. The
      // helper returns only XER, so the sum is formed here.
      const uint32_t ca = U32() & 0x20000000u;
      Same("adde", a, b, (x & ~0x20000000u) | ca, [this, a, b, x, ca] {
        ctx_.xer = (x & ~0x20000000u) | ca;
        const uint32_t xer = PPC_UpdateCarryAdd(a, b, ca >> 29);
        return Hex8(a + b + (ca >> 29)) + " " + Hex8(xer);
      });
      Same("subfc", a, b, x, [this, a, b, x] {
        ctx_.xer = x;
        // subfc computes b - a, so b is passed first as the value subtracted from.
        const uint32_t xer = PPC_UpdateCarrySub(b, a);
        return Hex8(b - a) + " " + Hex8(xer);
      });
      // sraw looks at six bits of the count. From 32 up, only copies of the sign remain, which the
      // test gets with a shift by 31: a count of 40 has bit 0x20 set and is replaced by 31.
      // Shifting a 32-bit value by 40 in C++ would be undefined.
      const uint32_t sh = U32() & 0x3F;
      Same("sraw", a, sh, x, [this, a, sh, x] {
        ctx_.xer = x;
        const uint32_t xer = PPC_UpdateCarryShiftRight(a, sh);
        const uint32_t r = uint32_t(int32_t(a) >> (sh & 0x20 ? 31 : sh));
        return Hex8(r) + " " + Hex8(xer);
      });
      // The extra shift spreads the leading-zero counts; half of all random words would otherwise
      // give 0.
      const uint32_t z = a >> (U32() & 31);
      Same("cntlzw", z, 0, 0, [z] { return Hex8(PPC_Cntlzw(z)); });
    }
  }
  // Zero is the one input that gives 32, so it is queued explicitly and not left to chance.
  Same("cntlzw", 0, 0, 0, [] { return Hex8(PPC_Cntlzw(0)); });

  // Two of the triples repeat a bit number, which shows whether a helper reads its inputs before
  // it writes the result.
  const uint32_t crCombos[][3] = {{5, 12, 31}, {0, 0, 1}, {31, 7, 7}, {18, 30, 2}};
  // The position in this table is the operation number handed to PPC_CrLogical, so the order must
  // match the helper's numbering.
  const char* crOps[] = {"crnor", "crandc", "crxor", "crnand", "crand", "creqv", "crorc", "cror"};
  for (int n = 0; n < 8; ++n) {
    for (uint32_t op = 0; op < 8; ++op) {
      for (auto& k : crCombos) {
        const uint32_t cr = U32();
        const std::string name = std::string(crOps[op]) + "/" + std::to_string(k[0]) + "/" +
                                 std::to_string(k[1]) + "/" + std::to_string(k[2]);
        // k refers to a row of the table, but capturing it by value copies the array, so the
        // callback does not depend on the loop.
        Same(name, cr, 0, 0, [this, cr, op, k] {
          ctx_.cr = cr;
          return Hex8(PPC_CrLogical(op, k[0], k[1], k[2]));
        });
      }
    }
    const uint32_t mcrf[][2] = {{0, 7}, {5, 2}, {3, 3}};
    for (auto& k : mcrf) {
      const uint32_t cr = U32();
      Same("mcrf/" + std::to_string(k[0]) + "/" + std::to_string(k[1]), cr, 0, 0, [this, cr, k] {
        ctx_.cr = cr;
        return Hex8(PPC_Mcrf(k[0], k[1]));
      });
    }
    for (uint32_t d : {0u, 6u}) {
      // XER bit 28 is reserved on the PowerPC; it stays clear here.
      const uint32_t cr = U32(), x = XerIn();
      Same("mcrxr/" + std::to_string(d), cr, x, 0, [this, cr, x, d] {
        ctx_.cr = cr;
        ctx_.xer = x;
        const uint32_t r = PPC_Mcrxr(d);
        return Hex8(r) + " " + Hex8(ctx_.xer);
      });
    }
  }

  // Rows are shift, first mask bit and last mask bit. When the first lies beyond the last the mask
  // wraps: 28 to 3 gives 0xF000000F, and 16 to 15 gives all ones.
  const uint32_t rot[][3] = {{0, 0, 31}, {5, 3, 27}, {31, 16, 15}, {16, 8, 7},
                             {3, 28, 3}, {12, 0, 0}, {27, 31, 31}, {8, 24, 31}};
  for (int n = 0; n < 10; ++n) {
    for (auto& k : rot) {
      const uint32_t s = U32(), a = U32(), b = U32();
      const std::string tail = std::to_string(k[0]) + "/" + std::to_string(k[1]) + "/" + std::to_string(k[2]);
      Same("rlwinm/" + tail, s, 0, 0, [=] { return Hex8(ppc::Rlwinm(s, k[0], k[1], k[2])); });
      // rlwimi keeps the target's old bits outside the mask, so it needs a second word. The helper
      // takes that target first, while the oracle receives the source first.
      Same("rlwimi/" + tail, s, a, 0, [=] { return Hex8(ppc::Rlwimi(a, s, k[0], k[1], k[2])); });
      Same("rlwnm/" + std::to_string(k[1]) + "/" + std::to_string(k[2]), s, b, 0,
           [=] { return Hex8(ppc::Rlwnm(s, b, k[1], k[2])); });
    }
  }

  for (uint32_t to = 0; to < 32; ++to) {
    for (int n = 0; n < 6; ++n) {
      // The first pair for each TO value is equal, because random operands would hardly ever test
      // the equality condition.
      const uint32_t a = Operand(), b = (n == 0) ? a : Operand();
      Same("tw", a, b, to, [=] {
        try {
          PPC_TrapWord(to, a, b);
          return std::string("0");
        } catch (const std::runtime_error& e) {
          // The helper reports a trap by throwing. A runtime_error with another message becomes a
          // question mark, so it is not mistaken for a trap.
          return std::string(e.what()) == "PowerPC trap condition fired" ? std::string("1") : std::string("?");
        }
      });
    }
  }
  RunAndCompare();
}

// Random FPSCR images without the exception enables: with an enable and its
// exception bit both set the PowerPC would raise a program exception.
uint32_t FpscrIn(std::mt19937_64& rng) { return static_cast<uint32_t>(rng()) & ~0xF8u; }

// Mixes four kinds of value in equal shares: special values, integers divided by 1, 2, 4 or 8,
// large integers scaled down by up to 2^89, and raw bit patterns. The second kind gives exact ties
// for rounding, such as 5 / 2 = 2.5.
double Interesting(std::mt19937_64& rng) {
  static const uint64_t specials[] = {
      0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
      0x7FF8000000000000, 0x7FF4000000000000, 0x0000000000000001, 0x000FFFFFFFFFFFFF,
      0x3FF0000000000000, 0x41DFFFFFFFC00000, 0xC1E0000000000000, 0x41E0000000000000,
      0x4004000000000000, 0x400C000000000000, 0xC004000000000000, 0x3FE0000000000000,
      0xBFE0000000000000, 0x3FF8000000000000, 0x4202A05F20000000};
  switch (rng() % 4) {
    case 0: return FromBits(specials[rng() % (sizeof specials / 8)]);
    case 1: return std::ldexp(double(int64_t(rng() % 2000001) - 1000000), -int(rng() % 4));
    case 2: return std::ldexp(double(int64_t(rng())) , -int(rng() % 90));
    default: return FromBits(rng());
  }
}

TEST_F(Oracle, FpscrMovesConversionsAndFusedDouble) {
  CpuContextScope scope(&ctx_);
  // FPSCR moves: the oracle reports the FPSCR that mtfsf 0xff really reached,
  // which is where the helper starts. The PowerPC recomputes the summary bits
  // FEX and VX after every move; the helpers keep them, as the console's
  // runtime model does, so those two bits are not compared for the moves.
  // Bit 20 is reserved and not kept by the oracle.
  constexpr uint32_t kReservedFpscrBit = 0x800;
  // Queues one FPSCR move. The oracle's line holds the FPSCR it started from, then CR and FPSCR
  // after the move. CR starts from a random word so that changes to the wrong field show up.
  auto fpscrCase = [this](const std::string& name, uint32_t start, uint64_t frB, std::function<void()> op,
                          bool summaryBits) {
    const uint32_t cr = U32();
    Add({name, start, frB, cr, [this, op, cr, summaryBits](const std::string& o) {
           const auto f = Fields(o);
           // Starting from the oracle's reported value and not from the requested one keeps both
           // sides equal even where the PowerPC did not take every requested bit.
           ctx_.fpscr = f[0];
           ctx_.cr = cr;
           op();
           // Without the summary bits the mask is 0x9FFFF7FF, which drops FEX, VX and the reserved
           // bit.
           const uint32_t mask = (summaryBits ? 0xFFFFFFFFu : 0x9FFFFFFFu) & ~kReservedFpscrBit;
           return std::make_pair(Hex8(ctx_.cr) + " " + Hex8(ctx_.fpscr & mask),
                                 Hex8(f[1]) + " " + Hex8(f[2] & mask));
         }});
  };
  const uint32_t mcrfs[][2] = {{0, 0}, {2, 5}, {7, 1}, {1, 3}, {4, 6}, {6, 2}};
  for (int n = 0; n < 40; ++n) {
    for (auto& k : mcrfs) {
      // mcrfs is the one move checked with the summary bits, as PPC_Mcrfs recomputes FEX and VX
      // itself.
      fpscrCase("mcrfs/" + std::to_string(k[0]) + "/" + std::to_string(k[1]), FpscrIn(rng_), 0,
                [k] { PPC_Mcrfs(k[0], k[1]); }, true);
    }
    // Each mask bit selects one four-bit field, the highest bit being field 0: 195 is 0xC3 and
    // writes fields 0, 1, 6 and 7.
    for (uint32_t m : {255u, 128u, 1u, 60u, 195u, 127u}) {
      const uint64_t v = U32() & ~0xF8u;
      fpscrCase("mtfsf/" + std::to_string(m), FpscrIn(rng_), v, [m, v] { PPC_Mtfsf(m, FromBits(v)); }, false);
    }
    // The pairs avoid setting an enable: none writes field 6, and the values for field 7 leave its
    // top bit clear.
    const uint32_t fi[][2] = {{0, 9}, {0, 15}, {3, 5}, {7, 0}, {7, 6}, {5, 10}};
    for (auto& k : fi) {
      fpscrCase("mtfsfi/" + std::to_string(k[0]) + "/" + std::to_string(k[1]), FpscrIn(rng_), 0,
                [k] { PPC_Mtfsfi(k[0], k[1]); }, false);
    }
  }
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (bit >= 24 && bit <= 28) continue;  // the enables: see FpscrIn
    for (int n = 0; n < 4; ++n) {
      fpscrCase("mtfsb0/" + std::to_string(bit), FpscrIn(rng_), 0, [bit] { PPC_Mtfsb0(bit); }, false);
      // The oracle ignores mtfsb1 29 (NI); the console's mode switch is tested apart.
      if (bit != 29) fpscrCase("mtfsb1/" + std::to_string(bit), FpscrIn(rng_), 0, [bit] { PPC_Mtfsb1(bit); }, false);
    }
  }

  for (int n = 0; n < 400; ++n) {
    const double x = Interesting(rng_), y = Interesting(rng_), z = Interesting(rng_);
    // Cycles through the four rounding modes.
    const uint32_t rn = n & 3;
    // fctiw's high word is undefined; the oracle prints the low word only.
    Same("fctiw", Bits(x), 0, rn, [this, x, rn] {
      ctx_.fpscr = rn;
      return Hex8(uint32_t(Bits(PPC_Fctiw(x))));
    });
    // Every seventh round compares x with itself, so that equality, and a NaN against itself, are
    // reached.
    Same("fcmpu", Bits(x), Bits(n % 7 ? y : x), 0, [this, x, y, n] {
      PPC_Fcmp(3, x, n % 7 ? y : x);
      char b[4];
      std::snprintf(b, sizeof b, "%x", (ctx_.cr >> 16) & 0xF);
      return std::string(b);
    });
    // NaN results differ in which operand's payload survives; only NaN-ness is compared.
    auto fused = [this, x, y, z](const char* name, double (*fn)(double, double, double)) {
      Add({name, Bits(x), Bits(y), Bits(z), [fn, x, y, z](const std::string& o) {
             const double r = fn(x, y, z);
             const uint64_t seen = std::stoull(o, nullptr, 16);
             // One NaN alone is still a failure: the numbers are then compared bit for bit, which
             // also tells -0.0 from 0.0.
             if (std::isnan(r) && std::isnan(FromBits(seen))) return std::make_pair(std::string("nan"), std::string("nan"));
             return std::make_pair(Hex16(Bits(r)), o);
           }});
    };
    fused("fmadd", PPC_Fmadd);
    fused("fmsub", PPC_Fmsub);
    fused("fnmadd", PPC_Fnmadd);
    fused("fnmsub", PPC_Fnmsub);
  }

  // lfs and stfs: every exponent class, signalling NaNs, the denormal range of
  // stfs and below it.
  for (int n = 0; n < 600; ++n) {
    uint32_t w = U32();
    if (n % 4 == 0) w &= 0x807FFFFFu;                      // zero and denormals
    if (n % 4 == 1) w |= 0x7F800000u;                      // infinities and NaNs
    Same("lfs", w, 0, 0, [w] { return Hex16(ppc::LoadSingleBits(w)); });
    uint64_t d = rng_();
    // Below exponent 874 the architecture leaves stfs undefined.
    if (n % 3 == 0) d = (d & 0x800FFFFFFFFFFFFFull) | (uint64_t(874 + n % 30) << 52);
    // Setting the top exponent bit adds 1024 to a field that is too small, for instance 5 becomes
    // 1029, and so moves it out of the undefined range.
    if (((d >> 52) & 0x7FF) < 874) d |= 0x4000000000000000ull;
    Same("stfs", d, 0, 0, [d] { return Hex8(MemoryInline::StoreSingleBits(FromBits(d))); });
  }
  RunAndCompare();
}

// String moves, the reservation pair and byte reversal on a guest buffer
// filled exactly as the oracle fills its own.
constexpr uint32_t kGuestBuf = 0x80400000;

// A linear congruential generator that relies on 32-bit wraparound and takes bits 16 to 23 of each
// state. The constants, the byte choice and the length must stay in step with the oracle, or the
// buffer cases would disagree before any helper ran.
void FillGuest(uint32_t seed) {
  uint32_t x = seed;
  for (uint32_t i = 0; i < 64; ++i) {
    x = x * 1103515245u + 12345u;
    Memory::Write8(kGuestBuf + i, uint8_t(x >> 16));
  }
}

std::string GuestBytes(uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    char b[4];
    // Guest memory is big-endian, so the top byte of the word read at an address is the byte at
    // that address.
    std::snprintf(b, sizeof b, "%02x", Memory::Read32(kGuestBuf + i) >> 24);
    s += b;
  }
  return s;
}

TEST_F(Oracle, StringReservationAndByteReversedAccess) {
  Memory::Init(Memory::Config::WiiDefaults());
  CpuContextScope scope(&ctx_);
  // Rows are byte count and number of registers to print. Four bytes fit in a register, so 5 bytes
  // need two and 17 need five; a count of 0 means 32 bytes in eight registers.
  const uint32_t lswi[][2] = {{1, 1}, {3, 1}, {4, 1}, {5, 2}, {7, 2}, {12, 3}, {17, 5}, {31, 8}, {0, 8}};
  const uint32_t stswi[] = {1, 2, 4, 6, 9, 16, 23, 0};
  for (int n = 0; n < 8; ++n) {
    for (auto& k : lswi) {
      const uint32_t seed = U32(), off = U32() & 7;
      Same("lswi/" + std::to_string(k[0]), seed, off, 0, [this, seed, off, k] {
        FillGuest(seed);
        PPC_Lswi(5, kGuestBuf + off, k[0]);
        std::string line;
        for (uint32_t i = 0; i < k[1]; ++i) line += (i ? " " : "") + Hex8(ctx_.r[5 + i]);
        return line;
      });
    }
    for (uint32_t nb : stswi) {
      const uint32_t seed = U32(), off = U32() & 7;
      Same("stswi/" + std::to_string(nb), seed, off, 0, [this, seed, off, nb] {
        FillGuest(seed);
        // The registers are filled from the second half of the buffer before the store. The store
        // can reach that half, since 32 bytes from offset 7 end at byte 38, so the order matters.
        for (uint32_t i = 0; i < 8; ++i) ctx_.r[5 + i] = Memory::Read32(kGuestBuf + 32 + 4 * i);
        PPC_Stswi(5, kGuestBuf + off, nb);
        // Prints more than the store can touch, so bytes written past the end are noticed as well.
        return GuestBytes(48);
      });
    }
    const uint32_t seed = U32(), off = U32() & 7, value = U32();
    Same("byterev", seed, off, value, [seed, off, value] {
      FillGuest(seed);
      // The four accesses lie eight bytes apart and share one offset, so they never overlap and
      // the loads see the original fill.
      const uint32_t w = PPC_LoadWordByteReverse(kGuestBuf + off);
      const uint32_t h = PPC_LoadHalfwordByteReverse(kGuestBuf + 8 + off);
      PPC_StoreWordByteReverse(kGuestBuf + 16 + off, value);
      PPC_StoreHalfwordByteReverse(kGuestBuf + 24 + off, value);
      return Hex8(w) + " " + Hex8(h) + " " + GuestBytes(32);
    });
    // Only SO is varied, because stwcx. copies it into CR field 0 beside the success bit.
    const uint32_t xer = U32() & 0x80000000u;
    Same("reserve", seed, xer, value, [this, seed, xer, value] {
      FillGuest(seed);
      ctx_.xer = xer;
      const uint32_t w = PPC_Lwarx(kGuestBuf + 8);
      PPC_Stwcx(kGuestBuf + 8, value);
      const uint32_t cr1 = ctx_.cr >> 28;
      // The first store has used up the reservation, so this one must fail and leave value in
      // memory. Had it worked, the original word w would show in the printed bytes.
      PPC_Stwcx(kGuestBuf + 8, w);
      char b[32];
      std::snprintf(b, sizeof b, "%08x %x %x ", w, cr1, ctx_.cr >> 28);
      return b + GuestBytes(16);
    });
  }
  RunAndCompare();
}

}  // namespace
