// State and helpers the pad layer's files share: default tables, keyboard
// bindings, the first-time set-up and the per-gamepad defaults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "halden/gamepad.h"
#include "halden/input/controller_files.h"
#include "halden/input/controller_table.h"
#include "halden/log.h"
#include "halden/pad.h"

namespace halden::input {

inline constexpr Module kInputLog{"halden::input"};

extern PADButtonMapping g_defaultButtonsStandard[12];
extern PADButtonMapping g_defaultButtonsXBox360[12];
extern PADButtonMapping g_defaultButtonsXBoxOne[12];
extern PADButtonMapping g_defaultButtonsPS3[12];
extern PADButtonMapping g_defaultButtonsPS4[12];
extern PADButtonMapping g_defaultButtonsPS5[12];
extern PADButtonMapping g_defaultButtonsProCon[12];
extern PADButtonMapping g_defaultButtonsJoyConLeft[12];
extern PADButtonMapping g_defaultButtonsJoyConRight[12];
extern PADButtonMapping g_defaultButtonsGamecube[12];
extern PADButtonMapping g_defaultButtonsNSOGamecube[12];
extern PADButtonMapping g_defaultButtonsWiiUPro[12];
extern PADAxisMapping g_defaultAxes[10];
extern const PADKeyBinding g_defaultKeys[12];
extern const PADKeyBinding g_defaultKeyAxis[10];

extern std::array<KeyboardPortBindings, 4> g_keyboardBindings;
extern bool g_initialized;
extern bool g_keyboardBindingsLoaded;
extern std::atomic<bool> g_blockPAD;

// The default keys on every port, only port 0's keyboard active; once.
void ensure_pad_initialized();
// Reads keyboard_bindings.dat once per process, after the first-time set-up.
void load_keyboard_bindings();

// The NSO GameCube controller: a Switch Pro type with product 0x2073.
bool is_nso_gamecube(const GameController& record);
PADDeadZoneSettings default_dead_zones(const GameController& record);
// The gamepad's GameCube-style controller type, as the settings list shows it.
int32_t controller_type_for_record(const GameController& record);

// 0 to 32767 for one PAD axis direction.
int32_t _get_axis_value(const GameController& record, uint16_t padAxis);

void __PADSetDefaultMapping(GameController& record);

// Test support: back to the state before the first PADInit (bindings zero,
// nothing loaded, no block, no suppression).
void reset_pad_state_for_testing();

}  // namespace halden::input
