// The overlay's frame: the shader notice, the FPS and frame-time window, the
// F10 menu bar with its pages, the exit confirmation, the cursor and the
// input block.
#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "halden/halden.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/audio/audio_output.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/music_attenuation.h"
#include "runtime/input/controller_mapping_wizard.h"
#include "runtime/input/input_services.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/overlay/overlay_internal.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/display_settings.h"

namespace settings_overlay {
namespace {

// Builds the overlay's picture once per frame inside the renderer's ImGui frame, reading and
// changing the shared state behind S(). Draw runs the order: controller mappings and display mode
// are brought up to date first, then the notices and the FPS window are drawn, then the menu and
// the prompts. Menu widgets edit the mirrored option, pass it to the code that uses it and write
// it to the configuration when it changes. The input block is worked out after the menu, exit
// prompt and wizard, because they can open or close layers in the same frame.
void (*g_windowClose)() = nullptr;

// The process ends here even when the installed callback returns, so whatever has to be released
// first belongs in that callback.
void CloseWindow() {
  if (g_windowClose) g_windowClose();
  std::exit(0);
}

// One row of the resolution menu. The label doubles as the ImGui id of its item, so labels have to
// differ from each other.
struct Resolution {
  const char* label;
  float scale;
};
// Rows are matched to the stored scale through Near. A configured 1.75 matches none, so the title
// reads "Custom" and no row is ticked. Heights are multiples of 480 lines: 2.25 * 480 = 1080.
constexpr Resolution kResolutions[] = {
    {"Auto (screen size)", 0},  {"0.5x (240p)", 0.5f}, {"0.75x (360p)", 0.75f}, {"1x (480p)", 1},
    {"1.5x (720p)", 1.5f},      {"2x (960p)", 2},      {"2.25x (1080p)", 2.25f}, {"3x (1440p)", 3},
    {"4x (1920p)", 4},          {"4.5x (4K)", 4.5f},   {"6x (2880p)", 6},        {"8x (3840p)", 8},
};
// The index is the aspect mode that is requested and saved, so reordering these changes what an
// existing configuration means. DrawAspectMenu relies on there being four.
constexpr const char* kAspects[] = {"Original 4:3", "16:9", "Fill Window", "Cinematic 2.39:1"};
// Indexed by display mode, in step with kDisplayModeConfigNames; reordering one list alone would
// save a different mode from the one picked.
constexpr const char* kDisplayModes[] = {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"};
constexpr const char* kInterpolationLabels[] = {"Off", "120 FPS", "180 FPS"};
// Frame times in milliseconds: 1000 / 60 = 16.67 and 1000 / 30 = 33.33. The second is also the
// smallest range the graph's vertical axis covers.
constexpr float kGuide60 = 16.666666f;
constexpr float kGuide30 = 33.333332f;

constexpr ImGuiWindowFlags kInfoFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs;

// The closest two scales in the table are 0.25 apart, so this tolerance absorbs float rounding
// without confusing two rows.
bool Near(float a, float b) { return std::fabs(a - b) < 0.001f; }

const char* BackendName(uint32_t backend) {
  static constexpr const char* kNames[] = {"Automatic", "Direct3D 11", "Direct3D 12", "Metal", "Vulkan",
                                           "OpenGL",    "OpenGL ES",   "WebGPU",      "Null"};
  // The bound is the length of the table and has to grow with it; a larger number gives "Unknown"
  // instead of reading past the end.
  return backend < 9 ? kNames[backend] : "Unknown";
}

// Moves the information windows below the menu bar while it is shown, so that the bar does not
// cover them.
float InfoWindowY() { return S().topBarVisible ? ImGui::GetFrameHeight() + 10 : 10; }

// The modulo keeps the index within the three names for any input, including a negative mode,
// which the cast first turns into a large unsigned number.
void WriteDisplayMode(int32_t mode) { RuntimeConfigFile::SetDisplayMode(kDisplayModeConfigNames[size_t(mode) % 3]); }

// Catches mode changes that did not go through the menu or F11. The early return keeps the
// configuration from being written every frame.
void FollowDisplayMode() {
  Options& o = S().options;
  const int32_t mode = static_cast<int32_t>(halden_get_display_mode());
  if (mode == o.displayMode) return;
  o.displayMode = mode;
  WriteDisplayMode(mode);
}

// With the menu open the cursor is shown at once; otherwise it hides after five seconds without
// the mouse activity that HandleEvents records. SDL is called only when cursorHidden changes, not
// every frame.
void UpdateCursor() {
  State& s = S();
  ImGuiIO& io = ImGui::GetIO();
  if (s.topBarVisible) {
    if (s.cursorHidden) {
      s.cursorHidden = false;
      io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
      SDL_ShowCursor(SDL_ENABLE);
    }
    return;
  }
  const bool hide = Now() - s.lastMouseActivity >= std::chrono::seconds(5);
  if (hide == s.cursorHidden) return;
  s.cursorHidden = hide;
  if (hide) {
    // Tells ImGui's platform backend to leave the system cursor alone; otherwise the backend could
    // show it again on a following frame.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    SDL_ShowCursor(SDL_DISABLE);
  } else {
    io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    SDL_ShowCursor(SDL_ENABLE);
  }
}

void DrawShaderNotice() {
  if (StartupScreenVisible()) return;
  const uint32_t n = halden_get_queued_pipeline_count();
  if (n == 0) return;
  ImGui::SetNextWindowPos(ImVec2(10, InfoWindowY()), ImGuiCond_Always, ImVec2(0, 0));
  ImGui::SetNextWindowBgAlpha(0.55f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(7, 4));
  if (ImGui::Begin("Shader Compilation Status", nullptr, kInfoFlags)) {
    ImGui::SetWindowFontScale(0.85f);
    ImGui::Text("%u shader%s compiling", n, n == 1 ? "" : "s");
  }
  // ImGui wants End after every Begin, even one that returned false. BeginMenu, BeginCombo and
  // BeginPopupModal differ: their End calls belong only to a true result.
  ImGui::End();
  ImGui::PopStyleVar();
}

void RecordFrameTime() {
  State& s = S();
  const float dt = ImGui::GetIO().DeltaTime;
  // Zero means an empty slot. A delta of 0.016 s is stored as 16, while a stall of 2 s is stored
  // as 0 so that it does not flatten the graph for the next 180 frames.
  s.frameTimes[size_t(s.frameTimeNext)] = dt > 0 && dt < 1 ? dt * 1000.0f : 0.0f;
  s.frameTimeNext = (s.frameTimeNext + 1) % kFrameTimeSlots;
}

void DrawFrameGraph() {
  State& s = S();
  // frameTimeNext is the slot written next, so the newest value is one behind it. Adding the slot
  // count first keeps the index from going negative: (0 + 180 - 1) % 180 = 179.
  ImGui::Text("Frame: %.1f ms", s.frameTimes[size_t((s.frameTimeNext + kFrameTimeSlots - 1) % kFrameTimeSlots)]);
  // Empty slots are left out of the average, so a buffer with ten frames in it divides by 10, not
  // by 180. With no frames at all the text shows 0.0.
  float max = 0, sum = 0;
  int count = 0;
  for (float v : s.frameTimes)
    if (v > 0) {
      max = std::max(max, v);
      sum += v;
      ++count;
    }
  ImGui::TextDisabled("avg %.1f  max %.1f", count ? sum / float(count) : 0.0f, max);
  const float fontSize = ImGui::GetFontSize();
  // Scales with the font: at 13 pixels the graph is 180 by 50, one pixel per slot.
  const float w = fontSize * (180.0f / 13.0f), h = fontSize * (50.0f / 13.0f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Shapes added to a draw list take no layout space, so this item reserves the area; without it
  // the auto-sized window would not make room for the graph.
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float bottom = origin.y + h;
  list->AddRectFilled(origin, ImVec2(origin.x + w, bottom), 0x5A000000);
  // Leaves 10% above the slowest frame but does not go below 33.3 ms, so small jitter is not
  // magnified. A maximum of 20 gives 22 and therefore 33.3, which puts the 60 FPS line at half
  // height; a maximum of 50 gives 55.
  const float top = std::max(max * 1.1f, kGuide30);
  auto yOf = [&](float v) { return bottom - h * std::min(v / top, 1.0f); };
  list->AddLine(ImVec2(origin.x, yOf(kGuide60)), ImVec2(origin.x + w, yOf(kGuide60)), 0x3CFFFFFF, 1);
  // At the smallest range this line would lie on the graph's top edge, so it is drawn only once
  // the axis has grown.
  if (max * 1.1f > kGuide30)
    list->AddLine(ImVec2(origin.x, yOf(kGuide30)), ImVec2(origin.x + w, yOf(kGuide30)), 0x3CFFFFFF, 1);
  const float barWidth = std::max(1.0f, w / kFrameTimeSlots);
  for (int j = 0; j < kFrameTimeSlots; ++j) {
    // frameTimeNext is also the oldest slot, so starting there runs the bars from oldest on the
    // left to newest on the right.
    const float v = s.frameTimes[size_t((s.frameTimeNext + j) % kFrameTimeSlots)];
    if (v <= 0) continue;
    // Limits are in milliseconds: 17 is green, 20 yellow and 40 red. ImGui's default packing is
    // alpha, blue, green, red from the high byte down, so red is the lowest byte.
    const uint32_t colour = v < 18.181818f ? 0xE65ADC5A : v < 35.714287f ? 0xE63CC8F0 : 0xF04650F0;
    const float x = origin.x + float(j) * w / kFrameTimeSlots;
    list->AddRectFilled(ImVec2(x, yOf(v)), ImVec2(x + barWidth, bottom), colour);
  }
}

void DrawFpsWindow(const HaldenPresentTiming& timing) {
  const Options& o = S().options;
  if (!o.showFps && !o.frameGraph) return;
  // The pivot (1, 0) pins the top right corner, so the window grows to the left as its text gets
  // wider.
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().DisplaySize.x - 10, InfoWindowY()), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowBgAlpha(0.55f);
  if (ImGui::Begin("FPS Overlay", nullptr, kInfoFlags)) {
    if (o.showFps) {
      if (timing.sampleCount) {
        ImGui::Text("FPS: %.1f", timing.displayedFps);
        // Shown only when motion falls more than 5% behind the displayed rate. At 120 displayed
        // the limit is 114, so a motion rate of 60 is shown and 118 is not.
        if (timing.motionFps < 0.95 * timing.displayedFps)
          ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.25f, 1.0f), "Motion: %.1f", timing.motionFps);
      } else {
        ImGui::TextUnformatted("FPS: --");
      }
    }
    if (o.frameGraph) DrawFrameGraph();
  }
  ImGui::End();
}

void DrawHint() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + ImGui::GetFrameHeight() + 10),
                          ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowBgAlpha(0.55f);
  if (ImGui::Begin("Settings input hint", nullptr, kInfoFlags & ~ImGuiWindowFlags_NoMove)) {
    for (const char* line : {"Settings open - game controls disabled.", "Press F10 to return to the game."}) {
      const float width = ImGui::CalcTextSize(line).x;
      ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - width) / 2));
      ImGui::TextUnformatted(line);
    }
  }
  ImGui::End();
}

