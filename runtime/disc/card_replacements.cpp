/*
 * Answers the game's memory-card calls with the host card layer. Each wrapper first makes sure the
 * layer is initialised, then copies names and records out of guest memory, runs the host call to
 * its end and writes the results back. Asynchronous variants finish through Complete, which
 * decides between queueing the guest callback and returning the failure directly. Guest addresses
 * arrive as plain 32-bit numbers and are reached through the Memory helpers. The same wrappers are
 * reachable in two ways, through the registration table and through the func_ entry points at the
 * end, so the two lists must stay in step.
 */
#include "runtime/disc/card_replacements.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/disc/disc_host.h"
#include "runtime/core/abi_trampoline.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/card/card_interface.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/os/os_hooks.h"

namespace {

uint32_t g_traceCount = 0;

void Trace(const char* name, int32_t result) {
  // The counter moves on every call, and values 0 to 399 print, which gives 400 lines shared by
  // all the wrappers that trace.
  if (g_traceCount++ <= 399) std::fprintf(stderr, "[os] [card] %s -> %d\n", name, result);
}

uint8_t ReadByte(uint32_t a) { return MemoryInline::ReadResolvedFallback<uint8_t>(a); }

void WriteS32(uint32_t address, int32_t value) {
  // Address 0 marks an output the guest did not ask for, so nothing is written. The cast keeps the
  // bit pattern: -3 is stored as 0xFFFFFFFD.
  if (address != 0) Memory::Write32(address, uint32_t(value));
}

// At most 32 bytes: longer guest names are cut.
std::string ReadName(uint32_t address) {
  std::string name;
  if (address == 0) return name;
  // A name that fills all 32 bytes needs no terminator in guest memory; the std::string supplies
  // its own for the host call.
  for (uint32_t i = 0; i < 32; ++i) {
    const uint8_t c = ReadByte(address + i);
    if (c == 0) break;
    name += char(c);
  }
  return name;
}

// Moves the fields one at a time to fixed guest offsets, so the host structure's padding does not
// matter. It writes 18 bytes: four words at 0 to 12 and a halfword at 16.
void StoreFileInfo(uint32_t address, const CARDFileInfo& r) {
  Memory::Write32(address, uint32_t(r.chan));
  Memory::Write32(address + 4, uint32_t(r.fileNo));
  Memory::Write32(address + 8, uint32_t(r.offset));
  Memory::Write32(address + 12, uint32_t(r.length));
  Memory::Write16(address + 16, r.iBlock);
}

// Mirror of StoreFileInfo and bound to the same offsets. There is no test for address 0, so
// callers must pass a real record.
CARDFileInfo LoadFileInfo(uint32_t address) {
  CARDFileInfo r{};
  r.chan = int32_t(Memory::Read32(address));
  r.fileNo = int32_t(Memory::Read32(address + 4));
  r.offset = int32_t(Memory::Read32(address + 8));
  r.length = int32_t(Memory::Read32(address + 12));
  r.iBlock = Memory::Read16(address + 16);
  return r;
}

CARDStat LoadStat(uint32_t a) {
  CARDStat s;
  // Anything the loads below do not set, such as padding, starts as zero instead of leftover stack
  // contents.
  std::memset(&s, 0, sizeof s);
  // Copies all 32 bytes without stopping at a zero, so bytes after the terminator survive a load
  // and store.
  for (uint32_t i = 0; i < 32; ++i) s.fileName[i] = char(ReadByte(a + i));
  s.length = Memory::Read32(a + 32);
  s.time = Memory::Read32(a + 36);
  for (uint32_t i = 0; i < 4; ++i) s.gameName[i] = ReadByte(a + 40 + i);
  s.company[0] = ReadByte(a + 44);
  s.company[1] = ReadByte(a + 45);
  s.bannerFmt = ReadByte(a + 46);
  s.iconAddr = Memory::Read32(a + 48);
  s.iconFmt = Memory::Read16(a + 52);
  s.iconSpeed = Memory::Read16(a + 54);
  s.commentAddr = Memory::Read32(a + 56);
  s.offsetBanner = Memory::Read32(a + 60);
  s.offsetBannerTlut = Memory::Read32(a + 64);
  for (uint32_t i = 0; i < 8; ++i) s.offsetIcon[i] = Memory::Read32(a + 68 + 4 * i);
  s.offsetIconTlut = Memory::Read32(a + 100);
  s.offsetData = Memory::Read32(a + 104);
  return s;
}

// Uses the same offsets as LoadStat, so a layout change has to be made in both. Guest byte 47, the
// padding, is not written and keeps its old value.
void StoreStat(uint32_t a, const CARDStat& s) {
  for (uint32_t i = 0; i < 32; ++i) Memory::Write8(a + i, uint8_t(s.fileName[i]));
  Memory::Write32(a + 32, s.length);
  Memory::Write32(a + 36, s.time);
  for (uint32_t i = 0; i < 4; ++i) Memory::Write8(a + 40 + i, s.gameName[i]);
  Memory::Write8(a + 44, s.company[0]);
  Memory::Write8(a + 45, s.company[1]);
  Memory::Write8(a + 46, s.bannerFmt);
  Memory::Write32(a + 48, s.iconAddr);
  Memory::Write16(a + 52, s.iconFmt);
  Memory::Write16(a + 54, s.iconSpeed);
  Memory::Write32(a + 56, s.commentAddr);
  Memory::Write32(a + 60, s.offsetBanner);
  Memory::Write32(a + 64, s.offsetBannerTlut);
  for (uint32_t i = 0; i < 8; ++i) Memory::Write32(a + 68 + 4 * i, s.offsetIcon[i]);
  Memory::Write32(a + 100, s.offsetIconTlut);
  Memory::Write32(a + 104, s.offsetData);
}

// Broken-card and encoding results still reach the callback; other failures return at once.
int32_t Complete(int32_t chan, int32_t result, uint32_t callback) {
  // With -4 the caller gets -4 and no callback is queued. With -6 the call returns 0 and the
  // callback receives 0xFFFFFFFA. With success the callback receives the result and the call again
  // returns 0.
  if (result < 0 && result != -6 && result != -13) return result;
  QueueDvdCallback(callback, chan, uint32_t(result));
  return 0;
}

// A missing save on a card that is present is "no such file", not "no card".
int32_t NoFileWhenCardPresent(int32_t chan, int32_t result) {
  // The probe runs only for -3. If it finds a card the result becomes -4; if not, -3 stands, and
  // other results pass through unchanged.
  return result == -3 && CARDProbe(chan) != 0 ? -4 : result;
}

}  // namespace

