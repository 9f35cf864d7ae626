// The pad layer over SDL2 virtual gamepads: sticks and dead zones, triggers,
// axis codes, the input block, default tables, motors, queries and clamps, and
// the saved keys when the pads are read before the game's set-up.
#include <cstring>

#include "halden/pad.h"
#include "runtime/input/pad_replacements.h"
#include "runtime/input/virtual_remote.h"
#include "tests/input/input_fixture.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace corvath::testing;
using halden::input::GameController;

namespace {

class PadLayer : public InputTest {};

// With the deterministic clock the pads are read before the game's PADInit.
TEST_F(PadLayer, ReadsBeforeInitKeepTheSavedKeys) {
  const std::filesystem::path file = folder_ / "keyboard_bindings.dat";
  // Port 1's keyboard on, its A on the A key: unlike the defaults.
  const auto r = RunProcess({"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/input/controller_files.py",
                             "write-keyboard", file.string(), "good"});
  // The read below must find a complete file, so the script's result and the file's size are
  // checked first.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string written = ReadFile(file);
  ASSERT_EQ(written.size(), 740u);
  PADStatus s[4];
  PADRead(s);
  // Port 1 has no gamepad. Its status without error shows that the saved keyboard was loaded by
  // the read itself.
  EXPECT_EQ(s[1].err, 0);
  EXPECT_TRUE(VirtualRemote::Present(1));
  // Set-up comes second here and must not put the defaults over what the read loaded.
  PADInit();
  uint32_t count = 0;
  const PADKeyBinding* keys = PADGetKeyButtonBindings(1, &count);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys[0].target, PAD_BUTTON_A);
  EXPECT_EQ(keys[0].key, 4);
  ASSERT_TRUE(PADSerializeMappings());
  // Saving gives back the same bytes, so neither the early read nor the set-up altered a binding.
  EXPECT_EQ(ReadFile(file), written);
}

TEST_F(PadLayer, SticksFollowTheAxesWithDeadZonesPerComponent) {
  PADInit();
  const int pad = Add(kSony, kPs4);
  struct Case {
    int axis;
    int16_t raw;
    // A pointer to the status field, so one loop can check all four stick components.
    int8_t PADStatus::*field;
    int8_t expected;
  };
  // The results are raw / 256 with the fraction dropped: 8001 gives 31 and 20000 gives 78. The low
  // end stops at -127, not -128. 8000 is still inside the dead zone and 8001 is outside it. Y is
  // negated.
  const Case cases[] = {
      {SDL_CONTROLLER_AXIS_LEFTX, 8000, &PADStatus::stickX, 0},
      {SDL_CONTROLLER_AXIS_LEFTX, 8001, &PADStatus::stickX, 31},
      {SDL_CONTROLLER_AXIS_LEFTX, -8001, &PADStatus::stickX, -31},
      {SDL_CONTROLLER_AXIS_LEFTX, 32767, &PADStatus::stickX, 127},
      {SDL_CONTROLLER_AXIS_LEFTX, -32768, &PADStatus::stickX, -127},
      {SDL_CONTROLLER_AXIS_LEFTY, -20000, &PADStatus::stickY, 78},  // SDL's up is negative
      {SDL_CONTROLLER_AXIS_RIGHTX, 8000, &PADStatus::substickX, 0},
      {SDL_CONTROLLER_AXIS_RIGHTY, 12800, &PADStatus::substickY, -50},
  };
  for (const Case& c : cases) {
    pads.SetAxis(pad, c.axis, c.raw);
    const auto s = Read();
    EXPECT_EQ(s[0].*c.field, c.expected) << "axis " << c.axis << " raw " << c.raw;
    // Back to the middle, so that each case moves a single axis.
    pads.SetAxis(pad, c.axis, 0);
  }
  // Without dead zones the same deflection counts.
  PADGetDeadZones(0)->useDeadzones = false;
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 8000);
  EXPECT_EQ(Read()[0].stickX, 31);
}

