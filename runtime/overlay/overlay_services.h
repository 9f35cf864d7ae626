// What the shell and the video bridge use of the settings overlay and of
// Discord presence.
#pragma once

#include <string>

#include "runtime/overlay/discord_presence.h"

struct HaldenEvent;

namespace settings_overlay {
void InitializeRuntimeSettings();
void HandleEvents(const HaldenEvent* events);
void Draw();
void AdvancePresentedFrame();
bool StartupScreenVisible();
// An A or 2 press of a Wii Remote while the start-up screen shows.
void NotifyStrapInputAccepted();
bool VSync();
void ReleaseControllers();

// The display options that the netplay settings screen changes; each setter
// applies its value. Render scale 0: the window's own resolution. Aspect 0
// the 4:3 picture, 1 16:9, 2 filling the window.
float RenderScale();
void SetRenderScale(float scale);
int Aspect();
void SetAspect(int aspect);
bool ShowFps();
void SetShowFps(bool on);
bool FrameGraph();
void SetFrameGraph(bool on);
bool SpinningCoins();
void SetSpinningCoins(bool on);
void SetVSync(bool on);
}  // namespace settings_overlay

