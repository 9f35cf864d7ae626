// The state of display-list recording and its raw form: the gather-pipe
// stores go into the game's buffer as the console would have stored them.
#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"

DlRecordState g_dlRecordState{};
// The host capture of a guest list.
uint8_t g_qxmHaldenDlActive = 0;
uint32_t g_qxmHaldenDlAddr = 0;
uint32_t g_qxmHaldenDlSize = 0;

namespace {
// Set while a recorded store is made: a list placed over the gather pipe would
// feed its own stores back into the recording.
bool g_storing = false;
struct StoringScope {
  StoringScope() { g_storing = true; }
  ~StoringScope() { g_storing = false; }
};
}  // namespace

void WriteDisplayListData(uint32_t value, uint32_t size) {
  DlRecordState& r = g_dlRecordState;
  if (r.recording != 1 || !r.base || !r.size || !r.cursor) return;
  if (g_storing) return;
  const StoringScope scope;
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

// A burst that fits before the end of the raw-recorded list is stored there as it stands.
bool WriteDisplayListBurst(const uint8_t* bytes, uint32_t length) {
  DlRecordState& r = g_dlRecordState;
  if (!r.recording || !r.base || !r.size || !r.cursor) return false;
  if (g_storing) return true;
  const StoringScope scope;
  const uint64_t end = uint64_t{r.base} + r.size;
  if (end < r.cursor || end - r.cursor < length) return false;
  uint32_t at = 0;
  for (; length - at >= 4; at += 4) {
    Memory::Write32(r.cursor, uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                                  uint32_t(bytes[at + 2]) << 8 | bytes[at + 3]);
    r.cursor += 4;
    r.written += 4;
  }
  if (length - at >= 2) {
    Memory::Write16(r.cursor, uint16_t(bytes[at] << 8 | bytes[at + 1]));
    r.cursor += 2;
    r.written += 2;
    at += 2;
  }
  if (at < length) {
    Memory::Write8(r.cursor, bytes[at]);
    r.cursor += 1;
    r.written += 1;
  }
  return true;
}
