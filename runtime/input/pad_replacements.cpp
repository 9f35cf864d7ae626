/*
 * Serves the game's PAD calls from the host's controllers. A read collects four records through
 * ReadPadPipeline, or takes the latched ones when FrameInput supplies them, and writes them byte
 * by byte into game memory. The table of rows near the end ties each replacement to an address,
 * and the thunks after it give the same functions an entry that takes a CpuContext.
 */
#include "runtime/input/pad_replacements.h"

#include <SDL.h>

#include <cstring>

#include "halden/halden.h"
#include "halden/gamepad.h"
#include "halden/pad.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/input/input_services.h"

namespace {

bool g_rumbleEnabled = true;
uint32_t g_readCount = 0;

// The type of the first gamepad SDL lists, or -1 without one.
int32_t FirstGamepadStyle() {
  // SDL lists plain joysticks too; those without a game controller mapping are passed over.
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    return ButtonIconStyleForType(halden::input::sdl::map_sdl_type(
        SDL_GameControllerTypeForIndex(i), SDL_JoystickGetDeviceVendor(i), SDL_JoystickGetDeviceProduct(i)));
  }
  return -1;
}

// A pressed gamepad button bound to L or R makes that trigger fully pressed.
void DigitalTriggers(PADStatus* records) {
  halden::input::GameController* byPort[4];
  halden::input::get_controllers_for_ports(byPort);
  for (uint32_t port = 0; port < 4; ++port) {
    PADStatus& s = records[port];
    if (s.err != 0) continue;
    halden::input::GameController* r = byPort[port];
    if (!r || !r->gamepad) continue;
    if (!r->mappingLoaded) halden::input::__PADLoadMapping(*r);
    auto check = [&](const PADButtonMapping& m) {
      if (m.padButton != PAD_TRIGGER_L && m.padButton != PAD_TRIGGER_R) return;
      if (m.nativeButton < 0 || m.nativeButton > 25 || !halden::input::native_pressed(*r, m.nativeButton)) return;
      (m.padButton == PAD_TRIGGER_L ? s.triggerLeft : s.triggerRight) = 255;
    };
    // Both lists are checked, so either the main or the alternative button fully presses the
    // trigger.
    for (const PADButtonMapping& m : r->buttonMappings) check(m);
    for (const PADButtonMapping& m : r->altButtonMappings) check(m);
  }
}

}  // namespace

int32_t ButtonIconStyleForType(int32_t type) {
  // Type 4 gives style 1 and type 7 gives style 2; a type above 10 falls back to 0.
  static constexpr int32_t kStyles[11] = {-1, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2};
  if (type < 0) return -1;
  return type <= 10 ? kStyles[type] : 0;
}

// The steps build on each other: the remotes update before PADRead, hidden ports are marked before
// DigitalTriggers looks at err, and the bindings then adjust the result. Scripted buttons are
// added last, so no earlier step can remove them.
uint32_t ReadPadPipeline(PADStatus records[4]) {
  std::memset(records, 0, sizeof(PADStatus) * 4);
  WiiRemoteInput::Poll();
  const uint32_t mask = PADRead(records);
  WiiRemoteInput::HideRemotesFromPad(records, 4);
  // Runs on the first read and every 30th after it, so the SDL device list is not walked each
  // time.
  if (g_readCount++ % 30 == 0) halden_set_button_icon_style(FirstGamepadStyle());
  if (!InputBindings::InputBlocked()) DigitalTriggers(records);
  InputBindings::Apply(records);
  uint16_t scripted = 0;
  if (WiiRemoteInput::ScriptedPadButtons(scripted)) {
    // Clearing err makes port 0 read as connected even with no gamepad there.
    records[0].err = 0;
    records[0].button |= scripted;
  }
  return mask;
}

void PAD_HLE_SetRumbleEnabled(bool enabled) { g_rumbleEnabled = enabled; }

uint32_t PAD__Init_HLE() { return PADInit() ? 1 : 0; }

uint32_t PAD__Read_HLE(uint32_t address) {
  if (address == 0) return 0;
  PADStatus records[4];
  // Under netplay every device reads the same latched records, so nothing local
  // (not even which gamepads can rumble) may reach the game.
  const uint32_t mask = FrameInput::LatchedPads(records) ? 0 : ReadPadPipeline(records);
  try {
    for (uint32_t n = 0; n < 4; ++n) {
      uint8_t* p = Memory::GetPointer(address + 12 * n, 12);
      const PADStatus& s = records[n];
      // The game's record is 12 bytes, high button byte first: button 0x0102 is stored as 01 02.
      p[0] = uint8_t(s.button >> 8);
      p[1] = uint8_t(s.button);
      p[2] = uint8_t(s.stickX);
      p[3] = uint8_t(s.stickY);
      p[4] = uint8_t(s.substickX);
      p[5] = uint8_t(s.substickY);
      p[6] = s.triggerLeft;
      p[7] = s.triggerRight;
      p[8] = s.analogA;
      p[9] = s.analogB;
      p[10] = uint8_t(s.err);
      p[11] = 0;
    }
  } catch (const Memory::AccessViolation&) {
    // Records written before the failing one stay in game memory.
    return 0;
  }
  return mask;
}

uint32_t PAD__Reset_HLE(uint32_t mask) { return PADReset(mask) ? 1 : 0; }
uint32_t PAD__Recalibrate_HLE(uint32_t mask) { return PADRecalibrate(mask) ? 1 : 0; }

void PAD__ControlMotor_HLE(int32_t port, uint32_t command) {
  // The command becomes a stop and is still passed on, not dropped, so a motor already running is
  // told to stop.
  if (command == PAD_MOTOR_RUMBLE && !g_rumbleEnabled) command = PAD_MOTOR_STOP;
  PADControlMotor(port, command);
}

namespace {

#define ROW(address, fn) CORVATH_NATIVE_ROW(address, fn, 0)
const NativeRegistrationRow kRows[] = {
    ROW(0x80158698, PAD__Init_HLE),
    ROW(0x801587E8, PAD__Read_HLE),
    ROW(0x80158474, PAD__Reset_HLE),
    ROW(0x80158584, PAD__Recalibrate_HLE),
    ROW(0x80158AE8, PAD__ControlMotor_HLE),
};
#undef ROW

// Initialising this constant is what makes the registration call, during static start-up.
const bool kRegistered = RegisterNativeRows(kRows);

}  // namespace

// Under the translated functions' names, for direct calls of translated code.
void func_80158698(CpuContext* ctx) { AbiRawCpuThunk<&PAD__Init_HLE>::Invoke(ctx); }
void func_801587E8(CpuContext* ctx) { AbiRawCpuThunk<&PAD__Read_HLE>::Invoke(ctx); }
void func_80158474(CpuContext* ctx) { AbiRawCpuThunk<&PAD__Reset_HLE>::Invoke(ctx); }
void func_80158584(CpuContext* ctx) { AbiRawCpuThunk<&PAD__Recalibrate_HLE>::Invoke(ctx); }
void func_80158AE8(CpuContext* ctx) { AbiRawCpuThunk<&PAD__ControlMotor_HLE>::Invoke(ctx); }
