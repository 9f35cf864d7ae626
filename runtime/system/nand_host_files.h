// The host side of the console's NAND: console paths turned into host paths
// under the NAND root (or the Riivolution save folder), the table of open host
// files behind the guest's descriptors, write shadows committed on close, the
// system-save read guard, and seeding of the face-library resource.
//
// Every host path is confined: it must resolve, links included, beneath the
// NAND root or the save redirect folder. The file functions below only ever
// reach the file system through openat2(RESOLVE_BENEATH) and *at calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "runtime/platform/host_files.h"

namespace RuntimeNand {

using Path = std::filesystem::path;

// NAND codes and file-system device codes.
inline constexpr int32_t kNandOk = 0;
inline constexpr int32_t kNandScratchStuck = -1;
inline constexpr int32_t kNandExists = -6;
inline constexpr int32_t kNandInvalid = -8;
inline constexpr int32_t kNandNotFound = -12;
inline constexpr int32_t kNandHostFailure = -64;
inline constexpr int32_t kFsInvalid = -101;
inline constexpr int32_t kFsNotFound = -106;
inline constexpr int32_t kFsHostFailure = -114;

inline constexpr char kFaceLibResourceName[] = "RFL_Res.dat";
inline constexpr char kNandSafeTempSuffix[] = ".nandsafe.tmp";
inline constexpr char kSystemSaveName[] = "tvqsv.dat";

// File descriptors: 100-1999, so they never meet the device (1, 3, 4),
// network (2000 up) or SHA (65537 up) numbers.
inline constexpr int kFirstFileFd = 100;
inline constexpr int kLastFileFd = 1999;

// Current title and folders.
uint32_t CurrentTessaryTitleIdLo();
std::string CurrentNandDataDir();
const Path& GetNandBasePath();

// Paths.
Path TranslateNandPath(const char* nandPath);
// The same host path as text, without building a path object; the second
// form reuses the storage of `text`.
std::string TranslateNandPathText(const char* nandPath);
void TranslateNandPathText(const char* nandPath, std::string& text);
Path BuildHostNandPath(const std::string& normalized);
std::string NormalizeNandPath(const std::string& path);
std::string HostPathText(const Path& path);

// Confinement. True (after one "[nand]" line under the caller's name) when the
// path leaves its root, lexically or through a link.
bool RefuseEscape(const char* caller, const Path& hostPath);

// Host file functions: confined, never throw, a failure is the result.
// NandFopen takes "rb", "r+b", "wb", "w+b", and "wbx"/"w+bx" that only create a
// missing file. A path that escapes fails with errno EXDEV.
FILE* NandFopen(const Path& path, const char* mode);
// The same open without a stream: the host descriptor, or -errno.
int NandOpenHostFile(const std::string& path, const char* mode);
bool NandRemove(const Path& path);
bool NandRename(const Path& from, const Path& to);
bool PathExists(const Path& path);
bool IsDirectory(const Path& path);
bool IsRegularFile(const Path& path);
// The names in a folder (not "." and ".."), unsorted; empty when it cannot be listed.
std::vector<std::string> NandListFolder(const Path& path);
bool CreateParentDirectories(const Path& path);
bool CreateDirectoryPath(const Path& path);
// One level; the error is the platform's (EEXIST for an existing entry).
std::error_code CreateSingleDirectory(const Path& path);
// Copies a file; without `overwrite` an existing target is an error (EEXIST).
std::error_code NandCopyFile(const Path& from, const Path& to, bool overwrite);
// Copies a file or a folder with everything in it; links are copied as links.
std::error_code NandCopyTree(const Path& from, const Path& to);
// Removes an entry and, for a folder, everything in it; links are not followed.
std::error_code NandRemoveAll(const Path& path);
std::error_code NandHardLink(const Path& from, const Path& to);
std::error_code NandMoveNoReplace(const Path& from, const Path& to);
// Plain rename that replaces; the platform's error (EXDEV across devices).
std::error_code NandRenameRaw(const Path& from, const Path& to);
int NandSeekOrigin(int whence);
uint64_t NandProbeFileExtent(FILE* stream);

// Handles.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An open file. A plain read open holds only the host descriptor until a call
// needs a C stream (a seek, a length, a write attempt, a device call).
struct FileHandle {
  FilePtr file;
  HostFiles::UniqueFd descriptor;  // the file while it has no stream
  std::string hostPath;
  int32_t mode = 0;
  uint32_t position = 0;
  Path commitTarget;