TEST_F(PadLayer, TriggersAnalogEmulatedAndButtonBound) {
  PADInit();
  const int pad = Add(kSony, kPs4);
  // The virtual axis runs from -32768 to 32767 and the layer sees 0 to 32767. Full travel gives
  // the byte 255, and half, 16383, gives 127.
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  auto s = Read();
  EXPECT_EQ(s[0].triggerRight, 255);
  EXPECT_EQ(s[0].button, PAD_TRIGGER_R);  // past the activation zone 31150
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);  // reads 16383
  s = Read();
  EXPECT_EQ(s[0].triggerRight, 127);
  // 16383 lies below the activation zone, so the byte moves without the button.
  EXPECT_EQ(s[0].button, 0);

  // L bound to the left shoulder: the trigger byte follows the button, not the axis.
  PADSetButtonMapping(0, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_TRIGGER_L});
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  s = Read();
  // The axis is fully pulled and still ignored once a button is bound to L.
  EXPECT_EQ(s[0].triggerLeft, 0);
  EXPECT_EQ(s[0].button & PAD_TRIGGER_L, 0);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  s = Read();
  // A bound button has no travel, so it reports the full 255 together with its bit.
  EXPECT_EQ(s[0].triggerLeft, 255);
  EXPECT_EQ(s[0].button & PAD_TRIGGER_L, PAD_TRIGGER_L);
}

TEST_F(PadLayer, AdapterKeepsItsAnalogTriggerAndReadsTheRawClicks) {
  PADInit();
  const int pad = Add(kNintendo, kAdapter, "GameCube Adapter Port");
  // With emulation off, the L bit does not come from how far the trigger is pulled but from the
  // adapter's separate click button.
  EXPECT_FALSE(Record(pad).deadZones.emulateTriggers);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);     // half pressed
  pads.SetButton(pad, halden::input::sdl::kAdapterRawTriggerLeft, true);
  auto s = Read();
  EXPECT_EQ(Record(pad).buttonMappings[6].nativeButton, 22);  // L on misc3, the raw click
  EXPECT_EQ(s[0].button & PAD_TRIGGER_L, PAD_TRIGGER_L);
  // The byte stays at the real half travel; the click does not raise it to 255.
  EXPECT_EQ(s[0].triggerLeft, 127);
  pads.SetButton(pad, halden::input::sdl::kAdapterRawTriggerLeft, false);
  pads.SetButton(pad, halden::input::sdl::kAdapterRawTriggerRight, true);
  s = Read();
  // Checked as a pair: the L bit must go although its axis is still at half.
  EXPECT_EQ(s[0].button & (PAD_TRIGGER_L | PAD_TRIGGER_R), PAD_TRIGGER_R);
}

