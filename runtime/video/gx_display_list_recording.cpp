// Display lists the game records at run time: a usable buffer is captured by
// the host GX into a registry of host lists (identical recordings share one),
// and the guest buffer receives a stub naming the host list; any other buffer
// receives the gather-pipe bytes as the console would have stored them.
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/os/interrupts.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"


namespace {

// Records guest display lists between GX__BeginDisplayList_80172e00 and
// GX__EndDisplayList_80172eb4. A buffer of at least 32 bytes that lies in guest memory is captured
// by the host into one scratch vector; at the end the bytes are filed under an id and a 32-byte
// stub carrying that id is left in the guest buffer. Other buffers go to the raw recorder. An id
// is an index into g_hostDls, and g_hostDlByHash leads from a content key to the id, so equal
// recordings share one. g_haldenDlMutex guards the list and both maps.
constexpr uint32_t kSavedGxRecord = 0x80521EF0;
constexpr uint32_t kSavedCpuFifo = 0x805224F0;
constexpr uint32_t kGxRecordSaveBytes = 1536;
constexpr uint32_t kStubBytes = 32;
constexpr size_t kScratchBytes = 4u << 20;

std::mutex g_haldenDlMutex;
std::vector<std::vector<uint8_t>> g_hostDls;
std::unordered_map<uint64_t, uint32_t> g_hostDlByHash;
std::unordered_map<uint32_t, uint32_t> g_haldenDls;
std::vector<uint8_t> g_qxmDlScratch;

// Must stay below the two maps: objects at namespace scope in one file are initialized in order of
// definition, so above them it would touch unconstructed maps.
const bool kContainersReady = [] {
  g_hostDlByHash.max_load_factor(1.0f);
  g_haldenDls.max_load_factor(1.0f);
  return true;
}();

void CopyGuest(uint32_t to, uint32_t from, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) Memory::Write32(to + i, Memory::Read32(from + i));
}

bool WholeBufferInGuestMemory(uint32_t list, uint32_t size) {
  // An access violation is turned into false, which sends the caller to raw recording instead of
  // ending the call.
  try {
    return Memory::GetPointer(list, size) != nullptr;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return false;
  }
}

uint32_t RegisterHostList(uint32_t n) {
  const uint64_t key = HaldenDisplayListKey(g_qxmDlScratch.data(), n);
  std::lock_guard lock(g_haldenDlMutex);
  if (auto it = g_hostDlByHash.find(key); it != g_hostDlByHash.end()) return it->second;
  const uint32_t id = uint32_t(g_hostDls.size());
  g_hostDls.emplace_back(g_qxmDlScratch.begin(), g_qxmDlScratch.begin() + n);
  g_hostDlByHash.emplace(key, id);
  return id;
}

void WriteStub(uint32_t address, uint32_t id) {
  static constexpr uint8_t kHead[8] = {0, 0, 0, 'Q', 'X', 'M', 'D', 'L'};
  for (uint32_t i = 0; i < 8; ++i) Memory::Write8(address + i, kHead[i]);
  Memory::Write32(address + 8, id);
  for (uint32_t i = 12; i < kStubBytes; i += 4) Memory::Write32(address + i, 0);
}

void LogListHex(uint32_t id) {
  static const bool hex = std::getenv("QXM_DL_HEX") != nullptr;
  static bool logged[64] = {};
  if (!hex || id >= 64 || logged[id]) return;
  logged[id] = true;
  std::string text;
  {
    std::lock_guard lock(g_haldenDlMutex);
    const std::vector<uint8_t>& bytes = g_hostDls[id];
    char two[3];
    for (size_t i = 0; i < bytes.size() && i < 1024; ++i) {
      std::snprintf(two, sizeof two, "%02x", bytes[i]);
      text += two;
    }
  }
  std::fprintf(stderr, "[gx] [qxmdlhex] id %u %s\n", id, text.c_str());
}

// Ends a host capture: registers the captured bytes and leaves the stub in the guest buffer.
void EndHostCapture() {
  const uint32_t n = GXEndDisplayList();
  g_qxmHaldenDlActive = 0;
  // The reported length is cut to the scratch size, so the copy in RegisterHostList stays inside
  // the vector.
  const uint32_t id = RegisterHostList(n <= g_qxmDlScratch.size() ? n : uint32_t(g_qxmDlScratch.size()));
  const uint32_t address = g_qxmHaldenDlAddr;
  if (address && Memory::Contains(address, kStubBytes)) {
    WriteStub(address, id);
    std::lock_guard lock(g_haldenDlMutex);
    g_haldenDls[address] = kStubBytes;
  }
  static uint32_t recorded = 0, ended = 0;
  if (recorded < 40) {
    ++recorded;
    std::fprintf(stderr, "[gx] [qxmdl] recorded list 0x%08X: %u bytes\n", address, kStubBytes);
  }
  if (ended < 6000) {
    ++ended;
    std::fprintf(stderr, "[gx] [qxmrec] end id %u bytes %u\n", id, n);
  }
  LogListHex(id);
  ClearBoundTexMaps();
}

}  // namespace

uint64_t HaldenDisplayListKey(const uint8_t* bytes, uint32_t size) {
  // The size is mixed into the high bits; the largest capture, 4 MiB or 2^22 bytes, lands on bit
  // 62 and still fits.
  return XXH3_64bits(bytes, size) ^ (uint64_t{size} << 40);
}

