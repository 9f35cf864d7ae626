/*
 * Keeps the guest's NAND storage inside fixed host folders. A guest path is normalised and placed
 * under the NAND root or the active save redirect, and each host operation then finds the root
 * again and works beneath that root's descriptor. Open files sit in a fixed table whose slots are
 * claimed and released under g_fdMutex. A slot may carry a commit target, and CommitAndCloseFd
 * moves the scratch file onto it after flushing. Further code checks the system save for blank
 * data, seeds the face-library resource from the disc and writes log and trace lines.
 */
#include "runtime/system/nand_host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/disc/riivolution_overlays.h"
#include "runtime/platform/host_files.h"
#include "runtime/system/nand_root.h"

namespace fs = std::filesystem;

namespace RuntimeNand {

namespace {

constexpr uint32_t kTitleFallback = 0x4A365445;  // "J6TE"

// The generic category makes these codes comparable with std::errc values. The NAND move relies on
// that for file_exists and cross_device_link.
std::error_code Errno(int e) { return std::error_code(e, std::generic_category()); }

using Fd = HostFiles::UniqueFd;

// A root's descriptor, opened once (the roots are fixed for the process).
int RootFd(const Path& root) {
  // The descriptors stay in the table for the whole run and are shared, so callers must not close
  // them. A failed open is not stored, and the next call tries again.
  static std::mutex mutex;
  static std::vector<std::pair<std::string, int>> fds;
  std::lock_guard lock(mutex);
  for (const auto& [path, fd] : fds)
    if (path == root.native()) return fd;
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) fds.emplace_back(root.native(), fd);
  return fd;
}

// The root a host path lies under (the longest that holds it lexically) and
// the path relative to it ("" for the root itself).
struct Located {
  int root = -1;
  std::string relative;
};

// The NAND root's descriptor, without the table's lock once it is open.
int BaseRootFd() {
  static std::atomic<int> cached{-1};
  int fd = cached.load(std::memory_order_acquire);
  // Two threads may both get here at first. RootFd's lock gives them the same descriptor, so
  // storing it twice does no harm.
  if (fd < 0 && (fd = RootFd(GetNandBasePath())) >= 0) cached.store(fd, std::memory_order_release);
  return fd;
}

// True when every '/'-separated component of `path` is non-empty and neither
// "." nor "..".
bool PlainComponents(std::string_view path) {
  // An empty text, "a//b" and "a/" all fail because one component has length zero. "a/..b" passes,
  // as "..b" is an ordinary name of three characters.
  const char* p = path.data();
  const char* const end = p + path.size();
  for (;;) {
    const char* const slash = static_cast<const char*>(std::memchr(p, '/', size_t(end - p)));
    const size_t length = size_t((slash ? slash : end) - p);
    if (length == 0 || (p[0] == '.' && (length == 1 || (length == 2 && p[1] == '.')))) return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

// Where the text after `root` starts in `path` when `path` lies in it without
// "." or ".." steps (the form translation builds); nullopt when it needs the slow look.
std::optional<size_t> PlainRelative(const std::string& path, const std::string& root) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return std::nullopt;
  if (path.size() == root.size()) return path.size();
  // Keeps a neighbour with a longer name out: with root "/nand", "/nandx/a" starts with the same
  // text but has no '/' at that place. For "/nand/a" the offset is 6, the start of "a".
  if (path[root.size()] != '/' && root.back() != '/') return std::nullopt;
  const size_t offset = root.size() + (root.back() == '/' ? 0 : 1);
  const std::string_view rest = std::string_view(path).substr(offset);
  if (!PlainComponents(rest)) return std::nullopt;
  return offset;
}

// The common case: a translated path under the NAND root, not under a
// redirect folder inside it; where its relative text starts.
std::optional<size_t> PlainUnderBase(const std::string& host) {
  if (host.empty()) return std::nullopt;
  const RiivolutionSaveRedirectState& redirect = g_riivolutionSaveRedirect;
  const bool redirected = redirect.active && !redirect.path.empty();
  // This compares text only, so a neighbour of the redirect folder may match as well. It then just
  // takes the longer route through Locate, which compares components.
  if (redirected && host.starts_with(redirect.path.native())) return std::nullopt;
  return PlainRelative(host, GetNandBasePath().native());
}

// False when the path lies in no root or the root's descriptor cannot be opened. Callers must not
// use `out` then.
bool Locate(const Path& host, Located& out) {
  if (host.empty()) return false;
  if (const auto offset = PlainUnderBase(host.native())) {
    out.relative = host.native().substr(*offset);
    out.root = BaseRootFd();
    return out.root >= 0;
  }
  const Path& base = GetNandBasePath();
  const RiivolutionSaveRedirectState& redirect = g_riivolutionSaveRedirect;
  const bool redirected = redirect.active && !redirect.path.empty();
  // Resolving the dots first means that a path which climbs out by ".." is judged by where it
  // ends.
  const Path path = host.lexically_normal();
  std::vector<Path> roots = {base};
  if (redirected) roots.push_back(redirect.path);
  size_t best = 0;
  bool found = false;
  for (const Path& r : roots) {
    const Path root = r.lexically_normal();
    const Path rel = path.lexically_relative(root);
    // Empty when no relative form exists, for example between an absolute and a relative path.
    if (rel.empty()) continue;
    const std::string text = rel.generic_string();
    if (text == ".." || text.starts_with("../") || rel.is_absolute()) continue;
    const size_t length = root.native().size();
    // With roots "/nand" and "/nand/save", the path "/nand/save/a" lies in both. The longer root
    // wins, and the relative text is "a".
    if (found && length <= best) continue;
    found = true;
    best = length;
    out.relative = text == "." ? std::string() : text;
    out.root = RootFd(r);
  }
  return found && out.root >= 0;
}

// The confined open; -EXDEV for a path outside every root.
int OpenAt(const std::string& host, int flags, mode_t mode = 0) {
  // Gives a descriptor or a negated error number, not -1 with errno. Callers depend on this to
  // tell -EXDEV from a missing file.
  if (const auto offset = PlainUnderBase(host)) {
    // The relative text is the tail of the host's own, already ended.
    const int root = BaseRootFd();
    return root < 0 ? -EXDEV : HostFiles::OpenBeneath(root, host.c_str() + *offset, flags, mode);
  }
  Located at;
  if (!Locate(Path(host), at)) return -EXDEV;
  return HostFiles::OpenBeneath(at.root, at.relative.c_str(), flags, mode);
}

// The folder that holds the entry, opened beneath its root, and the entry's name.
int OpenParent(const Path& host, std::string& name) {
  // Removing, renaming and linking act on a name in a folder, so those callers need the folder,
  // not the file. "title/x/a.bin" gives the folder "title/x" and the name "a.bin", and a lone
  // "a.bin" gives the root itself.
  Located at;
  if (!Locate(host, at)) return -EXDEV;
  if (at.relative.empty()) return -EINVAL;  // the root itself has no parent here
  const size_t slash = at.relative.rfind('/');
  name = slash == std::string::npos ? at.relative : at.relative.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? std::string() : at.relative.substr(0, slash);
  return HostFiles::OpenBeneath(at.root, parent.c_str(), O_PATH | O_DIRECTORY);
}

bool StatAt(const Path& host, struct stat& st, bool follow) {
  if (follow) {
    // O_PATH is enough for fstat and needs no read permission on the file. Links are followed, but
    // only beneath the root.
    Fd fd(OpenAt(host.native(), O_PATH));
    return fd.ok() && ::fstat(fd.get(), &st) == 0;
  }
  std::string name;
  Fd parent(OpenParent(host, name));
  // The root has no parent entry to look in, so it is opened and examined directly.
  if (parent.get() == -EINVAL) {
    Fd root(OpenAt(host.native(), O_PATH));
    return root.ok() && ::fstat(root.get(), &st) == 0;
  }
  return parent.ok() && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A stream on an open descriptor. Guest transfers are whole blocks and every
// write is flushed at once: no stream buffer.
FILE* StreamOn(int fd, const char* mode) {
  FILE* f = ::fdopen(fd, mode);
  // When fdopen fails, the descriptor is still open and still belongs to the caller.
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// `ok` is separate because O_RDONLY is itself 0 on Linux. "r+b" gives O_RDWR, "wb" adds O_CREAT
// and O_TRUNC to O_WRONLY, and "w+bx" has O_EXCL in place of O_TRUNC, so it fails on an existing
// file.
int OpenFlags(const char* mode, bool& ok) {
  ok = mode && (mode[0] == 'r' || mode[0] == 'w');
  if (!ok) return 0;
  const bool exclusive = std::strchr(mode, 'x') != nullptr;
  const bool plus = std::strchr(mode, '+') != nullptr;
  if (mode[0] == 'r') return plus ? O_RDWR : O_RDONLY;
  return (plus ? O_RDWR : O_WRONLY) | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
}

std::error_code CopyFd(int in, int out) {
  const int error = HostFiles::CopyDescriptor(in, out);
  return error ? Errno(error) : std::error_code();
}

// Works by folder descriptor and name at each level, and copies links as links. Existing targets
// are refused. The first error stops it with a partial copy left behind, which the caller has to
// clear away.
std::error_code CopyTreeAt(int fromDir, const char* fromName, int toDir, const char* toName) {
  struct stat st;
  if (::fstatat(fromDir, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno(errno);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlinkat adds no zero byte, so one place is held back for it.
    const ssize_t n = ::readlinkat(fromDir, fromName, target, sizeof target - 1);
    if (n < 0) return Errno(errno);
    target[n] = 0;
    return ::symlinkat(target, toDir, toName) == 0 ? std::error_code() : Errno(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(toDir, toName, st.st_mode & 07777) != 0) return Errno(errno);
    Fd src(::openat(fromDir, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd dst(::openat(toDir, toName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.ok() || !dst.ok()) return Errno(errno);
    // closedir closes the descriptor it was given. The duplicate keeps `src` open, which the
    // recursive calls need as their folder.
    DIR* dir = ::fdopendir(::dup(src.get()));
    if (!dir) return Errno(errno);
    std::error_code ec;
    while (dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      ec = CopyTreeAt(src.get(), e->d_name, dst.get(), e->d_name);
      if (ec) break;
    }
    ::closedir(dir);
    return ec;
  }
  Fd in(::openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return Errno(errno);
  Fd out(::openat(toDir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.ok()) return Errno(errno);
  return CopyFd(in.get(), out.get());
}

// An entry that is already gone counts as removed. A link is unlinked itself, and its target is
// not touched.
std::error_code RemoveAllAt(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? std::error_code() : Errno(errno);
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok()) return Errno(errno);
    DIR* dir = ::fdopendir(::dup(sub.get()));
    if (!dir) return Errno(errno);
    // The names are collected before anything is deleted, because removing entries while readdir
    // runs can make it skip or repeat some.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& n : names)
      if (auto ec = RemoveAllAt(sub.get(), n.c_str())) return ec;
    // Works only on an empty folder, so it has to follow the loop over the entries.
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? std::error_code() : Errno(errno);
  }
  return ::unlinkat(dirFd, name, 0) == 0 ? std::error_code() : Errno(errno);
}

void LogV(const char* name, const char* format, va_list args) {
  // Messages longer than 511 characters are cut off.
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  std::fprintf(stderr, "[nand] %s: %s\n", name, message);
}

// The handles by descriptor: a slot each, so an open or close allocates nothing.
constexpr int kFdRange = kLastFileFd - kFirstFileFd + 1;
std::mutex g_fdMutex;
FileHandle g_fileHandles[kFdRange];
// Index i belongs to descriptor kFirstFileFd + i, here and in g_fileHandles.
bool g_fdInUse[kFdRange];
size_t g_openHandles = 0;
int g_nextFd = kFirstFileFd;

// The slot of a descriptor in use, or null.
FileHandle* FindLocked(int fd) {
  // The range test must come first, since the guest's record can hold any number and it is used as
  // an index right after.
  if (fd < kFirstFileFd || fd > kLastFileFd || !g_fdInUse[fd - kFirstFileFd]) return nullptr;
  return &g_fileHandles[fd - kFirstFileFd];
}

// The caller holds g_fdMutex. The search starts after the number handed out last and wraps at the
// end, so a descriptor just closed is not reused at once while others are free. -1 means that all
// are in use.
int ClaimLocked(int mode) {
  for (int tries = 0; tries < kFdRange; ++tries) {
    const int fd = g_nextFd;
    g_nextFd = fd == kLastFileFd ? kFirstFileFd : fd + 1;
    if (g_fdInUse[fd - kFirstFileFd]) continue;
    g_fdInUse[fd - kFirstFileFd] = true;
    ++g_openHandles;
    g_fileHandles[fd - kFirstFileFd].mode = mode;
    return fd;
  }
  return -1;
}

// Frees a slot; its stream or descriptor closes with it.
void ReleaseLocked(int fd) {
  // The caller holds the lock and has checked that the slot is in use, or the count would go
  // wrong. clear() keeps the string's storage for the next open.
  FileHandle& h = g_fileHandles[fd - kFirstFileFd];
  h.file.reset();
  h.descriptor.reset();
  h.hostPath.clear();
  h.mode = 0;
  h.position = 0;
  h.commitTarget.clear();
  g_fdInUse[fd - kFirstFileFd] = false;
  --g_openHandles;
}

}  // namespace

// ---------------------------------------------------------------------------
// Title and folders
// ---------------------------------------------------------------------------

uint32_t CurrentTessaryTitleIdLo() {
  // The title is the four bytes at the start of guest memory. If that memory is not there yet, or
  // one byte is no letter or digit, the fallback is used.
  if (!Memory::Contains(0x80000000u, 4)) return kTitleFallback;
  const uint8_t* p = Memory::GetPointer(0x80000000u, 4);
  for (int i = 0; i < 4; ++i)
    if (!std::isalnum(p[i])) return kTitleFallback;
  // Built byte by byte, so the result does not depend on the host's byte order: 'J', '6', 'T', 'E'
  // give 0x4A365445.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

namespace {

// Asked on every translation; the title word rarely changes.
const std::string& CachedNandDataDir() {
  // Each thread has its own copy and needs no lock. The returned reference shows the new folder
  // once the title changes, so copy the text to keep it.
  thread_local uint32_t cachedTitle = 0;
  thread_local std::string cached;
  const uint32_t title = CurrentTessaryTitleIdLo();
  if (cached.empty() || title != cachedTitle) {
    char text[40];
    // The title is printed as eight hex digits: 0x4A365445 gives "/title/00010000/4a365445/data",
    // 29 characters, which fits the buffer.
    std::snprintf(text, sizeof text, "/title/%08x/%08x/data", 0x00010000u, title);
    cached = text;
    cachedTitle = title;
  }
  return cached;
}

}  // namespace

std::string CurrentNandDataDir() { return CachedNandDataDir(); }

const Path& GetNandBasePath() {
  // Looked up on the first call and fixed from then on. The cached root descriptors depend on it
  // not changing.
  static const Path base = RuntimeNandPath::DiscoverNandRootPath();
  return base;
}

std::string HostPathText(const Path& path) { return RuntimeConfigFile::PathToUtf8(path); }

// ---------------------------------------------------------------------------
// Translation
// ---------------------------------------------------------------------------

namespace {

// True for "/" followed by non-empty components none of which is "." or "..".
bool IsNormalNandPath(std::string_view path) {
  // "/" alone is not normal by this test. It takes the longer route, which yields the root folder.
  return path.size() >= 2 && path.front() == '/' && PlainComponents(path.substr(1));
}

}  // namespace

namespace {

// The same as appending each component of a normal path, without parsing the path again each time.
void JoinNormalNandPath(const Path& base, std::string_view normalized, std::string& text) {
  std::string_view root = base.native();
  // The normal path brings its own leading slash: "/nand/" and "/a/b" join to "/nand/a/b".
  // `normalized` must not point into `text`, which is overwritten here.
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  text.reserve(root.size() + normalized.size());
  text.assign(root).append(normalized);
}

std::string JoinNormalNandPath(const Path& base, std::string_view normalized) {
  std::string text;
  JoinNormalNandPath(base, normalized, text);
  return text;
}

}  // namespace

// Gives an absolute path without dots or doubled slashes: "a//b/../c" becomes "/a/c". A ".." with
// nothing left to remove is dropped, so "/../x" becomes "/x" and cannot climb above the top.
std::string NormalizeNandPath(const std::string& path) {
  if (IsNormalNandPath(path)) return path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

// Expects dots to be resolved already, because it only appends components. "/" has none and gives
// the root itself.
Path BuildHostNandPath(const std::string& normalized) {
  const Path& base = GetNandBasePath();
  if (!IsNormalNandPath(normalized)) {
    Path out = base;
    size_t start = 0;
    while (start <= normalized.size()) {
      size_t end = normalized.find('/', start);
      if (end == std::string::npos) end = normalized.size();
      // Components are appended without their slash. Appending a text that starts with '/' would
      // replace the whole path, base included.
      if (end > start) out /= normalized.substr(start, end - start);
      start = end + 1;
    }
    return out;
  }
  return Path(JoinNormalNandPath(base, normalized));
}

Path TranslateNandPath(const char* nandPath) { return Path(TranslateNandPathText(nandPath)); }

std::string TranslateNandPathText(const char* nandPath) {
  std::string text;
  TranslateNandPathText(nandPath, text);
  return text;
}

namespace {

// Every other case: relative, backslashed or dotted paths, and the save redirect.
std::string TranslateSlowly(const char* nandPath, const RiivolutionSaveRedirectState& redirect) {
  // The caller has ruled out an empty path, which front() below depends on.
  std::string text = nandPath;
  for (char& c : text)
    if (c == '\\') c = '/';
  const std::string& dataDir = CachedNandDataDir();
  // "save.bin" under title 4a365445 becomes "/title/00010000/4a365445/data/save.bin". This comes
  // before the dots are resolved, so ".." in a relative path steps up from the data folder.
  if (text.front() != '/') text = dataDir + "/" + text;
  const bool normal = IsNormalNandPath(text);
  if (!normal) text = NormalizeNandPath(text);
  const std::string& normalized = text;
  // Redirects the data folder and what lies in it. The test for '/' leaves out a neighbour such as
  // ".../data2".
  if (redirect.active &&
      (normalized == dataDir || (normalized.starts_with(dataDir) && normalized[dataDir.size()] == '/'))) {
    Path redirected = redirect.path;
    const std::string rest = normalized.size() > dataDir.size() ? normalized.substr(dataDir.size() + 1) : "";
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find('/', start);
      if (end == std::string::npos) end = rest.size();
      redirected /= rest.substr(start, end - start);
      start = end + 1;
    }
    // On first use the regular file is copied into the redirect folder, so the guest finds its
    // existing save there. A failed copy only warns, and the redirected path is used all the same.
    if (redirect.clone && !PathExists(redirected)) {
      const Path regular = BuildHostNandPath(normalized);
      if (PathExists(regular)) {
        CreateParentDirectories(redirected);
        if (const std::error_code ec = NandCopyFile(regular, redirected, false))
          LogNandWarning("RiivolutionSave", "WARNING: failed to clone '%s' -> '%s': %s", HostPathText(regular).c_str(),
                         HostPathText(redirected).c_str(), ec.message().c_str());
      }
    }
    return redirected.native();
  }
  return normal ? JoinNormalNandPath(GetNandBasePath(), normalized) : BuildHostNandPath(normalized).native();
}

}  // namespace

void TranslateNandPathText(const char* nandPath, std::string& text) {
  // A null or empty path gives an empty text. Locate refuses that, so it does not end up meaning
  // the root.
  if (!nandPath || !*nandPath) {
    text.clear();
    return;
  }
  const RiivolutionSaveRedirectState& redirect = GetRiivolutionSaveRedirect();
  // The common case: an absolute normal path with forward slashes and no redirect.
  if (const std::string_view given(nandPath);
      !redirect.active && given.front() == '/' && given.find('\\') == std::string_view::npos && IsNormalNandPath(given))
    return JoinNormalNandPath(GetNandBasePath(), given, text);
  text = TranslateSlowly(nandPath, redirect);
}

// ---------------------------------------------------------------------------
// Confined host file functions
// ---------------------------------------------------------------------------

bool RefuseEscape(const char* caller, const Path& hostPath) {
  // Checks twice: Locate judges the path by its text, and opening it beneath the root also finds
  // links that lead out. Only -EXDEV counts from the open, so a missing file is not an escape. A
  // root that cannot be opened is refused too.
  Located at;
  bool escapes = !Locate(hostPath, at);
  if (!escapes) {
    const int fd = HostFiles::OpenBeneath(at.root, at.relative.c_str(), O_PATH);
    if (fd >= 0) ::close(fd);
    escapes = fd == -EXDEV;
  }
  if (escapes)
    LogNandError(caller, "refusing '%s': it leads outside the NAND folder", HostPathText(hostPath).c_str());
  return escapes;
}

int NandOpenHostFile(const std::string& path, const char* mode) {
  bool ok = false;
  const int flags = OpenFlags(mode, ok);
  // The permission bits matter only when the flags create the file.
  return ok ? OpenAt(path, flags, 0644) : -EINVAL;
}

FILE* NandFopen(const Path& path, const char* mode) {
  const int fd = NandOpenHostFile(path.native(), mode);
  if (fd < 0) {
    // Callers look at errno after a null result: NANDOpen_HLE tests for EXDEV and NANDCreate_HLE
    // for EEXIST.
    errno = -fd;
    return nullptr;
  }
  char streamMode[8] = {};
  // The "x" has done its work in the open flags and is left out here, so "w+bx" becomes "w+b". The
  // bound keeps room for the zero byte.
  for (size_t i = 0, o = 0; mode[i] && o + 1 < sizeof streamMode; ++i)
    if (mode[i] != 'x') streamMode[o++] = mode[i];
  FILE* f = StreamOn(fd, streamMode);
  if (!f) {
    // close may change errno, so the reason for the failure is put back afterwards.
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return f;
}

bool NandRemove(const Path& path) {
  std::string name;
  Fd parent(OpenParent(path, name));
  if (!parent.ok()) return false;
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return true;
  // unlinkat refuses a folder with one of these two errors. The second attempt then removes it if
  // it is empty.
  if (errno == EISDIR || errno == EPERM) return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
  return false;
}

bool NandRename(const Path& from, const Path& to) {
  std::string fromName, toName;
  Fd a(OpenParent(from, fromName)), b(OpenParent(to, toName));
  if (!a.ok() || !b.ok()) return false;
  int error = 0;
  return HostFiles::MoveReplacing(a.get(), fromName.c_str(), b.get(), toName.c_str(), error);
}

// Replaces an existing file at `to`, so a caller that must not do so has to check first. EACCES
// stands for a parent folder that could not be opened.
std::error_code NandRenameRaw(const Path& from, const Path& to) {
  std::string fromName, toName;
  Fd a(OpenParent(from, fromName)), b(OpenParent(to, toName));
  if (!a.ok() || !b.ok()) return Errno(EACCES);
  return ::renameat(a.get(), fromName.c_str(), b.get(), toName.c_str()) == 0 ? std::error_code() : Errno(errno);
}

// Hands on the error number, by which NANDMove_HLE tells an existing target and a second file
// system from other failures.
std::error_code NandMoveNoReplace(const Path& from, const Path& to) {
  std::string fromName, toName;
  Fd a(OpenParent(from, fromName)), b(OpenParent(to, toName));
  if (!a.ok() || !b.ok()) return Errno(EACCES);
  int error = 0;
  return HostFiles::MoveNoReplace(a.get(), fromName.c_str(), b.get(), toName.c_str(), error) ? std::error_code()
                                                                                        : Errno(error);
}

std::error_code NandHardLink(const Path& from, const Path& to) {
  std::string fromName, toName;
  Fd a(OpenParent(from, fromName)), b(OpenParent(to, toName));
  if (!a.ok() || !b.ok()) return Errno(EACCES);
  return ::linkat(a.get(), fromName.c_str(), b.get(), toName.c_str(), 0) == 0 ? std::error_code() : Errno(errno);
}

bool PathExists(const Path& path) {
  struct stat st;
  // The second look does not follow links, so a link whose target is missing still counts as
  // present and its name as taken.
  return StatAt(path, st, true) || StatAt(path, st, false);
}

bool IsDirectory(const Path& path) {
  struct stat st;
  return StatAt(path, st, true) && S_ISDIR(st.st_mode);
}

// An empty list can also mean that the folder could not be opened. The names come in the order of
// readdir, unsorted.
std::vector<std::string> NandListFolder(const Path& path) {
  std::vector<std::string> names;
  Fd fd(OpenAt(path.native(), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return names;
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (!dir) return names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

bool IsRegularFile(const Path& path) {
  struct stat st;
  return StatAt(path, st, true) && S_ISREG(st.st_mode);
}

// True means that there was a parent to create, not that it now exists. The open that follows
// shows whether it worked.
bool CreateParentDirectories(const Path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return false;
  CreateDirectoryPath(path.parent_path());
  return true;
}

// Fails if the name exists, which makes it usable for claiming a name. The root has no parent
// entry and is reported as EEXIST.
std::error_code CreateSingleDirectory(const Path& path) {
  std::string name;
  Fd parent(OpenParent(path, name));
  if (!parent.ok()) return Errno(parent.get() == -EINVAL ? EEXIST : EACCES);
  return ::mkdirat(parent.get(), name.c_str(), 0755) == 0 ? std::error_code() : Errno(errno);
}

bool CreateDirectoryPath(const Path& path) {
  if (path.empty()) return true;
  Located at;
  if (!Locate(path, at)) return false;
  std::string prefix;
  size_t start = 0;
  const std::string& rel = at.relative;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    // Opens each level again from the root, so every step stays confined: "title" is made in "",
    // then "x" in "title".
    Fd parent(HostFiles::OpenBeneath(at.root, prefix.c_str(), O_PATH | O_DIRECTORY));
    if (!parent.ok()) return false;
    const std::string part = rel.substr(start, end - start);
    // EEXIST is fine for a folder made earlier. If a file is in the way, opening the next level or
    // the last IsDirectory fails.
    if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    prefix += (prefix.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return IsDirectory(path);
}

// Without `overwrite` an existing target is an error. A copy that fails midway leaves a partial
// file for the caller to remove.
std::error_code NandCopyFile(const Path& from, const Path& to, bool overwrite) {
  Fd in(OpenAt(from.native(), O_RDONLY));
  if (!in.ok()) return Errno(-in.get());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Errno(errno);
  if (!S_ISREG(st.st_mode)) return Errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  Fd out(OpenAt(to.native(), O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL), st.st_mode & 0777));
  if (!out.ok()) return Errno(-out.get());
  return CopyFd(in.get(), out.get());
}

std::error_code NandCopyTree(const Path& from, const Path& to) {
  std::string fromName, toName;
  Fd a(OpenParent(from, fromName)), b(OpenParent(to, toName));
  if (!a.ok() || !b.ok()) return Errno(EACCES);
  return CopyTreeAt(a.get(), fromName.c_str(), b.get(), toName.c_str());
}

std::error_code NandRemoveAll(const Path& path) {
  std::string name;
  Fd parent(OpenParent(path, name));
  if (!parent.ok()) return Errno(EACCES);
  return RemoveAllAt(parent.get(), name.c_str());
}

// Any value other than 1 and 2 counts from the start of the file.
int NandSeekOrigin(int whence) { return whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET; }

// Packs two 32-bit numbers, the size above and the position below: 0x1000 bytes at position 0x20
// give 0x0000100000000020. A failed ftell counts as 0.
uint64_t NandProbeFileExtent(FILE* stream) {
  if (!stream) return 0;
  const long position = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  // The probe had to move to the end, so the guest's position is restored here.
  std::fseek(stream, position < 0 ? 0 : position, SEEK_SET);
  return (uint64_t(uint32_t(size < 0 ? 0 : size)) << 32) | uint32_t(position < 0 ? 0 : position);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

FILE* FileHandle::Stream() {
  if (!file && descriptor.ok()) {
    if (FILE* f = StreamOn(descriptor.get(), "rb")) {
      // The stream now closes the descriptor. Releasing it only after success avoids a double
      // close, and on failure the descriptor can still be read.
      descriptor.release();
      file.reset(f);
    }
  }
  return file.get();
}

size_t FileHandle::Read(void* buffer, size_t length) {
  if (file) return std::fread(buffer, 1, length, file.get());
  // An unbuffered stream's fread: reads straight into the buffer until the
  // count, the end of the file or an error.
  size_t done = 0;
  while (done < length) {
    // read may return less than was asked for, so it is repeated for the rest. An error ends the
    // loop, and what was read so far is returned.
    const ssize_t n = ::read(descriptor.get(), static_cast<char*>(buffer) + done, length - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// The slot takes the stream only on success. With -1 the caller still owns it and must close it.
int AllocateFd(std::string hostPath, FILE* stream, int mode) {
  std::lock_guard lock(g_fdMutex);
  const int fd = ClaimLocked(mode);
  if (fd >= 0) g_fileHandles[fd - kFirstFileFd].hostPath = std::move(hostPath);
  if (fd >= 0) g_fileHandles[fd - kFirstFileFd].file.reset(stream);
  return fd;
}

int AllocateReadFd(const std::string& hostPath, int descriptor, int mode) {
  std::lock_guard lock(g_fdMutex);
  const int fd = ClaimLocked(mode);
  if (fd >= 0) g_fileHandles[fd - kFirstFileFd].hostPath = hostPath;  // into the slot's own storage
  if (fd >= 0) g_fileHandles[fd - kFirstFileFd].descriptor = Fd(descriptor);
  return fd;
}

// The pointer leads into the fixed table and outlives the close, but the slot may then serve
// another file. Do not keep it past the close.
FileHandle* GetHandle(int fd) { return FindLocked(fd); }

void SetCommitTarget(int fd, const Path& target) {
  std::lock_guard lock(g_fdMutex);
  if (FileHandle* h = FindLocked(fd)) h->commitTarget = target;
}

// Closes without a commit: a shadow is not moved onto its target, and its scratch file stays on
// disk.
void CloseFd(int fd) {
  std::lock_guard lock(g_fdMutex);
  if (FindLocked(fd)) ReleaseLocked(fd);
}

// Looks at both names of a shadowed handle, so the original counts as open while only its scratch
// really is.
bool IsHostPathOpen(const Path& path) {
  std::lock_guard lock(g_fdMutex);
  for (int i = 0; i < kFdRange; ++i)
    if (g_fdInUse[i] && (Path(g_fileHandles[i].hostPath) == path || g_fileHandles[i].commitTarget == path)) return true;
  return false;
}

size_t OpenHandleCount() {
  std::lock_guard lock(g_fdMutex);
  return g_openHandles;
}

Path SafeTempPathFor(const Path& path) {
  Path scratch = path;
  // Adds to the file name instead of adding a component. The scratch lies beside its target, so
  // the commit can be a rename within one folder.
  scratch += kNandSafeTempSuffix;
  return scratch;
}

// Call it only when no live handle uses the file, or it would remove a scratch that is being
// written. True means that the name is free.
bool DiscardStaleSafeTemp(const Path& scratch) {
  if (!PathExists(scratch)) return true;
  LogNandWarning("nand-shadow", "WARNING: discarding stale scratch file '%s' from a previous run",
                 HostPathText(scratch).c_str());
  if (NandRemove(scratch)) return true;
  LogNandError("nand-shadow", "FAILED to remove stale scratch file '%s'", HostPathText(scratch).c_str());
  return false;
}

// Takes the files out of the slot and frees it under the lock, then flushes, closes and moves
// without it, so a slow disk does not hold up other opens. The descriptor is gone whatever the
// result. `strict` decides whether an unknown descriptor is an error.
int32_t CommitAndCloseFd(const char* caller, int fd, bool strict) {
  FilePtr stream;
  Fd descriptor;
  std::string hostText;
  Path target;
  int32_t mode = 0;
  {
    std::lock_guard lock(g_fdMutex);
    FileHandle* h = FindLocked(fd);
    if (!h) {
      if (!strict) return kNandOk;
      LogNandError(caller, "FAILED: unknown fd=%d", fd);
      return kNandInvalid;
    }
    // Its stream or descriptor closes outside the lock.
    stream = std::move(h->file);
    descriptor = std::move(h->descriptor);
    if (h->commitTarget.empty() && h->mode <= 1) {
      // A read handle: nothing to flush or move.
      ReleaseLocked(fd);
      return kNandOk;
    }
    // Must be moved out before ReleaseLocked, which clears these fields.
    hostText = std::move(h->hostPath);
    target = std::move(h->commitTarget);
    mode = h->mode;
    ReleaseLocked(fd);
  }
  if (target.empty() && mode <= 1) return kNandOk;
  const Path hostPath(std::move(hostText));
  bool flushed = false;
  // The data must reach the disk before the rename. Otherwise a crash could leave the new name on
  // a file with missing content.
  if (stream) flushed = std::fflush(stream.get()) == 0 && HostFiles::CommitToDisk(::fileno(stream.get()));
  stream.reset();
  // With no target the file was written in place, so there is nothing to move.
  if (target.empty()) {
    if (flushed) return kNandOk;
    LogNandError(caller, "ERROR: flush of '%s' failed", HostPathText(hostPath).c_str());
    return kNandHostFailure;
  }
  // The scratch may be incomplete, so it is dropped and the original keeps its old content.
  if (!flushed) {
    LogNandError(caller, "ERROR: flush of '%s' failed, discarding it and leaving '%s' untouched",
                 HostPathText(hostPath).c_str(), HostPathText(target).c_str());
    NandRemove(hostPath);
    return kNandHostFailure;
  }
  std::string fromName, toName;
  Fd a(OpenParent(hostPath, fromName)), b(OpenParent(target, toName));
  // Stands as the reason in the log when one of the folders could not be opened and no move was
  // tried.
  int error = EACCES;
  if (a.ok() && b.ok() && HostFiles::MoveReplacing(a.get(), fromName.c_str(), b.get(), toName.c_str(), error))
    return kNandOk;
  LogNandError(caller, "ERROR: MoveFileEx('%s' -> '%s') failed (err=%lu)", HostPathText(hostPath).c_str(),
               HostPathText(target).c_str(), static_cast<unsigned long>(error));
  NandRemove(hostPath);
  return kNandHostFailure;
}

// ---------------------------------------------------------------------------
// System save guard
// ---------------------------------------------------------------------------

std::optional<int32_t> NandCheckSystemSaveRead(const char* caller, const std::string& hostPath, int mode,
                                               bool deviceCodes) {
  // No value means that the open may go on. Otherwise the result is the code to return, from the
  // device set or the NAND set as `deviceCodes` asks.
  const int answer = RuntimeNandSave::CheckRead(hostPath, mode);
  if (answer == 0) return std::nullopt;
  // A path that leads outside also cannot be inspected, so that case is sorted out first and
  // reported as invalid.
  if (answer == 2 && RefuseEscape(caller, Path(hostPath))) return deviceCodes ? kFsInvalid : kNandInvalid;
  const std::string text = HostPathText(Path(hostPath));
  switch (answer) {
    case 1:
      LogNandWarning(caller, "treating empty or zero-filled system save '%s' as missing", text.c_str());
      return deviceCodes ? kFsNotFound : kNandNotFound;
    case 2:
      LogNandError(caller, "could not inspect system save '%s' or its write shadow; leaving data untouched",
                   text.c_str());
      return deviceCodes ? kFsHostFailure : kNandHostFailure;
    default:
      LogNandError(caller,
                   "system save '%s' is missing or blank but its .nandsafe.tmp contains data; back up both files "
                   "before attempting recovery",
                   text.c_str());
      return deviceCodes ? kFsHostFailure : kNandHostFailure;
  }
}

// ---------------------------------------------------------------------------
// Face-library resource
// ---------------------------------------------------------------------------

bool IsFaceLibResourcePath(const char* nandPath) {
  return nandPath && std::strcmp(nandPath, "/shared2/menu/FaceLib/RFL_Res.dat") == 0;
}

// The word at 4 gives the place of the node table. Each node has 12 bytes: a type byte, a 24-bit
// name offset and two words, which hold offset and length for a file. The names follow the last
// node.
std::optional<std::vector<uint8_t>> ExtractFromU8(const uint8_t* a, size_t size, const char* wanted) {
  // Node by node, as the console's loader walks it: type 0 is a file, any
  // other a folder, and the first file named so (in full or by its own name) decides.
  const auto be32 = [a](uint64_t at) {
    return uint32_t(a[at]) << 24 | uint32_t(a[at + 1]) << 16 | uint32_t(a[at + 2]) << 8 | a[at + 3];
  };
  // The size test must come before be32, which checks no bounds.
  if (!a || !wanted || size < 32 || be32(0) != 0x55AA382D) return std::nullopt;
  const uint64_t table = be32(4);
  if (table + 12 > size) return std::nullopt;
  // Node 0 is the root, and its last word is the number of nodes. The sums are done in 64 bits, so
  // a huge count cannot wrap round.
  const uint64_t count = be32(table + 8);
  const uint64_t names = table + count * 12;
  // With the names starting inside the data, every node before them is inside too, and the loop
  // can read them without further checks.
  if (names >= size) return std::nullopt;
  const std::string_view target(wanted);
  // Each entry holds a folder's path and the index of the first node after it. Entries are popped
  // when the walk reaches that index.
  std::vector<std::pair<std::string, uint64_t>> folders{{std::string(), count}};
  for (uint64_t i = 1; i < count; ++i) {
    while (!folders.empty() && folders.back().second <= i) folders.pop_back();
    if (folders.empty()) break;
    const uint64_t node = table + 12 * i;
    const uint64_t nameAt = names + (uint64_t(a[node + 1]) << 16 | uint64_t(a[node + 2]) << 8 | a[node + 3]);
    if (nameAt >= size) break;
    const char* begin = reinterpret_cast<const char*>(a + nameAt);
    // Bounded by the end of the data, in case the last name has no zero byte.
    const std::string_view name(begin, ::strnlen(begin, size_t(size - nameAt)));
    const std::string& prefix = folders.back().first;
    if (a[node] != 0) {
      // A prefix past the wanted name's length can never match in full: kept
      // short, so nested long names cannot make it grow without bound.
      const bool fits = prefix.size() + name.size() + 1 <= target.size();
      folders.emplace_back(fits ? prefix + std::string(name) + "/" : std::string(target.size() + 1, '\0'),
                           be32(node + 8));
      continue;
    }
    // For the wanted "a/b.bin", the prefix "a/" and the name "b.bin" have 2 + 5 = 7 characters,
    // the length of the target, and both parts match. No joined string is built.
    const bool full = prefix.size() + name.size() == target.size() && target.starts_with(prefix) &&
                      target.substr(prefix.size()) == name;
    if (name != target && !full) continue;
    const uint64_t offset = be32(node + 4), length = be32(node + 8);
    // The first match decides: if its range runs past the data, the search ends without trying
    // later nodes.
    if (offset + length > size) return std::nullopt;
    return std::vector<uint8_t>(a + offset, a + offset + length);
  }
  return std::nullopt;
}

// Reads the whole archive from the disc folder, takes the resource out of it and writes it to
// `target`. Nothing is created unless the resource was found.
bool SeedFaceLibResource(const Path& target) {
  const Path disc = RuntimeConfigFile::ResolvedDvdRoot();
  std::optional<std::vector<uint8_t>> bytes;
  if (!disc.empty()) {
    if (std::FILE* f = HostFiles::OpenUtf8(disc / "files" / "contents" / "RFLRes01.arc", "rb")) {
      std::vector<uint8_t> archive;
      uint8_t block[65536];
      for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) archive.insert(archive.end(), block, block + n);
      std::fclose(f);
      bytes = ExtractFromU8(archive.data(), archive.size(), kFaceLibResourceName);
    }
  }
  if (!bytes) {
    LogNandError("FaceLibSeed", "Failed to locate %s in RFLRes01.arc", kFaceLibResourceName);
    return false;
  }
  CreateParentDirectories(target);
  FilePtr out(NandFopen(target, "wb"));
  if (!out) {
    LogNandError("FaceLibSeed", "Failed to create %s", HostPathText(target).c_str());
    return false;
  }
  // The flush is part of the test, as an error may show only when the data leaves the stream.
  if (std::fwrite(bytes->data(), 1, bytes->size(), out.get()) != bytes->size() || std::fflush(out.get()) != 0) {
    LogNandError("FaceLibSeed", "Failed to write %s", HostPathText(target).c_str());
    return false;
  }
  return true;
}

namespace {

// Each format's split and its text padded for 16-byte block reads, found by
// the format's address: formats are literals (checked while compiling), so an
// address always names the same text. The slot follows from the address's
// place in its page, so it is the same in every run.
struct SplitEntry {
  // Null marks a free slot. Slots of the main table are not freed again.
  const char* format = nullptr;
  trace_detail::Split split;
  // The spare 32 bytes let a block copy read past the end of a run and stay within the array.
  char text[trace_detail::kMaxText + 32] = {};
};
constexpr size_t kSplitSlots = 32;
thread_local SplitEntry t_splits[kSplitSlots];
thread_local SplitEntry t_spare;

void Fill(SplitEntry& entry, const char* format) {
  // Clears what an earlier format left, which matters for t_spare because it is filled again and
  // again.
  entry = SplitEntry{};
  trace_detail::SplitFormat(format, entry.split);
  std::memcpy(entry.text, format, ::strnlen(format, trace_detail::kMaxText));
  entry.format = format;
}

const SplitEntry& SplitOf(const char* format) {
  // Starts at a slot taken from the address and steps on while others hold it: 0x1238 >> 3 is 583,
  // and 583 % 32 is slot 7, then 8. A free slot ends the search, as this format would have been
  // put there.
  for (size_t probe = 0, slot = (uintptr_t(format) >> 3) % kSplitSlots; probe < kSplitSlots;
       ++probe, slot = (slot + 1) % kSplitSlots) {
    SplitEntry& entry = t_splits[slot];
    if (entry.format == format) return entry;
    if (!entry.format) {
      Fill(entry, format);
      return entry;
    }
  }
  Fill(t_spare, format);  // every slot taken: split it for this line alone
  // Valid only until the next format that finds the table full on this thread.
  return t_spare;
}

}  // namespace

void trace_detail::Write(const char* format, const Arg* args) {
  // Every NAND call traces, so the line is built here from the runs and
  // conversions its format splits into, and written whole.
  const SplitEntry& entry = SplitOf(format);
  const Split& split = entry.split;
  static constexpr char kTag[] = "[nand] [trace] ";
  // A block copy starts at 639 at the latest and writes up to 32 bytes, so it ends by 671, within
  // the 672 of `line`.
  constexpr size_t kCap = 639;  // the longest line before its closing line feed
  char line[kCap + 1 + 32];     // runs and numbers land in 16-byte blocks; only the written part is read
  std::memcpy(line, kTag, sizeof kTag - 1);
  size_t n = sizeof kTag - 1;
  auto put = [&](const char* text, size_t length) {
    // n does not exceed kCap, so the subtraction cannot wrap. Text beyond the cap is cut.
    length = std::min(length, kCap - n);
    std::memcpy(line + n, text, length);
    n += length;
  };
  // Numbers are built right-aligned before the middle of `scratch` (a sign
  // and at most ten digits) and copied as one block.
  char scratch[32];
  char* const end = scratch + 16;
  auto block = [&](const char* p) {
    // Copies 16 bytes whatever the length but counts only those up to `end`. The rest is
    // overwritten by the next piece.
    std::memcpy(line + n, p, 16);
    n = std::min(n + size_t(end - p), kCap);
  };
  auto decimal = [&](uint32_t value, bool negative) {
    char* p = end;
    // Runs at least once, so zero prints as "0".
    do {
      *--p = char('0' + value % 10);
      value /= 10;
    } while (value);
    if (negative) *--p = '-';
    block(p);
  };
  // All eight hex digits at once: each nibble spread to a byte, then to its character.
  auto hex = [&](uint32_t value, int width) {
    uint64_t x = value;
    // 0x1A2B ends as the bytes 01 0A 02 0B below four zero bytes. Adding 6 carries only from 0A
    // and 0B into the upper nibble, which marks them as letters.
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    // '0' plus the nibble, and 7 more for letters: 0x30 + 10 + 7 is 'A'. The swap puts the leading
    // digit first in memory on a little-endian host.
    x = __builtin_bswap64(x + 0x3030303030303030ull + letters * 7);
    std::memcpy(end - 8, &x, 8);
    // 0x1A2B has 19 leading zero bits, and (35 - 19) / 4 is 4 digits. Zero is handled apart
    // because __builtin_clz(0) is undefined.
    const int digits = value ? (35 - __builtin_clz(value)) / 4 : 1;
    block(end - std::max(digits, width));
  };
  for (size_t i = 0;; ++i) {
    const size_t length = split.lengths[i];
    const char* const run = entry.text + split.starts[i];
    if (length <= 32) {
      // Two fixed-size copies cover most runs without a call that depends on the length. Only
      // `length` bytes are counted.
      std::memcpy(line + n, run, 16);
      if (length > 16) std::memcpy(line + n + 16, run + 16, 16);
      n = std::min(n + length, kCap);
    } else {
      put(run, length);
    }
    // There is one more run of text than there are conversions, so the loop ends after the last
    // run, before reading an argument.
    if (i == split.count) break;
    switch (split.kinds[i]) {
      case 's':
        if (args[i].text) put(args[i].text, std::strlen(args[i].text));
        break;
      case 'd': {
        const int v = int(args[i].number);
        // Negating in 64 bits also works for the lowest int: -2147483648 becomes 2147483648, which
        // fits uint32_t.
        decimal(v < 0 ? uint32_t(-int64_t(v)) : uint32_t(v), v < 0);
        break;
      }
      case 'u':
        decimal(args[i].number, false);
        break;
      default:
        hex(args[i].number, split.kinds[i] == 'H' ? 8 : 0);
        break;
    }
  }
  if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
  // Standard error has no stream buffer, so one write(2) is what fwrite would
  // issue, without the stream's lock and layers.
  const int savedErrno = errno;
  // Continues after a partial write and after a signal. On any other error the rest of the line is
  // dropped.
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(STDERR_FILENO, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  // Tracing must not disturb an error number that the caller has yet to look at.
  errno = savedErrno;
}

void LogNandError(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(name, format, args);
  va_end(args);
}

void LogNandWarning(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(name, format, args);
  va_end(args);
}

}  // namespace RuntimeNand

namespace RuntimeNandSave {

using RuntimeNand::Path;

// Answers 0 for a missing file, 1 for one that is empty or all zero bytes, 2 for one with data and
// 3 for one that cannot be inspected. Only this last group stops a caller from judging the
// content.
int InspectFile(const Path& path) {
  std::string name;
  const int parent = RuntimeNand::OpenParent(path, name);
  // If the folder does not exist, neither does the file. Any other failure leaves the question
  // open.
  if (parent < 0) return parent == -ENOENT ? 0 : 3;
  RuntimeNand::Fd folder(parent);
  struct stat st;
  // Links are not followed here, so one with a missing target counts as present and then fails the
  // open below with 3, not 0.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : 3;
  RuntimeNand::Fd file(RuntimeNand::OpenAt(path.native(), O_RDONLY));
  if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 3;
  uint8_t block[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 3;
    }
    if (n == 0) return 1;
    for (ssize_t i = 0; i < n; ++i)
      if (block[i]) return 2;
  }
}

// Looks only at mode 1 opens of the system save or its scratch. 0 lets the open go on, 1 means
// blank, 2 means not inspectable, and 3 means that the save has no data but its scratch does.
int CheckRead(const std::string& text, int mode) {
  if (mode != 1) return 0;
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is the name.
  const std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
  static const std::string scratchName = std::string(RuntimeNand::kSystemSaveName) + RuntimeNand::kNandSafeTempSuffix;
  if (name != RuntimeNand::kSystemSaveName && name != scratchName) return 0;
  const Path path(text);
  const int own = InspectFile(path);
  // A save with data is used as it is, and its scratch is not examined.
  if (own == 2) return 0;
  if (own == 3) return 2;
  // A missing file gives 0 here, and the ordinary open then reports it as not found.
  const int answer = own == 1 ? 1 : 0;
  // Only the save itself has a scratch to compare. When the scratch is being opened, its own
  // content decides.
  if (name == RuntimeNand::kSystemSaveName) {
    const int shadow = InspectFile(RuntimeNand::SafeTempPathFor(path));
    if (shadow == 2) return 3;
    if (shadow == 3) return 2;
  }
  return answer;
}

}  // namespace RuntimeNandSave
