// Integer, system and floating-point instruction helpers. Everything here
// runs on the thread that runs guest code, so the process-wide state (the
// reservation, the SPR shadow, the warning sets) takes no lock.
#include "runtime/core/ppc_helpers.h"

#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers_internal.h"
#include "runtime/core/det_clock.h"

using ppcfp::Bits;
using ppcfp::FloatFromBits;
using ppcfp::FromBits;

namespace {

constexpr uint32_t kXerSo = 0x80000000u;
constexpr uint32_t kXerOv = 0x40000000u;
constexpr uint32_t kXerCa = 0x20000000u;

// Captured during static construction, so the time base counts up from program start.
const std::chrono::steady_clock::time_point g_timeBaseStart = std::chrono::steady_clock::now();
// One slot for each SPR number 0-2047, shared by PPC_ReadSpr and PPC_WriteSpr. Larger numbers must
// be range-checked before they index it.
uint32_t g_sprShadow[2048] = {};
std::bitset<2048> g_warnedSprRead;
std::bitset<2048> g_warnedSprWrite;

inline CpuContext* Ctx() { return g_currentCpuContext; }

// CA is XER bit 29 counted from the low end; without a context the carry reads as 0.
inline uint32_t CarryIn() {
  CpuContext* c = Ctx();
  return c ? (c->xer >> 29) & 1 : 0;
}

inline void SetOv(CpuContext* c, bool ov) {
  // SO is sticky: an overflow sets it together with OV, while a later result without overflow
  // clears OV alone.
  if (ov) c->xer |= kXerSo | kXerOv;
  else c->xer &= ~kXerOv;
}

inline void SetCa(CpuContext* c, bool ca) { c->xer = (c->xer & ~kXerCa) | (ca ? kXerCa : 0); }

// Results of the carrying forms: r and the sum's bit 32.
inline uint32_t Finish(uint64_t wide, bool ov, bool writesCa) {
  // Callers that pass writesCa false hand in a value whose bit 32 means nothing, and CA keeps its
  // old state. OV is updated in both cases.
  if (CpuContext* c = Ctx()) {
    if (writesCa) SetCa(c, (wide >> 32) & 1);
    SetOv(c, ov);
  }
  return static_cast<uint32_t>(wide);
}

inline bool Sign(uint32_t v) { return (v >> 31) != 0; }

// Returns the whole XER after the update, not just the carry; without a context the result holds
// the CA bit alone.
inline uint32_t CaUpdate(bool ca) {
  CpuContext* c = Ctx();
  if (!c) return ca ? kXerCa : 0;
  SetCa(c, ca);
  return c->xer;
}

template <size_t N>
void WarnOnce(std::bitset<N>& warned, uint32_t spr, const char* name) {
  // A number beyond the bitset cannot be remembered, so it is reported on each access instead of
  // once.
  if (spr < N) {
    if (warned[spr]) return;
    warned[spr] = true;
  }
  std::fprintf(stderr, "[runtime] PPC_%s unhandled SPR %u (defaulting to 0)\n", name, spr);
  std::fflush(stderr);
}

uint64_t TimeBaseTicks() {
  const int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - g_timeBaseStart)
                        .count();
  const uint64_t n = static_cast<uint64_t>(d);
  // 40.5 MHz is 81 ticks per 2000 ns. Splitting off whole 2000 ns groups keeps the product small
  // without losing precision: 5000 ns gives 2 * 81 + (1000 * 81) / 2000 = 162 + 40 = 202 ticks.
  return (n / 2000) * 81 + ((n % 2000) * 81) / 2000;
}

inline void SetCrField(CpuContext* c, uint32_t field, uint32_t value) {
  // Field 0 is the top nibble (shift 28) and field 7 the lowest (shift 0).
  const uint32_t shift = 28 - 4 * (field & 7);
  c->cr = (c->cr & ~(0xFu << shift)) | ((value & 0xF) << shift);
}

template <class T>
inline uint32_t CompareField(T a, T b) {
  if (a < b) return 8;
  if (a > b) return 4;
  if (a == b) return 2;
  // Reached only when all three comparisons fail, which for floating-point operands means at least
  // one is a NaN.
  return 1;
}

