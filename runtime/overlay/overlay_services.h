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
}  // namespace settings_overlay

