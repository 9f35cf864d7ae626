// Whole-file reads and replacements for Config.toml. A replacement never leaves
// a half-written file behind: the new bytes go to a temporary file beside the
// target, reach the disk, and are renamed over it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ConfigFileIo {

// Trims space, tab, line feed, vertical tab, form feed and carriage return.
std::string_view Trim(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text);

// A number as an output stream with default settings writes it (2.25, 0.5, 1).
std::string DefaultFormatted(double value);

enum class ReadStatus { Read, Missing, Failed };

// Missing only when the file does not exist (nor its folder); any other
// failure is Failed.
ReadStatus ReadWholeFile(const std::filesystem::path& file, std::string& bytes);

enum class ReplaceStatus { Written, CannotCreate, WriteFailed, AlreadyExists };

// Replace: the new bytes take the file's place. CreateOnly: the file is
// written only when nothing of that name exists (AlreadyExists otherwise).
enum class ReplaceMode { Replace, CreateOnly };

// Creates the folder and its parents first. A symbolic link is followed, so the
// file it names is replaced and the link stays.
ReplaceStatus ReplaceFile(const std::filesystem::path& file, std::string_view bytes,
                          ReplaceMode mode = ReplaceMode::Replace);

}  // namespace ConfigFileIo
