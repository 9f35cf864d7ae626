// Any bytes as each of the three controller files: loading never writes,
// never creates a file, and what it loads always passes the checks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "halden/halden.h"
#include "halden/input/controller_files.h"
#include "halden/input/pad_state.h"
#include "tests/support/temp_folder.h"

namespace in = halden::input;
namespace fs = std::filesystem;

namespace {

// Aborts so that the fuzzer records the input as a crash, also in builds where assert is compiled
// out.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "controller_files fuzz: %s\n", what);
    std::abort();
  }
}

// An empty input still creates an empty file; the write is skipped because data may then be null.
void Write(const fs::path& file, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(file.c_str(), "wb");
  Require(f != nullptr, "cannot write the input");
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Expects the folder to hold nothing but the input, so the caller has to empty it before each
// Write. The read limit is one byte above the input's size.
void RequireUnchanged(const fs::path& folder, const fs::path& file, const uint8_t* data, size_t size) {
  std::vector<uint8_t> now;
  Require(in::read_file_bytes(file.string(), now, size + 1), "input vanished");
  Require(now.size() == size && (size == 0 || std::memcmp(now.data(), data, size) == 0), "a loader wrote its file");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  Require(files == 1, "a loader created a file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder = MakeTempFolder("corvath-fuzz-controller-files");
  static const std::string folderText = folder.string();
  halden::set_log_level(HALDEN_LOG_ERROR);
  // Points into the static string, which outlives the call; the pointer is cleared again at the
  // end.
  halden::g_config.configPath = folderText.c_str();

  // The same bytes are tried as a single controller's file and, for port 2, as an adapter's file.
  for (int32_t port : {0, 2}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "Pad_054C_09CC.controller";
    Write(file, data, size);
    in::GameController record;
    // Defaults go in before the load because a file cut short leaves the missing parts as they
    // were.
    record.deadZones = in::default_dead_zones(record);
    in::__PADSetDefaultMapping(record);
    std::memcpy(record.axisMappings, in::g_defaultAxes, sizeof record.axisMappings);
    record.isGameCubeAdapter = port == 2;
    in::load_mapping_file(file.string(), port, record);
    Require(in::mapping_record_valid(record), "a loaded mapping fails the checks");
    RequireUnchanged(folder, file, data, size);
  }

  fs::remove_all(folder);
  fs::create_directories(folder);
  Write(folder / "keyboard_bindings.dat", data, size);
  // Keeps bindings from an earlier input from passing for what this one loaded.
  in::reset_pad_state_for_testing();
  PADInit();
  in::load_keyboard_bindings();
  for (const in::KeyboardPortBindings& port : in::g_keyboardBindings)
    Require(in::keyboard_bindings_valid(port), "loaded keyboard bindings fail the checks");
  RequireUnchanged(folder, folder / "keyboard_bindings.dat", data, size);

  fs::remove_all(folder);
  fs::create_directories(folder);
  Write(folder / "controller_ports.dat", data, size);
  in::g_portPreferences = {};
  // With the flag still set from the previous input, the call below would not read the file.
  in::g_portPreferencesLoaded = false;
  in::ensure_port_preferences_loaded();
  for (const in::PortPreference& p : in::g_portPreferences)
    Require(p.kind <= 2 && p.identity.guid.size() <= 256 && p.identity.serial.size() <= 256,
            "loaded port preferences out of range");
  RequireUnchanged(folder, folder / "controller_ports.dat", data, size);

  fs::remove_all(folder);
  halden::g_config.configPath = nullptr;
  return 0;
}
