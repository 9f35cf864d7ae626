// The two picture settings the player changes while the game runs, the aspect
// mode and the render scale, applied to the renderer only at frame boundaries;
// and the window surface seen at the last boundary.
#pragma once

#include <cstdint>

namespace DisplaySettings {

struct Settings {
  int32_t aspectMode = 2;  // 0 original 4:3, 1 16:9, 2 fill the window, 3 cinematic 2.39:1
  float renderScale = 1.0f;  // multiple of 480 lines; 0 or less follows the window
};

// At start-up: the applied settings, and whether the game boots widescreen.
void Initialize(const Settings& settings);
// Settings for the next frame boundary.
void Request(const Settings& settings);
// Each time a renderer frame opens, with the window surface size.
void OnFrameBoundary(uint32_t width, uint32_t height);
Settings Current();
// The requested settings while a request waits, else the applied ones.
Settings Latest();
bool GameWidescreen();
// The last recorded surface is wider than 16:9.
bool SurfaceWide();
// scale x 480 when scale > 0, else 0.
float LinesForScale(float scale);
// The aspect mode forced to 16:9 under the deterministic clock.
Settings Lockstep(Settings settings);

}  // namespace DisplaySettings

// Set to 1 by the shell when a batch of window events held a resize or
// display-scale event; the video interface takes it with an atomic exchange.
extern uint8_t g_tessaryDynamicAspectSurfacePending;

// The aspect the camera hooks widen the game's view to; 0 leaves it.
extern float g_gameCameraAspect;
