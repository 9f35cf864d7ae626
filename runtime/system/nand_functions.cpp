/*
 * Answers a guest's NAND file calls with files on the host. A guest path is read from guest
 * memory, translated to a host path and opened, and the descriptor number stored in the guest's
 * file-info record then names a slot in a shared handle table. Reads of existing files start on a
 * bare descriptor, while writes to an existing file normally go to a shadow copy that replaces the
 * original at close. The open has to come before any transfer, and the close accepts only a record
 * whose state byte is 1. Results are byte counts, positions or NAND status codes.
 */
#include "runtime/system/nand_functions.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/nand_host_files.h"

using namespace RuntimeNand;

namespace {

uint8_t Read8(uint32_t a) { return MemoryInline::ReadResolvedFallback<uint8_t>(a); }

// Writes text.size() + 1 bytes with no bound of its own, so the guest buffer must have room for
// the closing zero byte too.
void WriteGuestNandPath(uint32_t address, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) Memory::Write8(address + uint32_t(i), uint8_t(text[i]));
  Memory::Write8(address + uint32_t(text.size()), 0);
}

// Only for the %p in log lines: the value is a guest address, not a host pointer, and must not be
// dereferenced.
void* AsPointer(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }

// The transfers find their handle through the descriptor written here, and NANDClose_HLE closes
// only a record whose state is 1.
void MarkOpen(uint32_t info, int fd, uint8_t state) {
  Memory::Write32(info + kNandInfoFd, uint32_t(fd));
  Memory::Write8(info + kNandInfoState, state);
}

// The handle with its stream (made if it has none yet), or null.
FileHandle* StreamOf(int fd) {
  // Use this where a FILE is needed. A read open leaves only a descriptor in the slot, and
  // Stream() turns it into a stream on the first such call.
  FileHandle* h = GetHandle(fd);
  return h && h->Stream() ? h : nullptr;
}

// Opens a write shadow of an existing file; -1 when there is none (the caller writes in place).
int OpenShadow(const Path& host, int access) {
  // The scratch name follows from the host name alone, so a second shadow would discard the one in
  // use. Pending commit targets count as open too, which catches a file whose shadow is still
  // being written.
  if (IsHostPathOpen(host)) {
    LogNandWarning("NANDOpen", "WARNING: '%s' already has a live handle, writing in place", HostPathText(host).c_str());
    return -1;
  }
  const Path scratch = SafeTempPathFor(host);
  if (!DiscardStaleSafeTemp(scratch)) return -1;
  // The shadow needs the whole old content, because the guest may change only a few bytes and the
  // commit replaces the entire file.
  if (const std::error_code ec = NandCopyFile(host, scratch, true)) {
    LogNandWarning("NANDOpen", "WARNING: could not seed shadow '%s' (%s), writing in place",
                   HostPathText(scratch).c_str(), ec.message().c_str());
    NandRemove(scratch);
    return -1;
  }
  FILE* f = NandFopen(scratch, "r+b");
  if (!f) {
    LogNandWarning("NANDOpen", "WARNING: could not open shadow '%s', writing in place", HostPathText(scratch).c_str());
    NandRemove(scratch);
    return -1;
  }
  const int fd = AllocateFd(scratch.native(), f, access);
  // -2 is kept apart from -1 because writing in place would need a free descriptor as well.
  // AllocateFd owns the stream only when it succeeds, so it is closed here.
  if (fd < 0) {
    std::fclose(f);
    NandRemove(scratch);
    return -2;
  }
  // Without the target, the close would treat the scratch as a file written in place and leave the
  // original as it was.
  SetCommitTarget(fd, host);
  return fd;
}

int32_t NoFreeDescriptor(const char* caller) {
  LogNandError(caller, "FAILED: all %d file descriptors are open", kLastFileFd - kFirstFileFd + 1);
  return kNandHostFailure;
}

}  // namespace

