// The safe open and close, and the asynchronous NAND functions: each does its
// work at once and queues the guest's callback with the result.
#include <cstdio>

#include "runtime/core/memory.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"

using namespace RuntimeNand;

namespace {

// Carries out NAND requests at once and hands the result to the guest twice, as the return value
// and through a queued callback. Safe opens for writing work on a scratch copy: NANDSafeOpen_HLE
// seeds it and records the real file as commit target, and NANDSafeClose_HLE commits it. The state
// byte in the guest's info block links the two, so a safe close acts only on a block that an open
// has marked. The asynchronous functions wrap their synchronous counterparts and add no checks of
// their own.
int32_t Queued(int32_t result, uint32_t callback, uint32_t block) {
  NandQueueIosCallback(callback, result, block);
  return result;
}

// Called only after everything else has succeeded, because state 3 is what makes NANDSafeClose_HLE
// trust the stored descriptor.
void MarkSafeOpen(uint32_t info, int fd) {
  Memory::Write32(info + kNandInfoFd, uint32_t(fd));
  Memory::Write8(info + kNandInfoState, 3);
}

}  // namespace

int32_t NANDSafeOpen_HLE(uint32_t path, uint32_t info, uint32_t access) {
  if (!path || !info) {
    LogNandError("NANDSafeOpen", "invalid params: path=%p fileInfo=0x%08X", reinterpret_cast<void*>(uintptr_t(path)),
                 info);
    return kNandInvalid;
  }
  if (access < 1 || access > 3) {
    LogNandError("NANDSafeOpen", "FAILED: invalid access type %u", access);
    return kNandInvalid;
  }
  const std::string guest = GuestText(path);
  const Path host = TranslateNandPath(guest.c_str());
  if (host.empty()) {
    LogNandError("NANDSafeOpen", "FAILED to translate path '%s'", guest.c_str());
    return kNandInvalid;
  }
  if (RefuseEscape("NANDSafeOpen", host)) return kNandInvalid;
  // Written before the file is opened, so a failed open can leave a new access value behind; the
  // state byte is not touched in that case.
  Memory::Write8(info + kNandInfoAccess, uint8_t(access));
  // Reading needs no scratch copy: the real file is opened and no commit target is set.
  if (access == 1) {
    if (auto code = NandCheckSystemSaveRead("NANDSafeOpen", host.native(), 1, false)) return *code;
    FILE* f = NandFopen(host, "rb");
    // Seeding is tried only after a first open has failed, and the file is then opened once more.
    if (!f && IsFaceLibResourcePath(guest.c_str()) && SeedFaceLibResource(host)) f = NandFopen(host, "rb");
    if (!f) {
      LogNandError("NANDSafeOpen", "FAILED to open '%s' for reading", HostPathText(host).c_str());
      return kNandNotFound;
    }
    const int fd = AllocateFd(host.native(), f, 1);
    if (fd < 0) {
      // The stream has no owner until AllocateFd succeeds, so it must be closed here.
      std::fclose(f);
      LogNandError("NANDSafeOpen", "FAILED: all %d file descriptors are open", kLastFileFd - kFirstFileFd + 1);
      return kNandHostFailure;
    }
    MarkSafeOpen(info, fd);
    return kNandOk;
  }
  if (!PathExists(host)) {
    LogNandError("NANDSafeOpen", "FAILED: '%s' does not exist, safe open never creates it", HostPathText(host).c_str());
    return kNandNotFound;
  }
  if (IsDirectory(host)) {
    LogNandError("NANDSafeOpen", "FAILED: '%s' is a directory", HostPathText(host).c_str());
    return kNandInvalid;
  }
  // From here on the guest works on a copy, and the real file keeps its old contents until the
  // safe close.
  const Path scratch = SafeTempPathFor(host);
  // A scratch file left by an earlier open has to go first, or its old contents could be mistaken
  // for this session's.
  if (!DiscardStaleSafeTemp(scratch)) return kNandScratchStuck;
  // The copy gives the guest the current contents to change in part, and "r+b" below needs the
  // file to exist.
  if (const std::error_code ec = NandCopyFile(host, scratch, true)) {
    LogNandError("NANDSafeOpen", "FAILED to seed scratch file '%s' from '%s': %s", HostPathText(scratch).c_str(),
                 HostPathText(host).c_str(), ec.message().c_str());
    // A failed copy may have left part of a file behind, which is removed so that it does not
    // linger.
    NandRemove(scratch);
    return kNandHostFailure;
  }
  FILE* f = NandFopen(scratch, "r+b");
  if (!f) {
    LogNandError("NANDSafeOpen", "FAILED to open scratch file '%s'", HostPathText(scratch).c_str());
    NandRemove(scratch);
    return kNandHostFailure;
  }
  // The descriptor is registered under the scratch path, so reads and writes through it do not
  // reach the real file.
  const int fd = AllocateFd(scratch.native(), f, int(access));
  if (fd < 0) {
    // Closed before it is removed, since some hosts refuse to delete an open file.
    std::fclose(f);
    NandRemove(scratch);
    LogNandError("NANDSafeOpen", "FAILED: all %d file descriptors are open", kLastFileFd - kFirstFileFd + 1);
    return kNandHostFailure;
  }
  // Ties the descriptor to the real path, which the commit needs because the handle itself names
  // only the scratch file.
  SetCommitTarget(fd, host);
  MarkSafeOpen(info, fd);
  return kNandOk;
}