inline float Ps0(double p) { return FloatFromBits(static_cast<uint32_t>(Bits(p) >> 32)); }
inline float Ps1(double p) { return FloatFromBits(static_cast<uint32_t>(Bits(p))); }
// Packs raw bits; the resulting double is a container and its numeric value means nothing.
inline double Pair(float ps0, float ps1) {
  return FromBits((static_cast<uint64_t>(Bits(ps0)) << 32) | Bits(ps1));
}

// A NaN keeps its sign, as in the scalar negated forms PPC_Fnmadd and PPC_Fnmsub.
inline float NegateUnlessNan(float v) { return std::isnan(v) ? v : -v; }

}  // namespace

namespace PpcHelpersInternal {
uint32_t g_reservationAddr = 0;
bool g_hasReservation = false;
}  // namespace PpcHelpersInternal

extern "C" {

// ---- carry and overflow ----------------------------------------------------

uint32_t PPC_UpdateCarryAdd(uint32_t a, uint32_t b, uint32_t carryIn) {
  // The 64-bit sum keeps the carry in bit 32: 0xFFFFFFFF + 0 + 1 gives 0x100000000, so CA is set.
  // Only bit 0 of carryIn counts.
  const uint64_t wide = uint64_t(a) + b + (carryIn & 1);
  return CaUpdate((wide >> 32) & 1);
}

// For a - b the carry means "no borrow": 5 - 3 sets CA, 3 - 5 clears it. The operand order is the
// reverse of the PPC_Subf helpers, which compute b - a.
uint32_t PPC_UpdateCarrySub(uint32_t a, uint32_t b) { return CaUpdate(a >= b); }

uint32_t PPC_UpdateCarryShiftRight(uint32_t value, uint32_t shift) {
  bool ca;
  // Shifts of 32-63 push out the entire word, so a negative value always loses a one bit and CA
  // equals the sign.
  if (shift & 0x20) {
    ca = Sign(value);
  } else {
    const uint32_t n = shift & 31;
    // CA is set only if a negative value loses one bits: 0xFFFFFFF5 shifted by 1 drops a 1 and
    // sets it, 0xFFFFFFF4 shifted by 2 drops only zeros and clears it.
    ca = Sign(value) && n != 0 && (value & ((1u << n) - 1)) != 0;
  }
  return CaUpdate(ca);
}

uint32_t PPC_GetCarry() { return CarryIn(); }

uint32_t PPC_Addo(uint32_t a, uint32_t b) {
  const uint32_t r = a + b;
  // Signed overflow needs operands of equal sign and a result of the other sign, as in 0x7FFFFFFF
  // + 1 = 0x80000000.
  return Finish(r, Sign(~(a ^ b) & (a ^ r)), false);
}

uint32_t PPC_Addco(uint32_t a, uint32_t b) {
  const uint64_t wide = uint64_t(a) + b;
  const uint32_t r = uint32_t(wide);
  return Finish(wide, Sign(~(a ^ b) & (a ^ r)), true);
}

uint32_t PPC_Addeo(uint32_t a, uint32_t b) {
  // The old CA has to be read here, before Finish replaces it with the new carry. This is what
  // lets multiword additions chain.
  const uint64_t wide = uint64_t(a) + b + CarryIn();
  const uint32_t r = uint32_t(wide);
  return Finish(wide, Sign(~(a ^ b) & (a ^ r)), true);
}

uint32_t PPC_Addmeo(uint32_t a) {
  // Minus one is added as 0xFFFFFFFF so that bit 32 gives the right carry: with CA clear, a = 1
  // yields 0x100000000 (result 0, CA set) and a = 0 yields 0xFFFFFFFF (CA clear).
  const uint64_t wide = uint64_t(a) + CarryIn() + 0xFFFFFFFFull;
  const uint32_t r = uint32_t(wide);
  return Finish(wide, Sign(a) && !Sign(r), true);
}

uint32_t PPC_Addzeo(uint32_t a) {
  const uint64_t wide = uint64_t(a) + CarryIn();
  const uint32_t r = uint32_t(wide);
  // True only for 0x7FFFFFFF with CA set, the one case where adding the carry crosses into the
  // negative range.
  return Finish(wide, !Sign(a) && Sign(r), true);
}

uint32_t PPC_Subfo(uint32_t a, uint32_t b) {
  const uint32_t r = b - a;
  // For b - a, overflow needs operands of different sign and a result whose sign differs from b.
  return Finish(r, Sign((a ^ b) & (b ^ r)), false);
}

uint32_t PPC_Subfco(uint32_t a, uint32_t b) {
  // b - a is formed as ~a + b + 1, so bit 32 set means no borrow: a = 3, b = 5 gives 0xFFFFFFFC +
  // 5 + 1 = 0x100000002, result 2 with CA set.
  const uint64_t wide = uint64_t(~a) + b + 1;
  const uint32_t r = uint32_t(wide);
  return Finish(wide, Sign((a ^ b) & (b ^ r)), true);
}

uint32_t PPC_Subfeo(uint32_t a, uint32_t b) {
  const uint64_t wide = uint64_t(~a) + b + CarryIn();
  const uint32_t r = uint32_t(wide);
  return Finish(wide, Sign((a ^ b) & (b ^ r)), true);
}

uint32_t PPC_Subfmeo(uint32_t a) {
  const uint64_t wide = uint64_t(~a) + CarryIn() + 0xFFFFFFFFull;
  const uint32_t r = uint32_t(wide);
  // True only for a = 0x7FFFFFFF with CA clear: ~a is 0x80000000, and taking one away wraps to
  // 0x7FFFFFFF.
  return Finish(wide, !Sign(a) && !Sign(r), true);
}

uint32_t PPC_Subfzeo(uint32_t a) {
  const uint64_t wide = uint64_t(~a) + CarryIn();
  const uint32_t r = uint32_t(wide);
  // True only for a = 0x80000000 with CA set: ~a is 0x7FFFFFFF, and the carry turns it negative.
  return Finish(wide, Sign(a) && Sign(r), true);
}

uint32_t PPC_Nego(uint32_t a) { return Finish(0u - a, a == 0x80000000u, false); }

uint32_t PPC_Mullwo(int32_t a, int32_t b) {
  const int64_t p = int64_t(a) * int64_t(b);
  // Overflow means the 64-bit product does not survive being cut to 32 bits and sign-extended:
  // 0x10000 * 0x10000 returns 0 with OV set.
  return Finish(uint32_t(p), p != int64_t(int32_t(uint32_t(p))), false);
}

uint32_t PPC_Divwo(int32_t a, int32_t b) {
  // Both cases must be caught before the division, which is undefined for them in C++. The result
  // is then all ones for a negative dividend and 0 otherwise, with OV set.
  if (b == 0 || (a == INT32_MIN && b == -1)) return Finish(a < 0 ? 0xFFFFFFFFu : 0u, true, false);
  return Finish(uint32_t(a / b), false, false);
}

uint32_t PPC_Divwuo(uint32_t a, uint32_t b) {
  if (b == 0) return Finish(0, true, false);
  return Finish(a / b, false, false);
}

// ---- condition register ------------------------------------------------------

uint32_t PPC_CrSetBit(uint32_t crb, uint32_t value) {
  CpuContext* c = Ctx();
  if (!c) return 0;
  // CR bits are numbered from the top, so crb 0 is the mask 0x80000000.
  const uint32_t bit = 1u << (31 - (crb & 31));
  c->cr = (value & 1) ? (c->cr | bit) : (c->cr & ~bit);
  return c->cr;
}

uint32_t PPC_CrLogical(uint32_t op, uint32_t crbD, uint32_t crbA, uint32_t crbB) {
  CpuContext* c = Ctx();
  if (!c) return 0;
  const uint32_t a = (c->cr >> (31 - (crbA & 31))) & 1;
  const uint32_t b = (c->cr >> (31 - (crbB & 31))) & 1;
  uint32_t r = 0;
  // Operands are single bits, so logical ! is used where ~ would set the upper bits too. Both are
  // read before the write, so crbD may name the same bit as crbA or crbB.
  switch (op & 7) {
    case 0: r = !(a | b); break;
    case 1: r = a & !b; break;
    case 2: r = a ^ b; break;
    case 3: r = !(a & b); break;
    case 4: r = a & b; break;
    case 5: r = !(a ^ b); break;
    case 6: r = a | !b; break;
    case 7: r = a | b; break;
  }
  return PPC_CrSetBit(crbD, r);
}

uint32_t PPC_Mcrf(uint32_t crfD, uint32_t crfS) {
  CpuContext* c = Ctx();
  if (!c) return 0;
  SetCrField(c, crfD, c->cr >> (28 - 4 * (crfS & 7)));
  return c->cr;
}

uint32_t PPC_Mcrxr(uint32_t crfD) {
  CpuContext* c = Ctx();
  if (!c) return 0;
  SetCrField(c, crfD, c->xer >> 28);
  // The copy into CR consumes the flags: SO, OV and CA are all cleared, and this is one of the few
  // places where the sticky SO goes away.
  c->xer &= 0x0FFFFFFFu;
  return c->cr;
}

uint32_t PPC_Mcrfs(uint32_t crfD, uint32_t crfS) {
  CpuContext* c = Ctx();
  if (!c) return 0;
  const uint32_t s = 28 - 4 * (crfS & 7);
  SetCrField(c, crfD, c->fpscr >> s);
  // Clears only the exception bits within the copied field; the bits in 0x6007F8FF survive. For
  // field 0 that removes 0x90000000 and leaves the two summary bits, which are recomputed below.
  uint32_t f = c->fpscr & (~(0xFu << s) | 0x6007F8FFu);
  // The invalid-operation summary is set exactly when one of its individual cause bits remains.
  f = (f & 0x01F80700u) ? (f | 0x20000000u) : (f & ~0x20000000u);
  // Shifting by 22 lines up the exception bits with their enable bits: 0x20000000 lands on 0x80.
  // This summary needs the one from the line above, so the order matters.
  f = (((f >> 22) & f & 0xF8u) != 0) ? (f | 0x40000000u) : (f & ~0x40000000u);
  c->fpscr = f;
  return c->cr;
}

// __builtin_clz is undefined for 0, hence the separate answer of 32.
uint32_t PPC_Cntlzw(uint32_t value) { return value ? __builtin_clz(value) : 32; }

// ---- trap, system call, external control --------------------------------------

void PPC_TrapWord(uint32_t to, uint32_t a, uint32_t b) {
  const int32_t sa = int32_t(a), sb = int32_t(b);
  // The top two TO bits compare signed and the last two unsigned: a = 0xFFFFFFFF, b = 1 fires for
  // 0x10 (less) and for 0x01 (greater).
  const bool fire = ((to & 0x10) && sa < sb) || ((to & 0x08) && sa > sb) || ((to & 0x04) && a == b) ||
                    ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
  if (fire) throw std::runtime_error("PowerPC trap condition fired");
}

uint32_t OSSystemCall() { return 0; }

uint32_t PPC_Eciwx(uint32_t) { throw std::runtime_error("eciwx attempted external control/MMIO read"); }
void PPC_Ecowx(uint32_t, uint32_t) { throw std::runtime_error("ecowx attempted external control/MMIO write"); }

// ---- time base and special registers ----------------------------------------

uint32_t PPC_Mftb() {
  // Under the deterministic clock the low word is read through ReadForGuest, while PPC_Mftbu uses
  // Now.
  if (DetClock::detail::g_enabled) return uint32_t(DetClock::ReadForGuest());
  return uint32_t(TimeBaseTicks());
}

uint32_t PPC_Mftbu() {
  if (DetClock::detail::g_enabled) return uint32_t(DetClock::Now() >> 32);
  return uint32_t(TimeBaseTicks() >> 32);
}

uint32_t PPC_ReadSpr(uint32_t spr) {
  CpuContext* c = Ctx();
  switch (spr) {
    case 1: return c ? c->xer : 0;
    case 8: return c ? c->lr : 0;
    case 9: return c ? c->ctr : 0;
    case 26: return c ? c->srr0 : 0;
    case 27: return c ? c->srr1 : 0;
    case 268: return PPC_Mftb();
    case 269: return PPC_Mftbu();
    // A fixed value. A write to 287, 268 or 269 goes to the shadow with a warning, and later reads
    // do not see it.
    case 287: return 0x00087200u;
    case 920: return c ? c->hid2 : 0;
    case 1008: return c ? c->hid0 : 0;
    case 1009: return c ? c->hid1 : 0;
    // These registers are plain storage: the last value written is returned, and no warning is
    // given.
    case 22: case 952: case 953: case 954: case 956: case 957: case 958: case 1011: case 1017:
      return g_sprShadow[spr];
    default: break;
  }
  if (spr >= 912 && spr <= 919) return c ? c->gqr[spr - 912] : 0;
  WarnOnce(g_warnedSprRead, spr, "ReadSpr");
  return spr <= 2047 ? g_sprShadow[spr] : 0;
}

void PPC_WriteSpr(uint32_t spr, uint32_t value) {
  CpuContext* c = Ctx();
  // Stays null when there is no context, and the write is then dropped at the end.
  uint32_t* field = nullptr;
  switch (spr) {
    case 1: field = c ? &c->xer : nullptr; break;
    case 8: field = c ? &c->lr : nullptr; break;
    case 9: field = c ? &c->ctr : nullptr; break;
    case 26: field = c ? &c->srr0 : nullptr; break;
    case 27: field = c ? &c->srr1 : nullptr; break;
    case 920: field = c ? &c->hid2 : nullptr; break;
    case 1008: field = c ? &c->hid0 : nullptr; break;
    case 1009: field = c ? &c->hid1 : nullptr; break;
    case 22: case 952: case 953: case 954: case 956: case 957: case 958: case 1011: case 1017:
      g_sprShadow[spr] = value;
      return;
    default:
      if (spr >= 912 && spr <= 919) {
        if (c) c->gqr[spr - 912] = value;
        return;
      }
      WarnOnce(g_warnedSprWrite, spr, "WriteSpr");
      if (spr <= 2047) g_sprShadow[spr] = value;
      return;
  }
  if (field) *field = value;
}

// ---- FPSCR ------------------------------------------------------------------

void PPC_Mtfsf(uint32_t fieldMask, double frB) {
  const uint32_t m = fieldMask & 0xFF;
  // An empty mask returns before the context lookup, so it is harmless even without a context.
  if (m == 0) return;
  CpuContext* c = CurrentCpuContext();
  const uint32_t v = uint32_t(Bits(frB));
  if (m == 0xFF) {
    // The two summary bits in 0x60000000 cannot be written directly and keep their state; the loop
    // below keeps them in field 0 too.
    c->fpscr = (c->fpscr & 0x60000000u) | (v & 0x9FFFFFFFu);
  } else {
    for (uint32_t n = 0; n < 8; ++n) {
      // Mask bit 0x80 selects field 0 (the top nibble) and 0x01 selects field 7.
      if (!(m & (0x80u >> n))) continue;
      if (n == 0) {
        c->fpscr = (c->fpscr & 0x6FFFFFFFu) | (v & 0x90000000u);
      } else {
        const uint32_t mask = 0xFu << (28 - 4 * n);
        c->fpscr = (c->fpscr & ~mask) | (v & mask);
      }
    }
  }
  // Must follow the update, since the new FPSCR is what the host mode is set from; the other FPSCR
  // writers below end the same way.
  TessaryApplyHostNiMode(c->fpscr);
}

void PPC_Mtfsb1(uint32_t bit) {
  CpuContext* c = CurrentCpuContext();
  const uint32_t b = bit & 31;
  // Bits 1 and 2 are the summary bits, so a request to set them is ignored.
  if (b == 1 || b == 2) return;
  c->fpscr |= 1u << (31 - b);
  TessaryApplyHostNiMode(c->fpscr);
}

void PPC_Mtfsb0(uint32_t bit) {
  CpuContext* c = CurrentCpuContext();
  const uint32_t b = bit & 31;
  if (b == 1 || b == 2) return;
  c->fpscr &= ~(1u << (31 - b));
  TessaryApplyHostNiMode(c->fpscr);
}

void PPC_Mtfsfi(uint32_t field, uint32_t imm) {
  CpuContext* c = CurrentCpuContext();
  const uint32_t n = field & 7;
  const uint32_t i = imm & 0xF;
  if (n == 0) {
    // Of the immediate only 8 and 1 take effect in field 0; 4 and 2 would hit the summary bits.
    c->fpscr = (c->fpscr & 0x6FFFFFFFu) | ((i & 0x9u) << 28);
  } else {
    const uint32_t shift = 28 - 4 * n;
    c->fpscr = (c->fpscr & ~(0xFu << shift)) | (i << shift);
  }
  TessaryApplyHostNiMode(c->fpscr);
}

// The FPSCR sits in the low word of the returned bit pattern, with the high word zero.
double PPC_Mffs() { return FromBits(CurrentCpuContext()->fpscr); }

double PPC_Fctiw(double x) {
  const uint32_t rn = CurrentCpuContext()->fpscr & 3;
  double r;
  switch (rn) {
    case 0: {
      const double f = std::floor(x);
      const double diff = x - f;
      if (diff < 0.5) r = f;
      else if (diff > 0.5) r = f + 1.0;
      else r = (std::floor(f / 2.0) == f / 2.0) ? f : f + 1.0;
      break;
    }
    case 1: r = std::trunc(x); break;
    case 2: r = std::ceil(x); break;
    default: r = std::floor(x); break;
  }
  uint32_t word;
  // NaN is tested first because it would fail both range checks and reach the cast, which is
  // undefined for it. Values out of range saturate.
  if (std::isnan(r)) word = 0x80000000u;
  else if (r >= 2147483647.0) word = 0x7FFFFFFFu;
  else if (r <= -2147483648.0) word = 0x80000000u;
  else word = uint32_t(int32_t(r));
  return FromBits(word);
}

// ---- double precision ----------------------------------------------------------

double PPC_Fmadd(double a, double c, double b) { return std::fma(a, c, b); }
double PPC_Fmsub(double a, double c, double b) { return std::fma(a, c, -b); }
double PPC_Fnmadd(double a, double c, double b) {
  const double r = std::fma(a, c, b);
  // The sign flips after the fused rounding, and a NaN is returned as it is.
  return std::isnan(r) ? r : -r;
}
double PPC_Fnmsub(double a, double c, double b) {
  const double r = std::fma(a, c, -b);
  return std::isnan(r) ? r : -r;
}
double PPC_Fsqrt(double x) { return std::sqrt(x); }

// ---- single precision ----------------------------------------------------------

double PPC_Fadds(double a, double b) { return ppcfp::RoundToSingle(a + b); }
double PPC_Fsubs(double a, double b) { return ppcfp::RoundToSingle(a - b); }
double PPC_Fdivs(double a, double b) { return ppcfp::RoundToSingle(a / b); }
// Shares the inline form, so out-of-line and expanded multiplies give the same result.
double PPC_Fmuls(double a, double c) { return PpcFmulsInline(a, c); }

// ---- paired singles ------------------------------------------------------------

double PPC_PsRsqrte(double p) {
  return Pair(static_cast<float>(PPC_Frsqrte(Ps0(p))), static_cast<float>(PPC_Frsqrte(Ps1(p))));
}

// Lanes are computed directly in float and do not go through RoundToSingle and its flush
// threshold.
double PPC_PsAdd(double a, double b) { return Pair(Ps0(a) + Ps0(b), Ps1(a) + Ps1(b)); }
double PPC_PsSub(double a, double b) { return Pair(Ps0(a) - Ps0(b), Ps1(a) - Ps1(b)); }
double PPC_PsMul(double a, double b) { return Pair(Ps0(a) * Ps0(b), Ps1(a) * Ps1(b)); }
double PPC_PsDiv(double a, double b) { return Pair(Ps0(a) / Ps0(b), Ps1(a) / Ps1(b)); }

double PPC_PsMadd(double a, double c, double b) {
  return Pair(std::fmaf(Ps0(a), Ps0(c), Ps0(b)), std::fmaf(Ps1(a), Ps1(c), Ps1(b)));
}
double PPC_PsMsub(double a, double c, double b) {
  return Pair(std::fmaf(Ps0(a), Ps0(c), -Ps0(b)), std::fmaf(Ps1(a), Ps1(c), -Ps1(b)));
}
double PPC_PsNmadd(double a, double c, double b) {
  return Pair(NegateUnlessNan(std::fmaf(Ps0(a), Ps0(c), Ps0(b))),
              NegateUnlessNan(std::fmaf(Ps1(a), Ps1(c), Ps1(b))));
}
double PPC_PsNmsub(double a, double c, double b) {
  return Pair(NegateUnlessNan(std::fmaf(Ps0(a), Ps0(c), -Ps0(b))),
              NegateUnlessNan(std::fmaf(Ps1(a), Ps1(c), -Ps1(b))));
}
double PPC_PsMadds0(double a, double c, double b) {
  // Both lanes use ps0 of c as multiplier; PPC_PsMadds1 uses ps1.
  return Pair(std::fmaf(Ps0(a), Ps0(c), Ps0(b)), std::fmaf(Ps1(a), Ps0(c), Ps1(b)));
}
double PPC_PsMadds1(double a, double c, double b) {
  return Pair(std::fmaf(Ps0(a), Ps1(c), Ps0(b)), std::fmaf(Ps1(a), Ps1(c), Ps1(b)));
}
double PPC_PsMuls0(double a, double c) { return Pair(Ps0(a) * Ps0(c), Ps1(a) * Ps0(c)); }
double PPC_PsMuls1(double a, double c) { return Pair(Ps0(a) * Ps1(c), Ps1(a) * Ps1(c)); }

namespace {
float SumLane(double a, double b) {
  // Adds across lanes, ps0 of a to ps1 of b, in double so that the flush test sees the sum before
  // it is narrowed.
  return static_cast<float>(ppcfp::RoundToSingle(double(Ps0(a)) + double(Ps1(b))));
}
// Under the non-IEEE mode a lane carried over keeps only its sign when it is
// zero or denormal.
float CarriedLane(float v) {
  if (g_tessaryHostNiActive && (Bits(v) & 0x7F800000u) == 0) return FloatFromBits(Bits(v) & 0x80000000u);
  return v;
}
}  // namespace

// The sum goes to ps0 and ps1 comes from c; PPC_PsSum1 mirrors this, with the sum in ps1.
double PPC_PsSum0(double a, double b, double c) { return Pair(SumLane(a, b), CarriedLane(Ps1(c))); }
double PPC_PsSum1(double a, double b, double c) { return Pair(CarriedLane(Ps0(c)), SumLane(a, b)); }

double PPC_PsSel(double x, double t, double y) {
  // A negative zero in t passes the test and picks x; a NaN fails it and picks y.
  return Pair(Ps0(t) >= 0.0f ? Ps0(x) : Ps0(y), Ps1(t) >= 0.0f ? Ps1(x) : Ps1(y));
}

// The mask holds the sign bits of both lanes, so these three work on bits alone and change the
// sign of NaNs too.
double PPC_PsNeg(double a) { return FromBits(Bits(a) ^ 0x8000000080000000ull); }
double PPC_PsAbs(double a) { return FromBits(Bits(a) & ~0x8000000080000000ull); }
double PPC_PsNabs(double a) { return FromBits(Bits(a) | 0x8000000080000000ull); }
double PPC_PsMr(double a) { return a; }
double PPC_PsMerge00(double a, double b) { return Pair(Ps0(a), Ps0(b)); }
// The first digit names the lane taken from a, the second the lane taken from b.
double PPC_PsMerge01(double a, double b) { return Pair(Ps0(a), Ps1(b)); }
double PPC_PsMerge10(double a, double b) { return Pair(Ps1(a), Ps0(b)); }
double PPC_PsMerge11(double a, double b) { return Pair(Ps1(a), Ps1(b)); }
double PPC_PsFromScalar(double d) {
  const float f = static_cast<float>(d);
  return Pair(f, f);
}
double PPC_PsToScalar(double a) { return double(Ps0(a)); }

// ---- compares ------------------------------------------------------------------

void PPC_Fcmp(uint32_t crf, double a, double b) {
  if (CpuContext* c = Ctx()) SetCrField(c, crf, CompareField(a, b));
}
void PPC_PsCmpo0(uint32_t crf, double a, double b) {
  if (CpuContext* c = Ctx()) SetCrField(c, crf, CompareField(Ps0(a), Ps0(b)));
}
// The ordered and unordered forms differ only in the FPSCR exceptions they raise, which are not
// modelled here, so they share one body.
void PPC_PsCmpu0(uint32_t crf, double a, double b) { PPC_PsCmpo0(crf, a, b); }
void PPC_PsCmpo1(uint32_t crf, double a, double b) {
  if (CpuContext* c = Ctx()) SetCrField(c, crf, CompareField(Ps1(a), Ps1(b)));
}
void PPC_PsCmpu1(uint32_t crf, double a, double b) { PPC_PsCmpo1(crf, a, b); }

}  // extern "C"
