/*
 * Checks the console's scrambled settings file and writes a new one when there is none. Ensure is
 * the way in: an existing file is only read, decoded and tested for an identity, never rewritten.
 * For a missing one, EncodeNew builds the bytes around a serial taken from the clock; they go to a
 * scratch folder, are moved into place without replacing anything, and are read back. Encoding and
 * decoding must turn the key once per byte in the same way, or the text after the first difference
 * is garbled.
 */
#include "runtime/system/nand_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "runtime/platform/host_files.h"

namespace fs = std::filesystem;

namespace RuntimeNandSettings {

namespace {

// The top bit comes back in at the bottom, so no key bits are lost: 0x80000001 becomes 0x00000003,
// and 32 steps give the first key again.
constexpr uint32_t RotateLeft(uint32_t v) { return (v << 1) | (v >> 31); }

bool LengthWithin(const std::string& s, size_t minLength, size_t maxLength) {
  return s.size() >= minLength && s.size() <= maxLength;
}

// The new file's lines, in order, with the serial in place.
std::array<std::string, 8> NewLines(const std::string& serial) {
  return {"AREA=EUR\r\n", "MODEL=RVL-001(EUR)\r\n", "DVD=0\r\n", "MPCH=0x7FFE\r\n", "CODE=LEH\r\n",
          "SERNO=" + serial + "\r\n", "VIDEO=PAL\r\n", "GAME=EU\r\n"};
}

// Writes the bytes to a new file and forces them to disk before it is moved into place.
bool WriteScratchFile(const Path& file, const std::array<uint8_t, kFileSize>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; a zero
  // result counts as failure and cannot loop forever.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(n);
  }
  const bool synced = HostFiles::CommitToDisk(fd);
  return ::close(fd) == 0 && synced;
}

}  // namespace

Path FilePath(const Path& root) { return root / "title" / "00000001" / "00000002" / "data" / "setting.txt"; }