namespace RuntimeNand {

std::string GuestText(uint32_t address) {
  std::string text;
  GuestText(address, text);
  return text;
}

// Clears `text` first, then takes 64 bytes at a time. A 70-character path takes all 64 bytes of
// the first chunk, finds the zero byte after 6 more in the second and returns there.
void GuestText(uint32_t address, std::string& text) {
  text.clear();
  constexpr uint32_t kChunk = 64;
  // Whole chunks where guest memory holds them, byte by byte at a region's end.
  while (text.size() < 1024 && Memory::Contains(address, kChunk)) {
    // Contains has just vouched for these 64 bytes, and strnlen stops at their end, so a chunk
    // without a zero byte is not read past.
    const char* p = reinterpret_cast<const char*>(Memory::GetPointer(address, kChunk));
    const size_t length = strnlen(p, kChunk);
    text.append(p, length);
    if (length < kChunk) {
      if (text.size() > 1024) text.resize(1024);
      return;
    }
    address += kChunk;
  }
  // Continues at the first address whose whole chunk is not available, adding to the text already
  // gathered, until a zero byte or 1024 characters.
  for (uint32_t a = address; text.size() < 1024; ++a) {
    const uint8_t c = Read8(a);
    if (c == 0) break;
    text += char(c);
  }
  if (text.size() > 1024) text.resize(1024);
}

}  // namespace RuntimeNand

// Both writes go to fixed guest addresses that belong to one SDK build. A game linked with another
// build would have unrelated data overwritten.
int32_t NANDInit_HLE() {
  ISFS_OpenLib_Initialize(GetPersistentCpuContext());
  WriteGuestNandPath(kNandCurrentDirText, CurrentNandDataDir());
  Memory::Write32(kNandLibraryState, 2);
  return kNandOk;
}

// Gives the title's data folder, the same one that translation puts before relative paths, so the
// two agree.
int32_t NANDGetCurrentDir_HLE(uint32_t buffer) {
  if (!buffer) return kNandInvalid;
  WriteGuestNandPath(buffer, CurrentNandDataDir());
  return kNandOk;
}

// The sizes asked for are used only in the error line. The answer is 0 for any request, and no
// host space is measured.
int32_t NANDCheck_HLE(uint32_t blockSize, uint32_t blockCount, uint32_t answer) {
  if (!answer || !Memory::Contains(answer, 4)) {
    LogNandError("NANDCheck", "FAILED: invalid four-byte result buffer 0x%08X (blockSize=%u blockCount=%u)", answer,
                 blockSize, blockCount);
    return kNandInvalid;
  }
  Memory::Write32(answer, 0);
  return kNandOk;
}

