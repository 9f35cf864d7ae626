// What the pad demo's rig shares with the Wii Remote demo's: the SDL2 virtual
// gamepads EXAMPLE_PADS describes, attached once per process.
#pragma once

namespace ExamplePads {

// EXAMPLE_PADS: pads separated by ';', each "VID:PID" (hexadecimal) followed
// by ",bN" (button N held), ",aN=V" (raw axis N at V) and ",wii" (a Wii
// Remote as SDL's HIDAPI driver names it, with its 26 buttons) items;
// triggers rest at raw -32768 unless given. Starts the renderer's input
// module first; a second call does nothing.
void AttachFromEnvironment();

}  // namespace ExamplePads
