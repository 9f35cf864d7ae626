// The line editor of Config.toml and the setters built on it. Only the one line
// of a key changes, so the user's comments and order survive every write.
#include <toml.hpp>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

#include "runtime/config/config_file_io.h"
#include "runtime/config/runtime_config_file.h"

namespace fs = std::filesystem;
using ConfigFileIo::DefaultFormatted;
using ConfigFileIo::IsValidUtf8;
using ConfigFileIo::Trim;

namespace {

// The ASCII ranges are spelled out, so an accented letter is not bare and forces quotes, as does
// an empty key.
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char ch : key) {
    bool bare = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!bare) return false;
  }
  return true;
}

// A key that is not bare is written quoted; unquoted it would make the whole
// file invalid at the next start.
std::string KeyText(std::string_view key) {
  return IsBareKey(key) ? std::string(key) : RuntimeConfigFile::FormatString(key);
}

// Expects at most 0x10FFFF, which DecodeQuotedKey checks first. U+00E9 takes the two-byte form:
// 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The quoted key (basic or literal) at the start of `text`, decoded; `rest` is
// what follows its closing quote. Nothing when the quotes do not close.
std::optional<std::string> DecodeQuotedKey(std::string_view text, std::string_view& rest) {
  const char quote = text[0];
  std::string key;
  for (size_t i = 1; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == quote) {
      rest = text.substr(i + 1);
      return key;
    }
    // Only basic strings know escapes; in a literal one the backslash is an ordinary character.
    if (ch != '\\' || quote == '\'') {
      key += ch;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'b': key += '\b'; break;
      case 't': key += '\t'; break;
      case 'n': key += '\n'; break;
      case 'f': key += '\f'; break;
      case 'r': key += '\r'; break;
      case '"': key += '"'; break;
      case '\\': key += '\\'; break;
      case 'u':
      case 'U': {
        size_t digits = text[i] == 'u' ? 4 : 8;
        if (i + digits >= text.size()) return std::nullopt;
        uint32_t code = 0;
        for (size_t d = 1; d <= digits; ++d) {
          char h = text[i + d];
          int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                   : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (v < 0) return std::nullopt;
          code = code * 16 + static_cast<uint32_t>(v);
        }
        if (code > 0x10FFFF) return std::nullopt;
        AppendUtf8(key, code);
        // Stops on the last digit; the loop's own step moves past it.
        i += digits;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The key a line assigns, given its comment-free, trimmed text holding "=".
// A quoted key compares by what it names, so `"a" = 1` is the line of key a.
std::string LineKey(std::string_view content) {
  // Decoding first keeps an '=' inside the quotes from splitting the key: "a=b" = 1 assigns a=b.
  // Where something other than '=' follows the quote, as in "a".b = 1, the raw text before the
  // first '=' is the key, so the line does not pass for key a.
  if (content[0] == '"' || content[0] == '\'') {
    std::string_view rest;
    if (auto key = DecodeQuotedKey(content, rest)) {
      rest = Trim(rest);
      if (!rest.empty() && rest[0] == '=') return *key;
    }
  }
  return std::string(Trim(content.substr(0, content.find('='))));
}

// Returns nothing for a line that is no header. The doubled brackets of [[x]] lose one pair,
// giving [x], which ends the section before it without matching section x.
std::optional<std::string> SectionName(std::string_view line) {
  const std::string content(Trim(RuntimeConfigFile::RemoveComment(line)));
  if (content.size() < 2 || content.front() != '[' || content.back() != ']') return std::nullopt;
  std::string_view inner = Trim(std::string_view(content).substr(1, content.size() - 2));
  if (!inner.empty() && (inner[0] == '"' || inner[0] == '\'')) {
    std::string_view rest;
    // A quoted name is taken decoded only when nothing follows its closing quote; ["a".b] stays
    // raw.
    if (auto name = DecodeQuotedKey(inner, rest); name && Trim(rest).empty()) return name;
  }
  return std::string(inner);
}

// A final newline adds no empty line at the end, so rewriting the file does not make it grow.
// Dropping '\r' lets later comparisons see the bare text; WriteSettingAt then ends every line with
// '\n'.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    std::string line = bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

std::string Decimal(int64_t value) { return std::to_string(value); }

std::string FixedFourDecimals(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(4) << value;
  return out.str();
}

float ClampVolume(float volume) {
  if (volume < 0.0f) return 0.0f;
  // The negated test also catches NaN, which becomes 1.0 and so never reaches the file.
  if (!(volume <= 1.0f)) return 1.0f;
  return volume;
}

using Config = RuntimeConfigFile;

// The running settings change before the file is touched, so the new volume holds for this run
// even when the write fails and false comes back.
bool SetVolume(std::optional<float> RuntimeUserConfig::Audio::*field, std::string_view key, float volume) {
  volume = ClampVolume(volume);
  Config::Get().audio.*field = volume;
  return Config::WriteSetting("audio", key, DefaultFormatted(volume));
}

}  // namespace

// Follows the quotes so that only a '#' outside them starts a comment: a = "x#1" # note becomes a
// = "x#1" with the blank before the '#' kept, which callers trim.
std::string RuntimeConfigFile::RemoveComment(std::string_view line) {
  bool inSingle = false, inDouble = false, escape = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (inDouble && !escape && ch == '\\') {
      escape = true;
      continue;
    }
    if (!inDouble && ch == '\'') {
      inSingle = !inSingle;
    } else if (ch == '"' && !escape && !inSingle) {
      inDouble = !inDouble;
    } else if (ch == '#' && !inSingle && !inDouble) {
      return std::string(line.substr(0, i));
    }
    escape = false;
  }
  return std::string(line);
}

std::string RuntimeConfigFile::FormatString(std::string_view text) {
  // An unlimited width keeps it on one line: the editor's unit is a line.
  return toml::format(toml::value(std::string(text)), std::numeric_limits<size_t>::max());
}

bool RuntimeConfigFile::WriteSetting(std::string_view section, std::string_view key, std::string_view value) {
  return WriteSettingAt(ResolveConfigPath(), section, key, value);
}

// Reads the file as lines, finds the section and the key in it, changes or adds one line, then
// replaces the file as a whole. The value must already be TOML text, as FormatString or Decimal
// produce it; it is not quoted here. A missing file counts as an empty one and is created with
// just this section and key.
bool RuntimeConfigFile::WriteSettingAt(const Path& file, std::string_view section, std::string_view key,
                                       std::string_view value) {
  std::string bytes;
  if (ConfigFileIo::ReadWholeFile(file, bytes) == ConfigFileIo::ReadStatus::Failed) {
    // Rewriting from nothing would lose every other setting in it.
    std::cerr << "[runtime-config] Unable to read " << PathToUtf8(file) << "; leaving it unchanged" << std::endl;
    return false;
  }
  std::vector<std::string> lines = SplitLines(bytes);
  section = Trim(section);
  key = Trim(key);

  const std::string newLine = KeyText(key) + " = " + std::string(value);
  if (!IsValidUtf8(newLine) || !IsValidUtf8(section)) {
    // TOML is UTF-8 only: such a line would make the next start discard the file.
    std::cerr << "[runtime-config] Not writing " << section << "." << key << ": the text is not valid UTF-8"
              << std::endl;
    return false;
  }

  // The section's lines run from header + 1 up to end, exclusive, where the next header of
  // whatever name stops them. A second section of the same name further down is not looked at.
  std::optional<size_t> header;
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i]);
    if (!name) continue;
    if (header) {
      end = i;
      break;
    }
    if (*name == section) header = i;
  }

  if (!header) {
    // Separates the new section by a blank line, unless the file is empty or already ends in one.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    // A section such as a.b is written ["a.b"]; SectionName decodes that to a.b, so the next write
    // finds it.
    lines.push_back("[" + KeyText(section) + "]");
    lines.push_back(newLine);
  } else {
    bool replaced = false;
    for (size_t i = *header + 1; i < end; ++i) {
      // With the comment gone, a commented-out assignment has no '=' left and is not mistaken for
      // the key.
      const std::string content(Trim(RemoveComment(lines[i])));
      if (content.find('=') != std::string::npos && LineKey(content) == key) {
        lines[i] = newLine;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Steps back over trailing blank lines so the key joins the section's last entry and the gap
      // before the next header stays. With the header at 0, a key at 1, a blank at 2 and the next
      // header at 3, the insertion point goes from 3 to 2.
      size_t at = end;
      while (at > *header + 1 && Trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), newLine);
    }
  }

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  switch (ConfigFileIo::ReplaceFile(file, out)) {
    case ConfigFileIo::ReplaceStatus::Written: return true;
    case ConfigFileIo::ReplaceStatus::CannotCreate:
      std::cerr << "[runtime-config] Unable to write " << PathToUtf8(file) << std::endl;
      return false;
    default: return false;
  }
}

