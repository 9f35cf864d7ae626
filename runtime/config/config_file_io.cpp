/*
 * Reads and replaces whole files, and offers the text helpers the config code needs around that.
 * ReplaceFile writes a temporary beside the target, syncs it, then puts it in place by rename or
 * hard link, so the target itself is never written to and a failure before that step leaves the
 * old content as it was.
 */
#include "runtime/config/config_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace ConfigFileIo {
namespace {

// A write may take fewer bytes than asked; the loop drops those and goes on, and an interrupted
// call is repeated.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Opens a new temporary file beside `target`; never reuses or follows an
// existing entry.
int CreateTemporary(const fs::path& target, fs::path& tempPath) {
  // The process id and this counter keep names apart between processes and threads; only a clash
  // with an existing entry leads to another attempt.
  static std::atomic<unsigned> counter{0};
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)));
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The new directory entry is sure to survive a power cut only once the folder itself is synced.
// Failure is ignored, as the file is already in place.
void SyncFolder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The result points into the argument's characters, which must outlive it.
std::string_view Trim(std::string_view text) {
  static constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80, which decodes to 0 and so lies below 0x80, and
    // surrogates.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Gives six significant digits, the stream default: the float 0.1, widened to about 0.10000000149,
// comes out as 0.1.
std::string DefaultFormatted(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

ReadStatus ReadWholeFile(const fs::path& file, std::string& bytes) {
  bytes.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A caller may treat a missing file as empty, but not one that exists and cannot be read, hence
  // two results.
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Missing : ReadStatus::Failed;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadStatus::Read;
}

ReplaceStatus ReplaceFile(const fs::path& file, std::string_view bytes, ReplaceMode mode) {
  std::error_code ec;
  fs::path target = file;
  // Renaming onto a link would replace the link, so the file it leads to becomes the target.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

  fs::path tempPath;
  int fd = CreateTemporary(target, tempPath);
  if (fd < 0) return ReplaceStatus::CannotCreate;

  struct stat existing {};
  // Carries over the old file's permission bits; otherwise the replacement would keep those the
  // temporary was created with.
  if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

  // Synced before it gets the final name, so that a crash does not leave that name on half-written
  // data.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && mode == ReplaceMode::CreateOnly) {
    // link() never replaces an entry that appeared meanwhile. Folders without
    // hard links (FAT on a USB stick) get a check and a rename instead.
    bool placed = ::link(tempPath.c_str(), target.c_str()) == 0;
    if (!placed && errno == EEXIST) {
      ::unlink(tempPath.c_str());
      return ReplaceStatus::AlreadyExists;
    }
    if (!placed) {
      struct stat st {};
      // lstat also sees a link that leads nowhere, so such an entry counts as existing.
      if (::lstat(target.c_str(), &st) == 0) {
        ::unlink(tempPath.c_str());
        return ReplaceStatus::AlreadyExists;
      }
      if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return ReplaceStatus::WriteFailed;
      }
    } else {
      ::unlink(tempPath.c_str());
    }
    SyncFolder(target);
    return ReplaceStatus::Written;
  }
  if (ok) ok = ::rename(tempPath.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tempPath.c_str());
    return ReplaceStatus::WriteFailed;
  }
  SyncFolder(target);
  return ReplaceStatus::Written;
}

}  // namespace ConfigFileIo
