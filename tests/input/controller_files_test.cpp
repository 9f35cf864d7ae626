// The controller files against an independent reader and writer of their
// byte layout (controller_files.py): fixtures we must load or correct, saves
// it must read, and what a failed or a repaired save leaves behind.
#include <fstream>
#include <map>
#include <sstream>

#include "halden/input/controller_files.h"
#include "halden/pad.h"
#include "tests/input/input_fixture.h"
#include "tests/support/process.h"

using namespace corvath::testing;
namespace fs = std::filesystem;
namespace in = halden::input;

namespace {

std::string Script() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/input/controller_files.py"; }

// The assertion ends only this helper, not the calling test, which goes on with whatever file is
// there.
void Oracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Splits each name=value line at its first '=', so a value may contain another. A name the reader
// did not print comes back as an empty string, which makes a comparison with a real value fail.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::map<std::string, std::string> OracleRead(const std::string& command, const fs::path& file) {
  const ProcessResult r = RunProcess({"python3", Script(), command, file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  return fields;
}

std::vector<uint8_t> Bytes(const fs::path& file) {
  std::vector<uint8_t> out;
  in::read_file_bytes(file.string(), out);
  return out;
}

// Writes native:pad pairs in table order, so a swapped entry shows as well as a changed one.
// "0:256" is native button 0 on pad button 0x100.
std::string Joined(const PADButtonMapping (&m)[12]) {
  std::string s;
  for (const PADButtonMapping& b : m) s += (s.empty() ? "" : ",") + std::to_string(b.nativeButton) + ":" + std::to_string(b.padButton);
  return s;
}

// Four numbers per entry: native axis, sign, native button, pad axis. "-1:1:9:8" has no axis and
// lets button 9 drive pad axis 8.
std::string Joined(const PADAxisMapping (&m)[10]) {
  std::string s;
  for (const PADAxisMapping& a : m)
    s += (s.empty() ? "" : ",") + std::to_string(a.nativeAxis) + ":" + std::to_string(a.sign) + ":" +
         std::to_string(a.nativeButton) + ":" + std::to_string(a.padAxis);
  return s;
}

std::string Zones(const PADDeadZoneSettings& z) {
  return std::to_string(int(z.emulateTriggers)) + "," + std::to_string(int(z.useDeadzones)) + "," +
         std::to_string(z.stickDeadZone) + "," + std::to_string(z.substickDeadZone) + "," +
         std::to_string(z.leftTriggerActivationZone) + "," + std::to_string(z.rightTriggerActivationZone);
}

// Differs from the defaults only in the first pair, 5 instead of 0, which is enough to tell loaded
// buttons from reset ones.
const char* const kGoodButtons = "5:256,1:512,2:1024,3:2048,6:4096,10:16,-1:64,-1:32,11:8,12:4,13:1,14:2";
const char* const kDefaultButtons = "0:256,1:512,2:1024,3:2048,6:4096,10:16,-1:64,-1:32,11:8,12:4,13:1,14:2";
// Differs from the defaults only in the ninth entry, where button 9 replaces axis 4.
const char* const kGoodAxes = "0:1:-1:0,0:-1:-1:1,1:-1:-1:2,1:1:-1:3,2:1:-1:4,2:-1:-1:5,3:-1:-1:6,3:1:-1:7,-1:1:9:8,5:1:-1:9";
const char* const kDefaultAxes = "0:1:-1:0,0:-1:-1:1,1:-1:-1:2,1:1:-1:3,2:1:-1:4,2:-1:-1:5,3:-1:-1:6,3:1:-1:7,4:1:-1:8,5:1:-1:9";
const char* const kDefaultZones = "1,1,8000,8000,31150,31150";

class ControllerFiles : public InputTest {
 protected:
  fs::path MappingPath(const char* name, uint16_t vendor, uint16_t product) {
    return folder_ / in::mapping_file_name(name, vendor, product);
  }
};

// Zones, buttons and axes are checked separately on load, so one bad part falls back to its
// defaults while the others keep the file's values. A wrong version drops everything, rumble
// included.
TEST_F(ControllerFiles, MappingFixturesLoadOrAreCorrectedPartByPart) {
  struct Case {
    const char* fixture;
    const char* zones;
    const char* buttons;
    const char* axes;
    uint16_t rumbleLow;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"good", "1,0,1000,2000,3000,4000", kGoodButtons, kGoodAxes, 100, ""},
      {"version2", kDefaultZones, kDefaultButtons, kDefaultAxes, 0x7FFF,
       "Invalid controller mapping version! (Expected 3, found 2)"},
      {"deadzone40000", kDefaultZones, kGoodButtons, kGoodAxes, 100,
       "__PADLoadMapping port=0: invalid deadzone data in file, resetting to defaults"},
      {"axis-order", "1,0,1000,2000,3000,4000", kGoodButtons, kDefaultAxes, 100,
       "__PADLoadMapping port=0: corrupt axis data in file, resetting axes to defaults"},
      {"zero-bit", "1,0,1000,2000,3000,4000", kDefaultButtons, kGoodAxes, 100,
       "__PADLoadMapping port=0: corrupt button data in file, resetting buttons to defaults"},
      // Any non-zero flag byte is true.
      {"flag2", "1,0,1000,2000,3000,4000", kGoodButtons, kGoodAxes, 100, ""},
      // A file cut inside the mappings keeps the defaults for what is missing.
      {"short", "1,0,1000,2000,3000,4000", "5:256,1:512,2:1024,3:2048,6:4096,10:16,-1:64,-1:32,11:8,12:4,13:1,14:2",
       kDefaultAxes, 0x7FFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Old lines would break the check that a good file logs nothing.
    logs.clear();
    const fs::path file = MappingPath("Test Pad", kSony, kPs4);
    Oracle({"write-mapping", file.string(), c.fixture});
    const std::vector<uint8_t> before = Bytes(file);
    // The fixture is on disk before the pad is added and read, since its mapping is loaded from
    // there.
    const int pad = Add(kSony, kPs4);
    Read();
    const in::GameController& r = Record(pad);
    EXPECT_TRUE(r.mappingLoaded);
    EXPECT_EQ(Zones(r.deadZones), c.zones);
    EXPECT_EQ(Joined(r.buttonMappings), c.buttons);
    EXPECT_EQ(Joined(r.axisMappings), c.axes);
    EXPECT_EQ(r.rumbleIntensityLow, c.rumbleLow);
    EXPECT_TRUE(in::mapping_record_valid(r));
    // Alternate buttons are not part of the file, so a load leaves them unbound at -1.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.altButtonMappings[i].nativeButton, -1);
    if (*c.warning) {
      EXPECT_TRUE(Logged(c.warning)) << (logs.empty() ? "" : logs[0]);
      EXPECT_TRUE(Logged(file.string()));  // every warning names the file
    } else {
      EXPECT_TRUE(logs.empty()) << logs[0];
    }
    EXPECT_EQ(Bytes(file), before);  // loading never writes
    EXPECT_FALSE(fs::exists(file.string() + ".bak"));
    // Frees the port and drops the loaded record, so the next case loads its own fixture, again on
    // port 0 as the expected warnings say.
    ClearTable();
    pads.DetachAll();
  }
}

TEST_F(ControllerFiles, KeyboardFixtures) {
  const fs::path file = folder_ / "keyboard_bindings.dat";
  Oracle({"write-keyboard", file.string(), "port2-unbound"});
  PADInit();
  Read();
  EXPECT_TRUE(in::g_keyboardBindings[0].active);
  EXPECT_TRUE(in::g_keyboardBindings[1].active);
  EXPECT_EQ(in::g_keyboardBindings[1].buttons[0].key, 4);
  EXPECT_FALSE(in::g_keyboardBindings[2].active);  // active but nothing bound
  EXPECT_TRUE(logs.empty());

  // Forgets the first fixture's bindings; otherwise the second file would not be what the checks
  // below see.
  in::reset_pad_state_for_testing();
  Oracle({"write-keyboard", file.string(), "bad-targets"});
  const std::vector<uint8_t> before = Bytes(file);
  PADInit();
  Read();
  EXPECT_TRUE(Logged("keyboard_bindings.dat port=3: corrupt button identifiers, resetting to defaults"));
  EXPECT_TRUE(Logged(file.string()));
  // Only the corrupt port goes back to defaults; port 1 keeps key 4 from the file.
  EXPECT_EQ(in::g_keyboardBindings[3].buttons[0].key, SDL_SCANCODE_SPACE);
  EXPECT_EQ(in::g_keyboardBindings[3].buttons[0].target, PAD_BUTTON_A);
  EXPECT_EQ(in::g_keyboardBindings[1].buttons[0].key, 4);
  EXPECT_EQ(Bytes(file), before);
}

// Saves a rearranged set of controllers, lets the independent reader check the bytes, changes
// bytes the next save has to preserve, and finally loads the file again. All adapter ports share
// one file with a block per port, so the port a controller holds at saving time decides where its
// settings go.
TEST_F(ControllerFiles, SavesReadBackByTheReaderAndByUs) {
  PADInit();
  const int ps4 = Add(kSony, kPs4);
  const int a0 = Add(kNintendo, kAdapter, "Adapter");
  const int a1 = Add(kNintendo, kAdapter, "Adapter");
  const int a2 = Add(kNintendo, kAdapter, "Adapter");
  ASSERT_EQ(Port(a2), 3);
  // Leaves the adapter with a gap, which must turn into an empty block in its file.
  pads.Detach(a1);
  in::remove_controller(pads[a1].instance);
  // Has to come before the edits below, as a later first load would overwrite them.
  Read();  // loads every mapping
  // Ends with a2 on port 0, the single pad on port 1 and a0 on port 2, so the blocks follow the
  // new ports and not the order of connection.
  in::set_player_index(TableId(a0), 2);
  in::set_player_index(TableId(a2), 0);
  in::set_player_index(TableId(ps4), 1);
  Record(a0).deadZones.stickDeadZone = 1111;
  Record(a2).deadZones.stickDeadZone = 2222;
  Record(ps4).deadZones = {false, true, 100, 200, 300, 400};
  Record(ps4).buttonMappings[0].nativeButton = 7;
  Record(ps4).axisMappings[8] = {-1, 1, 9, 8};
  Record(ps4).rumbleIntensityLow = 1234;
  Record(ps4).rumbleIntensityHigh = 4321;
  // Changed in memory only; the reload at the end shows that it was not saved.
  Record(ps4).altButtonMappings[2].nativeButton = 4;
  PADSetKeyboardActive(3, true);
  PADSetKeyButtonBinding(3, {SDL_SCANCODE_X, PAD_BUTTON_Y});
  ASSERT_TRUE(PADSerializeMappings());

  auto adapter = OracleRead("read-mapping", MappingPath("Adapter", kNintendo, kAdapter));
  EXPECT_EQ(adapter["adapter"], "1");
  // A 32-byte header and 266 bytes per block up to the highest port in use. Port 2 is the highest,
  // so there are three blocks, with block 1 filled with zeros and block 3 absent.
  EXPECT_EQ(adapter["size"], std::to_string(32 + 266 * 3));
  EXPECT_EQ(adapter["block0.zones"], "0,1,2222,8000,31150,31150");
  EXPECT_EQ(adapter["block1"], "zero");
  EXPECT_EQ(adapter["block2.zones"], "0,1,1111,8000,31150,31150");
  EXPECT_EQ(adapter["block2.buttons"], "0:256,1:1024,2:512,3:2048,6:4096,10:16,22:64,23:32,11:8,12:4,13:1,14:2");
  EXPECT_EQ(adapter["block3"], "absent");
  EXPECT_EQ(adapter["block0.padding"], "zero");

  auto single = OracleRead("read-mapping", MappingPath("Test Pad", kSony, kPs4));
  // 32 + 266 + 4: one block, then the two 16-bit rumble values that the adapter's file does not
  // have.
  EXPECT_EQ(single["size"], "302");
  EXPECT_EQ(single["adapter"], "0");
  EXPECT_EQ(single["block0.zones"], "0,1,100,200,300,400");
  EXPECT_EQ(single["block0.buttons"], "7:256,1:512,2:1024,3:2048,6:4096,10:16,-1:64,-1:32,11:8,12:4,13:1,14:2");
  EXPECT_EQ(single["block0.axes"], kGoodAxes);
  EXPECT_EQ(single["rumble"], "1234,4321");

  auto keyboard = OracleRead("read-keyboard", folder_ / "keyboard_bindings.dat");
  EXPECT_EQ(keyboard["size"], "740");
  EXPECT_EQ(keyboard["port0.active"], "1");
  EXPECT_EQ(keyboard["port1.active"], "0");
  EXPECT_EQ(keyboard["port3.active"], "1");
  // Key 27 is the X bound above, on the target 2048; the other keys are the defaults.
  EXPECT_EQ(keyboard["port3.buttons"], "44:256,225:512,21:1024,27:2048,40:4096,6:16,20:64,8:32,12:8,14:4,13:1,15:2");
  EXPECT_EQ(keyboard["port0.axes"], "7:0,4:1,26:2,22:3,79:4,80:5,82:6,81:7,20:8,8:9");

  // What another block and the reserved bytes hold survives the next save.
  Oracle({"poke", MappingPath("Adapter", kNintendo, kAdapter).string(), "12", "abcd"});
  // Two bytes into block 1, just past its two flag bytes, lies the stick dead zone. The bytes 34
  // 12 read as 0x1234, which is 4660.
  Oracle({"poke", MappingPath("Adapter", kNintendo, kAdapter).string(), std::to_string(32 + 266 + 2), "3412"});
  Record(a2).deadZones.stickDeadZone = 3333;
  ASSERT_TRUE(PADSerializeMappings());
  adapter = OracleRead("read-mapping", MappingPath("Adapter", kNintendo, kAdapter));
  // The bytes ab cd at file offset 12 are still there, so a save starts from the existing header
  // instead of writing a new one.
  EXPECT_EQ(adapter["reserved"], "000000abcd000000000000000000000000000000000000");
  EXPECT_EQ(adapter["block0.zones"], "0,1,3333,8000,31150,31150");
  // No controller holds port 1 of the adapter, so its block has to be carried over from the old
  // file.
  EXPECT_EQ(adapter["block1.zones"], "0,0,4660,0,0,0");

  // A reload gives back what was saved; the alternates come back unbound.
  const in::GameController saved = Record(ps4);
  // Clearing the flag makes Read load the file again. The wiped buttons and zones ensure that
  // matching values come from the file and not from memory.
  Record(ps4).mappingLoaded = false;
  std::memset(Record(ps4).buttonMappings, 0, sizeof saved.buttonMappings);
  Record(ps4).deadZones = {};
  Read();
  EXPECT_EQ(Joined(Record(ps4).buttonMappings), Joined(saved.buttonMappings));
  EXPECT_EQ(Joined(Record(ps4).axisMappings), Joined(saved.axisMappings));
  EXPECT_EQ(Zones(Record(ps4).deadZones), Zones(saved.deadZones));
  EXPECT_EQ(Record(ps4).rumbleIntensityHigh, 4321);
  EXPECT_EQ(Record(ps4).altButtonMappings[2].nativeButton, -1);
  EXPECT_TRUE(logs.empty()) << logs[0];
}

// One file that cannot be written makes the whole save return false, yet the other controller's
// mapping and the keyboard file are still written.
TEST_F(ControllerFiles, AFailedWriteKeepsTheOldFileAndTheRestIsWritten) {
  PADInit();
  const int ps4 = Add(kSony, kPs4);
  Add(0x045E, 0x028E, "Other Pad");
  Read();
  const fs::path file = MappingPath("Test Pad", kSony, kPs4);
  // Written after Read, so the pad has already loaded and the fixture only serves as the old
  // content to be kept.
  Oracle({"write-mapping", file.string(), "good"});
  const std::vector<uint8_t> before = Bytes(file);
  // A directory under the temporary name blocks opening a file there, while the old file itself
  // could still be written.
  fs::create_directory(file.string() + ".tmp");  // the temporary file cannot be made
  Record(ps4).deadZones.stickDeadZone = 5;
  EXPECT_FALSE(PADSerializeMappings());
  EXPECT_EQ(Bytes(file), before);
  EXPECT_TRUE(Logged("Failed to write controller mapping file '" + file.string() + "'"));
  EXPECT_TRUE(fs::exists(MappingPath("Other Pad", 0x045E, 0x028E)));
  EXPECT_TRUE(fs::exists(folder_ / "keyboard_bindings.dat"));
}

// Before a repaired file replaces a damaged one, the damaged bytes are copied or moved to a name
// ending in .bak, so the user's old data is not lost.
TEST_F(ControllerFiles, AFileThatFailedItsChecksIsKeptAsBak) {
  PADInit();
  const fs::path file = MappingPath("Test Pad", kSony, kPs4);
  Oracle({"write-mapping", file.string(), "zero-bit"});
  const std::vector<uint8_t> bad = Bytes(file);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // anything is loaded.
  std::ofstream(folder_ / "keyboard_bindings.dat", std::ios::binary) << "KBND garbage";
  Add(kSony, kPs4);
  Read();
  ASSERT_TRUE(PADSerializeMappings());
  EXPECT_EQ(Bytes(file.string() + ".bak"), bad);
  EXPECT_TRUE(in::mapping_file_valid(Bytes(file)));
  // The save writes what the load fell back to, here the default buttons.
  EXPECT_EQ(OracleRead("read-mapping", file)["block0.buttons"], kDefaultButtons);
  EXPECT_TRUE(fs::exists(folder_ / "keyboard_bindings.dat.bak"));
  EXPECT_TRUE(in::keyboard_file_valid(Bytes(folder_ / "keyboard_bindings.dat")));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

// Decodes files from the independent writer, then has the independent reader check a file we
// encode.
TEST_F(ControllerFiles, PortFileBothWays) {
  const fs::path file = folder_ / "controller_ports.dat";
  struct Case {
    const char* fixture;
    bool valid;
  };
  for (const Case& c : {Case{"remember", true}, Case{"long-text", false}, Case{"kind3", false}, Case{"cut", false}}) {
    Oracle({"write-ports", file.string(), c.fixture});
    std::array<in::PortPreference, 4> prefs;
    // A marker no valid file can hold, as kinds stop at 2; it shows whether a failed decode
    // touched the output.
    prefs[3].kind = 9;  // untouched by an invalid file
    EXPECT_EQ(in::decode_port_preferences(Bytes(file), prefs), c.valid) << c.fixture;
    if (!c.valid) {
      EXPECT_EQ(prefs[3].kind, 9);
      continue;
    }
    EXPECT_EQ(prefs[0].kind, 1);
    EXPECT_EQ(prefs[2].kind, 2);
    EXPECT_EQ(prefs[2].identity.guid, "030000004c050000cc09000000006800");
    EXPECT_EQ(prefs[2].identity.serial, "AB-CD");
    // 300 characters go in and 256 come out, and the short serial behind them must still be read
    // correctly.
    prefs[1] = {2, {std::string(300, 'g'), "s"}};  // the writer keeps 256 bytes of a text
    std::string error;
    ASSERT_TRUE(in::write_file_atomically(file.string(), in::encode_port_preferences(prefs), error)) << error;
    auto read = OracleRead("read-ports", file);
    EXPECT_EQ(read["port0"], "1,,");
    EXPECT_EQ(read["port1"], "2," + std::string(256, 'g') + ",s");
    EXPECT_EQ(read["port2"], "2,030000004c050000cc09000000006800,AB-CD");
    // The reader must stop exactly at the end of the file, so no stray bytes follow the last port.
    EXPECT_EQ(read["end"], std::to_string(fs::file_size(file)));
  }
}

TEST_F(ControllerFiles, DeadZoneBytes) {
  in::GameController r;
  r.deadZones = {true, false, 0x1234, 0x0102, 31150, 0x7FFF};
  std::ostringstream out;
  in::__PADWriteDeadZones(out, r);
  // One byte per flag, then four little-endian 16-bit values: 0x1234 becomes 34 12 and 31150,
  // 0x79AE, becomes ae 79. The explicit length 10 is needed because the second byte is zero and
  // would end the string.
  EXPECT_EQ(out.str(), std::string("\x01\x00\x34\x12\x02\x01\xae\x79\xff\x7f", 10));
}

// Separators, the colon and control characters become underscores, so a device's name cannot add a
// path component. Dots stay: "../.." turns into the plain name ".._..".
TEST_F(ControllerFiles, FileNamesStayInTheFolder) {
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"Pad", "Pad_054C_09CC.controller"},
      {"a/b\\c:d", "a_b_c_d_054C_09CC.controller"},
      {"tab\there\x7f\n", "tab_here___054C_09CC.controller"},
      {"../..", ".._.._054C_09CC.controller"},
      {std::string(250, 'x'), std::string(200, 'x') + "_054C_09CC.controller"},
      // Never cut inside a character: 199 bytes, then a two-byte one.
      {std::string(199, 'y') + "\xc3\xa9" + "z", std::string(199, 'y') + "_054C_09CC.controller"},
  };
  // The name part is limited to 200 bytes. After 199 bytes the two-byte character would end at
  // 201, so it is dropped whole and the name stays at 199.
  for (const Case& c : cases) EXPECT_EQ(in::mapping_file_name(c.name, kSony, kPs4), c.file);
  // Vendor and product are padded to four upper-case hex digits: 0x57E becomes 057E.
  EXPECT_EQ(in::mapping_file_name("GC", 0x57E, 0x337), "GC_057E_0337.controller");
}

}  // namespace