void EnsureCardInit() {
  static bool done = false;
  if (done) return;
  // Set before the work, so the set-up is attempted once per run and is not repeated even when a
  // step below fails.
  done = true;
  const std::filesystem::path base = DiscHost::MemoryCardFolder();
  std::error_code ec;
  // The error_code overload reports a failure without throwing, and a folder that already exists
  // is not an error.
  std::filesystem::create_directories(base, ec);
  const std::string folder = base.string();
  // Both slots get the same base folder, and they get it before CARDInit runs.
  CARDSetBasePath(folder.c_str(), 0);
  CARDSetBasePath(folder.c_str(), 1);
  CARDInit("GZ9E", "4W");
  std::fprintf(stderr, "[os] [card] memory card folder: %s\n", folder.c_str());
}

int32_t CARDGetResultCode_Gc(int32_t chan) {
  EnsureCardInit();
  return CARDGetResultCode(chan);
}

int32_t CARDFreeBlocks_Gc(int32_t chan, uint32_t freeBytes, uint32_t freeEntries) {
  EnsureCardInit();
  int32_t bytes = 0, entries = 0;
  const int32_t r = CARDFreeBlocks(chan, &bytes, &entries);
  Trace("CARDFreeBlocks", r);
  // Written whatever the result is; the locals start at 0, so the guest reads zeros if the host
  // call set nothing.
  WriteS32(freeBytes, bytes);
  WriteS32(freeEntries, entries);
  return r;
}

