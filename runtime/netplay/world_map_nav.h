// Tap-to-walk on the world map of the Wii game the netplay screens were made
// for: map points, player and camera read from guest memory, a tap picks a
// stopping point, and each input frame yields the direction-pad presses that
// walk there. Positions are in layout units. This game's probes never report
// a world map, so it stays dormant here.
#pragma once

#include <cstdint>

namespace WorldMapNav {

int PointAtTap(float x, float y);
void WalkTo(int point);
void Cancel();
bool PlayerOn(int point);
// Once per input frame: the sideways Wii Remote buttons to press now.
uint32_t Buttons(bool& active);
void Dump();

}  // namespace WorldMapNav