void GX__SetDirtyState_8016ee78() {
  try {
    if (const uint32_t record = GuestGxDataRecord()) Memory::Write32(record + 0x5FC, 0);
  } catch (...) {
  }
}

void GX__BeginDisplayList_80172e00(uint32_t list, uint32_t size) {
  const uint32_t record = GuestGxDataRecord();
  if (!record) return;
  // Done before the copy because 0x5FC is the last word of the 0x600 bytes saved: the copy, and
  // the record restored from it, then hold zero there.
  if (Memory::Read32(record + 0x5FC) != 0) GX__SetDirtyState_8016ee78();
  if (GuestRead8(record + 0x5F9) != 0) CopyGuest(kSavedGxRecord, record, kGxRecordSaveBytes);
  // The end field names the last word inside the buffer: list 0x80001000 with size 0x100 gives
  // 0x800010FC.
  Memory::Write32(kDlFifoObject + 0x04, list + size - 4);
  Memory::Write32(kDlFifoObject + 0x1C, 0);
  Memory::Write32(kDlFifoObject + 0x00, list);
  Memory::Write32(kDlFifoObject + 0x08, size);
  Memory::Write32(kDlFifoObject + 0x14, list);
  Memory::Write32(kDlFifoObject + 0x18, list);
  Memory::Write8(record + 0x5F8, 1);
  GXFlush();
  if (list != 0 && size >= kStubBytes && WholeBufferInGuestMemory(list, size)) {
    if (g_qxmDlScratch.empty()) g_qxmDlScratch.assign(kScratchBytes, 0);
    // Kept because GX__Begin_8016f0f0 may give up the capture while it is still empty and record
    // raw into this same buffer.
    g_qxmHaldenDlSize = size;
    GXBeginDisplayList(g_qxmDlScratch.data(), uint32_t(g_qxmDlScratch.size()));
    ClearBoundTexMaps();
    g_qxmHaldenDlActive = 1;
    g_qxmHaldenDlAddr = list;
  } else {
    BeginDisplayListRecording(list, size);
  }
  GX__GetCPUFifo_8016cf10(kSavedCpuFifo);
  GX__SetCPUFifo_8016c94c(kDlFifoObject);
}

uint32_t GX__EndDisplayList_80172eb4() {
  // Read first, since EndHostCapture clears the flag. A capture that was switched to raw recording
  // already reads as not captured here.
  const bool captured = g_qxmHaldenDlActive != 0;
  if (captured) EndHostCapture();
  GXFlush();
  GX__GetCPUFifo_8016cf10(kDlFifoObject);
  const uint8_t overflow = GuestRead8(kDlOverflowFlag);
  GX__SetCPUFifo_8016c94c(kSavedCpuFifo);
  if (const uint32_t record = GuestGxDataRecord()) {
    if (GuestRead8(record + 0x5F9) != 0) {
      const uint32_t level = OS__DisableInterrupts_801a65ac();
      // The word at +8 keeps its present value across the restore; the rest of the record returns
      // to its state at the beginning of the list. Interrupts are off so that no handler sees it
      // half copied.
      const uint32_t kept = Memory::Read32(record + 8);
      CopyGuest(record, kSavedGxRecord, kGxRecordSaveBytes);
      Memory::Write32(record + 8, kept);
      OS__RestoreInterrupts_801a65d4(int32_t(level));
    }
    Memory::Write8(record + 0x5F8, 0);
  }
  // Has to precede the return: for a raw list it stores the byte count at +0x1C, which is read
  // back below.
  EndDisplayListRecording();
  if (captured) {
    Memory::Write32(kDlFifoObject + 0x1C, kStubBytes);
    return kStubBytes;
  }
  return overflow ? 0 : Memory::Read32(kDlFifoObject + 0x1C);
}

bool QxmHaldenDlRecording() { return g_qxmHaldenDlActive != 0; }

void RegisterHaldenDisplayList(uint32_t list, uint32_t size) {
  std::lock_guard lock(g_haldenDlMutex);
  if (size) g_haldenDls[list] = size;
  else g_haldenDls.erase(list);
}

bool IsHaldenDisplayList(uint32_t list, uint32_t size) {
  std::lock_guard lock(g_haldenDlMutex);
  const auto it = g_haldenDls.find(list);
  // Allows 32 bytes of slack, so a stub registered with 32 bytes matches sizes up to 64 but not
  // 65. The 64-bit sum cannot wrap.
  return it != g_haldenDls.end() && uint64_t{it->second} + 32 >= size;
}

uint32_t HaldenDisplayListCount() {
  std::lock_guard lock(g_haldenDlMutex);
  return uint32_t(g_hostDls.size());
}

const uint8_t* HaldenDisplayListBytes(uint32_t id, uint32_t* size) {
  std::lock_guard lock(g_haldenDlMutex);
  if (id >= g_hostDls.size()) return nullptr;
  if (size) *size = uint32_t(g_hostDls[id].size());
  // The pointer outlives the lock: entries are not changed or removed here, and when g_hostDls
  // grows, the inner vectors are moved and keep their heap buffers.
  return g_hostDls[id].data();
}