int32_t CARDCheckExAsync_Gc(int32_t chan, uint32_t xferred, uint32_t callback) {
  EnsureCardInit();
  const int32_t r = CARDCheckEx(chan, nullptr);
  Trace("CARDCheckEx", r);
  // The transferred count is reported as 0, and it is stored before Complete can queue the
  // callback, so the callback finds it in place.
  WriteS32(xferred, 0);
  return Complete(chan, r, callback);
}

int32_t CARDCheckAsync_Gc(int32_t chan, uint32_t callback) {
  EnsureCardInit();
  const int32_t r = CARDCheck(chan);
  Trace("CARDCheck", r);
  return Complete(chan, r, callback);
}

int32_t CARDProbeEx_Gc(int32_t chan, uint32_t memSize, uint32_t sectorSize) {
  EnsureCardInit();
  static int calls = 0;
  int32_t mem = 0, sector = 0;
  const int32_t r = CARDProbeEx(chan, &mem, &sector);
  // Has its own limit of eight lines, separate from the shared trace counter, so repeated probing
  // does not use up the trace.
  if (calls++ < 8) std::fprintf(stderr, "[os] [card] CARDProbeEx chan %d memSize %d sectorSize %d\n", chan, mem, sector);
  WriteS32(memSize, mem);
  WriteS32(sectorSize, sector);
  return r;
}

// The two unnamed arguments, the work area and the detach callback, are ignored but must stay in
// the signature: they keep attachCallback in fourth position, where the guest passes it.
int32_t CARDMountAsync_Gc(int32_t chan, uint32_t, uint32_t, uint32_t attachCallback) {
  EnsureCardInit();
  const int32_t r = CARDMount(chan);
  Trace("CARDMount", r);
  return Complete(chan, r, attachCallback);
}

// The synchronous form returns the host result as it is, so -6 comes back directly here, while the
// asynchronous form delivers it to the callback.
int32_t CARDMount_Gc(int32_t chan, uint32_t, uint32_t) {
  EnsureCardInit();
  const int32_t r = CARDMount(chan);
  Trace("CARDMount", r);
  return r;
}

int32_t CARDUnmount_Gc(int32_t chan) {
  EnsureCardInit();
  // Makes no host call and only checks the slot number: 0 and 1 give 0, while 2 or -1 gives -128.
  const int32_t r = chan == 0 || chan == 1 ? 0 : -128;
  Trace("CARDUnmount", r);
  return r;
}

int32_t CARDFormatAsync_Gc(int32_t chan, uint32_t callback) {
  EnsureCardInit();
  const int32_t r = CARDFormat(chan);
  Trace("CARDFormat", r);
  return Complete(chan, r, callback);
}

int32_t CARDOpen_Gc(int32_t chan, uint32_t fileName, uint32_t fileInfo) {
  EnsureCardInit();
  const std::string name = ReadName(fileName);
  CARDFileInfo record{};
  const int32_t r = NoFileWhenCardPresent(chan, CARDOpen(chan, name.c_str(), &record));
  Trace("CARDOpen", r);
  // A failed open leaves the guest's record untouched.
  if (r >= 0 && fileInfo != 0) StoreFileInfo(fileInfo, record);
  return r;
}

int32_t CARDClose_Gc(uint32_t fileInfo) {
  EnsureCardInit();
  CARDFileInfo record = LoadFileInfo(fileInfo);
  const int32_t r = CARDClose(&record);
  Trace("CARDClose", r);
  // Stored back whatever the result, so changes the close made to the record reach the guest's
  // copy.
  StoreFileInfo(fileInfo, record);
  return r;
}

int32_t CARDCreateAsync_Gc(int32_t chan, uint32_t fileName, uint32_t size, uint32_t fileInfo, uint32_t callback) {
  EnsureCardInit();
  const std::string name = ReadName(fileName);
  CARDFileInfo record{};
  const int32_t r = CARDCreate(chan, name.c_str(), size, &record);
  Trace("CARDCreate", r);
  // The record goes to guest memory before Complete queues the callback, which may use it straight
  // away.
  if (r >= 0 && fileInfo != 0) StoreFileInfo(fileInfo, record);
  return Complete(chan, r, callback);
}

