// Reading Config.toml into the settings record. Reading is tolerant: a value of
// the wrong type or out of range leaves its field unset for the consumer's own
// default; only invalid TOML and an unknown graphics_api are reported.
#include "runtime/config/runtime_config_file.h"

#include <toml.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <sstream>

#include "runtime/config/config_file_io.h"
#include "runtime/config/config_template.h"

namespace fs = std::filesystem;

namespace {

using ConfigFileIo::Trim;

// Turns the bytes of Config.toml into a RuntimeUserConfig and answers lookups on the shared
// record. Get() loads it on first use: LoadConfigFile creates a missing file from the template,
// ParseConfig checks encoding and nesting before toml11 runs, and ParseConfigDocument fills the
// fields through typed finders that give nullopt for an unfit value. The finders rest on
// FindTable, whose null covers a root that is not a table, an absent section and a section name
// that holds a plain value. A parse failure ends in an empty record, so the accessors at the end
// need no error path.
const toml::table* FindTable(const RuntimeTomlDocument& document, std::string_view name) {
  if (!document.is_table()) return nullptr;
  const auto& root = document.as_table();
  auto it = root.find(std::string(name));
  if (it == root.end() || !it->second.is_table()) return nullptr;
  return &it->second.as_table();
}

using Config = RuntimeConfigFile;

// Compares in signed 64 bits before narrowing, so -1 read as uint32_t is refused instead of
// wrapping to 4294967295. This holds for types narrower than int64_t; the maximum of uint64_t
// would not survive the cast.
template <typename T>
std::optional<T> IntegerIn(const RuntimeTomlDocument& document, std::string_view section, std::string_view key) {
  auto value = Config::FindConfigValue<int64_t>(document, section, key);
  if (!value || *value < std::numeric_limits<T>::min() || *value > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(*value);
}

// A TOML float, else a TOML integer; anything beyond single precision (and
// NaN) is refused.
std::optional<float> FloatOrInteger(const RuntimeTomlDocument& document, std::string_view section,
                                    std::string_view key) {
  std::optional<double> value = Config::FindConfigValue<double>(document, section, key);
  if (!value) {
    // The double lookup takes TOML floats only, so "volume = 1", written without a decimal point,
    // has to be fetched as an integer.
    if (auto integer = Config::FindConfigValue<int64_t>(document, section, key)) value = static_cast<double>(*integer);
  }
  // The negated comparison is what catches NaN, since any comparison with NaN is false. It also
  // keeps infinities and values too large for a float away from the cast below.
  if (!value || !(std::fabs(*value) <= std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(*value);
}

// Both ends of 0 to 1 are accepted. A value outside is dropped, not clamped: 1.5 leaves the volume
// unset rather than giving 1.0.
std::optional<float> Volume(const RuntimeTomlDocument& document, std::string_view key) {
  auto value = FloatOrInteger(document, "audio", key);
  if (!value || !(*value >= 0.0f && *value <= 1.0f)) return std::nullopt;
  return value;
}

// Exact float comparison works because the accepted values are multiples of 0.25, which binary
// floats hold without rounding. An integer 2 in the file matches 2.0f, while 2.3 matches nothing
// and leaves the field unset.
std::optional<float> ResolutionMultiplier(const RuntimeTomlDocument& document) {
  static constexpr float kAccepted[] = {0.0f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 2.25f, 3.0f, 4.0f, 4.5f, 6.0f, 8.0f};
  auto value = FloatOrInteger(document, "video", "resolution_multiplier");
  if (!value || std::find(std::begin(kAccepted), std::end(kAccepted), *value) == std::end(kAccepted))
    return std::nullopt;
  return value;
}

// The match is exact and case-sensitive, so "Windowed" is refused where "windowed" is accepted,
// and nothing is logged.
std::optional<std::string> OneOf(const RuntimeTomlDocument& document, std::string_view section, std::string_view key,
                                 std::initializer_list<std::string_view> accepted) {
  auto value = Config::FindConfigValue<std::string>(document, section, key);
  if (!value || std::find(accepted.begin(), accepted.end(), *value) == accepted.end()) return std::nullopt;
  return value;
}

// Checks against kGraphicsBackends, so a name added to that table is accepted here without further
// change. A missing key or a non-string value returns quietly; only an unknown string is reported.
std::optional<std::string> GraphicsApi(const RuntimeTomlDocument& document) {
  auto value = Config::FindConfigValue<std::string>(document, "video", "graphics_api");
  if (!value) return std::nullopt;
  for (const auto& backend : kGraphicsBackends)
    if (backend.name == *value) return value;
  std::cerr << "[runtime] Unknown video.graphics_api=\"" << *value << "\", using the automatic backend" << std::endl;
  return std::nullopt;
}

// A null table is a no-op, so callers pass the result of FindTable straight in. Non-string values
// are skipped one by one without losing their neighbours, the empty default prefix matches every
// key, and keys are stored with their prefix.
void StringEntries(const toml::table* table, std::map<std::string, std::string>& into, std::string_view prefix = {}) {
  if (!table) return;
  for (const auto& [key, value] : *table)
    if (value.is_string() && std::string_view(key).starts_with(prefix)) into[key] = value.as_string().str;
}

void AppendTrimmed(std::vector<std::string>& roots, std::string_view text) {
  std::string_view trimmed = Trim(text);
  if (!trimmed.empty()) roots.emplace_back(trimmed);
}

// toml11 parses arrays and inline tables recursively, and a deep enough nest
// overflows the stack. No settings file nests like this, so the file is refused
// before the parser sees it. Strings and comments are skipped so that brackets
// in them do not count.
constexpr int kMaxNesting = 128;

// A single pass without recursion, so the check cannot itself run out of stack on the input it
// screens. It only counts brackets and leaves syntax errors to the parser. Section headers count
// too, but "[video]" closes itself and brings the depth back to where it was.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char ch = text[i];
    if (ch == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      // Only double-quoted strings have escapes. There a backslash takes the next character with
      // it, so \" does not end the string; in a single-quoted string the backslash is an ordinary
      // character.
      const bool basic = ch == '"';
      const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
      // The triple quote must be tested first, or """ would read as an empty string followed by a
      // new opening quote.
      if (text.substr(i, 3) == triple) {
        i += 3;
        while (i < n && text.substr(i, 3) != triple) i += (basic && text[i] == '\\') ? 2 : 1;
        i += 3;
      } else {
        // A one-line string cannot cross a line feed, so the scan stops there as well and an
        // unclosed quote does not swallow the rest of the file.
        ++i;
        while (i < n && text[i] != ch && text[i] != '\n') i += (basic && text[i] == '\\') ? 2 : 1;
        ++i;
      }
      continue;
    }
    if (ch == '[' || ch == '{') {
      // 128 open brackets pass and the 129th is refused. Closers at depth 0 are ignored below, so
      // stray ones cannot push the count negative and make room for a deeper nest.
      if (++depth > kMaxNesting) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return false;
}

}  // namespace

// The type must match exactly, with no conversion between integer, float, boolean and string. A
// missing section, a missing key and a wrong type all give the same nullopt, so callers cannot
// tell them apart.
template <typename T>
std::optional<T> RuntimeConfigFile::FindConfigValue(const RuntimeTomlDocument& document, std::string_view section,
                                                    std::string_view key) {
  const toml::table* table = FindTable(document, section);
  if (!table) return std::nullopt;
  auto it = table->find(std::string(key));
  if (it == table->end()) return std::nullopt;
  const auto& value = it->second;
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return value.as_string().str;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.as_boolean();
  } else if constexpr (std::is_same_v<T, double>) {
    if (value.is_floating()) return value.as_floating();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (value.is_integer()) return value.as_integer();
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : value.as_array()) {
      // One non-string element refuses the whole list, so a caller never receives part of it.
      if (!element.is_string()) return std::nullopt;
      texts.push_back(element.as_string().str);
    }
    return texts;
  }
  return std::nullopt;
}

// The template body is visible only in this source file, so other files can link only against the
// instantiations listed here. A new T needs a branch above and a line here.
template std::optional<std::string> RuntimeConfigFile::FindConfigValue<std::string>(const RuntimeTomlDocument&,
                                                                                    std::string_view, std::string_view);
template std::optional<bool> RuntimeConfigFile::FindConfigValue<bool>(const RuntimeTomlDocument&, std::string_view,
                                                                      std::string_view);
template std::optional<double> RuntimeConfigFile::FindConfigValue<double>(const RuntimeTomlDocument&, std::string_view,
                                                                          std::string_view);
template std::optional<int64_t> RuntimeConfigFile::FindConfigValue<int64_t>(const RuntimeTomlDocument&,
                                                                            std::string_view, std::string_view);
template std::optional<std::vector<std::string>> RuntimeConfigFile::FindConfigValue<std::vector<std::string>>(
    const RuntimeTomlDocument&, std::string_view, std::string_view);

// Splits at semicolons and adds to the roots already present. " /a ; ;/b" appends "/a" and "/b":
// AppendTrimmed drops the blank piece, so doubled or trailing separators add no empty path.
// Without a semicolon, substr takes the whole text and the loop ends after one pass.
void RuntimeConfigFile::AppendOverlayRoots(RuntimeUserConfig& config, std::string_view text) {
  for (;;) {
    size_t split = text.find(';');
    AppendTrimmed(config.paths.overlay_roots, text.substr(0, split));
    if (split == std::string_view::npos) break;
    text.remove_prefix(split + 1);
  }
}

// Each field is judged on its own, so one bad value costs only its own setting. The lookups have
// no effect on the document, and a section that is absent simply leaves its fields unset.
RuntimeUserConfig RuntimeConfigFile::ParseConfigDocument(const RuntimeTomlDocument& d) {
  RuntimeUserConfig c;
  auto boolean = [&](std::string_view section, std::string_view key) { return FindConfigValue<bool>(d, section, key); };
  auto text = [&](std::string_view section, std::string_view key) {
    return FindConfigValue<std::string>(d, section, key);
  };

  for (size_t i = 0; i < kControllerButtonKeys.size(); ++i) c.controller.buttons[i] = text("controller", kControllerButtonKeys[i]);
  c.controller.rumble = boolean("controller", "rumble");
  c.audio.mute_key = IntegerIn<int32_t>(d, "audio", "mute_key");
  StringEntries(FindTable(d, "controller"), c.controller.expressions, "expr_");
  if (d.is_table()) {
    StringEntries(FindTable(d, "keyboard"), c.keyboard);
    StringEntries(FindTable(d, "gamepad"), c.gamepad);
  }

  auto& v = c.video;
  v.widescreen = boolean("video", "widescreen");
  v.force_16_9 = boolean("video", "force_16_9");
  v.aspect_mode = IntegerIn<int32_t>(d, "video", "aspect_mode");
  // The optional is tested before it is dereferenced. A number outside the range is reset, not
  // clamped, so aspect_mode = 4 falls back to the consumer's default rather than to mode 3.
  if (v.aspect_mode && (*v.aspect_mode < 0 || *v.aspect_mode > 3)) v.aspect_mode.reset();
  v.gpu_compat = IntegerIn<int32_t>(d, "video", "gpu_compat");
  if (v.gpu_compat && (*v.gpu_compat < 0 || *v.gpu_compat > 2)) v.gpu_compat.reset();
  v.window_x = IntegerIn<int32_t>(d, "video", "window_x");
  v.window_y = IntegerIn<int32_t>(d, "video", "window_y");
  v.window_width = IntegerIn<uint32_t>(d, "video", "window_width");
  // An unset optional never equals 0u, so this touches only an explicit zero, which is no usable
  // window size.
  if (v.window_width == 0u) v.window_width.reset();
  v.window_height = IntegerIn<uint32_t>(d, "video", "window_height");
  if (v.window_height == 0u) v.window_height.reset();
  v.resolution_multiplier = ResolutionMultiplier(d);
  v.graphics_api = GraphicsApi(d);
  v.display_mode = OneOf(d, "video", "display_mode", {"borderless", "exclusive", "windowed"});
  v.frame_interpolation_fps = IntegerIn<uint32_t>(d, "video", "frame_interpolation_fps");
  // Must come before the check below, which would otherwise drop 240 as unknown. Only the record
  // changes; the file keeps its 240.
  if (v.frame_interpolation_fps == 240u) v.frame_interpolation_fps = 180u;
  if (v.frame_interpolation_fps && *v.frame_interpolation_fps != 0 && *v.frame_interpolation_fps != 120 &&
      *v.frame_interpolation_fps != 180)
    v.frame_interpolation_fps.reset();
  v.metalfx_spatial_upscaling = boolean("video", "metalfx_spatial_upscaling");
  v.skip_unready_pipelines = boolean("video", "skip_unready_pipelines");
  v.disable_copy_filter = boolean("video", "disable_copy_filter");
  v.show_fps = boolean("video", "show_fps");
  v.skip_intro = boolean("video", "skip_intro");
  v.msaa = IntegerIn<uint32_t>(d, "video", "msaa");
  // Accepts 1, 2, 4 and 8. A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6
  // & 5 is 4 and is refused. Zero would pass that test, so it is excluded separately.
  if (v.msaa && (*v.msaa == 0 || (*v.msaa & (*v.msaa - 1)) != 0 || *v.msaa > 8)) v.msaa.reset();
  v.spinning_coins = boolean("video", "spinning_coins");
  v.frame_graph = boolean("video", "frame_graph");
  v.vsync = boolean("video", "vsync");
  v.hdr = boolean("video", "hdr");
  v.hdr_paper_white_nits = FloatOrInteger(d, "video", "hdr_paper_white_nits");
  v.hdr_peak_nits = FloatOrInteger(d, "video", "hdr_peak_nits");
  v.texture_replacements = boolean("video", "texture_replacements");
  v.texture_dumps = boolean("video", "texture_dumps");
  v.disabled_post_processing_paths = IntegerIn<uint32_t>(d, "video", "disabled_post_processing_paths");
  // Only the bit worth 16 may be set, which leaves 0 and 16 as valid masks. 17 & ~16 is 1, so 17
  // is refused whole rather than trimmed to 16.
  if (v.disabled_post_processing_paths && (*v.disabled_post_processing_paths & ~16u) != 0)
    v.disabled_post_processing_paths.reset();

  auto& a = c.audio;
  a.volume = Volume(d, "volume");
  a.music_volume = Volume(d, "music_volume");
  a.sound_effects_volume = Volume(d, "sound_effects_volume");
  a.ui_volume = Volume(d, "ui_volume");
  a.voices_volume = Volume(d, "voices_volume");
  a.muted = boolean("audio", "muted");
  a.mix_worker = boolean("audio", "mix_worker");
  a.attenuate_music_when_media_plays = boolean("audio", "attenuate_music_when_media_plays");

  auto& ctl = c.controller;
  ctl.wii_remotes = boolean("controller", "wii_remotes");
  ctl.wii_continuous_scan = boolean("controller", "wii_continuous_scan");
  ctl.wii_accel_offset_x = FindConfigValue<double>(d, "controller", "wii_accel_offset_x");
  ctl.wii_accel_offset_y = FindConfigValue<double>(d, "controller", "wii_accel_offset_y");
  ctl.wii_accel_offset_z = FindConfigValue<double>(d, "controller", "wii_accel_offset_z");
  ctl.wii_accel_trace = boolean("controller", "wii_accel_trace");

  c.network.enabled = boolean("network", "enabled");
  c.discord.enabled = boolean("discord", "enabled");
  c.discord.client_id = text("discord", "client_id");

  c.paths.nand_root = text("paths", "nand_root");
  c.paths.dvd_root = text("paths", "dvd_root");
  c.paths.ambergate_root = text("paths", "ambergate_root");
  // Takes either an array or one string. Only the single string is split at semicolons; an array
  // element is kept as one path. An array with a non-string element fails both lookups and adds no
  // roots.
  if (auto list = FindConfigValue<std::vector<std::string>>(d, "paths", "overlay_roots")) {
    for (const auto& root : *list) AppendTrimmed(c.paths.overlay_roots, root);
  } else if (auto single = text("paths", "overlay_roots")) {
    AppendOverlayRoots(c, *single);
  }
  return c;
}

// Any failure, from bad encoding to a syntax error, is logged and yields a record with nothing
// set, so a single syntax error discards the whole file's settings. The file name serves only for
// messages.
RuntimeUserConfig RuntimeConfigFile::ParseConfig(std::istream& in, const std::string& fileName) {
  try {
    // A UTF-8 byte order mark (EF BB BF) is consumed here. peek() returns the byte as a
    // non-negative int, so it compares equal to 0xEF, and an empty stream gives end-of-file
    // instead.
    if (in.peek() == 0xEF) {
      char mark[3] = {};
      in.read(mark, 3);
      if (in.gcount() != 3 || mark[1] != '\xBB' || mark[2] != '\xBF') {
        // Other characters also begin with EF, so those bytes have to be handed back. A short read
        // sets the fail bit, and seekg does nothing until it is cleared.
        in.clear();
        in.seekg(0);
      }
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // TOML is UTF-8 only, and toml11 reads past the end of some malformed
    // sequences, so such a file never reaches it.
    if (!ConfigFileIo::IsValidUtf8(text)) throw std::runtime_error(fileName + ": the file is not valid UTF-8");
    if (NestsTooDeep(text))
      throw std::runtime_error(fileName + ": arrays or inline tables nest deeper than " + std::to_string(kMaxNesting) +
                               " levels");
    std::istringstream document(std::move(text));
    return ParseConfigDocument(toml::parse(document, fileName));
  } catch (const std::exception& e) {
    std::cerr << "[runtime-config] Invalid TOML; using built-in defaults: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[runtime-config] Invalid TOML; using built-in defaults: unknown error" << std::endl;
  }
  return {};
}

// Failures are silent because LoadConfigFile copes with a file it cannot open. The error_code
// overloads report through ec instead of throwing, and a bare file name has no folder to create.
void RuntimeConfigFile::EnsureConfigFile() {
  const fs::path path = ResolveConfigPath();
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
  }
  // exists() also returns false when the check itself fails, so a false here does not prove that
  // the file is absent.
  if (fs::exists(path, ec)) return;
  // Create-only: a file that is there after all is never overwritten.
  ConfigFileIo::ReplaceFile(path, kConfigTemplate, ConfigFileIo::ReplaceMode::CreateOnly);
}

// The file is ensured first, so a first run reads the template's values rather than an empty
// record. Binary mode hands the parser the bytes unchanged. Each call reads the file again and
// does not touch the record held by Get().
RuntimeUserConfig RuntimeConfigFile::LoadConfigFile() {
  EnsureConfigFile();
  const fs::path path = ResolveConfigPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return ParseConfig(in, PathToUtf8(path));
}

// The static is initialised once, even when threads race to the first call. Callers share one
// mutable record: a change made through the reference is seen by later readers, and nothing here
// locks it.
RuntimeUserConfig& RuntimeConfigFile::Get() {
  static RuntimeUserConfig config = LoadConfigFile();
  return config;
}

void RuntimeConfigFile::LogLoadedConfig() {
  static std::atomic<bool> logged{false};
  // exchange returns the earlier value, so exactly one caller goes on, even when several arrive
  // together.
  if (logged.exchange(true)) return;
  // Get() comes before the existence test because loading may create the file; the other way
  // round, a first run could report it as not found.
  const RuntimeUserConfig& c = Get();
  const fs::path path = ResolveConfigPath();
  std::ostringstream line;
  line << std::boolalpha << "[runtime-config] " << PathToUtf8(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    line << " not found; using built-in defaults";
  } else {
    line << " loaded";
    auto item = [&](const char* name, const auto& field) {
      if (field) line << ' ' << name << '=' << *field;
    };
    item("widescreen", c.video.widescreen);
    // One dimension is enough to print the pair, with 0 for the unset one: a width of 1280 alone
    // shows as 1280x0.
    if (c.video.window_width || c.video.window_height)
      line << " window=" << c.video.window_width.value_or(0) << 'x' << c.video.window_height.value_or(0);
    if (c.video.resolution_multiplier) line << " resolution_multiplier=" << ConfigFileIo::DefaultFormatted(*c.video.resolution_multiplier);
    item("dvd_root", c.paths.dvd_root);
    item("graphics_api", c.video.graphics_api);
    item("frame_interpolation_fps", c.video.frame_interpolation_fps);
    item("skip_unready_pipelines", c.video.skip_unready_pipelines);
    item("disable_copy_filter", c.video.disable_copy_filter);
    item("show_fps", c.video.show_fps);
    item("texture_replacements", c.video.texture_replacements);
    item("texture_dumps", c.video.texture_dumps);
    if (c.audio.volume) line << " audio_volume=" << ConfigFileIo::DefaultFormatted(*c.audio.volume);
    item("audio_muted", c.audio.muted);
    item("network_enabled", c.network.enabled);
    item("discord_enabled", c.discord.enabled);
    item("nand_root", c.paths.nand_root);
    item("ambergate_root", c.paths.ambergate_root);
  }
  std::cout << line.str() << std::endl;
}

namespace {
// An absent name and one bound to an empty string both come back empty. find() is used because
// operator[] would insert and is not available on a const map.
std::string EntryOf(const std::map<std::string, std::string>& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}
}  // namespace

std::string RuntimeConfigFile::GamepadBinding(const std::string& name) { return EntryOf(Get().gamepad, name); }
std::string RuntimeConfigFile::KeyboardBinding(const std::string& name) { return EntryOf(Get().keyboard, name); }
std::string RuntimeConfigFile::ControllerExpression(const std::string& name) {
  return EntryOf(Get().controller.expressions, name);
}

// The fallback applies only when the key is unset; an explicit false in the file wins over a true
// fallback.
bool RuntimeConfigFile::DiscordPresenceEnabled(bool fallback) { return Get().discord.enabled.value_or(fallback); }

// Needs both coordinates. With either one unset it returns false and leaves x and y untouched.
// Zero and negative positions count as set, because presence is tested rather than the value.
bool RuntimeConfigFile::WindowPosition(int32_t& x, int32_t& y) {
  const auto& video = Get().video;
  if (!video.window_x || !video.window_y) return false;
  x = *video.window_x;
  y = *video.window_y;
  return true;
}
