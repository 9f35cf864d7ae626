// The settings overlay's option values, its start-up pass, its keyboard
// shortcuts and the getters and setters the netplay settings screen shares.
// Every change is applied and written to Config.toml at once; nothing is
// saved at exit.
#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "halden/halden.h"
#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/audio/audio_output.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/music_attenuation.h"
#include "runtime/input/controller_mapping_wizard.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/pad_replacements.h"
#include "runtime/overlay/overlay_internal.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/display_settings.h"

namespace RuntimeGameGraphicsOptions {
// Keeps the overlay's single State, seeded from the loaded configuration on first use, and hands
// its values to the audio, video and input code at start-up. Later changes update the option,
// inform the code that uses it where there is any, and write the configuration. Keyboard events
// flip the same flags the frame code draws from, and opening or closing a layer recomputes the
// input block. The start-up screen's counters are atomics: an acceptance sets the presented frame
// at which the screen goes away, and visibility compares the running count with it.
DisabledPostProcessingPaths& DisabledPostProcessingPathsState() {
  static DisabledPostProcessingPaths state;
  return state;
}
}  // namespace RuntimeGameGraphicsOptions

namespace settings_overlay {

// Clamps to 0-100: -0.2 gives 0 and 1.7 gives 100. Rounding matters because a float product just
// below a whole number would lose a percent in a plain cast.
int32_t VolumePercent(const std::optional<float>& value) {
  // TOML allows nan and inf; those take the absent default, as rounding NaN is undefined.
  if (!value || !std::isfinite(*value)) return 100;
  const float v = *value;
  if (v < 0) return 0;
  return static_cast<int32_t>(std::lround(std::min(v, 1.0f) * 100.0f));
}

Options SeedOptions(const RuntimeUserConfig& c) {
  Options o;
  o.rumbleEnabled = c.controller.rumble.value_or(true);
  // An absent or non-finite multiplier keeps the 1.0 from Options. A negative one becomes 0, which
  // is the menu's automatic entry.
  if (c.video.resolution_multiplier && std::isfinite(*c.video.resolution_multiplier))
    o.resolutionScale = std::max(*c.video.resolution_multiplier, 0.0f);
  o.audioVolumePercent = VolumePercent(c.audio.volume);
  o.musicVolumePercent = VolumePercent(c.audio.music_volume);
  o.soundEffectsVolumePercent = VolumePercent(c.audio.sound_effects_volume);
  o.uiVolumePercent = VolumePercent(c.audio.ui_volume);
  o.voicesVolumePercent = VolumePercent(c.audio.voices_volume);
  o.audioMuted = c.audio.muted.value_or(false);
  o.muteHotkey = c.audio.mute_key.value_or(SDL_SCANCODE_BACKSLASH);
  o.audioMixWorker = c.audio.mix_worker.value_or(true);
  o.attenuateMusicWhenMediaPlays = c.audio.attenuate_music_when_media_plays.value_or(false);
  const uint32_t fps = c.video.frame_interpolation_fps.value_or(0);
  // Only 120 and 180 have a mode; a configured 60 or 240 counts as off.
  o.frameInterpolationMode = fps == 120 ? 1 : fps == 180 ? 2 : 0;
  const std::string mode = c.video.display_mode.value_or("borderless");
  // An absent key means borderless, but a text that is not recognised ends up as windowed.
  o.displayMode = mode == "exclusive" ? 2 : mode == "borderless" ? 1 : 0;
  o.skipUnreadyPipelines = c.video.skip_unready_pipelines.value_or(true);
  o.disableCopyFilter = c.video.disable_copy_filter.value_or(true);
  o.showFps = c.video.show_fps.value_or(false);
  o.frameGraph = c.video.frame_graph.value_or(false);
  o.vsync = c.video.vsync.value_or(false);
  // Drops the bits the overlay does not handle: a configured 0x1F becomes 0x10.
  o.disabledPostProcessingPaths = c.video.disabled_post_processing_paths.value_or(0) & 0x10;
  o.wiiRemotesEnabled = c.controller.wii_remotes.value_or(true);
  o.wiiContinuousScan = c.controller.wii_continuous_scan.value_or(false);
  o.spinningCoins = c.video.spinning_coins.value_or(true);
  return o;
}

namespace {
testing::SteadyNow g_steadyNow = nullptr;
testing::TicksNow g_ticksNow = nullptr;
// Atomic copy of options.vsync, and the one VSync() returns. S(), SetVSync and testing::Reset each
// set both; new code that changes the option has to do the same.
std::atomic<bool> g_vsync{false};


// Ignoring key repeat makes a held F10 toggle the menu once. Scancodes name the physical key, so
// shortcuts do not move with the keyboard layout.
bool IsKeyPress(const SDL_Event& e, int scancode) {
  return e.type == SDL_KEYDOWN && e.key.repeat == 0 && e.key.keysym.scancode == scancode;
}

const char* BoolText(bool v) { return v ? "true" : "false"; }
}  // namespace

// Seeded on first use rather than before main: loading Config.toml before
// main would fix its folder before the shell (and its tests) choose it.
State& S() {
  static State state;
  // The language runs this initialiser once, even if two threads get here first together. Nothing
  // called inside it may call S(), because re-entering a static's initialisation is undefined.
  static const bool seeded = [] {
    state.options = SeedOptions(RuntimeConfigFile::Get());
    state.lastMouseActivity = SteadyClock::now();
    g_vsync = state.options.vsync;
    return true;
  }();
  (void)seeded;
  return state;
}

SteadyClock::time_point Now() { return g_steadyNow ? g_steadyNow() : SteadyClock::now(); }
uint64_t Ticks() { return g_ticksNow ? g_ticksNow() : SDL_GetTicks64(); }

// The pad layer and the bindings keep separate blocks; they are switched together so that input
// does not get through one of them.
void SetInputBlock(bool block) {
  PADBlockInput(block);
  InputBindings::SetInputBlocked(block);
}

// Recomputed from all layers instead of being switched by each one, so closing the exit prompt
// does not give input back to the game while the menu is still open.
void ApplyInputBlock() {
  State& s = S();
  SetInputBlock(controller_mapping_wizard::IsActive() || s.rebind.active || s.exitPromptOpen || s.topBarVisible ||
                StartupScreenVisible());
}

void RequestScale(float scale) {
  S().options.resolutionScale = scale;
  // A request replaces both settings, so the aspect of the latest request is passed along to keep
  // it.
  DisplaySettings::Request({DisplaySettings::Latest().aspectMode, scale});
  RuntimeConfigFile::SetResolutionMultiplier(scale);
}

// Lowers 6x and 8x to 4x and leaves others, such as 4.5x, alone. RequestScale also saves the 4x,
// so the former scale does not come back when interpolation is switched off.
void LimitScaleForInterpolation() {
  const Options& o = S().options;
  if (o.frameInterpolationMode != 1 && o.frameInterpolationMode != 2) return;
  if (std::fabs(o.resolutionScale - 8.0f) < 0.001f || std::fabs(o.resolutionScale - 6.0f) < 0.001f) RequestScale(4.0f);
}

// Updates the loaded configuration as well as the written setting, so that a later SeedOptions
// sees the new value.
void WriteBool(const char* section, const char* key, std::optional<bool>& field, bool value) {
  field = value;
  RuntimeConfigFile::WriteSetting(section, key, BoolText(value));
}

int32_t SetDisplayMode(int32_t mode) {
  halden_set_display_mode(static_cast<uint32_t>(mode));
  return static_cast<int32_t>(halden_get_display_mode());
}

void InitializeRuntimeSettings() {
  State& s = S();
  Options& o = s.options;
  PAD_HLE_SetRumbleEnabled(o.rumbleEnabled);
  InputBindings::Reload();
  controller_mapping_wizard::LoadPersistedMappings();
  ApplyConfiguredMappings();
  AudioBackend::Instance().SetMasterVolume(o.audioVolumePercent * 0.01f);
  AudioBackend::Instance().SetMuted(o.audioMuted);
  MusicAttenuation::SetMusicVolume(o.musicVolumePercent * 0.01f);
  MusicAttenuation::SetSoundEffectsVolume(o.soundEffectsVolumePercent * 0.01f);
  MusicAttenuation::SetUiVolume(o.uiVolumePercent * 0.01f);
  MusicAttenuation::SetVoicesVolume(o.voicesVolumePercent * 0.01f);
  MusicAttenuation::SetEnabled(o.attenuateMusicWhenMediaPlays);
  RuntimeGameGraphicsOptions::DisabledPostProcessingPathsState().disabledMask = o.disabledPostProcessingPaths;
  // Runs before the interpolation rate is set, so a configuration with 8x and 180 FPS is already
  // down to 4x when interpolation starts.
  LimitScaleForInterpolation();
  // Indexed without a bounds check, which relies on SeedOptions producing only 0, 1 or 2.
  halden_set_frame_interpolation_fps(kFrameInterpolationTargetFps[size_t(o.frameInterpolationMode)]);
  HaldenSetTexturePatches(RuntimeConfigFile::Get().video.spinning_coins.value_or(true));
  halden_set_vsync(o.vsync);
  // The option takes the mode the renderer reports, not the one asked for. FollowDisplayMode then
  // sees no difference, so a mode that was not granted does not overwrite the configured one.
  o.displayMode = SetDisplayMode(o.displayMode);
  halden_set_disable_copy_filter(o.disableCopyFilter);
  halden_set_skip_unready_pipelines(o.skipUnreadyPipelines);
  // Starts with the screen already accepted: state 1 and dismiss frame 0 make StartupScreenVisible
  // false, since no frame count is below 0.
  s.strapInputAccepted.store(1, std::memory_order_release);
  s.startupDismissFrame.store(0, std::memory_order_relaxed);
  SetInputBlock(false);
}

void HandleEvents(const HaldenEvent* events) {
  if (!events) return;
  // The array carries no length; an entry of type HALDEN_EVENT_NONE ends it.
  for (const HaldenEvent* e = events; e->type != HALDEN_EVENT_NONE; ++e) {
    // Device indices can shift when a controller comes or goes, so the remembered ones are reset;
    // Draw calls ApplyConfiguredMappings again on its next pass.
    if (e->type == HALDEN_EVENT_CONTROLLER_ADDED || e->type == HALDEN_EVENT_CONTROLLER_REMOVED) {
      ResetConfiguredControllers();
      continue;
    }
    if (e->type != HALDEN_EVENT_WINDOW_SYSTEM) continue;
    State& s = S();
    Options& o = s.options;
    const SDL_Event& ev = e->sdl;
    controller_mapping_wizard::HandleSdlEvent(ev);
    // During a rebind these two keys clear the binding instead of becoming it.
    if (s.rebind.active && (IsKeyPress(ev, SDL_SCANCODE_DELETE) || IsKeyPress(ev, SDL_SCANCODE_BACKSPACE)))
      CompleteRebind(ClearCode(s.rebind.kind));
    if (!s.rebind.active && IsKeyPress(ev, SDL_SCANCODE_F11)) {
      // Only windowed leads to borderless; both borderless and exclusive go back to windowed.
      // Unlike the menu's combo, this saves whichever mode the renderer reports.
      o.displayMode = SetDisplayMode(o.displayMode == 0 ? 1 : 0);
      RuntimeConfigFile::SetDisplayMode(kDisplayModeConfigNames[size_t(o.displayMode) % 3]);
    }
    // While a key is being rebound, the shortcuts below stay quiet, so the press does not also
    // toggle the menu or the sound.
    if (!s.rebind.active) {
      if (IsKeyPress(ev, SDL_SCANCODE_F10)) {
        s.topBarVisible = !s.topBarVisible;
        ApplyInputBlock();
      }
      if (o.muteHotkey != -1 && IsKeyPress(ev, o.muteHotkey)) {
        o.audioMuted = !o.audioMuted;
        AudioBackend::Instance().SetMuted(o.audioMuted);
        WriteBool("audio", "muted", RuntimeConfigFile::Get().audio.muted, o.audioMuted);
      }
      if (IsKeyPress(ev, SDL_SCANCODE_ESCAPE)) {
        // One press closes one layer: the exit prompt first, and the menu only on the next press.
        if (s.exitPromptOpen)
          s.exitPromptOpen = false;
        else if (s.topBarVisible)
          s.topBarVisible = false;
        ApplyInputBlock();
      }
    }
    // Restarts the five seconds after which UpdateCursor hides the cursor.
    if (ev.type == SDL_MOUSEMOTION || ev.type == SDL_MOUSEBUTTONDOWN || ev.type == SDL_MOUSEBUTTONUP ||
        ev.type == SDL_MOUSEWHEEL)
      s.lastMouseActivity = Now();
  }
}

void SetSpinningCoins(bool on) {
  S().options.spinningCoins = on;
  HaldenSetTexturePatches(on);
  WriteBool("video", "spinning_coins", RuntimeConfigFile::Get().video.spinning_coins, on);
}
bool SpinningCoins() { return S().options.spinningCoins; }

void SetShowFps(bool on) {
  S().options.showFps = on;
  WriteBool("video", "show_fps", RuntimeConfigFile::Get().video.show_fps, on);
}
bool ShowFps() { return S().options.showFps; }

void SetVSync(bool on) {
  g_vsync.exchange(on);
  S().options.vsync = on;
  halden_set_vsync(on);
  WriteBool("video", "vsync", RuntimeConfigFile::Get().video.vsync, on);
}
bool VSync() {
  // Called for its side effect: if this is the first use of the overlay, S() seeds g_vsync from
  // the configuration before it is read.
  S();
  return g_vsync.load();
}

void SetFrameGraph(bool on) {
  S().options.frameGraph = on;
  WriteBool("video", "frame_graph", RuntimeConfigFile::Get().video.frame_graph, on);
}
bool FrameGraph() { return S().options.frameGraph; }

void SetRenderScale(float scale) { RequestScale(scale); }
float RenderScale() { return S().options.resolutionScale; }

// Options has no aspect field; DisplaySettings holds the value. Aspect() therefore returns the
// latest request, while the menu ticks the mode that is applied.
void SetAspect(int aspect) {
  DisplaySettings::Request({aspect, DisplaySettings::Latest().renderScale});
  RuntimeConfigFile::SetAspectMode(aspect);
}
int Aspect() { return DisplaySettings::Latest().aspectMode; }

void ReleaseControllers() {
  // Set only when an SDL gamepad was found, so that an exit without one is not held up by the
  // delay.
  bool touched = false;
  for (uint32_t port = 0; port < 4; ++port) {
    const int32_t index = PADGetIndexForPort(port);
    if (index < 0) continue;
    if (SDL_GameController* gamepad = PADGetSDLGamepadForIndex(static_cast<uint32_t>(index))) {
      SDL_GameControllerSetLED(gamepad, 0, 0, 0);
      touched = true;
    }
  }
  const uint32_t stop[4] = {PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD};
  // Stops the motors of all four ports, whether or not the loop found a gamepad there.
  PADControlAllMotors(stop);
  // Lets the commands reach the devices before the process ends.
  if (touched) SDL_Delay(120);
}

// ---- Start-up screen state ----

bool StartupScreenVisible() {
  const State& s = S();
  // 2: an acceptor is writing the dismiss frame; the screen stays up meanwhile.
  if (s.strapInputAccepted.load(std::memory_order_acquire) != 1) return true;
  // The acquire load above pairs with the release store of 1 in NotifyStrapInputAccepted, so the
  // dismiss frame written before that store is visible here and relaxed loads are enough.
  return s.presentedFrame.load(std::memory_order_relaxed) < s.startupDismissFrame.load(std::memory_order_relaxed);
}

void AdvancePresentedFrame() { S().presentedFrame.fetch_add(1, std::memory_order_relaxed); }

// The exchange from 0 to 2 lets one caller win; a second press, or a press while nothing is armed,
// returns without moving the dismiss frame.
void NotifyStrapInputAccepted() {
  State& s = S();
  uint8_t armed = 0;
  if (!s.strapInputAccepted.compare_exchange_strong(armed, 2, std::memory_order_acq_rel)) return;
  // Keeps the screen up for 60 more presented frames: accepted at frame 100, it is visible up to
  // 159 and gone at 160.
  s.startupDismissFrame.store(s.presentedFrame.load(std::memory_order_relaxed) + 60, std::memory_order_relaxed);
  // Has to come after the dismiss frame is stored; publishing 1 first could make the screen vanish
  // for a moment against the old value.
  s.strapInputAccepted.store(1, std::memory_order_release);
}

namespace testing {
void ArmStartupScreen() {
  // Cleared before arming. In the other order, an acceptance arriving between the two stores would
  // have its dismiss frame wiped.
  S().startupDismissFrame.store(0);
  S().strapInputAccepted.store(0, std::memory_order_release);
}
// Restores the overlay's own state and g_vsync only; the audio, video and pad settings are not
// applied again here.
void Reset() {
  State& s = S();
  s.options = SeedOptions(RuntimeConfigFile::Get());
  g_vsync = s.options.vsync;
  s.topBarVisible = s.exitPromptOpen = s.cursorHidden = false;
  s.lastMouseActivity = Now();
  s.presentedFrame = 0;
  s.strapInputAccepted = 1;
  s.startupDismissFrame = 0;
  s.configuredControllerIndices.fill(kNoController);
  s.frameTimes.fill(0);
  s.frameTimeNext = 0;
  s.rebind = Rebind{};
  s.controllerPort = 0;
}
void SetClocks(SteadyNow steady, TicksNow ticks) {
  g_steadyNow = steady;
  g_ticksNow = ticks;
}
bool MenuOpen() { return S().topBarVisible; }
bool ExitPromptOpen() { return S().exitPromptOpen; }
bool RebindActive() { return S().rebind.active; }
int32_t MuteHotkey() { return S().options.muteHotkey; }
bool AudioMuted() { return S().options.audioMuted; }
int32_t DisplayMode() { return S().options.displayMode; }
uint32_t ControllerPort() { return S().controllerPort; }
// Wraps to the four ports, so 5 selects port 1.
void SetControllerPort(uint32_t port) { S().controllerPort = port & 3; }
}  // namespace testing

}  // namespace settings_overlay

// Returns 1 whether or not the screen was armed; the notification itself has no effect unless it
// was.
uint32_t StrapScene__CheckInput_Skip() {
  settings_overlay::NotifyStrapInputAccepted();
  return 1;
}