int32_t CARDReadAsync_Gc(uint32_t fileInfo, uint32_t buffer, int32_t length, int32_t offset, uint32_t callback) {
  EnsureCardInit();
  CARDFileInfo record = LoadFileInfo(fileInfo);
  // Tested before the casts below, since a length of -1 would turn into 0xFFFFFFFF. This path
  // returns -128 directly and queues no callback.
  if (length <= 0) {
    StoreFileInfo(fileInfo, record);
    return -128;
  }
  uint8_t* host = Memory::GetPointer(buffer, uint32_t(length));
  const int32_t r = CARDRead(&record, host, length, offset);
  // The card layer filled guest memory through a raw host pointer, past the Memory write helpers,
  // so the written range is reported separately. A failed read reports nothing.
  if (r >= 0) OsHooks::GuestRamWritten(buffer, uint32_t(length));
  StoreFileInfo(fileInfo, record);
  // There is no channel argument, so the callback gets the channel held in the file record.
  return Complete(record.chan, r, callback);
}

int32_t CARDWriteAsync_Gc(uint32_t fileInfo, uint32_t buffer, int32_t length, int32_t offset, uint32_t callback) {
  EnsureCardInit();
  CARDFileInfo record = LoadFileInfo(fileInfo);
  if (length <= 0) {
    StoreFileInfo(fileInfo, record);
    return -128;
  }
  const uint8_t* host = Memory::GetPointer(buffer, uint32_t(length));
  // The guest buffer is only read here, so no memory-written notice is needed as it is after a
  // read.
  const int32_t r = CARDWrite(&record, host, length, offset);
  StoreFileInfo(fileInfo, record);
  return Complete(record.chan, r, callback);
}

int32_t CARDDeleteAsync_Gc(int32_t chan, uint32_t fileName, uint32_t callback) {
  EnsureCardInit();
  const std::string name = ReadName(fileName);
  // Applies the same mapping as the open call: deleting an unknown save on a present card gives
  // -4, which Complete returns without a callback.
  const int32_t r = NoFileWhenCardPresent(chan, CARDDelete(chan, name.c_str()));
  Trace("CARDDelete", r);
  return Complete(chan, r, callback);
}

int32_t CARDGetStatus_Gc(int32_t chan, int32_t fileNo, uint32_t stat) {
  EnsureCardInit();
  CARDStat record;
  std::memset(&record, 0, sizeof record);
  const int32_t r = CARDGetStatus(chan, fileNo, &record);
  Trace("CARDGetStatus", r);
  if (r >= 0 && stat != 0) StoreStat(stat, record);
  return r;
}

int32_t CARDSetStatusAsync_Gc(int32_t chan, int32_t fileNo, uint32_t stat, uint32_t callback) {
  EnsureCardInit();
  // The whole record comes from guest memory, so the address must be valid; the guest would
  // normally fetch the status, change some fields and pass it back.
  const CARDStat record = LoadStat(stat);
  const int32_t r = CARDSetStatus(chan, fileNo, &record);
  Trace("CARDSetStatus", r);
  return Complete(chan, r, callback);
}

int32_t CARDSetStatus_Gc(int32_t chan, int32_t fileNo, uint32_t stat) {
  EnsureCardInit();
  const CARDStat record = LoadStat(stat);
  const int32_t r = CARDSetStatus(chan, fileNo, &record);
  Trace("CARDSetStatus", r);
  return r;
}

// CARDInit itself: nothing beyond the card layer's initialisation; r3 is left as it is.
static void CARDInit_Gc(CpuContext*) { EnsureCardInit(); }