void DrawResolutionMenu() {
  Options& o = S().options;
  const char* current = "Custom";
  for (const Resolution& r : kResolutions)
    if (Near(r.scale, o.resolutionScale)) {
      current = r.label;
      break;
    }
  const std::string label = std::string("Resolution: ") + current;
  if (!ImGui::BeginMenu(label.c_str())) return;
  const bool interpolating = o.frameInterpolationMode == 1 || o.frameInterpolationMode == 2;
  for (const Resolution& r : kResolutions) {
    // These are the scales LimitScaleForInterpolation would lower to 4x, so they cannot be picked
    // while interpolation is on.
    const bool enabled = !(interpolating && (Near(r.scale, 6) || Near(r.scale, 8)));
    if (ImGui::MenuItem(r.label, nullptr, Near(r.scale, o.resolutionScale), enabled)) RequestScale(r.scale);
  }
  ImGui::Separator();
  uint32_t width = 0, height = 0;
  HaldenGetPictureSize(&width, &height);
  ImGui::TextDisabled("Rendering %ux%u", unsigned(width), unsigned(height));
  ImGui::EndMenu();
}

void DrawAspectMenu() {
  const int32_t applied = DisplaySettings::Current().aspectMode;
  const char* current = applied >= 0 && applied <= 3 ? kAspects[applied] : "Custom";
  const std::string label = std::string("Aspect: ") + current;
  if (!ImGui::BeginMenu(label.c_str())) return;
  for (int32_t mode = 0; mode < 4; ++mode)
    if (ImGui::MenuItem(kAspects[mode], nullptr, mode == applied)) {
      // A request carries aspect and scale together. Taking the scale from the latest request, not
      // the applied settings, keeps a scale change that is still pending.
      DisplaySettings::Request({mode, DisplaySettings::Latest().renderScale});
      RuntimeConfigFile::SetAspectMode(mode);
    }
  const bool wide = DisplaySettings::GameWidescreen();
  // Shown when the applied aspect and the game's own widescreen state disagree, for example mode 1
  // (16:9) while GameWidescreen() is false.
  if ((applied == 0 && wide) || (applied != 0 && !wide)) {
    ImGui::Separator();
    ImGui::TextDisabled("Switching between 4:3 and widescreen takes effect after a restart.");
  }
  ImGui::EndMenu();
}

