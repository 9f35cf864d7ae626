// The instruction helpers that touch guest memory: string moves, the
// reservation pair, byte-reversed access, stfiwx and dcbz. They go through
// the same fast tables as translated code before any slow path.
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/ppc_helpers_internal.h"

namespace {

using namespace MemoryInline;

// Tries the direct pointer first and falls back to the slow read when the fast tables give none,
// so a string may cross from one kind of memory to another byte by byte.
uint8_t LoadByte(uint32_t a) {
  if (const uint8_t* p = ReadTarget(a)) return *p;
  return Read8Slow(a);
}

void StoreByte(uint32_t a, uint8_t v) {
  if (uint8_t* p = WriteTarget<1>(a)) {
    *p = v;
    return;
  }
  Write8Slow(a, v);
}

// Packs bytes most significant first into successive registers, going on from r31 to r0. With
// count 5, four bytes fill one register and the fifth, say 0xAB, leaves 0xAB000000 in the next.
void LoadString(uint32_t rD, uint32_t address, uint32_t count) {
  CpuContext* c = g_currentCpuContext;
  if (!c || count == 0) return;
  uint32_t i = rD & 31, acc = 0;
  for (uint32_t k = 0; k < count; ++k) {
    acc = (acc << 8) | LoadByte(address + k);
    if ((k & 3) == 3) {
      c->r[i] = acc;
      i = (i + 1) & 31;
      acc = 0;
    }
  }
  // The test also keeps the shift legal: a multiple of 4 would shift by 32, which is undefined,
  // and its last register is already written.
  if (count & 3) c->r[i] = acc << (32 - 8 * (count & 3));
}

void StoreString(uint32_t rS, uint32_t address, uint32_t count) {
  CpuContext* c = g_currentCpuContext;
  if (!c || count == 0) return;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t word = c->r[(rS + k / 4) & 31];
    StoreByte(address + k, uint8_t(word >> (24 - 8 * (k & 3))));
  }
}

void StoreWord(uint32_t a, uint32_t value) {
  if (uint8_t* p = WriteTarget<4>(a)) {
    StoreBigEndian<uint32_t>(p, value);
    return;
  }
  Write32Slow(a, value);
}

}  // namespace

extern "C" {

// A byte count field of 0 stands for 32 bytes, that is eight registers.
void PPC_Lswi(uint32_t rD, uint32_t address, uint32_t nb) { LoadString(rD, address, nb ? nb : 32); }

void PPC_Lswx(uint32_t rD, uint32_t address) {
  // The count is the low seven bits of XER, 0 to 127; with 0 no register changes.
  if (CpuContext* c = g_currentCpuContext) LoadString(rD, address, c->xer & 0x7F);
}

void PPC_Stswi(uint32_t rS, uint32_t address, uint32_t nb) { StoreString(rS, address, nb ? nb : 32); }

void PPC_Stswx(uint32_t rS, uint32_t address) {
  CpuContext* c = g_currentCpuContext;
  StoreString(rS, address, c ? c->xer & 0x7F : 0);
}

uint32_t PPC_Lwarx(uint32_t address) {
  PpcHelpersInternal::g_reservationAddr = address;
  PpcHelpersInternal::g_hasReservation = true;
  return ReadResolvedFallback<uint32_t>(address);
}

uint32_t PPC_Stwcx(uint32_t address, uint32_t value) {
  const bool success =
      PpcHelpersInternal::g_hasReservation && PpcHelpersInternal::g_reservationAddr == address;
  // The reservation is used up whether or not the store succeeds, so a second call without a new
  // PPC_Lwarx fails.
  PpcHelpersInternal::g_hasReservation = false;
  if (success) StoreWord(address, value);
  if (CpuContext* c = g_currentCpuContext) {
    // CR0 gets EQ (2) on success and the top bit of XER as SO (1): success with SO set gives 3,
    // and LT and GT end up clear.
    const uint32_t field = (success ? 2u : 0u) | (c->xer >> 31);
    c->cr = (c->cr & 0x0FFFFFFFu) | (field << 28);
  }
  return success ? 1 : 0;
}

uint32_t PPC_LoadWordByteReverse(uint32_t address) {
  if (const uint8_t* p = ReadTarget(address)) {
    uint32_t v;
    // A plain copy yields the reversed value on a little-endian host; Read32Slow returns the word
    // in guest order and so needs the swap.
    std::memcpy(&v, p, 4);
    return v;
  }
  return ByteSwap(Read32Slow(address));
}

uint32_t PPC_LoadHalfwordByteReverse(uint32_t address) {
  if (const uint8_t* p = ReadTarget(address)) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return ByteSwap(Read16Slow(address));
}

void PPC_StoreWordByteReverse(uint32_t address, uint32_t value) { StoreWord(address, ByteSwap(value)); }

void PPC_StoreHalfwordByteReverse(uint32_t address, uint32_t value) {
  const uint16_t swapped = ByteSwap(uint16_t(value));
  if (uint8_t* p = WriteTarget<2>(address)) {
    StoreBigEndian<uint16_t>(p, swapped);
    return;
  }
  Write16Slow(address, swapped);
}

// dcbz clears the whole aligned 32-byte cache block that holds the address.
uint32_t memset_zero_32(uint32_t address) {
  const uint32_t block = address & ~31u;
  try {
    std::memset(Memory::GetPointer(block, 32), 0, 32);
  } catch (...) {
    // Eight word writes cover the same 32 bytes when GetPointer throws.
    for (uint32_t k = 0; k < 8; ++k) Memory::Write32(block + 4 * k, 0);
  }
  return 0;
}

// Stores the low 32 bits of the register's bit pattern, without a numeric conversion.
void PPC_Stfiwx(uint32_t address, double frS) { StoreWord(address, uint32_t(ppcfp::Bits(frS))); }

}  // extern "C"