// Tries the cheapest route first: a descriptor for reads, a shadow for writes to an existing file,
// then a plain stream with fallbacks that create the file or its folders. The guest record is
// written only after a slot has been claimed, so a failed open leaves it unchanged.
int32_t NANDOpen_HLE(uint32_t path, uint32_t info, uint32_t access) {
  if (!path) {
    LogNandError("NANDOpen", "invalid params: path=%p fileInfo=0x%08X", AsPointer(path), info);
    return kNandInvalid;
  }
  // The two texts keep their storage from call to call.
  thread_local std::string guest, hostText;
  GuestText(path, guest);
  NandTrace("NANDOpen '%s' mode %u\n", guest.c_str(), access);
  if (!info) {
    LogNandError("NANDOpen", "invalid params: path=%p fileInfo=0x%08X", AsPointer(path), info);
    return kNandInvalid;
  }
  TranslateNandPathText(guest.c_str(), hostText);
  // Has to run before any open: a blank system save must be answered as missing, not handed to the
  // guest as an open file.
  if (auto code = NandCheckSystemSaveRead("NANDOpen", hostText, int(access), false)) return *code;
  const auto opened = [info](int fd) {
    NandTrace("NANDOpen -> fd %d (fileInfo 0x%08X)\n", fd, info);
    MarkOpen(info, fd, 1);
    return kNandOk;
  };
  const bool writes = access == 2 || access == 3;
  int readError = 0;
  if (access <= 1) {
    // A plain read open: the handle makes its stream only if a call needs one.
    const int file = NandOpenHostFile(hostText, "rb");
    if (file >= 0) {
      const int fd = AllocateReadFd(hostText, file, int(access));
      // The slot owns the descriptor only if one was claimed. Otherwise it is still ours and has
      // to be closed.
      if (fd < 0) {
        ::close(file);
        return NoFreeDescriptor("NANDOpen");
      }
      return opened(fd);
    }
    // The open returns a negated error number. It is kept because later calls may change errno.
    readError = -file;
  }
  const Path host(hostText);
  const char* mode = writes ? "r+b" : "rb";
  // A shadow is a copy of a regular file, so folders are left out, and a file that does not exist
  // yet has nothing to protect.
  if (writes && PathExists(host) && !IsDirectory(host)) {
    const int fd = OpenShadow(host, int(access));
    // -2 ends the open. -1 falls through, and the file is opened in place with "r+b".
    if (fd == -2) return NoFreeDescriptor("NANDOpen");
    if (fd >= 0) {
      MarkOpen(info, fd, 1);
      return kNandOk;
    }
  }
  FILE* f = nullptr;
  // Puts the read's error back, so that the EXDEV test below works alike for reads and writes.
  if (access <= 1)
    errno = readError;
  else
    f = NandFopen(host, mode);
  // EXDEV means that the path leads out of its root. RefuseEscape confirms it and logs, before any
  // fallback could create folders.
  if (!f && errno == EXDEV && RefuseEscape("NANDOpen", host)) return kNandInvalid;
  // The creating fallbacks only ever create: an existing file is never truncated.
  if (!f && access > 1) f = NandFopen(host, "w+bx");
  // Reached when the file could not be opened, often for want of its folder. A true result says
  // only that there was a parent to create, so the repeated open is the real test.
  if (!f && CreateParentDirectories(host)) f = NandFopen(host, access <= 1 ? "rb" : "w+bx");
  // The resource can be taken from the disc on first use. The guest's own text is compared, not
  // the translated path.
  if (!f && IsFaceLibResourcePath(guest.c_str()) && SeedFaceLibResource(host)) f = NandFopen(host, mode);
  if (!f) {
    LogNandError("NANDOpen", "FAILED to open '%s' (host '%s', mode %u)", guest.c_str(), HostPathText(host).c_str(),
                 access);
    return kNandNotFound;
  }
  const int fd = AllocateFd(host.native(), f, int(access));
  // On failure the stream was not taken over and must be closed here.
  if (fd < 0) {
    std::fclose(f);
    return NoFreeDescriptor("NANDOpen");
  }
  return opened(fd);
}

int32_t NANDClose_HLE(uint32_t info) {
  if (!info) {
    NandTrace("NANDClose fileInfo=0x%08X fd=%d\n", 0u, -1);
    return kNandInvalid;
  }
  const int fd = int32_t(Memory::Read32(info + kNandInfoFd));
  NandTrace("NANDClose fileInfo=0x%08X fd=%d\n", info, fd);
  const uint8_t state = Read8(info + kNandInfoState);
  if (state == 1) {
    // Not strict: a descriptor that is no longer in the table counts as closed. On a failed commit
    // the state byte stays 1.
    const int32_t result = CommitAndCloseFd("NANDClose", fd, false);
    if (result != kNandOk) return result;
    Memory::Write8(info + kNandInfoState, 2);
    return kNandOk;
  }
  // States 3 and 5 mark records of the safe open, which has its own close, so the handle is left
  // open.
  if (state == 3 || state == 5) {
    LogNandWarning("NANDClose", "WARNING: refusing safe-open handle (flag=%u), NANDSafeClose is required", state);
    return kNandInvalid;
  }
  LogNandWarning("NANDClose", "file not open (flag=%u)", state);
  return kNandInvalid;
}

