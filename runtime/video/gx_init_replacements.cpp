// GX start-up, FIFO objects, flush, draw-done and pixel-mode sync: the host GX
// does the work, and the guest SDK's own record, FIFO words, interrupt
// handlers and draw-done flag are kept as the remaining translated GX code
// expects them. Draw completion is reported at once.
#include <cstdio>
#include <cstring>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/os/contexts.h"
#include "runtime/os/interrupts.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/vi_hle.h"

namespace {

// Runs GX start-up as one fixed sequence and answers later sync calls against the same guest
// state. GX__Init starts the host library, clears and publishes the guest record, points the CPU
// and GP sides at one default FIFO, installs the interrupt handlers and seeds register words in
// the record. Later calls that touch the record find it through its pointer word at each use and
// leave it alone while that word reads as zero. Guest FIFO objects are used in place, as host
// structures over 128 bytes of guest memory.
constexpr uint32_t kFifoThreadWord = 0x80279F58;
constexpr uint32_t kPeInitWord = 0x80279F7C;
constexpr uint32_t kDrawSyncRegisterPointer = 0x80279F30;
constexpr uint32_t kDrawSyncBlock = 0x80002F00;
constexpr uint32_t kGxRecordBytes = 1456;

// Host pointer of a guest range, null for 0 or a range outside guest memory.
void* Translate(uint32_t address, uint64_t size) {
  if (!address) return nullptr;
  try {
    return Memory::GetPointer(address, size);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return nullptr;
  }
}

GXFifoObj* FifoObject(uint32_t address) { return static_cast<GXFifoObj*>(Translate(address, 128)); }

void TryStore32(uint32_t address, uint32_t value) {
  try {
    Memory::Write32(address, value);
  } catch (const Memory::AccessViolation&) {
  }
}

// Bits are only added here, so the halfword's other bits survive. A zero record address means
// there is nothing to update.
void OrRecordHalf(uint32_t offset, uint16_t bits) {
  const uint32_t record = GuestGxDataRecord();
  if (record) Memory::Write16(record + offset, uint16_t(Memory::Read16(record + offset) | bits));
}

}  // namespace

// Zero stands for both an unreadable pointer word and a stored zero, so callers need a single
// test.
uint32_t GuestGxDataRecord() {
  uint32_t record = 0;
  return Memory::TryRead32(kGxDataRecordPointer, record) ? record : 0;
}

uint32_t GX__Init_8016b850(uint32_t base, uint32_t size) {
  GXInit(Translate(base, size), size);
  try {
    for (uint32_t at = 0; at < kGxRecordBytes; at += 4) Memory::Write32(kGxDataRecord + at, 0);
    // The pointer goes in after the clear and before __GX__PEInit, which reaches the record
    // through it; the halfword at offset 10 then goes from 0 to 0x000F.
    Memory::Write32(kGxDataRecordPointer, kGxDataRecord);
  } catch (const Memory::AccessViolation& e) {
    std::fprintf(stderr, "[gx] Memory access violation during GXData init: %s\n", e.what());
  }
  g_dlRecordState = {};
  __GX__FifoInit_8016d180();
  GX__InitFifoBase_8016c7c8(kGxDefaultFifo, base, size);
  // Base and size are set before the object is attached, and both sides get the same object, so
  // CPU writes and GP reads share one FIFO.
  GX__SetCPUFifo_8016c94c(kGxDefaultFifo);
  GX__SetGPFifo_8016cb2c(kGxDefaultFifo);
  __GX__PEInit_8016ee14();
  try {
    if (const uint32_t record = GuestGxDataRecord()) {
      Memory::Write32(record + 596, 0);
      Memory::Write32(record + 372, 0x0F0000FF);
      Memory::Write32(record + 124, 0x22000000);
      Memory::Write32(record + 368, 0x27000000);
      for (uint32_t i = 0; i < 8; ++i) {
        // Each word carries a register number in its top byte, with the low 24 bits clear. For i =
        // 3 this stores 0x36000000 at offset 276, and the next line stores 0x37000000 at offset
        // 308.
        Memory::Write32(record + 264 + 4 * i, (0x30 + 2 * i) << 24);
        Memory::Write32(record + 296 + 4 * i, (0x31 + 2 * i) << 24);
      }
    }
  } catch (...) {
  }
  VI_HLE_ApplyDisplayCopyForMode();
  std::fprintf(stderr, "[gx] GX initialized, FIFO at 0x%08X (base=0x%08X size=0x%08X)\n", kGxDefaultFifo, base, size);
  return kGxDefaultFifo;
}