bool RuntimeConfigFile::SetWindowSize(uint32_t width, uint32_t height) {
  // A zero side is refused before either the running settings or the file change.
  if (width == 0 || height == 0) return false;
  auto& video = Get().video;
  video.window_width = width;
  video.window_height = height;
  bool ok = WriteSetting("video", "window_width", Decimal(width));
  // The call stands to the left of && so the height is written even when the width failed; the
  // result is true only if both succeeded.
  return WriteSetting("video", "window_height", Decimal(height)) && ok;
}

bool RuntimeConfigFile::SetWindowPosition(int32_t x, int32_t y) {
  auto& video = Get().video;
  video.window_x = x;
  video.window_y = y;
  bool ok = WriteSetting("video", "window_x", Decimal(x));
  return WriteSetting("video", "window_y", Decimal(y)) && ok;
}

bool RuntimeConfigFile::SetControllerExpression(const std::string& name, const std::string& text) {
  Get().controller.expressions[name] = text;
  return WriteSetting("controller", name, FormatString(text));
}

bool RuntimeConfigFile::SetDisplayMode(const std::string& mode) {
  // An unknown mode leaves both memory and file as they were.
  if (mode != "borderless" && mode != "exclusive" && mode != "windowed") return false;
  Get().video.display_mode = mode;
  return WriteSetting("video", "display_mode", FormatString(mode));
}

