// Out-of-line PowerPC instruction helpers that translated code calls where it
// does not expand an instruction inline. Their symbol names are part of the
// translated-code contract, so they have C linkage. Each acts on the calling
// thread's current CpuContext; without one, results are still returned and
// register updates are skipped (the FPSCR helpers and PPC_Fctiw end the
// process instead, through CurrentCpuContext).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_context.h"

extern "C" {

// Carry and overflow.
uint32_t PPC_UpdateCarryAdd(uint32_t a, uint32_t b, uint32_t carryIn);
uint32_t PPC_UpdateCarrySub(uint32_t a, uint32_t b);
uint32_t PPC_UpdateCarryShiftRight(uint32_t value, uint32_t shift);
uint32_t PPC_GetCarry();
uint32_t PPC_Addo(uint32_t a, uint32_t b);
uint32_t PPC_Addco(uint32_t a, uint32_t b);
uint32_t PPC_Addeo(uint32_t a, uint32_t b);
uint32_t PPC_Addmeo(uint32_t a);
uint32_t PPC_Addzeo(uint32_t a);
uint32_t PPC_Subfo(uint32_t a, uint32_t b);
uint32_t PPC_Subfco(uint32_t a, uint32_t b);
uint32_t PPC_Subfeo(uint32_t a, uint32_t b);
uint32_t PPC_Subfmeo(uint32_t a);
uint32_t PPC_Subfzeo(uint32_t a);
uint32_t PPC_Nego(uint32_t a);
uint32_t PPC_Mullwo(int32_t a, int32_t b);
uint32_t PPC_Divwo(int32_t a, int32_t b);
uint32_t PPC_Divwuo(uint32_t a, uint32_t b);

// Condition register; each returns the new CR word (0 without a context).
uint32_t PPC_CrSetBit(uint32_t crb, uint32_t value);
uint32_t PPC_CrLogical(uint32_t op, uint32_t crbD, uint32_t crbA, uint32_t crbB);
uint32_t PPC_Mcrf(uint32_t crfD, uint32_t crfS);
uint32_t PPC_Mcrxr(uint32_t crfD);
uint32_t PPC_Mcrfs(uint32_t crfD, uint32_t crfS);
uint32_t PPC_Cntlzw(uint32_t value);

// String loads and stores.
void PPC_Lswi(uint32_t rD, uint32_t address, uint32_t nb);
void PPC_Lswx(uint32_t rD, uint32_t address);
void PPC_Stswi(uint32_t rS, uint32_t address, uint32_t nb);
void PPC_Stswx(uint32_t rS, uint32_t address);

// Reservation: one for the whole process.
uint32_t PPC_Lwarx(uint32_t address);
uint32_t PPC_Stwcx(uint32_t address, uint32_t value);

// Trap, system call, external control. A firing trap and eciwx/ecowx throw
// std::runtime_error.
void PPC_TrapWord(uint32_t to, uint32_t a, uint32_t b);
uint32_t OSSystemCall();
uint32_t PPC_Eciwx(uint32_t address);
void PPC_Ecowx(uint32_t address, uint32_t value);

// Time base, 40.5 MHz.
uint32_t PPC_Mftb();
uint32_t PPC_Mftbu();

// Special-purpose registers.
uint32_t PPC_ReadSpr(uint32_t spr);
void PPC_WriteSpr(uint32_t spr, uint32_t value);

// Byte-reversed access and data-cache-block zero.
uint32_t PPC_LoadWordByteReverse(uint32_t address);
uint32_t PPC_LoadHalfwordByteReverse(uint32_t address);
void PPC_StoreWordByteReverse(uint32_t address, uint32_t value);
void PPC_StoreHalfwordByteReverse(uint32_t address, uint32_t value);
uint32_t memset_zero_32(uint32_t address);

// FPSCR moves and conversion to integer.
void PPC_Mtfsf(uint32_t fieldMask, double frB);
void PPC_Mtfsb1(uint32_t bit);
void PPC_Mtfsb0(uint32_t bit);
void PPC_Mtfsfi(uint32_t field, uint32_t imm);
double PPC_Mffs();
double PPC_Fctiw(double x);
void PPC_Stfiwx(uint32_t address, double frS);

// Double precision.
double PPC_Fmadd(double a, double c, double b);
double PPC_Fmsub(double a, double c, double b);
double PPC_Fnmadd(double a, double c, double b);
double PPC_Fnmsub(double a, double c, double b);
double PPC_Fsqrt(double x);

// Single precision with the console's rounding (PPC_Fmadds, PPC_Fmsubs,
// PPC_Fnmsubs and PPC_Frsqrte are inline, in ppc_fp_inline.h).
double PPC_Fadds(double a, double b);
double PPC_Fsubs(double a, double b);
double PPC_Fdivs(double a, double b);
double PPC_Fmuls(double a, double c);

// Paired singles: a double used as a bit container, ps0 in bits 63-32.
double PPC_PsRsqrte(double pair);
double PPC_PsAdd(double a, double b);
double PPC_PsSub(double a, double b);
double PPC_PsMul(double a, double b);
double PPC_PsDiv(double a, double b);
double PPC_PsMadd(double a, double c, double b);
double PPC_PsMsub(double a, double c, double b);
double PPC_PsNmadd(double a, double c, double b);
double PPC_PsNmsub(double a, double c, double b);
double PPC_PsMadds0(double a, double c, double b);
double PPC_PsMadds1(double a, double c, double b);
double PPC_PsMuls0(double a, double c);
double PPC_PsMuls1(double a, double c);
double PPC_PsSum0(double a, double b, double c);
double PPC_PsSum1(double a, double b, double c);
double PPC_PsSel(double x, double t, double y);
double PPC_PsNeg(double a);
double PPC_PsAbs(double a);
double PPC_PsNabs(double a);
double PPC_PsMr(double a);
double PPC_PsMerge00(double a, double b);
double PPC_PsMerge01(double a, double b);
double PPC_PsMerge10(double a, double b);
double PPC_PsMerge11(double a, double b);
double PPC_PsFromScalar(double d);
double PPC_PsToScalar(double a);

// Compares: CR field crf & 7 <- LT 8, GT 4, EQ 2, unordered 1. FPSCR untouched.
void PPC_Fcmp(uint32_t crf, double a, double b);
void PPC_PsCmpo0(uint32_t crf, double a, double b);
void PPC_PsCmpu0(uint32_t crf, double a, double b);
void PPC_PsCmpo1(uint32_t crf, double a, double b);
void PPC_PsCmpu1(uint32_t crf, double a, double b);

}  // extern "C"