TEST_F(PadLayer, AxisCodesPressAtTheirPercentage) {
  PADInit();
  const int pad = Add(kSony, kPs4);
  PADSetButtonMapping(0, {PADNativeAxisButton(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, false, 50), PAD_BUTTON_A});
  PADSetButtonMapping(0, {PADNativeAxisButton(SDL_CONTROLLER_AXIS_LEFTX, true, 50), PAD_BUTTON_B});
  // The code is 0x10000 plus the percentage in the second byte plus the axis: 50 is 0x32 and the
  // right trigger is 5. The negative direction adds 0x80, which gives 0x13280 for axis 0.
  EXPECT_EQ(PADNativeAxisButton(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, false, 50), 0x13205);
  EXPECT_EQ(PADNativeAxisButton(SDL_CONTROLLER_AXIS_LEFTX, true, 50), 0x13280);
  struct Case {
    int axis;
    int16_t raw;
    uint16_t bit;
    bool pressed;
  };
  // A trigger reads (raw + 32768) / 2: raw 0 is 16383, raw 1 is 16384.
  const Case cases[] = {{SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0, PAD_BUTTON_A, false},
                        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1, PAD_BUTTON_A, true},
                        {SDL_CONTROLLER_AXIS_LEFTX, -16383, PAD_BUTTON_B, false},
                        {SDL_CONTROLLER_AXIS_LEFTX, -16384, PAD_BUTTON_B, true},
                        {SDL_CONTROLLER_AXIS_LEFTX, 32767, PAD_BUTTON_B, false}};
  // Half of 32767 is 16383.5, so 16383 does not press and 16384 does. Full travel in the other
  // direction does not press either.
  for (const Case& c : cases) {
    pads.SetAxis(pad, c.axis, c.raw);
    EXPECT_EQ((Read()[0].button & c.bit) != 0, c.pressed) << "axis " << c.axis << " raw " << c.raw;
    // A trigger rests at the bottom of its range, a stick in the middle.
    pads.SetAxis(pad, c.axis, c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT ? -32768 : 0);
  }
  // Codes outside the scheme never press.
  for (int32_t code : {0x10000 + (101 << 8) + 5, 0x10000 + 6 + (50 << 8), 0x10000 + 5, 26, -2}) {
    PADSetButtonMapping(0, {code, PAD_BUTTON_A});
    pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(Read()[0].button & PAD_BUTTON_A, 0) << std::hex << code;
  }
}

TEST_F(PadLayer, LiftedBlockHidesWhatWasHeldUntilReleased) {
  PADInit();
  const int pad = Add(kSony, kPs4);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_A, true);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  // A and the left trigger are already held when the block begins. The port stays connected but
  // reads as untouched.
  PADBlockInput(true);
  auto s = Read();
  EXPECT_EQ(s[0].err, 0);
  EXPECT_EQ(s[0].button, 0);
  EXPECT_EQ(s[0].triggerLeft, 0);
  PADBlockInput(false);
  // Two reads, because hiding must last as long as the input is held and not just for the first
  // read after the block.
  for (int i = 0; i < 2; ++i) {
    s = Read();
    EXPECT_EQ(s[0].button, 0) << i;
    EXPECT_EQ(s[0].triggerLeft, 0) << i;
  }
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_B, true);  // a new press shows at once
  EXPECT_EQ(Read()[0].button, PAD_BUTTON_B);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_A, false);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768 + 60);  // 30: released
  // This read is needed: the layer notices a release only when it reads the pads. Without it A and
  // the trigger would seem held throughout and stay hidden.
  Read();
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_A, true);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  s = Read();
  // B was never let go, so it shows beside the two new presses.
  EXPECT_EQ(s[0].button, PAD_BUTTON_A | PAD_BUTTON_B | PAD_TRIGGER_L);
  EXPECT_EQ(s[0].triggerLeft, 255);
}

TEST_F(PadLayer, DefaultButtonTableByType) {
  struct Case {
    uint16_t vendor, product;
    const char* name;
    int32_t a, b, x, z, l;  // native codes of A, B, X, Z and L, found by PAD bit
  };
  // The adapter swaps the native buttons of B and X. The last pad has an unknown vendor and
  // product, so its name alone selects the table with A and B exchanged.
  const Case cases[] = {
      {kSony, kPs4, "PS4 pad", 0, 1, 2, 10, -1},
      {0x045E, 0x028E, "Xbox 360 pad", 0, 1, 2, 10, -1},
      {0x1234, 0x5678, "Some pad", 0, 1, 2, 10, -1},
      {kNintendo, kAdapter, "Adapter", 0, 2, 1, 10, 22},
      {0x1234, 0x0001, "Nintendo Wii U Pro Controller", 1, 0, 3, 4, -1},
  };
  for (const Case& c : cases) {
    const int pad = Add(c.vendor, c.product, c.name);
    GameController& r = Record(pad);
    // Applied directly to the pad's record, so the result does not depend on which port, if any,
    // the pad was given.
    halden::input::__PADSetDefaultMapping(r);
    // Searches by PAD bit, since the tables differ in order. -99 means the bit is missing, which
    // differs from -1, listed but unbound.
    auto native = [&](uint16_t bit) {
      for (const PADButtonMapping& m : r.buttonMappings)
        if (m.padButton == bit) return m.nativeButton;
      return -99;
    };
    EXPECT_EQ(native(PAD_BUTTON_A), c.a) << c.name;
    EXPECT_EQ(native(PAD_BUTTON_B), c.b) << c.name;
    EXPECT_EQ(native(PAD_BUTTON_X), c.x) << c.name;
    EXPECT_EQ(native(PAD_TRIGGER_Z), c.z) << c.name;
    EXPECT_EQ(native(PAD_TRIGGER_L), c.l) << c.name;
    // The alternative table names the same twelve targets in the same order, with nothing bound.
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(r.altButtonMappings[i].nativeButton, -1);
      EXPECT_EQ(r.altButtonMappings[i].padButton, r.buttonMappings[i].padButton);
    }
    // The GameCube tables list X before B.
    EXPECT_EQ(r.buttonMappings[1].padButton, c.l == 22 ? PAD_BUTTON_X : PAD_BUTTON_B) << c.name;
  }
}

