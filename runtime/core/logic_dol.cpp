/*
 * Supplies the game code image from an extracted disc folder, either from a cached file or by
 * building it from the disc's modules and main.dol. Prepare drives the rest: it accepts the cache
 * only on a digest match, otherwise calls Build, checks the result against the same digest and
 * then tries to store it. A missing or wrong disc ends the process through Fail, while a cache
 * that can't be read or written only costs a rebuild.
 */
#include "runtime/core/logic_dol.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace LogicDol {

namespace {

constexpr const char* kNoDisc =
    "No game disc is set up. Put your Tarvik! Velquor (USA, GameCube) disc, extracted with Dolphin's Extract "
    "Entire Disc, in a folder named \"game\" beside the program, or set dvd_root under [paths] in Config.toml "
    "to its folder.";
constexpr const char* kWrongDisc =
    "This disc is not the copy this build expects (Tarvik! Velquor, USA, GameCube, GZ9E4W). "
    "Extract a clean dump of that disc with Dolphin into ";
constexpr const char* kExtractAgain = ". Extract the disc again with Dolphin into ";
// Where the disc goes: the end of both texts above.
constexpr const char* kDiscFolders =
    "the \"game\" folder beside the program or the folder dvd_root names in Config.toml.";

// Judges by type alone, so a directory or a file of unknown type counts as existing, and the later
// read decides.
bool Exists(fs::file_type type) { return type != fs::file_type::none && type != fs::file_type::not_found; }

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Closes its descriptor on every way out, exceptions included; -1 means it owns nothing. Don't
// copy one, as both copies would close the same number.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

LogicImage::Bytes ReadFile(const fs::path& path) {
  const std::string where = "can't read " + path.string();
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0) throw std::runtime_error(where);
  LogicImage::Bytes bytes;
  // The reported size is only a hint for the allocation. Reading goes on until read returns 0, so
  // a file whose size changes meanwhile is still read to its end.
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[1 << 16];
  while (true) {
    ssize_t n = read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(where);
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

bool WriteFileAtomically(const fs::path& target, const LogicImage::Bytes& bytes, std::string* reason) {
  // The temporary file sits in the target's folder because rename can't cross file systems. For
  // main_logic.dol and process 4321 it is ".main_logic.dol.4321.tmp".
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                std::to_string(getpid()) + ".tmp");
  // Reads errno, so it has to run before the unlink calls below, which may change it.
  auto failed = [&](const char* step) {
    *reason = std::string(step) + " failed: " + std::strerror(errno);
    return false;
  };
  Descriptor file;
  // The second attempt is only of use after the first found the name taken and removed it.
  for (int attempt = 0; attempt < 2 && file.fd < 0; ++attempt) {
    // O_EXCL|O_NOFOLLOW: a link (or a leftover of an earlier run) under that name is never opened.
    file.fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0 && errno == EEXIST && attempt == 0) unlink(temp.c_str());
  }
  if (file.fd < 0) return failed("creating the temporary file");
  const uint8_t* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the data, so the pointer and the count advance by what was
    // accepted.
    ssize_t n = write(file.fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, and the reason text needs one.
      if (n == 0) errno = EIO;
      failed("writing");
      unlink(temp.c_str());
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (fsync(file.fd) != 0) {
    failed("fsync");
    unlink(temp.c_str());
    return false;
  }
  const int fd = file.fd;
  // Ownership is released first so the destructor doesn't close the same number again. Closing by
  // hand makes a late write error visible.
  file.fd = -1;
  if (close(fd) != 0) {
    failed("closing");
    unlink(temp.c_str());
    return false;
  }
  // rename replaces a link at the target itself, never the file it points to.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    failed("renaming");
    unlink(temp.c_str());
    return false;
  }
  Descriptor folder{open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) fsync(folder.fd);  // the rename itself; the file is safe either way
  return true;
}

void Fail(const std::string& message) {
  std::fprintf(stderr, "[runtime] [disc] %s\n", message.c_str());
  std::fflush(stderr);
  // Setting the variable is enough, even to an empty value. The text is already flushed, since the
  // box blocks until it is dismissed.
  if (!std::getenv("RUNTIME_NO_POPUP"))
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Tarvik: Ostrevan", message.c_str(), nullptr);
  std::fflush(nullptr);
  std::exit(1);
}

LogicImage::Bytes Build(const fs::path& root, const LogicImage::ExpectedCallWords& words) {
  LogicImage::ModuleMap modules;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "files")) {
    if (!entry.is_regular_file() || LowerAscii(entry.path().extension().string()) != ".ghr") continue;
    // Modules are keyed by content, so one that occurs in several files is linked only once.
    const LogicImage::Bytes file = ReadFile(entry.path());
    LogicImage::ExtractModules(file, modules);
  }
  LogicImage::Bytes overlay = LogicImage::BuildOverlay(modules);
  // The overlay already holds the linked code, so the modules are released before main.dol is
  // read.
  modules.clear();
  return LogicImage::AttachOverlay(ReadFile(root / "sys" / "main.dol"), overlay, words);
}

Image Prepare(const fs::path& root, const GameIdentity& identity) {
  if (root.empty() || !Exists(fs::status(root / "sys" / "main.dol").type())) Fail(kNoDisc);

  Image image;
  image.path = root / "sys" / "main_logic.dol";
  std::error_code ec;
  // With an error code, a failed status query counts as no cache instead of throwing.
  if (Exists(fs::status(image.path, ec).type())) {
    try {
      image.bytes = ReadFile(image.path);
    } catch (const std::exception&) {
      image.bytes.clear();
    }
    if (!image.bytes.empty() && LogicImage::Sha256Hex(image.bytes) == identity.sha256) return image;
  }

  std::fprintf(stderr, "[runtime] [disc] building main_logic.dol from %s\n", root.c_str());
  std::fflush(stderr);
  try {
    image.bytes = Build(root, identity.callWords);
  } catch (const std::exception& e) {
    Fail(std::string("The game files could not be read: ") + e.what() + kExtractAgain + kDiscFolders);
  }
  // Checked before caching, so an image with the wrong digest is never written to disk.
  if (LogicImage::Sha256Hex(image.bytes) != identity.sha256) Fail(std::string(kWrongDisc) + kDiscFolders);
  image.built = true;
  std::string reason;
  if (!WriteFileAtomically(image.path, image.bytes, &reason)) {
    std::fprintf(stderr, "[runtime] [disc] warning: could not cache %s (%s); using the image from memory\n",
                 image.path.c_str(), reason.c_str());
    std::fflush(stderr);
  }
  return image;
}

}  // namespace LogicDol