namespace {

// The trace, the descriptor and its handle for a read or write; null (after the
// error line) when the record or the descriptor is bad.
FileHandle* TransferHandle(const char* name, uint32_t info, uint32_t length, bool needsStream) {
  const int fd = info ? int32_t(Memory::Read32(info + kNandInfoFd)) : -1;
  NandTrace("%s fileInfo=0x%08X fd=%d len=%u\n", name, info, fd, length);
  if (!info) return nullptr;
  // Reads can work on the bare descriptor. Writes need the stream, since NANDWrite_HLE uses
  // h->file directly.
  FileHandle* h = needsStream ? StreamOf(fd) : GetHandle(fd);
  if (h && !h->IsOpen()) h = nullptr;
  if (!h) LogNandError(name, "invalid fd=%d", fd);
  return h;
}

}  // namespace

// Returns the bytes read, which is less than `length` near the end of the file and 0 at it.
int32_t NANDRead_HLE(uint32_t info, uint32_t buffer, uint32_t length) {
  FileHandle* h = TransferHandle("NANDRead", info, length, false);
  if (!h) return kNandInvalid;
  // Leaves before GetPointer, so a zero-length call may pass any buffer address.
  if (length == 0) return 0;
  uint8_t* p = Memory::GetPointer(buffer, length);
  return int32_t(h->Read(p, length));
}

// Returns the bytes the stream accepted. On a shadowed file they land in the scratch and reach the
// original only at close.
int32_t NANDWrite_HLE(uint32_t info, uint32_t buffer, uint32_t length) {
  FileHandle* h = TransferHandle("NANDWrite", info, length, true);
  if (!h) return kNandInvalid;
  if (length == 0) return 0;
  const uint8_t* p = Memory::GetPointer(buffer, length);
  std::fseek(h->file.get(), 0, SEEK_CUR);  // a write may follow a read on the same stream
  const size_t n = std::fwrite(p, 1, length, h->file.get());
  std::fflush(h->file.get());
  return int32_t(n);
}

// Returns the new position from the start of the file: offset 16 with origin 1 at position 32
// gives 48. A read handle becomes a stream here and keeps its place, because fdopen continues at
// the descriptor's own offset.
int32_t NANDSeek_HLE(uint32_t info, int32_t offset, uint32_t origin) {
  if (!info) return kNandInvalid;
  const int fd = int32_t(Memory::Read32(info + kNandInfoFd));
  FileHandle* h = StreamOf(fd);
  if (!h) {
    LogNandError("NANDSeek", "invalid fd=%d", fd);
    return kNandInvalid;
  }
  if (std::fseek(h->file.get(), offset, NandSeekOrigin(int(origin))) != 0) return kNandHostFailure;
  return int32_t(std::ftell(h->file.get()));
}

int32_t NANDGetLength_HLE(uint32_t info, uint32_t lengthOut) {
  if (!info || !lengthOut) return kNandInvalid;
  const int fd = int32_t(Memory::Read32(info + kNandInfoFd));
  FileHandle* h = StreamOf(fd);
  if (!h) {
    LogNandError("NANDGetLength", "invalid fd=%d", fd);
    return kNandInvalid;
  }
  // The length is the upper half of the probe's result. A 300-byte file at position 20 gives
  // 0x0000012C00000014, and the shift leaves 300. The probe puts the position back.
  Memory::Write32(lengthOut, uint32_t(NandProbeFileExtent(h->file.get()) >> 32));
  return kNandOk;
}

