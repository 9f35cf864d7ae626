// Config.toml: where the user-data folder is, the settings record read from the
// file once per process, and the setters that rewrite single lines of it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace toml {
struct discard_comments;
template <typename Comment, template <typename...> class Table, template <typename...> class Array>
class basic_value;
}  // namespace toml

// toml::value as toml11 defines it, without pulling the parser into every user.
using RuntimeTomlDocument = toml::basic_value<toml::discard_comments, std::unordered_map, std::vector>;

// Every setting is optional: unset means "the consumer's own default".
struct RuntimeUserConfig {
  struct Video {
    std::optional<bool> widescreen, force_16_9;
    std::optional<int32_t> aspect_mode, gpu_compat, window_x, window_y;
    std::optional<uint32_t> window_width, window_height;
    std::optional<float> resolution_multiplier;
    std::optional<std::string> graphics_api, display_mode;
    std::optional<uint32_t> frame_interpolation_fps;
    std::optional<bool> metalfx_spatial_upscaling, skip_unready_pipelines, disable_copy_filter,
        texture_replacements, texture_dumps, show_fps, skip_intro;
    std::optional<uint32_t> msaa;
    std::optional<bool> spinning_coins, frame_graph, hdr;
    std::optional<float> hdr_paper_white_nits, hdr_peak_nits;
    std::optional<bool> vsync;
    std::optional<uint32_t> disabled_post_processing_paths;
  } video;

  struct Audio {
    std::optional<float> volume, music_volume, sound_effects_volume, ui_volume, voices_volume;
    std::optional<bool> muted, mix_worker, attenuate_music_when_media_plays;
    std::optional<int32_t> mute_key;
  } audio;

  struct Controller {
    std::optional<bool> wii_remotes, wii_continuous_scan;
    std::optional<double> wii_accel_offset_x, wii_accel_offset_y, wii_accel_offset_z;
    std::optional<bool> wii_accel_trace;
    // Indexed like RuntimeConfigFile::kControllerButtonKeys.
    std::array<std::optional<std::string>, 12> buttons;
    std::optional<bool> rumble;
    // Keys beginning with "expr_", prefix included.
    std::map<std::string, std::string> expressions;
  } controller;

  struct Network {
    std::optional<bool> enabled;
  } network;

  struct Discord {
    std::optional<bool> enabled;
    std::optional<std::string> client_id;
  } discord;

  struct Paths {
    std::optional<std::string> nand_root, dvd_root, ambergate_root;
    std::vector<std::string> overlay_roots;
  } paths;

  std::map<std::string, std::string> keyboard;
  std::map<std::string, std::string> gamepad;
};

// Renderer back ends by the name video.graphics_api gives them. The values
// are HaldenBackend's. Only back ends the renderer has on Linux are named.
struct GraphicsBackendName {
  std::string_view name;
  uint32_t backend;
};
inline constexpr std::array<GraphicsBackendName, 5> kGraphicsBackends = {{
    {"auto", 0}, {"vulkan", 4}, {"opengl", 5}, {"opengles", 6}, {"null", 8}}};

class RuntimeConfigFile {
 public:
  using Path = std::filesystem::path;

  static constexpr std::array<std::string_view, 12> kControllerButtonKeys = {
      "a", "b", "x", "y", "start", "z", "l", "r", "up", "down", "left", "right"};

  // User-data folder and paths. The portable root and the per-user folder are
  // looked up once per process.
  static std::optional<Path> ExecutableDirectory();
  static std::optional<Path> PortableRootDirectory();
  static bool IsReleasedPirrowMarker(const Path& marker);
  static void AdoptEarlierUserData(const Path& target);
  static Path ApplicationDataDirectory();
  static Path ResolveConfigPath();
  static Path ResolveRelativeTo(const Path& base, std::string_view text);
  static Path ResolveRelativeToConfig(std::string_view text);
  static std::string PathToUtf8(const Path& path);
  static Path PathFromUtf8(std::string_view text);
  static Path ResolvedDvdRoot();
  // Tests: from now on the user-data folder is `folder` (empty: the usual one
  // again), and the settings record is read afresh from its Config.toml.
  static void UseUserDataFolderForTesting(const Path& folder);

  // The settings record, loaded from the file on first use.
  static RuntimeUserConfig& Get();
  static void EnsureConfigFile();
  static RuntimeUserConfig LoadConfigFile();
  static RuntimeUserConfig ParseConfig(std::istream& in, const std::string& fileName);
  static RuntimeUserConfig ParseConfigDocument(const RuntimeTomlDocument& document);
  // T is std::string, bool, double, int64_t or std::vector<std::string>.
  template <typename T>
  static std::optional<T> FindConfigValue(const RuntimeTomlDocument& document, std::string_view section,
                                          std::string_view key);
  static void AppendOverlayRoots(RuntimeUserConfig& config, std::string_view text);
  static void LogLoadedConfig();
  static std::string GamepadBinding(const std::string& name);
  static std::string KeyboardBinding(const std::string& name);
  static std::string ControllerExpression(const std::string& name);
  static bool DiscordPresenceEnabled(bool fallback);
  static bool WindowPosition(int32_t& x, int32_t& y);

  // Line editor: replaces or adds the one line of `key` in `section`, keeping
  // every other line. True when the whole file was written.
  static bool WriteSetting(std::string_view section, std::string_view key, std::string_view value);
  // The same on a file of the caller's choosing.
  static bool WriteSettingAt(const Path& file, std::string_view section, std::string_view key,
                             std::string_view value);
  static std::string RemoveComment(std::string_view line);
  static std::string FormatString(std::string_view text);

  // Setters: store the value in the record, then write its line. False when the
  // input is rejected (nothing changes) or the file was not written.
  static bool SetWindowSize(uint32_t width, uint32_t height);
  static bool SetWindowPosition(int32_t x, int32_t y);
  static bool SetControllerExpression(const std::string& name, const std::string& text);
  static bool SetDisplayMode(const std::string& mode);
  static bool SetControllerButton(uint64_t index, const std::string& text);
  static bool SetMuteHotkey(int32_t keyCode);
  static bool SetResolutionMultiplier(float multiplier);
  static bool SetAspectMode(int32_t mode);
  static bool SetDisabledPostProcessingPaths(uint32_t mask);
  static bool SetFrameInterpolationFps(uint32_t fps);
  static bool SetAudioVolume(float volume);
  static bool SetMusicVolume(float volume);
  static bool SetSoundEffectsVolume(float volume);
  static bool SetUiVolume(float volume);
  static bool SetVoicesVolume(float volume);
  static bool SetDvdRoot(const Path& folder);
  static void UseDvdRootForThisRun(const Path& folder);
  static bool SetWiiAccelOffset(double x, double y, double z);
  static bool SetKeyboardBinding(const std::string& name, const std::string& text);
};