TEST_F(PadLayer, MotorCommandsSendTheirTriples) {
  const int normal = Add(kSony, kPs4);
  const int adapter = Add(kNintendo, kAdapter, "Adapter");
  // Ports are given in the order of adding, and the expected calls below rely on it.
  ASSERT_EQ(Port(normal), 0);
  ASSERT_EQ(Port(adapter), 1);
  PADSetRumbleIntensity(0, 1000, 2000);
  EXPECT_FALSE(PADSetRumbleIntensity(1, 1, 1));  // not on an adapter port
  struct Case {
    int32_t port;
    uint32_t command;
    std::vector<RumbleCall> sent;
  };
  // Commands 0 and 2 send different triples to an ordinary pad but the same one to the adapter.
  // Port 0 uses the intensities set above, while the adapter gets 1 and 1. Command 3, an empty
  // port and port -1 send nothing.
  const Case cases[] = {
      {0, 0, {{normal, 0, 0, 1}}},   {0, 1, {{normal, 1000, 2000, 0}}}, {0, 2, {{normal, 0, 0, 0}}},
      {0, 3, {}},                    {1, 0, {{adapter, 0, 0, 0}}},      {1, 1, {{adapter, 1, 1, 0}}},
      {1, 2, {{adapter, 0, 0, 0}}},  {2, 1, {}},                        {-1, 1, {}},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that a call too many fails as well as a missing one.
    rumbles.clear();
    PADControlMotor(c.port, c.command);
    EXPECT_EQ(rumbles, c.sent) << "port " << c.port << " command " << c.command;
  }
  // The game's motor call, with rumble switched off, stops instead.
  PAD_HLE_SetRumbleEnabled(false);
  rumbles.clear();
  PAD__ControlMotor_HLE(0, 1);
  PAD__ControlMotor_HLE(0, 2);
  // The start turns into the triple of command 0, and command 2 passes through unchanged.
  EXPECT_EQ(rumbles, (std::vector<RumbleCall>{{normal, 0, 0, 1}, {normal, 0, 0, 0}}));
  PAD_HLE_SetRumbleEnabled(true);
  rumbles.clear();
  PAD__ControlMotor_HLE(0, 1);
  EXPECT_EQ(rumbles, (std::vector<RumbleCall>{{normal, 1000, 2000, 0}}));
  // One command per port. Ports 2 and 3 are also told to start but have no pad, so two calls
  // remain.
  const uint32_t all[4] = {2, 1, 1, 1};
  rumbles.clear();
  PADControlAllMotors(all);
  EXPECT_EQ(rumbles, (std::vector<RumbleCall>{{normal, 0, 0, 0}, {adapter, 1, 1, 0}}));
}

