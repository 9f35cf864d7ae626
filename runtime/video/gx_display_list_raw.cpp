// The state of display-list recording and its raw form: the gather-pipe
// stores go into the game's buffer as the console would have stored them.
#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"

DlRecordState g_dlRecordState{};
// The host capture of a guest list.
uint8_t g_qxmHaldenDlActive = 0;
uint32_t g_qxmHaldenDlAddr = 0;
uint32_t g_qxmHaldenDlSize = 0;

void WriteDisplayListData(uint32_t value, uint32_t size) {
  DlRecordState& r = g_dlRecordState;
  if (r.recording != 1 || !r.base || !r.size || !r.cursor) return;
  if (size != 1 && size != 2) size = 4;
  // Bytes that do not fit before the end wrap to the start of the list, as the
  // cursor does, so nothing is stored outside the game's buffer.
  const uint64_t offset = uint64_t{r.cursor} - r.base;
  for (uint32_t i = 0; i < size; ++i)
    Memory::Write8(r.base + uint32_t((offset + i) % r.size), uint8_t(value >> (8 * (size - 1 - i))));
  const uint64_t cursor = uint64_t{r.cursor} + size;
  if (cursor > uint64_t{r.base} + r.size) {
    Memory::Write8(kDlOverflowFlag, 1);
    r.cursor = uint32_t(cursor - r.size);
  } else {
    r.cursor = uint32_t(cursor);
  }
  r.written += size;
}

bool BeginDisplayListRecording(uint32_t list, uint32_t size) {
  g_dlRecordState = {list, size, list, 0, uint8_t(list != 0 && size != 0)};
  return list != 0;
}

void EndDisplayListRecording() {
  DlRecordState& r = g_dlRecordState;
  if (r.recording != 1) return;
  r.recording = 0;
  Memory::Write32(kDlFifoObject + 0x14, r.cursor);
  Memory::Write32(kDlFifoObject + 0x1C, r.written);
}