void __GX__FifoInit_8016d180() {
  __OSSetInterruptHandler_801a65f8_hle(17, 0x80169E9C);
  __OSUnmaskInterrupts_801a69bc_hle(0x4000);
  TryStore32(kFifoThreadWord, OS__GetCurrentThread_801a98b0_hle());
  for (uint32_t at : {0x80279F60u, 0x80279F50u, 0x80279F54u}) TryStore32(at, 0);
}

void GX__InitFifoBase_8016c7c8(uint32_t fifo, uint32_t base, uint32_t size) {
  GXInitFifoBase(FifoObject(fifo), Translate(base, size), size);
}
void GX__SetCPUFifo_8016c94c(uint32_t fifo) { GXSetCPUFifo(FifoObject(fifo)); }
void GX__SetGPFifo_8016cb2c(uint32_t fifo) { GXSetGPFifo(FifoObject(fifo)); }

void GX__GetCPUFifo_8016cf10(uint32_t fifo) {
  GXFifoObj* object = FifoObject(fifo);
  const GXFifoObj* current = GXGetCPUFifo();
  if (object && current && object != current) std::memmove(object, current, sizeof *object);
}

void __GX__SaveFifo_8016cdbc(uint32_t fifo) { GXSaveCPUFifo(FifoObject(fifo)); }

void __GX__PEInit_8016ee14() {
  __OSSetInterruptHandler_801a65f8_hle(18, 0x8016B900);
  __OSSetInterruptHandler_801a65f8_hle(19, 0x8016B9CC);
  __OSUnmaskInterrupts_801a69bc_hle(0x1000);
  __OSUnmaskInterrupts_801a69bc_hle(0x2000);
  TryStore32(kPeInitWord, 0);
  OrRecordHalf(10, 0x000F);
}

void __GX__SetTmemConfig_80171458(uint32_t) {}

void GX__Flush_8016e654() { GXFlush(); }

void GX__FinishInterruptHandler_8016ed94() {
  try {
    OrRecordHalf(10, 0x0008);
    Memory::Write8(kGxDrawDoneFlag, 1);
  } catch (...) {
  }
}

// The flag drops to 0 before the host call; the finish handler is then called directly and raises
// it to 1, so guest code polling the flag does not depend on an interrupt arriving.
void GX__DrawDone_8016eab0() {
  try {
    Memory::Write8(kGxDrawDoneFlag, 0);
  } catch (const Memory::AccessViolation&) {
  }
  GXDrawDone();
  GX__FinishInterruptHandler_8016ed94();
}

void GX__PixModeSync_8016eb70() {
  if (const uint32_t record = GuestGxDataRecord()) {
    try {
      Memory::Write16(record + 2, 0);
    } catch (const Memory::AccessViolation&) {
    }
  }
  GXPixModeSync();
}

void GX__SetDrawSync_8016ed08() {
  try {
    const uint32_t record = GuestGxDataRecord();
    if (!record) return;
    if (Memory::Read32(record + 0x5FC) != 0) GX__SetDirtyState_8016ee78();
    Memory::Write16(record + 2, 0);
  } catch (...) {
  }
}

void GX__SetDrawSync_8016e9fc() { GX__SetDrawSync_8016ed08(); }

void QXM_GXSetDrawSync(uint32_t token) {
  Memory::Write32(kDrawSyncRegisterPointer, kDrawSyncBlock);
  Memory::Write16(kDrawSyncBlock + 0x0E, uint16_t(token));
}