// Makes an empty file and closes it at once. Permission and attribute are only traced.
int32_t NANDCreate_HLE(uint32_t path, uint32_t permission, uint32_t attribute) {
  if (!path) return kNandInvalid;
  const std::string guest = GuestText(path);
  NandTrace("NANDCreate '%s' perm 0x%X attr 0x%X\n", guest.c_str(), permission, attribute);
  const Path host = TranslateNandPath(guest.c_str());
  if (RefuseEscape("NANDCreate", host)) return kNandInvalid;
  CreateParentDirectories(host);
  if (PathExists(host)) return kNandExists;
  FilePtr f(NandFopen(host, "wbx"));
  if (f) return kNandOk;
  // Another creator may have come between the check above and this open. The "x" mode then fails
  // with EEXIST, which gets the same answer as the check.
  return errno == EEXIST ? kNandExists : kNandHostFailure;
}

// An empty folder is deleted like a file. One with entries fails and gives kNandHostFailure.
int32_t NANDDelete_HLE(uint32_t path) {
  if (!path) return kNandInvalid;
  const std::string guest = GuestText(path);
  NandTrace("NANDDelete '%s'\n", guest.c_str());
  const Path host = TranslateNandPath(guest.c_str());
  if (RefuseEscape("NANDDelete", host)) return kNandInvalid;
  if (!PathExists(host)) return kNandNotFound;
  return NandRemove(host) ? kNandOk : kNandHostFailure;
}

int32_t NANDCreateDir_HLE(uint32_t path) {
  if (!path) return kNandInvalid;
  const std::string guest = GuestText(path);
  NandTrace("NANDCreateDir '%s'\n", guest.c_str());
  const Path host = TranslateNandPath(guest.c_str());
  if (RefuseEscape("NANDCreateDir", host)) return kNandInvalid;
  // Must come before PathExists, which is true for folders as well: an existing folder is a
  // success, an existing file is kNandExists.
  if (IsDirectory(host)) return kNandOk;
  if (PathExists(host)) return kNandExists;
  return CreateDirectoryPath(host) ? kNandOk : kNandHostFailure;
}

// Only the existence of the path is looked up. The eight bytes of the status record are set to
// zero for files and folders alike.
int32_t NANDGetStatus_HLE(uint32_t path, uint32_t status) {
  if (!path) return kNandInvalid;
  const std::string guest = GuestText(path);
  NandTrace("NANDGetStatus '%s'\n", guest.c_str());
  if (!status) return kNandInvalid;
  const Path host = TranslateNandPath(guest.c_str());
  if (RefuseEscape("NANDGetStatus", host)) return kNandInvalid;
  if (!PathExists(host)) return kNandNotFound;
  Memory::Write32(status, 0);
  Memory::Write32(status + 4, 0);
  return kNandOk;
}

int32_t NANDGetType_HLE(uint32_t path, uint32_t type) {
  if (!path) return kNandInvalid;
  const std::string guest = GuestText(path);
  NandTrace("NANDGetType '%s'\n", guest.c_str());
  if (!type) return kNandInvalid;
  const Path host = TranslateNandPath(guest.c_str());
  if (RefuseEscape("NANDGetType", host)) return kNandInvalid;
  if (!PathExists(host)) return kNandNotFound;
  // 2 is a folder. Whatever else exists is reported as 1.
  Memory::Write8(type, IsDirectory(host) ? 2 : 1);
  return kNandOk;
}

