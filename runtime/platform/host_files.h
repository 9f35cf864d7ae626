// Linux stand-ins for the file calls the console services make: streams opened
// by UTF-8 path, forced commits to disk, durable and non-replacing moves, and
// opens confined beneath a folder. Errors are errno values.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>

namespace HostFiles {

// An owned descriptor; negative values (an -errno result included) own nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Copies everything from one descriptor's position to the other's; 0 or an errno.
int CopyDescriptor(int in, int out);

// fopen on a UTF-8 path; host paths are bytes here, so no widening is needed.
FILE* OpenUtf8(const std::filesystem::path& path, const char* mode);

// Forces a descriptor's data to disk (the stand-in for _commit).
bool CommitToDisk(int fd);
// fsync of an open folder, so that a rename within it survives a power loss.
bool SyncFolder(int dirFd);

// A replacing move written through: renameat, then fsync of both folders.
bool MoveReplacing(int fromDir, const char* from, int toDir, const char* to, int& error);
// A move that never replaces: renameat2(RENAME_NOREPLACE), or link + unlink on
// file systems that refuse it. EEXIST when the target is there. Written through.
bool MoveNoReplace(int fromDir, const char* from, int toDir, const char* to, int& error);

// The error number of the last failed call, for log lines.
int LastErrorNumber();

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: the path (relative;
// "" or "." is the folder itself) must resolve beneath dirFd, links included.
// Returns the descriptor, or -errno (EXDEV for a path that leaves the folder).
int OpenBeneath(int dirFd, const char* relative, int flags, mode_t mode = 0);

}  // namespace HostFiles
