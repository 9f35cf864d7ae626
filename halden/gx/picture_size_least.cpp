// Least forms until the renderer knows the game picture's size and its
// texture patches: the picture is the window surface, the switch is only kept.
#include <atomic>

#include "halden/halden.h"

namespace {
std::atomic<bool> g_texturePatches{true};
}

void HaldenGetPictureSize(int* width, int* height) {
  std::int32_t w = 0, h = 0;
  HaldenGetSurfaceSize(&w, &h);
  if (width) *width = w;
  if (height) *height = h;
}

void HaldenSetTexturePatches(bool enabled) { g_texturePatches = enabled; }