  bool IsOpen() const { return file || descriptor.ok(); }
  // The stream, made from the descriptor ("rb") on first use; null when that fails.
  FILE* Stream();
  // fread(buffer, 1, length) on the stream, or the reads it would make on the descriptor.
  size_t Read(void* buffer, size_t length);
};

// -1 when every descriptor of the range is open.
int AllocateFd(std::string hostPath, FILE* stream, int mode);
// A read handle on a host descriptor, without a stream yet; -1 as above.
int AllocateReadFd(const std::string& hostPath, int descriptor, int mode);
FileHandle* GetHandle(int fd);
void SetCommitTarget(int fd, const Path& target);
void CloseFd(int fd);
bool IsHostPathOpen(const Path& path);
size_t OpenHandleCount();
Path SafeTempPathFor(const Path& path);
bool DiscardStaleSafeTemp(const Path& scratch);
int32_t CommitAndCloseFd(const char* caller, int fd, bool strict);

// Guards, seeding and logging.
std::optional<int32_t> NandCheckSystemSaveRead(const char* caller, const std::string& hostPath, int mode,
                                               bool deviceCodes);
bool IsFaceLibResourcePath(const char* nandPath);
bool SeedFaceLibResource(const Path& hostPath);
// The bytes of the file named `name` (by full name or its own) in a U8 archive.
std::optional<std::vector<uint8_t>> ExtractFromU8(const uint8_t* archive, size_t size, const char* name);
// A trace line's format: literal runs and the conversions %s %d %u %X %08X,
// each checked while compiling against its argument's type.
namespace trace_detail {
union Arg {
  const char* text;
  uint32_t number;
};
inline constexpr size_t kMaxConversions = 8;
inline constexpr size_t kMaxText = 80;
struct Split {
  uint8_t count = 0;
  char kinds[kMaxConversions] = {};  // 's', 'd', 'u', 'X', or 'H' for %08X
  uint8_t starts[kMaxConversions + 1] = {};
  uint8_t lengths[kMaxConversions + 1] = {};
};
// False for a conversion it does not know, too many of them or a format too long.
constexpr bool SplitFormat(const char* format, Split& split) {
  size_t at = 0, runStart = 0;
  for (; format[at]; ++at) {
    if (format[at] != '%') continue;
    if (split.count == kMaxConversions) return false;
    split.starts[split.count] = uint8_t(runStart);
    split.lengths[split.count] = uint8_t(at - runStart);
    char kind = format[at + 1];
    if (kind == '0' && format[at + 2] == '8' && format[at + 3] == 'X') {
      kind = 'H';
      at += 2;
    }
    if (kind != 's' && kind != 'd' && kind != 'u' && kind != 'X' && kind != 'H') return false;
    split.kinds[split.count++] = kind;
    ++at;
    runStart = at + 1;
  }
  split.starts[split.count] = uint8_t(runStart);
  split.lengths[split.count] = uint8_t(at - runStart);
  return at <= kMaxText;
}
template <typename T>
consteval char KindOf() {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) return 's';
  else if constexpr (std::is_same_v<T, int>) return 'd';
  else if constexpr (std::is_same_v<T, unsigned>) return 'u';
  else return 0;
}
inline Arg Pack(const char* text) { return Arg{.text = text}; }
inline Arg Pack(int value) { return Arg{.number = uint32_t(value)}; }
inline Arg Pack(unsigned value) { return Arg{.number = value}; }
void Write(const char* format, const Arg* args);
}  // namespace trace_detail

template <typename... Args>
struct TraceFormat {
  // Not a constant expression (so the build stops) when the format and the
  // arguments differ; so `text` is always a literal.
  consteval TraceFormat(const char* format) : text(format) {
    trace_detail::Split split;
    if (!trace_detail::SplitFormat(format, split) || split.count != sizeof...(Args))
      throw "trace format and arguments differ";
    constexpr char argumentKinds[] = {trace_detail::KindOf<Args>()..., 0};
    for (size_t i = 0; i < split.count; ++i) {
      const char kind = split.kinds[i];
      if (argumentKinds[i] != (kind == 'X' || kind == 'H' ? 'u' : kind)) throw "trace format and arguments differ";
    }
  }
  const char* text;
};

// One "[nand] [trace] " line on standard error, written at once.
template <typename... Args>
void NandTrace(TraceFormat<std::type_identity_t<Args>...> format, Args... args) {
  const trace_detail::Arg packed[] = {trace_detail::Pack(args)..., {}};
  trace_detail::Write(format.text, packed);
}
void LogNandError(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogNandWarning(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace RuntimeNand

namespace RuntimeNandSave {
// 0 missing, 1 empty or all zero, 2 data, 3 cannot inspect.
int InspectFile(const std::filesystem::path& path);
// 0 go on, 1 blank, 2 inspection failed, 3 blank but its scratch file holds data.
int CheckRead(const std::string& path, int mode);
}  // namespace RuntimeNandSave
