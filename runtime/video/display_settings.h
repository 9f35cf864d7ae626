// The display settings the shell applies at start-up: aspect mode and render
// scale, and whether the game booted widescreen.
#pragma once

#include <cstdint>

namespace DisplaySettings {

struct Settings {
  int32_t aspectMode = 0;  // 0 original 4:3, 1 16:9, 2 fill, 3 cinematic 2.39:1
  float renderScale = 2.25f;
};

void Initialize(const Settings& settings);
Settings Current();
bool GameWidescreen();
void OnFrameBoundary(uint32_t width, uint32_t height);
// scale x 480 when scale > 0, else 0.
float LinesForScale(float scale);

}  // namespace DisplaySettings