namespace {

// Fills in the third argument, 0, for each row. The address must equal the one in the matching
// func_ name below, as 0x80163474 does for func_80163474.
#define ROW(address, fn) CORVATH_NATIVE_ROW(address, fn, 0)
const NativeRegistrationRow kRows[] = {
    ROW(0x8016326C, CARDInit_Gc),
    ROW(0x80163474, CARDGetResultCode_Gc),
    ROW(0x801634A4, CARDFreeBlocks_Gc),
    ROW(0x80165BA8, CARDCheckExAsync_Gc),
    ROW(0x80166138, CARDCheckAsync_Gc),
    ROW(0x8016622C, CARDProbeEx_Gc),
    ROW(0x801668F0, CARDMountAsync_Gc),
    ROW(0x80166A90, CARDMount_Gc),
    ROW(0x80166B74, CARDUnmount_Gc),
    ROW(0x801673BC, CARDFormatAsync_Gc),
    ROW(0x80167878, CARDOpen_Gc),
    ROW(0x80167994, CARDClose_Gc),
    ROW(0x80167B20, CARDCreateAsync_Gc),
    ROW(0x80168028, CARDReadAsync_Gc),
    ROW(0x8016838C, CARDWriteAsync_Gc),
    ROW(0x80168544, CARDDeleteAsync_Gc),
    ROW(0x8016884C, CARDGetStatus_Gc),
    ROW(0x80168960, CARDSetStatusAsync_Gc),
    ROW(0x80168AD4, CARDSetStatus_Gc),
};
#undef ROW

// The initialiser exists for its side effect: it registers the table during static construction.
// It stands after kRows because objects in one source file are initialised in order of definition.
const bool kRegistered = RegisterNativeRows(kRows);

}  // namespace

// Under the translated functions' names, for direct calls of translated code.
void func_8016326C(CpuContext* ctx) { CARDInit_Gc(ctx); }
// The wrapper is a template argument, so the thunk knows its signature at compile time.
// CARDInit_Gc above needs no thunk, as it already takes the context.
void func_80163474(CpuContext* ctx) { AbiRawCpuThunk<&CARDGetResultCode_Gc>::Invoke(ctx); }
void func_801634A4(CpuContext* ctx) { AbiRawCpuThunk<&CARDFreeBlocks_Gc>::Invoke(ctx); }
void func_80165BA8(CpuContext* ctx) { AbiRawCpuThunk<&CARDCheckExAsync_Gc>::Invoke(ctx); }
void func_80166138(CpuContext* ctx) { AbiRawCpuThunk<&CARDCheckAsync_Gc>::Invoke(ctx); }
void func_8016622C(CpuContext* ctx) { AbiRawCpuThunk<&CARDProbeEx_Gc>::Invoke(ctx); }
void func_801668F0(CpuContext* ctx) { AbiRawCpuThunk<&CARDMountAsync_Gc>::Invoke(ctx); }
void func_80166A90(CpuContext* ctx) { AbiRawCpuThunk<&CARDMount_Gc>::Invoke(ctx); }
void func_80166B74(CpuContext* ctx) { AbiRawCpuThunk<&CARDUnmount_Gc>::Invoke(ctx); }
void func_801673BC(CpuContext* ctx) { AbiRawCpuThunk<&CARDFormatAsync_Gc>::Invoke(ctx); }
void func_80167878(CpuContext* ctx) { AbiRawCpuThunk<&CARDOpen_Gc>::Invoke(ctx); }
void func_80167994(CpuContext* ctx) { AbiRawCpuThunk<&CARDClose_Gc>::Invoke(ctx); }
void func_80167B20(CpuContext* ctx) { AbiRawCpuThunk<&CARDCreateAsync_Gc>::Invoke(ctx); }
void func_80168028(CpuContext* ctx) { AbiRawCpuThunk<&CARDReadAsync_Gc>::Invoke(ctx); }
void func_8016838C(CpuContext* ctx) { AbiRawCpuThunk<&CARDWriteAsync_Gc>::Invoke(ctx); }
void func_80168544(CpuContext* ctx) { AbiRawCpuThunk<&CARDDeleteAsync_Gc>::Invoke(ctx); }
void func_8016884C(CpuContext* ctx) { AbiRawCpuThunk<&CARDGetStatus_Gc>::Invoke(ctx); }
void func_80168960(CpuContext* ctx) { AbiRawCpuThunk<&CARDSetStatusAsync_Gc>::Invoke(ctx); }
void func_80168AD4(CpuContext* ctx) { AbiRawCpuThunk<&CARDSetStatus_Gc>::Invoke(ctx); }