Map Decode(const uint8_t* bytes, size_t size) {
  std::string text;
  uint32_t key = kScrambleKey;
  for (size_t i = 0; i < size && i < kFileSize; ++i) {
    const uint8_t plain = bytes[i] ^ uint8_t(key & 0xFF);
    if (plain == 0) break;
    // Carriage returns are dropped from the text but still turn the key, which must stay in step
    // with the byte position.
    if (plain != '\r') text += char(plain);
    key = RotateLeft(key);
  }
  Map map;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    // Splits at the first equals sign, so a value may contain more of them. A line without a name
    // is skipped, and emplace keeps the first value of a repeated name.
    if (eq != std::string::npos && eq > 0) map.emplace(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return map;
}

std::optional<Map> Read(const Path& root) {
  std::ifstream in(FilePath(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::array<uint8_t, kFileSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (size_t(in.gcount()) < bytes.size()) return std::nullopt;
  return Decode(bytes.data(), bytes.size());
}

// The serial must be one to nine digits and not all zero: 000000001 passes, 000000000 does not.
bool HasIdentity(const Map& s) {
  const auto serial = s.find("SERNO"), code = s.find("CODE"), area = s.find("AREA"), game = s.find("GAME");
  if (serial == s.end() || code == s.end() || area == s.end() || game == s.end()) return false;
  const std::string& n = serial->second;
  if (!LengthWithin(n, 1, 9)) return false;
  bool nonZero = false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    nonZero |= c != '0';
  }
  return nonZero && LengthWithin(code->second, 1, 5) && LengthWithin(area->second, 1, 3) && LengthWithin(game->second, 1, 2);
}

// Keeps the last nine digits of the time: 1700000000 gives 700000000, and 5 gives 000000005. A
// negative time gives an empty serial, which EncodeNew refuses, as it does all zeros.
std::string GenerateSerial(int64_t seconds) {
  if (seconds < 0) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%09lld", static_cast<long long>(seconds % 1000000000));
  return text;
}

std::optional<std::array<uint8_t, kFileSize>> EncodeNew(const std::string& serial) {
  if (!HasIdentity({{"SERNO", serial}, {"CODE", "LEH"}, {"AREA", "EUR"}, {"GAME", "EU"}})) return std::nullopt;
  std::array<uint8_t, kFileSize> out{};
  size_t pos = 0;
  uint32_t key = kScrambleKey;
  for (const std::string& line : NewLines(serial)) {
    for (;;) {
      // Checked again after each added line feed, so the padding cannot run past the buffer.
      if (pos + line.size() > kFileSize) return std::nullopt;
      bool zero = false;
      // Tries the line on a copy of the key, since the real key may move only when a byte is
      // written. A character equal to its key byte would be stored as zero, as 'E' (0x45) is under
      // key byte 0x45.
      uint32_t k = key;
      for (char c : line) {
        zero |= (uint8_t(c) ^ uint8_t(k & 0xFF)) == 0;
        k = RotateLeft(k);
      }
      if (!zero) break;
      // A line feed first shifts the line onto other key bytes; the reader skips the empty line.
      out[pos++] = uint8_t('\n') ^ uint8_t(key & 0xFF);
      key = RotateLeft(key);
    }
    for (char c : line) {
      out[pos++] = uint8_t(c) ^ uint8_t(key & 0xFF);
      key = RotateLeft(key);
    }
  }
  return out;
}

std::optional<Path> CreateScratchDirectory(const Path& parent, const std::string& name, std::error_code& error) {
  for (int n = 0; n < 128; ++n) {
    const Path candidate = parent / (".setting-init-" + name + "-" + std::to_string(n));
    // mkdir itself is the test for a free name, so two processes cannot both take the same folder.
    // Only a taken name leads to another try.
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      error.clear();
      return candidate;
    }
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

bool Ensure(const Path& root, std::string& message, int64_t nowSeconds) {
  static std::atomic<uint64_t> sequence{0};
  const Path file = FilePath(root);
  std::error_code ec;
  // A link is not followed, so a dangling one counts as an existing, invalid file rather than a
  // missing one.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    message = "Cannot inspect NAND setting.txt: " + ec.message();
    return false;
  }
  auto valid = [&] {
    const auto map = Read(root);
    return map && HasIdentity(*map);
  };
  if (fs::exists(status)) {
    if (valid()) return true;
    message = "Existing NAND setting.txt is unreadable or invalid; restore it from this console's backup";
    return false;
  }
  const auto bytes = EncodeNew(GenerateSerial(nowSeconds));
  if (!bytes) {
    message = "Cannot initialize NAND settings: invalid system clock";
    return false;
  }
  const Path folder = file.parent_path();
  fs::create_directories(folder, ec);
  if (ec) {
    message = "Cannot create NAND settings directory: " + ec.message();
    return false;
  }
  const std::string name = std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                           std::to_string(sequence.fetch_add(1));
  const auto scratch = CreateScratchDirectory(folder, name, ec);
  if (!scratch) {
    message = "Cannot create temporary NAND settings directory: " + ec.message();
    return false;
  }
  const Path scratchFile = *scratch / "setting.txt";
  std::string selected = "Cannot persist NAND setting.txt; check NAND directory permissions";
  if (WriteScratchFile(scratchFile, *bytes)) {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int from = ::open(scratch->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = 0;
    // Never replaces: a concurrent creator's file wins and is accepted below.
    if (dir >= 0 && from >= 0 && HostFiles::MoveNoReplace(from, "setting.txt", dir, "setting.txt", error))
      selected = "Cannot read newly initialized NAND setting.txt";
    if (from >= 0) ::close(from);
    if (dir >= 0) ::close(dir);
  }
  // The file goes first because remove deletes only an empty folder. After a successful move it is
  // already gone, which does no harm.
  fs::remove(scratchFile, ec);
  fs::remove(*scratch, ec);
  // This check decides, not the steps before it: if another process put its file there first, the
  // move fails but a valid file still means success.
  if (valid()) return true;
  message = selected;
  return false;
}

}  // namespace RuntimeNandSettings
