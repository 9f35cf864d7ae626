// The console settings file title/00000001/00000002/data/setting.txt: 256
// bytes of "key=value\r\n" lines scrambled with a rolling key, read into a map
// and created atomically (safe against concurrent creators) when missing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace RuntimeNandSettings {

using Path = std::filesystem::path;
using Map = std::map<std::string, std::string>;

inline constexpr uint32_t kScrambleKey = 0x73B5DBFA;
inline constexpr size_t kFileSize = 256;

Path FilePath(const Path& root);
// Empty when the file cannot be opened or is shorter than 256 bytes.
std::optional<Map> Read(const Path& root);
// The same on the file's bytes (at least 256 of them).
Map Decode(const uint8_t* bytes, size_t size);
// SERNO, CODE, AREA and GAME present and within their limits.
bool HasIdentity(const Map& settings);
// Nine digits from the seconds; empty for negative seconds.
std::string GenerateSerial(int64_t seconds);
std::optional<std::array<uint8_t, kFileSize>> EncodeNew(const std::string& serial);
std::optional<Path> CreateScratchDirectory(const Path& parent, const std::string& name, std::error_code& error);
// True when a valid file is in place afterwards; otherwise `message` says why.
// An existing file is never replaced.
bool Ensure(const Path& root, std::string& message, int64_t nowSeconds);

}  // namespace RuntimeNandSettings