TEST_F(PadLayer, PortsWithoutInputAndTheRumbleMask) {
  PADInit();
  // Starts non-zero to show that the read writes the mask even when no port can rumble.
  uint32_t mask = 1;
  auto s = Read(&mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(s[0].err, 0);  // the keyboard serves port 0
  for (int p = 1; p < 4; ++p) EXPECT_EQ(s[p].err, -1);
  Add(kSony, kPs4);
  Add(kSony, kPs4, "No rumble", false);
  s = Read(&mask);
  // Port 0 is the top bit. Port 1 has a pad too, but one without rumble, so its bit stays clear.
  EXPECT_EQ(mask, 0x80000000u);
  EXPECT_EQ(s[1].err, 0);
  EXPECT_EQ(s[2].err, -1);
}

TEST_F(PadLayer, ExtraButtonsAndNativeQueries) {
  const int pad = Add(kSony, kPs4);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_BACK, true);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_MISC1, true);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_PADDLE1, true);
  auto s = Read();
  // These buttons have no PAD bit. They are reported apart, and the ordinary button word stays 0.
  EXPECT_EQ(s[0].extraButtons, (1u << 13) | (1u << 15) | (1u << 21));
  EXPECT_EQ(s[0].button, 0);
  // Three buttons are held and the query names one, the lowest-numbered.
  EXPECT_EQ(PADGetNativeButtonPressed(0), SDL_CONTROLLER_BUTTON_BACK);
  EXPECT_EQ(PADGetNativeButtonPressed(1), -1);

  struct Case {
    int axis;
    int16_t raw;
    PADNativeAxisDirection expected;
  };
  // An axis counts as pulled from 16384 on; at 16383 the answer is axis -1. The sign tells the
  // direction, as with -1 for the left stick pushed up.
  const Case cases[] = {{SDL_CONTROLLER_AXIS_LEFTY, -32768, {1, -1}},
                        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, {5, 1}},
                        {SDL_CONTROLLER_AXIS_RIGHTX, 16383, {-1, 1}},
                        {SDL_CONTROLLER_AXIS_RIGHTX, 16384, {2, 1}}};
  for (const Case& c : cases) {
    pads.SetAxis(pad, c.axis, c.raw);
    // The native query is called without a pad read in between, so the new axis value is passed on
    // here.
    VirtualPads::Update();
    const PADNativeAxisDirection d = PADGetNativeAxisPulled(0);
    EXPECT_EQ(d.axis, c.expected.axis) << c.axis << " " << c.raw;
    EXPECT_EQ(d.sign, c.expected.sign) << c.axis << " " << c.raw;
    // Axes 4 and 5 are the triggers. Left at 0 they would sit at half travel and could disturb the
    // next case.
    pads.SetAxis(pad, c.axis, c.axis >= 4 ? -32768 : 0);
  }
  EXPECT_EQ(PADGetNativeAxisPulled(3).axis, -1);
}

TEST_F(PadLayer, LabelsAndEmptyPorts) {
  EXPECT_STREQ(PADGetButtonName(PAD_BUTTON_START), "Start");
  EXPECT_STREQ(PADGetButtonName(PAD_TRIGGER_L), "L");
  EXPECT_EQ(PADGetButtonName(0x0080), nullptr);
  // Two bits at once have no name, although each is a direction of its own.
  EXPECT_EQ(PADGetButtonName(0x0003), nullptr);
  EXPECT_STREQ(PADGetAxisName(9), "Trigger R");
  EXPECT_STREQ(PADGetAxisDirectionLabel(2), "Up");
  EXPECT_EQ(PADGetAxisName(10), nullptr);
  // Starting values that differ from the expected ones, so that an output left unwritten shows.
  uint32_t count = 7, vendor = 1, product = 1;
  EXPECT_EQ(PADGetButtonMappings(0, &count), nullptr);
  EXPECT_EQ(count, 0u);
  PADGetVidPid(0, &vendor, &product);
  EXPECT_EQ(vendor + product, 0u);
  float fraction = 5;
  EXPECT_EQ(PADGetBatteryState(0, &fraction), -1);
  // Without a pad the fraction is not written. With one whose charge is unknown, as below, it
  // becomes -1.
  EXPECT_EQ(fraction, 5);
  EXPECT_FALSE(PADSetColor(0, 1, 2, 3));
  EXPECT_EQ(PADGetIndexForPort(0), -1);
  Add(kSony, kPs4);
  PADGetVidPid(0, &vendor, &product);
  EXPECT_EQ(vendor, kSony);
  EXPECT_EQ(product, kPs4);
  EXPECT_EQ(PADGetBatteryState(0, &fraction), 0);
  EXPECT_EQ(fraction, -1);
  EXPECT_EQ(PADGetControllerTypeForIndex(0), halden::input::sdl::kTypePs4);
  EXPECT_STREQ(PADGetNameForControllerIndex(0), "Test Pad");
  EXPECT_EQ(PADGetNameForControllerIndex(1), nullptr);
}