int32_t NANDSafeClose_HLE(uint32_t info) {
  if (!info) return kNandInvalid;
  uint8_t state = 0;
  // The info address comes from the guest and may be unmapped; the violation is caught and becomes
  // kNandInvalid.
  try {
    state = MemoryInline::ReadResolvedFallback<uint8_t>(info + kNandInfoState);
  } catch (const Memory::AccessViolation&) {
    LogNandError("NANDSafeClose", "memory access violation while reading open flag");
    return kNandInvalid;
  }
  // State 1 comes from a plain open, which has no scratch file to commit.
  if (state == 1) {
    LogNandWarning("NANDSafeClose", "WARNING: handle was opened with NANDOpen (flag=%u) -> plain close", 1u);
    return NANDClose_HLE(info);
  }
  // Any other state counts as nothing to do, so closing a block twice returns kNandOk: the first
  // close turned 3 into 4, which stops here.
  if (state != 3 && state != 5) return kNandOk;
  const int fd = int32_t(Memory::Read32(info + kNandInfoFd));
  const int32_t result = CommitAndCloseFd("NANDSafeClose", fd, true);
  // On failure the state byte keeps its value, so a later safe close takes this path again.
  if (result != kNandOk) return result;
  // 3 becomes 4 and 5 becomes 6, so the closed state still shows which open state it came from.
  Memory::Write8(info + kNandInfoState, state == 3 ? 4 : 6);
  return kNandOk;
}

int32_t NANDOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t callback, uint32_t block) {
  // The open has filled in the info block before the callback is queued, so the callback can use
  // it straight away.
  return Queued(NANDOpen_HLE(path, info, access), callback, block);
}
int32_t NANDPrivateOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t callback, uint32_t block) {
  return Queued(NANDOpen_HLE(path, info, access), callback, block);
}
// The two unnamed arguments are ignored; they hold the places of the guest's call so that callback
// and block are read from the right ones.
int32_t NANDPrivateSafeOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t, uint32_t,
                                     uint32_t callback, uint32_t block) {
  return Queued(NANDSafeOpen_HLE(path, info, access), callback, block);
}
int32_t NANDCloseAsync_HLE(uint32_t info, uint32_t callback, uint32_t block) {
  return Queued(NANDClose_HLE(info), callback, block);
}
int32_t NANDSafeCloseAsync_HLE(uint32_t info, uint32_t callback, uint32_t block) {
  return Queued(NANDSafeClose_HLE(info), callback, block);
}
int32_t NANDReadAsync_HLE(uint32_t info, uint32_t buffer, uint32_t length, uint32_t callback, uint32_t block) {
  // The buffer is already filled when this returns, and the read's result serves as both return
  // value and callback result.
  return Queued(NANDRead_HLE(info, buffer, length), callback, block);
}
int32_t NANDWriteAsync_HLE(uint32_t info, uint32_t buffer, uint32_t length, uint32_t callback, uint32_t block) {
  return Queued(NANDWrite_HLE(info, buffer, length), callback, block);
}
int32_t NANDSeekAsync_HLE(uint32_t info, int32_t offset, uint32_t origin, uint32_t callback, uint32_t block) {
  return Queued(NANDSeek_HLE(info, offset, origin), callback, block);
}
int32_t NANDGetLengthAsync_HLE(uint32_t info, uint32_t lengthOut, uint32_t callback, uint32_t block) {
  return Queued(NANDGetLength_HLE(info, lengthOut), callback, block);
}
int32_t NANDCreateAsync_HLE(uint32_t path, uint32_t permission, uint32_t attribute, uint32_t callback, uint32_t block) {
  return Queued(NANDCreate_HLE(path, permission, attribute), callback, block);
}
int32_t NANDPrivateCreateAsync_HLE(uint32_t path, uint32_t permission, uint32_t attribute, uint32_t callback,
                                   uint32_t block) {
  return Queued(NANDCreate_HLE(path, permission, attribute), callback, block);
}
// The two unnamed arguments are dropped, as NANDCreateDir_HLE takes only the path.
int32_t NANDPrivateCreateDirAsync_HLE(uint32_t path, uint32_t, uint32_t, uint32_t callback, uint32_t block) {
  return Queued(NANDCreateDir_HLE(path), callback, block);
}
int32_t NANDDeleteAsync_HLE(uint32_t path, uint32_t callback, uint32_t block) {
  return Queued(NANDDelete_HLE(path), callback, block);
}
int32_t NANDPrivateDeleteAsync_HLE(uint32_t path, uint32_t callback, uint32_t block) {
  return Queued(NANDDelete_HLE(path), callback, block);
}
int32_t NANDPrivateGetStatusAsync_HLE(uint32_t path, uint32_t status, uint32_t callback, uint32_t block) {
  return Queued(NANDGetStatus_HLE(path, status), callback, block);
}
int32_t NANDPrivateGetTypeAsync_HLE(uint32_t path, uint32_t type, uint32_t callback, uint32_t block) {
  return Queued(NANDGetType_HLE(path, type), callback, block);
}
int32_t NANDCheckAsync_HLE(uint32_t blockSize, uint32_t blockCount, uint32_t answer, uint32_t callback,
                           uint32_t block) {
  return Queued(NANDCheck_HLE(blockSize, blockCount, answer), callback, block);
}
// The path is ignored and no folder changes; the guest just gets kNandOk, directly and through its
// callback.
int32_t NANDChangeDirAsync_HLE(uint32_t, uint32_t callback, uint32_t block) { return Queued(kNandOk, callback, block); }
