// The disc side of the game code image: building `sys/main_logic.dol` from a
// disc folder, proving it by SHA-256 and caching it beside main.dol.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/core/logic_image.h"

namespace LogicDol {

// What only the translation knows: the digest of the image it was made from
// and the original words at the two patch sites.
struct GameIdentity {
  std::string_view sha256;  // 64 lower-case hex characters
  LogicImage::ExpectedCallWords callWords;
};

struct Image {
  LogicImage::Bytes bytes;
  std::filesystem::path path;  // sys/main_logic.dol
  bool built = false;          // false: the cached file was reused
};

// Scans root/files for ".ghr" modules, links them and attaches them to
// root/sys/main.dol. Throws std::runtime_error (or a filesystem error).
LogicImage::Bytes Build(const std::filesystem::path& root, const LogicImage::ExpectedCallWords& words);

// Reuses the cached image when its digest matches, else builds, checks and
// caches it. Every disc problem ends the process through Fail.
Image Prepare(const std::filesystem::path& root, const GameIdentity& identity);

// Reads a whole file; throws "can't read <path>".
LogicImage::Bytes ReadFile(const std::filesystem::path& path);

// Replaces `target` with `bytes` without ever writing through a symbolic link:
// a new file beside it, every write checked, fsync, rename. False with a reason on failure.
bool WriteFileAtomically(const std::filesystem::path& target, const LogicImage::Bytes& bytes,
                         std::string* reason);

// "[runtime] [disc] <message>" on standard error, a message box unless
// RUNTIME_NO_POPUP is set, exit code 1.
[[noreturn]] void Fail(const std::string& message);

}  // namespace LogicDol