// Applies and writes only in the frame the box is toggled. A null apply suits an option that is
// read straight from Options, as showFps is by DrawFpsWindow.
void Checkbox(const char* label, const char* section, const char* key, bool& value, std::optional<bool>& field,
              void (*apply)(bool)) {
  if (!ImGui::Checkbox(label, &value)) return;
  if (apply) apply(value);
  WriteBool(section, key, field, value);
}

void DrawGraphicsMenu() {
  if (!ImGui::BeginMenu("Graphics")) return;
  Options& o = S().options;
  RuntimeUserConfig& config = RuntimeConfigFile::Get();
  o.displayMode = static_cast<int32_t>(halden_get_display_mode());
  bool bloomOff = (o.disabledPostProcessingPaths & 0x10) != 0;
  if (ImGui::Checkbox("Disable bloom", &bloomOff)) {
    // Sets or clears bit 4 alone and leaves the other bits as they are. The new mask then goes to
    // the option, the shared state and the configuration, which have to agree.
    o.disabledPostProcessingPaths = bloomOff ? (o.disabledPostProcessingPaths | 0x10) : (o.disabledPostProcessingPaths & ~0x10u);
    RuntimeGameGraphicsOptions::DisabledPostProcessingPathsState().disabledMask = o.disabledPostProcessingPaths;
    RuntimeConfigFile::SetDisabledPostProcessingPaths(o.disabledPostProcessingPaths);
  }
  ImGui::TextDisabled("Applied when the next scene renderer is created.");
  ImGui::Separator();
  int mode = std::clamp(o.displayMode, 0, 2);
  if (ImGui::Combo("Display mode", &mode, kDisplayModes, 3)) {
    // The renderer may settle on another mode than the one asked for. The combo then shows the
    // granted mode, and the request is not saved.
    const int32_t granted = SetDisplayMode(mode);
    o.displayMode = granted;
    if (granted == mode) WriteDisplayMode(mode);
  }
  if (o.displayMode == 2)
    ImGui::TextDisabled(
        "Requests the closest native-resolution display mode to the output frame rate (60 Hz, or the frame "
        "interpolation target).");
  if (ImGui::BeginCombo("Frame interpolation (experimental)", kInterpolationLabels[o.frameInterpolationMode % 3])) {
    for (int i = 0; i < 3; ++i) {
      const bool selected = i == o.frameInterpolationMode;
      if (ImGui::Selectable(kInterpolationLabels[i], selected)) {
        o.frameInterpolationMode = i;
        // The label, the mode and the target rate share one index: entry 2 is "180 FPS" and gives
        // 180.
        const uint32_t fps = kFrameInterpolationTargetFps[size_t(i)];
        halden_set_frame_interpolation_fps(fps);
        RuntimeConfigFile::SetFrameInterpolationFps(fps);
        // Has to follow the assignment of frameInterpolationMode, which it reads to decide whether
        // a 6x or 8x scale must drop.
        LimitScaleForInterpolation();
        // Exclusive mode picks its display mode from the output rate, which has just changed, so
        // it is requested again.
        if (o.displayMode == 2) halden_set_display_mode(2);
      }
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
  ImGui::TextDisabled("Frame interpolation is experimental, you might find visual artifacts");
  ImGui::PopTextWrapPos();
  Checkbox("Disable copy filter", "video", "disable_copy_filter", o.disableCopyFilter, config.video.disable_copy_filter,
           &halden_set_disable_copy_filter);
  Checkbox("Skip draws while shaders compile", "video", "skip_unready_pipelines", o.skipUnreadyPipelines,
           config.video.skip_unready_pipelines, &halden_set_skip_unready_pipelines);
  Checkbox("Show FPS", "video", "show_fps", o.showFps, config.video.show_fps, nullptr);
  ImGui::Separator();
  ImGui::Text("Graphics API: %s", BackendName(halden_get_backend()));
  ImGui::EndMenu();
}

// Runs on each change during a drag, so the sound follows the slider. The option holds whole
// percents while both callbacks take a fraction: 35 becomes 0.35.
void VolumeSlider(const char* label, int32_t& percent, void (*apply)(float), bool (*write)(float)) {
  if (!ImGui::SliderInt(label, &percent, 0, 100, "%d%%")) return;
  apply(percent * 0.01f);
  write(percent * 0.01f);
}

void DrawAudioMenu() {
  Options& o = S().options;
  RuntimeUserConfig& config = RuntimeConfigFile::Get();
  // ImGui takes the id from the ### part alone, so the menu keeps its identity and stays open
  // while a drag changes the percentage in its title.
  const std::string label = (o.audioMuted ? std::string("Audio: Muted")
                                          : "Audio: " + std::to_string(o.audioVolumePercent) + "%") +
                            "###AudioSettingsMenu";
  if (!ImGui::BeginMenu(label.c_str())) return;
  ImGui::SetNextItemWidth(220);
  VolumeSlider(
      "Master", o.audioVolumePercent, [](float v) { AudioBackend::Instance().SetMasterVolume(v); },
      &RuntimeConfigFile::SetAudioVolume);
  // GetItemRectMax refers to the last item, here the Master slider. Subtracting the window
  // position turns screen coordinates into the window coordinates that GetCursorPosX uses below.
  const float itemRight = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
  VolumeSlider("Music", o.musicVolumePercent, &MusicAttenuation::SetMusicVolume, &RuntimeConfigFile::SetMusicVolume);
  VolumeSlider("Sound Effects", o.soundEffectsVolumePercent, &MusicAttenuation::SetSoundEffectsVolume,
               &RuntimeConfigFile::SetSoundEffectsVolume);
  VolumeSlider("UI", o.uiVolumePercent, &MusicAttenuation::SetUiVolume, &RuntimeConfigFile::SetUiVolume);
  VolumeSlider("Voices", o.voicesVolumePercent, &MusicAttenuation::SetVoicesVolume,
               &RuntimeConfigFile::SetVoicesVolume);
  Checkbox(
      "Mute", "audio", "muted", o.audioMuted, config.audio.muted, [](bool v) { AudioBackend::Instance().SetMuted(v); });
  ImGui::SameLine();
  // The binding button ends where the sliders end.
  const float width = std::max(60.0f, itemRight - ImGui::GetCursorPosX());
  DrawKeyBinding("Mute shortcut", o.muteHotkey, RebindKind::MuteHotkey, 0, width);
  ImGui::Separator();
  Checkbox("Mix audio on a worker thread", "audio", "mix_worker", o.audioMixWorker, config.audio.mix_worker,
           &AxDspHle::SetMixWorkerEnabled);
  // Refers to the item submitted last, so it has to stay directly after the worker thread
  // checkbox.
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Runs the AX/DSP voice mix off the game thread. Turn this off if you suspect an audio problem; the mix then "
        "runs inline as it used to.");
  ImGui::Separator();
  Checkbox("Mute game music while external media is playing", "audio", "attenuate_music_when_media_plays",
           o.attenuateMusicWhenMediaPlays, config.audio.attenuate_music_when_media_plays, &MusicAttenuation::SetEnabled);
  if (o.attenuateMusicWhenMediaPlays) {
    // This text stays until media control initialisation has completed, unless playing media is
    // detected first.
    const char* status = "Checking external audio...";
    if (MusicAttenuation::IsExternalMediaPlaying())
      status = "External media is playing; game music is muted.";
    else if (MusicAttenuation::IsMediaControlInitializationComplete())
      status = MusicAttenuation::IsMediaControlAvailable() ? "No external media is currently playing."
                                                           : "Media controls are unavailable.";
    ImGui::TextDisabled("%s", status);
  }
  DrawRebindPrompt();
  ImGui::EndMenu();
}

void DrawMenu() {
  State& s = S();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The background draw list lies behind all ImGui windows, so this dims the game but neither the
  // menu nor the hint.
  ImGui::GetBackgroundDrawList()->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                                                0x46000000);
  DrawHint();
  if (!ImGui::BeginMainMenuBar()) return;
  ImGui::TextUnformatted("Tarvik: Ostrevan");
  ImGui::Separator();
  DrawResolutionMenu();
  DrawAspectMenu();
  DrawGraphicsMenu();
  if (ImGui::BeginMenu("Controller settings")) {
    DrawControllerSettings();
    DrawRebindPrompt();
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("LAN Play")) {
    DrawLanPlayMenu();
    ImGui::EndMenu();
  }
  DrawAudioMenu();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Right-aligns the last two items: both text widths, frame padding on two sides of each (hence
  // 4), one gap between them and a margin of 8.
  const float x = ImGui::GetWindowWidth() - 8 -
                  (ImGui::CalcTextSize("Hide (F10)").x + ImGui::CalcTextSize("X").x) - 4 * style.FramePadding.x -
                  style.ItemSpacing.x;
  // In a narrow window the two items simply follow the menus instead of being moved back over
  // them.
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
  if (ImGui::MenuItem("Hide (F10)")) s.topBarVisible = false;
  if (ImGui::MenuItem("X")) s.exitPromptOpen = true;
  ImGui::EndMainMenuBar();
}

// exitPromptOpen decides and the ImGui popup follows it. The popup is opened here when the flag is
// set, and the Cancel button, the title bar's close button and Escape in HandleEvents only clear
// the flag.
void DrawExitPrompt() {
  State& s = S();
  if (s.exitPromptOpen && !ImGui::IsPopupOpen("Exit")) ImGui::OpenPopup("Exit");
  if (!ImGui::BeginPopupModal("Exit", &s.exitPromptOpen, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::TextUnformatted("Quit the game?");
  if (ImGui::Button("Exit", ImVec2(120, 0))) CloseWindow();
  ImGui::SameLine();
  if (ImGui::Button("Cancel", ImVec2(120, 0))) s.exitPromptOpen = false;
  if (!s.exitPromptOpen) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace

void Draw() {
  // The frame worker may still be opening the ImGui frame: wait for it before
  // asking whether one is open.
  halden_wait_for_frame_worker();
  // WithinFrameScope holds between ImGui's NewFrame and the end of that frame; windows may not be
  // submitted outside it.
  if (!ImGui::GetCurrentContext() || !ImGui::GetCurrentContext()->WithinFrameScope) return;
  WiiRemoteInput::Poll();
  ApplyConfiguredMappings();
  FollowDisplayMode();
  UpdateCursor();
  DrawShaderNotice();
  NetplayUi::Draw();
  HaldenPresentTiming timing{};
  halden_get_present_timing(&timing);
  // Runs even while the graph is hidden, so that switching it on shows the recent history at once.
  RecordFrameTime();
  DrawFpsWindow(timing);
  if (S().topBarVisible) DrawMenu();
  // Comes after DrawMenu, so that a click on "X" opens the prompt in the same frame.
  DrawExitPrompt();
  controller_mapping_wizard::Draw();
  // Reads the flags of the menu, prompt, rebind and wizard, so it has to come after the calls that
  // may change them.
  ApplyInputBlock();
  if (StartupScreenVisible()) DrawStartupScreen();
}

// There is one slot: a later call replaces the earlier callback, and null goes back to exiting
// directly.
void InstallWindowClose(void (*close)()) { g_windowClose = close; }

}  // namespace settings_overlay