bool RuntimeConfigFile::SetControllerButton(uint64_t index, const std::string& text) {
  // The same index reaches into the key table and the buttons, so it is bounded first.
  if (index >= kControllerButtonKeys.size()) return false;
  Get().controller.buttons[index] = text;
  return WriteSetting("controller", kControllerButtonKeys[index], FormatString(text));
}

bool RuntimeConfigFile::SetMuteHotkey(int32_t keyCode) {
  Get().audio.mute_key = keyCode;
  return WriteSetting("audio", "mute_key", Decimal(keyCode));
}

bool RuntimeConfigFile::SetResolutionMultiplier(float multiplier) {
  Get().video.resolution_multiplier = multiplier;
  return WriteSetting("video", "resolution_multiplier", DefaultFormatted(multiplier));
}

bool RuntimeConfigFile::SetAspectMode(int32_t mode) {
  Get().video.aspect_mode = mode;
  return WriteSetting("video", "aspect_mode", Decimal(mode));
}

bool RuntimeConfigFile::SetDisabledPostProcessingPaths(uint32_t mask) {
  Get().video.disabled_post_processing_paths = mask;
  char text[16];
  // Unquoted, so TOML reads it as a hexadecimal integer: mask 10 is written 0xA. The longest text,
  // 0xFFFFFFFF, fits the buffer.
  std::snprintf(text, sizeof text, "0x%X", mask);
  return WriteSetting("video", "disabled_post_processing_paths", text);
}

bool RuntimeConfigFile::SetFrameInterpolationFps(uint32_t fps) {
  if (fps != 0 && fps != 120 && fps != 180) return false;
  Get().video.frame_interpolation_fps = fps;
  return WriteSetting("video", "frame_interpolation_fps", Decimal(fps));
}

bool RuntimeConfigFile::SetAudioVolume(float volume) { return SetVolume(&RuntimeUserConfig::Audio::volume, "volume", volume); }
bool RuntimeConfigFile::SetMusicVolume(float volume) {
  return SetVolume(&RuntimeUserConfig::Audio::music_volume, "music_volume", volume);
}
bool RuntimeConfigFile::SetSoundEffectsVolume(float volume) {
  return SetVolume(&RuntimeUserConfig::Audio::sound_effects_volume, "sound_effects_volume", volume);
}
bool RuntimeConfigFile::SetUiVolume(float volume) {
  return SetVolume(&RuntimeUserConfig::Audio::ui_volume, "ui_volume", volume);
}
bool RuntimeConfigFile::SetVoicesVolume(float volume) {
  return SetVolume(&RuntimeUserConfig::Audio::voices_volume, "voices_volume", volume);
}

bool RuntimeConfigFile::SetDvdRoot(const Path& folder) {
  const std::string text = PathToUtf8(folder);
  Get().paths.dvd_root = text;
  return WriteSetting("paths", "dvd_root", FormatString(text));
}

// Changes memory only. The setters write just their own keys, so this folder does not slip into
// the file with a later change of another setting.
void RuntimeConfigFile::UseDvdRootForThisRun(const Path& folder) { Get().paths.dvd_root = PathToUtf8(folder); }

// Each axis is a separate rewrite of the file, and a failure on one does not stop the others. With
// four fixed decimals, 0.5 is written 0.5000.
bool RuntimeConfigFile::SetWiiAccelOffset(double x, double y, double z) {
  auto& controller = Get().controller;
  controller.wii_accel_offset_x = x;
  controller.wii_accel_offset_y = y;
  controller.wii_accel_offset_z = z;
  bool ok = WriteSetting("controller", "wii_accel_offset_x", FixedFourDecimals(x));
  ok = WriteSetting("controller", "wii_accel_offset_y", FixedFourDecimals(y)) && ok;
  return WriteSetting("controller", "wii_accel_offset_z", FixedFourDecimals(z)) && ok;
}

bool RuntimeConfigFile::SetKeyboardBinding(const std::string& name, const std::string& text) {
  Get().keyboard[name] = text;
  return WriteSetting("keyboard", name, FormatString(text));
}
