// The three controller files in the configuration folder: one mapping file per
// gamepad model, keyboard_bindings.dat and controller_ports.dat. All values are
// little-endian. Loading never writes; every save goes through a temporary
// file that is synced and renamed over the old one, and an old file that
// failed its checks is kept beside it as "<name>.bak".
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "halden/input/controller_table.h"
#include "halden/pad.h"

namespace halden::input {

inline constexpr uint32_t k_mappingsFileVersion = 3;
inline constexpr int32_t k_keyboardVersion = 3;
inline constexpr uint32_t k_portPreferencesVersion = 2;
inline constexpr size_t kMappingBlockOffset = 32;
inline constexpr size_t kMappingBlockSize = 266;
inline constexpr size_t kKeyboardBlockSize = 177;
inline constexpr size_t kKeyboardFileSize = 32 + 4 * kKeyboardBlockSize;
inline constexpr size_t kPortTextLimit = 256;

struct KeyboardPortBindings {
  PADKeyBinding buttons[12];
  PADKeyBinding axes[10];
  bool active;
};

// "{name}_{VID:04X}_{PID:04X}.controller", the name made safe as a file name.
std::string mapping_file_name(const std::string& name, uint16_t vendor, uint16_t product);
// The configuration folder joined with a file name; empty without a folder.
std::string config_file_path(const std::string& fileName);

// Mapping file: reads the block of `port` into the record's dead zones,
// mappings and (single-block files) rumble intensities, then checks and
// corrects them. False when the file is missing or unusable as a whole.
bool load_mapping_file(const std::string& path, int32_t port, GameController& record);
// The checks that loading applies, true when the record passes them all.
bool mapping_record_valid(const GameController& record);
// The file's bytes with the record's block written for `port` over `old`
// (kept as it is elsewhere when it is a valid file of the same kind).
std::vector<uint8_t> encode_mapping_file(const std::vector<uint8_t>& old, const GameController& record,
                                         int32_t port);
// The 10 dead-zone bytes of a record, as a mapping block holds them.
void __PADWriteDeadZones(std::ostream& out, const GameController& record);
// Whether whole file bytes pass every check of loading.
bool mapping_file_valid(const std::vector<uint8_t>& bytes);

// Keyboard file: reads and corrects the four port blocks; false when missing or unusable.
bool load_keyboard_file(const std::string& path, std::array<KeyboardPortBindings, 4>& ports);
std::vector<uint8_t> encode_keyboard_file(const std::array<KeyboardPortBindings, 4>& ports);
bool keyboard_file_valid(const std::vector<uint8_t>& bytes);
bool keyboard_bindings_valid(const KeyboardPortBindings& port);

// Port file: false (preferences untouched) when it fails a check.
bool decode_port_preferences(const std::vector<uint8_t>& bytes, std::array<PortPreference, 4>& out);
std::vector<uint8_t> encode_port_preferences(const std::array<PortPreference, 4>& prefs);

// Whole-file helpers. read_file_bytes: false when the file cannot be opened;
// at most `limit` bytes are read.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out, size_t limit = 1 << 16);
// Temporary file, fsync, rename; on failure the old file stays and `error` says why.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);
// Renames an existing file to "<path>.bak".
void keep_as_backup(const std::string& path);

}  // namespace halden::input