TEST_F(PadLayer, KeyboardBindingsQueriesAndSetters) {
  uint32_t count = 0;
  // The getter sets the layer up as PADInit would: only port 0's keyboard is active.
  PADKeyBinding* keys = PADGetKeyButtonBindings(0, &count);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(keys[0].key, SDL_SCANCODE_SPACE);
  // The active flag decides, not whether the table holds keys.
  EXPECT_EQ(PADGetKeyButtonBindings(1, &count), nullptr);  // inactive, though bound
  EXPECT_EQ(PADGetKeyButtonBindings(4, &count), nullptr);
  EXPECT_TRUE(PADSetKeyButtonBinding(0, {SDL_SCANCODE_Z, PAD_BUTTON_A}));
  // The pointer from before shows the change, so the getter hands out the live table and not a
  // copy.
  EXPECT_EQ(keys[0].key, SDL_SCANCODE_Z);
  EXPECT_FALSE(PADSetKeyButtonBinding(0, {SDL_SCANCODE_Z, 0x0080}));
  // Entries are matched by target, not by position: the first one names B and lands in slot 1. The
  // second names an unknown target and ends the call, so X in the third is never applied.
  const PADKeyBinding some[12] = {{1, PAD_BUTTON_B}, {2, 0x4000}, {3, PAD_BUTTON_X}};
  EXPECT_FALSE(PADSetKeyButtonBindings(0, some));
  EXPECT_EQ(keys[1].key, 1);   // set before the mismatch
  EXPECT_EQ(keys[2].key, SDL_SCANCODE_R);  // after it: untouched
  PADClearKeyBindings(0);
  // Clearing puts the default keys back as well as switching the port's keyboard off.
  EXPECT_EQ(keys[0].key, SDL_SCANCODE_SPACE);
  EXPECT_EQ(PADGetKeyAxisBindings(0, &count), nullptr);  // cleared means inactive
}

