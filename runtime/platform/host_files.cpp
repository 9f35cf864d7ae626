/*
 * Wraps descriptor-level copying, renaming, syncing and confined opening. Error reporting differs:
 * CopyDescriptor returns the errno value itself, with 0 for success, the two move functions fill
 * their error argument, and OpenBeneath returns a negative errno in place of a descriptor. After a
 * successful move the affected folders are synced so that the changed entries are written out; the
 * outcome of that sync does not alter the result.
 */
#include "runtime/platform/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace HostFiles {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, moving an object onto itself would close its descriptor and leave it empty.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int CopyDescriptor(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      // write may take fewer bytes than offered, so the loop continues from done until the whole
      // block is out.
      const ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

FILE* OpenUtf8(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool CommitToDisk(int fd) { return fd >= 0 && ::fsync(fd) == 0; }

bool SyncFolder(int dirFd) {
  // An O_PATH descriptor cannot be synced; reopen the folder for reading.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool MoveReplacing(int fromDir, const char* from, int toDir, const char* to, int& error) {
  if (::renameat(fromDir, from, toDir, to) != 0) {
    error = errno;
    return false;
  }
  SyncFolder(toDir);
  if (fromDir != toDir) SyncFolder(fromDir);
  error = 0;
  return true;
}

bool MoveNoReplace(int fromDir, const char* from, int toDir, const char* to, int& error) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
    SyncFolder(toDir);
    if (fromDir != toDir) SyncFolder(fromDir);
    error = 0;
    return true;
  }
  error = errno;
  // Only errors meaning that the flag or the call is unsupported reach the fallback; EEXIST, for
  // instance, is returned as it is.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return false;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::linkat(fromDir, from, toDir, to, 0) != 0) {
    error = errno;
    return false;
  }
  ::unlinkat(fromDir, from, 0);
  SyncFolder(toDir);
  if (fromDir != toDir) SyncFolder(fromDir);
  error = 0;
  return true;
}

int LastErrorNumber() { return errno; }

int OpenBeneath(int dirFd, const char* relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // The kernel refuses a lookup that leaves dirFd, whether by an absolute path, by .. or by a
  // symbolic link.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = (relative && *relative) ? relative : ".";
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN || errno == EINTR) continue;  // a concurrent rename raced the lookup
    return -errno;
  }
}

}  // namespace HostFiles
