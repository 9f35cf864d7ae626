// What the shell, the video bridge, the input layer and the netplay settings
// screen use of the settings overlay, and what they use of Discord presence.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/overlay/discord_presence.h"

struct HaldenEvent;

namespace settings_overlay {
// Once, after the renderer is up: hands the loaded settings to their consumers.
void InitializeRuntimeSettings();
// The renderer's event array of the frame (F10, F11, Escape, the mute key).
void HandleEvents(const HaldenEvent* events);
// The overlay's frame, inside the renderer's ImGui frame.
void Draw();
// Start-up screen: counted presented frames and the player's acceptance (the
// input thread may call the last two).
void AdvancePresentedFrame();
bool StartupScreenVisible();
// An A or 2 press of a Wii Remote while the start-up screen shows.
void NotifyStrapInputAccepted();
// Quiets every controller before the process ends.
void ReleaseControllers();
// The exit prompt's Exit: the shell's window close, installed at start-up
// (without it the process ends with code 0).
void InstallWindowClose(void (*close)());

// The netplay settings screen toggles the same options.
void SetSpinningCoins(bool on);
bool SpinningCoins();
void SetShowFps(bool on);
bool ShowFps();
void SetVSync(bool on);
bool VSync();  // also read by the video interface's retrace pacing
void SetFrameGraph(bool on);
bool FrameGraph();
void SetRenderScale(float scale);
float RenderScale();
void SetAspect(int aspect);
int Aspect();

namespace testing {
// Arms the start-up screen as a game that shows it would.
void ArmStartupScreen();
// Re-reads the option values from the loaded configuration, closes every
// layer and forgets the pages' state.
void Reset();
using SteadyNow = std::chrono::steady_clock::time_point (*)();
using TicksNow = uint64_t (*)();
// Null restores the real clock.
void SetClocks(SteadyNow steady, TicksNow ticks);
// The start-up screen's sprite loader (null restores halden_load_png_rgba).
using PngLoader = uint8_t* (*)(const char* path, uint32_t* width, uint32_t* height);
void SetPngLoader(PngLoader loader);
// What the LAN Play menu lists as this machine's addresses (null restores the lobby's).
using AddressSource = std::vector<std::string> (*)();
void SetOwnAddressSource(AddressSource source);
bool MenuOpen();
bool ExitPromptOpen();
bool RebindActive();
int32_t MuteHotkey();
bool AudioMuted();
int32_t DisplayMode();
uint32_t ControllerPort();
void SetControllerPort(uint32_t port);
}  // namespace testing
}  // namespace settings_overlay

// The warning screen's input check of the runtime's first target game: the
// player's answer, at once. Bound to no guest address in this game.
uint32_t StrapScene__CheckInput_Skip();