TEST_F(PadLayer, ClampsToTheConsoleRanges) {
  struct Case {
    bool circle;
    int8_t x, y;
    int8_t cx, cy;
    uint8_t trigger;
    int8_t ex, ey, ecx, ecy;
    uint8_t etrigger;
  };
  // Triggers lose 30 and stop at 150: 31 gives 1, 100 gives 70 and 180 gives 150. The plain clamp
  // allows 72 along an axis but 40 and 40 on the diagonal. The circle has radius 56, so a full
  // diagonal gives 56 / sqrt(2), cut to 39; for the substick 44 gives 31.
  const Case cases[] = {
      {false, 127, 0, 127, 0, 255, 72, 0, 59, 0, 150},
      {false, 16, 0, 15, 15, 30, 0, 0, 0, 0, 0},
      {false, 127, 127, 127, 127, 31, 40, 40, 31, 31, 1},
      {false, -128, -128, -127, 127, 180, -40, -40, -31, 31, 150},
      {true, 127, 127, 127, 127, 255, 39, 39, 31, 31, 150},
      {true, 20, 0, -20, 0, 100, 5, 0, -5, 0, 70},
      {true, -128, 0, 0, 14, 0, -56, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PADStatus s[4] = {};
    s[0] = {0, c.x, c.y, c.cx, c.cy, c.trigger, c.trigger, 0, 0, 0, 0};
    // The same values with err -1, to show that the clamp skips such a port.
    s[1] = {0, c.x, c.y, c.cx, c.cy, c.trigger, c.trigger, 0, 0, -1, 0};
    c.circle ? PADClampCircle(s) : PADClamp(s);
    EXPECT_EQ(s[0].stickX, c.ex) << int(c.x) << "," << int(c.y) << (c.circle ? " circle" : "");
    EXPECT_EQ(s[0].stickY, c.ey) << int(c.x) << "," << int(c.y);
    EXPECT_EQ(s[0].substickX, c.ecx) << int(c.cx) << "," << int(c.cy);
    EXPECT_EQ(s[0].substickY, c.ecy) << int(c.cx) << "," << int(c.cy);
    EXPECT_EQ(s[0].triggerLeft, c.etrigger) << int(c.trigger);
    EXPECT_EQ(s[0].triggerRight, c.etrigger);
    EXPECT_EQ(s[1].stickX, c.x);  // an absent port is left alone
  }
}

TEST_F(PadLayer, Sdl2TypesInTheNewerNumbering) {
  namespace sdl = halden::input::sdl;
  const std::pair<SDL_GameControllerType, int32_t> cases[] = {
      {SDL_CONTROLLER_TYPE_UNKNOWN, sdl::kTypeStandard},  // an open pad of no known family
      {SDL_CONTROLLER_TYPE_XBOX360, sdl::kTypeXbox360},
      {SDL_CONTROLLER_TYPE_XBOXONE, sdl::kTypeXboxOne},
      {SDL_CONTROLLER_TYPE_PS3, sdl::kTypePs3},
      {SDL_CONTROLLER_TYPE_PS4, sdl::kTypePs4},
      {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, sdl::kTypeSwitchPro},
      {SDL_CONTROLLER_TYPE_VIRTUAL, sdl::kTypeStandard},
      {SDL_CONTROLLER_TYPE_PS5, sdl::kTypePs5},
      {SDL_CONTROLLER_TYPE_AMAZON_LUNA, sdl::kTypeStandard},
      {SDL_CONTROLLER_TYPE_GOOGLE_STADIA, sdl::kTypeStandard},
      {SDL_CONTROLLER_TYPE_NVIDIA_SHIELD, sdl::kTypeStandard},
      {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT, sdl::kTypeJoyConLeft},
      {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT, sdl::kTypeJoyConRight},
      {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, sdl::kTypeJoyConPair},
  };
  // The vendor and product belong to no known device, so the type alone decides.
  for (const auto& [type, expected] : cases) EXPECT_EQ(sdl::map_sdl_type(type, 0x1234, 0x0001), expected) << type;
  // The adapter's identifiers take precedence over the type SDL reports.
  EXPECT_EQ(sdl::map_sdl_type(SDL_CONTROLLER_TYPE_VIRTUAL, kNintendo, kAdapter), sdl::kTypeGameCube);
  // No pad at all is unknown, while an open pad of unknown type counts as standard.
  EXPECT_EQ(sdl::gamepad_type(nullptr), sdl::kTypeUnknown);
  // Face buttons stay positional, as the newer SDL has them.
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS), "0");
}

TEST_F(PadLayer, ButtonIconStyleByType) {
  // Indexed by the type number: 4 to 6 share style 1, 7 to 10 share style 2, type 0 gives -1 and
  // the rest give 0.
  const int32_t expected[] = {-1, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 0, 0};
  for (int32_t type = 0; type < 13; ++type) EXPECT_EQ(ButtonIconStyleForType(type), expected[type]) << type;
}

}  // namespace