namespace {

// Publishes the copy at the target without ever replacing what is there.
std::error_code PublishNoReplace(const Path& from, const Path& to, bool isFolder) {
  // A hard link is tried first because it fails when the target exists. Folders cannot be
  // hard-linked. The copy's first name stays in the claimed folder and goes with its clean-up.
  if (!isFolder) {
    const std::error_code linked = NandHardLink(from, to);
    if (!linked || linked == std::errc::file_exists) return linked;
  }
  const std::error_code moved = NandMoveNoReplace(from, to);
  if (!moved || moved == std::errc::file_exists) return moved;
  // A plain rename would replace a file at the target, so existence is tested just before it.
  if (PathExists(to)) return std::make_error_code(std::errc::file_exists);
  return NandRenameRaw(from, to);
}

// A failure is only logged, since the result of the move does not depend on it.
void CleanUpClaim(const Path& claimed) {
  if (const std::error_code ec = NandRemoveAll(claimed))
    LogNandError("NANDMove", "failed to clean up temporary directory '%s': %s", HostPathText(claimed).c_str(),
                 ec.message().c_str());
}

// Copies into a temporary folder inside the destination, so the last step stays on that file
// system and no half-written copy shows under the target name. The source is removed only after
// the copy is published.
int32_t MoveAcrossDevices(const Path& source, const Path& folder, const Path& target) {
  static std::atomic<uint32_t> moveSequence{0};
  Path claimed;
  // Creating a folder fails if the name is taken, so success means that the name is ours. Only
  // that failure leads to another try.
  for (int attempt = 0; attempt < 128 && claimed.empty(); ++attempt) {
    const Path candidate = folder / (".nandmove-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(moveSequence.fetch_add(1)) + "-" + std::to_string(attempt));
    const std::error_code ec = CreateSingleDirectory(candidate);
    if (!ec) claimed = candidate;
    else if (ec != std::errc::file_exists) {
      LogNandError("NANDMove", "failed to claim temporary directory '%s': %s", HostPathText(candidate).c_str(),
                   ec.message().c_str());
      return kNandHostFailure;
    }
  }
  if (claimed.empty()) {
    LogNandError("NANDMove", "could not claim a unique temporary directory");
    return kNandHostFailure;
  }
  const bool isFolder = IsDirectory(source);
  const Path copy = claimed / source.filename();
  if (const std::error_code ec = NandCopyTree(source, copy)) {
    LogNandError("NANDMove", "cross-mount copy failed: %s", ec.message().c_str());
    CleanUpClaim(claimed);
    return kNandHostFailure;
  }
  if (const std::error_code ec = PublishNoReplace(copy, target, isFolder)) {
    LogNandError("NANDMove", "failed to publish cross-mount copy: %s", ec.message().c_str());
    CleanUpClaim(claimed);
    return kNandHostFailure;
  }
  CleanUpClaim(claimed);
  if (const std::error_code ec = NandRemoveAll(source)) {
    LogNandError("NANDMove", "copy succeeded but source removal failed: %s", ec.message().c_str());
    // A folder may have lost some entries by now, so its published copy is kept as the complete
    // one. For a single file the published copy is removed again, which undoes the move.
    if (isFolder) {
      LogNandWarning("NANDMove", "preserving published directory copy after partial source removal");
    } else if (const std::error_code back = NandRemoveAll(target)) {
      LogNandError("NANDMove", "failed to roll back destination '%s': %s", HostPathText(target).c_str(),
                   back.message().c_str());
    }
    return kNandHostFailure;
  }
  LogNandWarning("NANDMove", "used copy/remove fallback across mounts");
  return kNandOk;
}

}  // namespace

int32_t NANDMove_HLE(uint32_t path, uint32_t destinationFolder) {
  // Lets one move run at a time, so the checks and the move that follows are not mixed with those
  // of another NANDMove_HLE call.
  static std::mutex moveMutex;
  std::lock_guard lock(moveMutex);
  if (!path || !destinationFolder) return kNandInvalid;
  const Path source = TranslateNandPath(GuestText(path).c_str());
  const Path folder = TranslateNandPath(GuestText(destinationFolder).c_str());
  // An empty guest path translates to an empty host path and ends here.
  if (source.filename().empty()) return kNandInvalid;
  if (RefuseEscape("NANDMove", source) || RefuseEscape("NANDMove", folder)) return kNandInvalid;
  // The destination names a folder and the source keeps its own name: moving /tmp/a.bin to /b
  // gives /b/a.bin.
  const Path target = folder / source.filename();
  if (!PathExists(source) || !IsDirectory(folder)) return kNandNotFound;
  if (PathExists(target)) return kNandExists;
  const std::error_code ec = NandMoveNoReplace(source, target);
  if (!ec) return kNandOk;
  if (ec == std::errc::file_exists) return kNandExists;
  // A rename cannot cross file systems. Only that error leads to copying, and any other ends the
  // move.
  if (ec != std::errc::cross_device_link) {
    LogNandError("NANDMove", "FAILED error=%d message='%s'", ec.value(), ec.message().c_str());
    return kNandHostFailure;
  }
  return MoveAcrossDevices(source, folder, target);
}

int32_t contentFastOpenNAND_HLE() { return kFsNotFound; }
int32_t contentReadNAND_HLE() { return kFsInvalid; }

namespace RuntimeNand {

// A new replacement must be added to this table, or a game that binds only that one is not
// noticed.
bool AnyReplacementRegistered() {
  static const void* const kReplacements[] = {
      reinterpret_cast<const void*>(&NANDInit_HLE),
      reinterpret_cast<const void*>(&NANDGetCurrentDir_HLE),
      reinterpret_cast<const void*>(&NANDCheck_HLE),
      reinterpret_cast<const void*>(&NANDOpen_HLE),
      reinterpret_cast<const void*>(&NANDClose_HLE),
      reinterpret_cast<const void*>(&NANDRead_HLE),
      reinterpret_cast<const void*>(&NANDWrite_HLE),
      reinterpret_cast<const void*>(&NANDSeek_HLE),
      reinterpret_cast<const void*>(&NANDGetLength_HLE),
      reinterpret_cast<const void*>(&NANDCreate_HLE),
      reinterpret_cast<const void*>(&NANDDelete_HLE),
      reinterpret_cast<const void*>(&NANDCreateDir_HLE),
      reinterpret_cast<const void*>(&NANDMove_HLE),
      reinterpret_cast<const void*>(&NANDGetStatus_HLE),
      reinterpret_cast<const void*>(&NANDGetType_HLE),
      reinterpret_cast<const void*>(&contentFastOpenNAND_HLE),
      reinterpret_cast<const void*>(&contentReadNAND_HLE),
      reinterpret_cast<const void*>(&NANDSafeOpen_HLE),
      reinterpret_cast<const void*>(&NANDSafeClose_HLE),
      reinterpret_cast<const void*>(&NANDOpenAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateOpenAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateSafeOpenAsync_HLE),
      reinterpret_cast<const void*>(&NANDCloseAsync_HLE),
      reinterpret_cast<const void*>(&NANDSafeCloseAsync_HLE),
      reinterpret_cast<const void*>(&NANDReadAsync_HLE),
      reinterpret_cast<const void*>(&NANDWriteAsync_HLE),
      reinterpret_cast<const void*>(&NANDSeekAsync_HLE),
      reinterpret_cast<const void*>(&NANDGetLengthAsync_HLE),
      reinterpret_cast<const void*>(&NANDCreateAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateCreateAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateCreateDirAsync_HLE),
      reinterpret_cast<const void*>(&NANDDeleteAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateDeleteAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateGetStatusAsync_HLE),
      reinterpret_cast<const void*>(&NANDPrivateGetTypeAsync_HLE),
      reinterpret_cast<const void*>(&NANDCheckAsync_HLE),
      reinterpret_cast<const void*>(&NANDChangeDirAsync_HLE),
      reinterpret_cast<const void*>(&ISFS_OpenLib_HLE_80169BCC),
  };
  return AnyHostFunctionRegistered(kReplacements, std::size(kReplacements)) || AnyIosReplacementRegistered();
}

bool AnyHostFunctionRegistered(const void* const* hosts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto record = TranslatedFunctionRegistry::FindByHostAddress(hosts[i]);
    if (record && record->hostFunction == hosts[i]) return true;
  }
  return false;
}

}  // namespace RuntimeNand
