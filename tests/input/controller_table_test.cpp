// The controller table over SDL2 virtual gamepads: ids, ports, remembered
// ports and identities, rumble.
#include <fstream>

#include "halden/input/controller_files.h"
#include "halden/pad.h"
#include "tests/input/input_fixture.h"

using namespace corvath::testing;
using halden::input::ControllerIdentity;
using halden::input::IdentityMatch;

namespace {

class ControllerTable : public InputTest {};

TEST_F(ControllerTable, IdsArePlusOneAndTheFirstJoystickRumbles) {
  namespace in = halden::input;
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(pads[slot].instance, 0);  // SDL2 numbers the first joystick 0
  EXPECT_EQ(in::add_controller(pads[slot].instance), 1);  // already there: same id
  EXPECT_EQ(in::controller_count(), 1u);
  EXPECT_EQ(in::get_instance_for_player(0), 1);
  EXPECT_EQ(in::get_instance_for_player(1), 0);
  EXPECT_EQ(in::controller_name(1), "Test Pad");
  EXPECT_EQ(in::controller_name(0), "");
  EXPECT_TRUE(in::controller_has_rumble(1));
  EXPECT_FALSE(in::controller_has_rumble(0));
  in::sdl::g_rumble = [](SDL_GameController* gp, uint16_t low, uint16_t high, uint32_t ms) {
    return SDL_GameControllerRumble(gp, low, high, ms);
  };
  in::controller_rumble(in::get_instance_for_player(0), 300, 400, 0);
  in::controller_rumble(in::get_instance_for_player(1), 500, 600, 0);  // the empty port: id 0
  ASSERT_EQ(pads[slot].rumbles.size(), 1u);
  EXPECT_EQ(pads[slot].rumbles[0].low, 300);
  EXPECT_EQ(pads[slot].rumbles[0].high, 400);
  in::shutdown();  // stops the rumble, keeps the gamepad
  ASSERT_EQ(pads[slot].rumbles.size(), 2u);
  EXPECT_EQ(pads[slot].rumbles[1].low, 0);
  EXPECT_EQ(in::controller_count(), 1u);

  EXPECT_FALSE(in::refresh_controller(7));
  Record(slot).mappingLoaded = true;
  EXPECT_TRUE(in::refresh_controller(pads[slot].instance));
  EXPECT_FALSE(Record(slot).mappingLoaded);
  in::remove_controller(pads[slot].instance);
  in::remove_controller(pads[slot].instance);
  EXPECT_EQ(in::controller_count(), 0u);
  EXPECT_EQ(in::get_instance_for_player(0), 0);
  EXPECT_EQ(in::add_controller(42), -1);  // no such joystick
}

TEST_F(ControllerTable, SdlAssignsPortsAndAFifthPadGetsNone) {
  int slots[5];
  for (int i = 0; i < 5; ++i) slots[i] = Add(kSony, kPs4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Port(slots[i]), i);
  EXPECT_EQ(Port(slots[4]), 4);  // SDL2 hands out indexes past 3 itself
  EXPECT_EQ(halden::input::get_controller_for_player(4), nullptr);  // but port 4 is none
  rumbles.clear();
  PADControlMotor(4, PAD_MOTOR_RUMBLE);
  EXPECT_TRUE(rumbles.empty());
  for (uint32_t port = 0; port < 4; ++port) EXPECT_EQ(PADGetIndexForPort(port), int32_t(port));
  auto s = Read();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(s[p].err, 0);
  pads.Detach(slots[1]);
  halden::input::remove_controller(pads[slots[1]].instance);
  EXPECT_EQ(halden::input::get_instance_for_player(1), 0);
  EXPECT_EQ(PADGetIndexForPort(2), 1);  // indexes follow the table
}

TEST_F(ControllerTable, ChooserSkipsPreferredPortsWhileOthersAreFree) {
  namespace in = halden::input;
  in::g_portPreferencesLoaded = true;
  in::g_portPreferences[0].kind = 1;  // left empty by the user
  in::g_portPreferences[2].kind = 2;  // someone else's
  in::g_portPreferences[2].identity = {"03000000ffff0000ffff000000000000", ""};
  int a = AddWithoutSdlIndex(kSony, kPs4);
  int b = AddWithoutSdlIndex(kSony, kPs4);
  int c = AddWithoutSdlIndex(kSony, kPs4);
  EXPECT_EQ(Port(a), 1);
  EXPECT_EQ(Port(b), 3);
  // Only preferred ports are free: the chooser takes the lowest, and the
  // preferences take it away again.
  EXPECT_EQ(Port(c), -1);
  // A pad that SDL itself puts on a preferred port loses it and gets no other.
  in::remove_controller(pads[a].instance);
  const int d = Add(kSony, kPs4);
  EXPECT_EQ(Port(d), -1);
  EXPECT_EQ(in::get_instance_for_player(0), 0);
  EXPECT_EQ(in::get_instance_for_player(2), 0);
}

TEST_F(ControllerTable, ChooserWithoutPreferences) {
  int slots[5];
  for (int i = 0; i < 5; ++i) slots[i] = AddWithoutSdlIndex(kSony, kPs4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Port(slots[i]), i);
  EXPECT_EQ(Port(slots[4]), -1);
}

TEST_F(ControllerTable, RememberedPadReturnsToItsPortAcrossRuns) {
  namespace in = halden::input;
  const int pad = Add(kSony, kPs4, "Pad A");
  const int other = Add(0x045E, 0x028E, "Pad B");
  ASSERT_EQ(Port(pad), 0);
  ASSERT_EQ(Port(other), 1);
  // Move B from port 1 to port 0: A loses port 0, port 1 is remembered empty.
  PADSetPortForIndex(1, 0);
  EXPECT_EQ(Port(other), 0);
  EXPECT_EQ(Port(pad), -1);
  EXPECT_EQ(in::g_portPreferences[1].kind, 1);
  EXPECT_EQ(in::g_portPreferences[0].kind, 2);
  EXPECT_EQ(in::g_portPreferences[0].identity.guid, in::sdl::guid_text(Record(other).gamepad));
  ASSERT_TRUE(std::filesystem::exists(folder_ / "controller_ports.dat"));

  // A new run: the preferences come from the file.
  ClearTable();
  pads.DetachAll();
  in::g_portPreferences = {};
  in::g_portPreferencesLoaded = false;
  const int a2 = Add(kSony, kPs4, "Pad A");
  EXPECT_EQ(Port(a2), -1);  // SDL put it on port 0, which belongs to B
  const int b2 = Add(0x045E, 0x028E, "Pad B");
  EXPECT_EQ(Port(b2), 0);  // given port 1 by SDL, moved to its remembered port
  EXPECT_EQ(in::g_portPreferences[1].kind, 1);

  PADClearPort(0);
  EXPECT_EQ(Port(b2), -1);
  EXPECT_EQ(in::g_portPreferences[0].kind, 1);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(halden::input::read_file_bytes((folder_ / "controller_ports.dat").string(), bytes));
  std::array<halden::input::PortPreference, 4> decoded;
  ASSERT_TRUE(halden::input::decode_port_preferences(bytes, decoded));
  EXPECT_EQ(decoded[0].kind, 1);
  EXPECT_EQ(decoded[0].identity.guid, "");
}

TEST_F(ControllerTable, InvalidPortFileIsIgnoredWithAWarning) {
  namespace in = halden::input;
  std::ofstream(folder_ / "controller_ports.dat", std::ios::binary) << "CPRT\x02\0\0\0\x03";
  const int pad = Add(kSony, kPs4);
  EXPECT_EQ(Port(pad), 0);
  EXPECT_TRUE(Logged("Ignoring invalid controller port preference file '" + (folder_ / "controller_ports.dat").string() +
                     "'"));
  for (const auto& p : in::g_portPreferences) EXPECT_EQ(p.kind, 0);
}

TEST_F(ControllerTable, IdentityMatching) {
  // Bus 3 (USB) and bus 5 (Bluetooth) GUIDs of the same 054C:09CC pad.
  const std::string usb = "030000004c050000cc09000000006800";
  const std::string bt = "050000004c050000cc09000000006800";
  const std::string otherPid = "050000004c050000ce09000000006800";
  const std::string noIds = "05000000000000000000000000006800";
  struct Case {
    ControllerIdentity remembered, candidate;
    IdentityMatch expected;
  };
  const Case cases[] = {
      {{usb, ""}, {usb, ""}, IdentityMatch::kExact},
      {{usb, ""}, {usb, "aa"}, IdentityMatch::kExact},  // no serial remembered: the GUID decides
      {{usb, "aa"}, {usb, "aa"}, IdentityMatch::kExact},
      {{usb, "aa"}, {usb, "bb"}, IdentityMatch::kNone},
      {{usb, "aa"}, {usb, ""}, IdentityMatch::kNone},
      {{"", ""}, {"", ""}, IdentityMatch::kNone},
      {{usb, "aa"}, {bt, "aa"}, IdentityMatch::kNear},
      {{usb, ""}, {bt, ""}, IdentityMatch::kNone},  // a near match needs serials
      {{usb, "aa"}, {otherPid, "aa"}, IdentityMatch::kNone},
      {{noIds, "aa"}, {bt, "aa"}, IdentityMatch::kNone},
      {{noIds, "aa"}, {"050000000000000000000000000069ff", "aa"}, IdentityMatch::kNone},  // remembered ids are 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(halden::input::match_identity(c.remembered, c.candidate), c.expected)
        << c.remembered.guid << "/" << c.remembered.serial << " vs " << c.candidate.guid << "/" << c.candidate.serial;

  EXPECT_EQ(halden::input::normalise_serial("AB-cd:EF-01"), "abcdef01");
  EXPECT_TRUE(halden::input::serial_matches("AB:CD", "ab-cd"));
  EXPECT_FALSE(halden::input::serial_matches("", ""));
}

TEST_F(ControllerTable, TwoIdenticalPadsFirstWinsWithoutASerial) {
  namespace in = halden::input;
  const int a = AddWithoutSdlIndex(kSony, kPs4);
  const int b = AddWithoutSdlIndex(kSony, kPs4);
  ASSERT_EQ(Port(a), 0);
  ASSERT_EQ(Port(b), 1);
  in::g_portPreferences[3] = {2, in::controller_identity(Record(b))};
  in::apply_port_preferences();
  EXPECT_EQ(Port(a), 3);  // same GUID, no serial: the first in table order
  EXPECT_EQ(Port(b), 1);
}

TEST_F(ControllerTable, AdapterFlagsAndMouseScroll) {
  namespace in = halden::input;
  const int adapter = Add(kNintendo, kAdapter, "Adapter");
  EXPECT_TRUE(in::is_gamecube(TableId(adapter)));
  EXPECT_FALSE(in::is_gamecube(0));
  EXPECT_FALSE(Record(adapter).adapterSerialFlag);  // virtual pads have no serial
  // A "GCP+" port's stop carries a high value of 1.
  Record(adapter).adapterSerialFlag = true;
  rumbles.clear();
  in::controller_rumble(TableId(adapter), 0, 0, 0);
  in::controller_rumble(TableId(adapter), 1, 1, 0);
  EXPECT_EQ(rumbles, (std::vector<RumbleCall>{{adapter, 0, 1, 0}, {adapter, 1, 1, 0}}));
  EXPECT_TRUE(PADIsGCAdapter(0));
  EXPECT_EQ(PADGetControllerType(0), in::sdl::kTypeGameCube);
  in::set_mouse_scroll(1.5f, -2.0f);
  float x = 0, y = 0;
  in::get_mouse_scroll(&x, &y);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(y, -2.0f);
}

}  // namespace

namespace {

const HaldenEvent* FindEvent(const HaldenEvent* events, uint32_t type) {
  for (const HaldenEvent* e = events; e && e->type != HALDEN_EVENT_NONE; ++e)
    if (e->type == type) return e;
  return nullptr;
}

TEST_F(ControllerTable, TheEventPumpFeedsTheTable) {
  halden_update();  // drains what earlier tests left
  // SDL2 names a pad after the first mapping made for its ids: ids of its own.
  const int slot = pads.Attach(0x1111, 0x2222, "Pumped Pad");
  const HaldenEvent* added = FindEvent(halden_update(), HALDEN_EVENT_CONTROLLER_ADDED);
  ASSERT_NE(added, nullptr);
  // Both records carry the table's id of the gamepad, the one port 0 now reports.
  const int32_t id = halden::input::get_instance_for_player(0);
  EXPECT_EQ(added->port, static_cast<uint32_t>(id));
  EXPECT_EQ(halden::input::controller_count(), 1u);
  EXPECT_EQ(halden::input::controller_name(id), "Pumped Pad");
  pads.Detach(slot);
  const HaldenEvent* removed = FindEvent(halden_update(), HALDEN_EVENT_CONTROLLER_REMOVED);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->port, static_cast<uint32_t>(id));
  EXPECT_EQ(halden::input::controller_count(), 0u);
}

}  // namespace
