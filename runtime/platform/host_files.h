// Linux stand-ins for the file calls the console services make: streams opened
// by UTF-8 path, forced commits to disk, durable and non-replacing moves, and
// opens confined beneath a folder. Errors are errno values.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>

namespace HostFiles {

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
