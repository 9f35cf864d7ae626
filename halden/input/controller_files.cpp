/*
 * Converts controller mappings, keyboard bindings and port preferences to little-endian file bytes
 * and back. Reader and Writer move the fields, so each encoder and its reading function must keep
 * the same field order, widths and padding. The mapping and keyboard loaders check the header,
 * read over the caller's values and then replace invalid sections with defaults, while the port
 * decoder accepts a file whole or not at all. The file validators run the same block readers on
 * scratch records filled with defaults, so they judge bytes without touching live state. Encoders
 * only build bytes; write_file_atomically puts them on disk.
 */
#include "halden/input/controller_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "halden/halden.h"
#include "halden/input/pad_state.h"

namespace halden::input {

namespace {

// The magics are stored low byte first, so 0x4C525443 lies in the file as 43 54 52 4C, which reads
// as the text in the comment.
constexpr uint32_t kMappingMagic = 0x4C525443;   // "CTRL"
constexpr uint32_t kKeyboardMagic = 0x444E424B;  // "KBND"
constexpr uint32_t kPortsMagic = 0x54525043;     // "CPRT"
// Counted in bytes, not characters. The suffix from mapping_file_name adds 21 bytes and ".tmp" or
// ".bak" 4 more, so a name reaches at most 225 bytes, under the usual 255-byte limit of file
// systems.
constexpr size_t kNameLimit = 200;
// The PAD button each keyboard slot must name, in slot order: A, B, X, Y, Start, Z, L, R, up,
// down, left, right. key_buttons_valid compares by position, so reordering this table would make
// existing keyboard files count as corrupt.
constexpr uint16_t kKeyButtonTargets[12] = {0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x0010,
                                            0x0040, 0x0020, 0x0008, 0x0004, 0x0001, 0x0002};

// A cursor over file bytes with the stream's short-read rule: a field is read
// whole or not at all, and a field that is not read keeps its old value.
struct Reader {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;

  // Builds the value from single bytes, so host byte order does not matter; size may be at most 8.
  // The first comparison keeps the subtraction from wrapping when a caller has set `at` beyond the
  // end. A short read moves the cursor to the end, so later, smaller fields cannot pick up the
  // leftover bytes.
  bool take(size_t size, uint64_t& value) {
    if (at > bytes.size() || bytes.size() - at < size) {
      at = bytes.size();
      return false;
    }
    value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t(bytes[at + i]) << (8 * i);
    at += size;
    return true;
  }
  // The width in the file is sizeof(T), so changing a field's type changes the format. Signed
  // values survive the cast: FF FF FF FF read into an int32_t gives -1.
  template <class T>
  void read(T& field) {
    uint64_t v;
    if (take(sizeof(T), v)) field = static_cast<T>(v);
  }
  // Flag bytes: any non-zero value is true.
  void read_flag(bool& field) {
    uint64_t v;
    if (take(1, v)) field = v != 0;
  }
  // Stops at the end of the data instead of passing it, as take does.
  void skip(size_t size) { at = (at > bytes.size() || bytes.size() - at < size) ? bytes.size() : at + size; }
};

// Writes fields at a cursor into a vector owned by the caller. Existing bytes are overwritten in
// place and the vector grows only past its end, which lets encode_mapping_file replace one block
// inside an old file.
struct Writer {
  std::vector<uint8_t>& bytes;
  size_t at = 0;

  template <class T>
  void write(T value) {
    const uint64_t v = static_cast<uint64_t>(value);
    if (bytes.size() < at + sizeof(T)) bytes.resize(at + sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    at += sizeof(T);
  }
  // Padding and reserved bytes are left as they are (zero in a new file).
  void skip(size_t size) {
    at += size;
    if (bytes.size() < at) bytes.resize(at);
  }
};

// Ten bytes: two flags, then four 16-bit zones, in the order read_block expects.
void write_dead_zones(Writer& w, const PADDeadZoneSettings& z) {
  w.write(uint8_t(z.emulateTriggers ? 1 : 0));
  w.write(uint8_t(z.useDeadzones ? 1 : 0));
  w.write(z.stickDeadZone);
  w.write(z.substickDeadZone);
  w.write(z.leftTriggerActivationZone);
  w.write(z.rightTriggerActivationZone);
}

// Gives 0 when the four bytes are not all there; 0 equals none of the magics, so a file too short
// for its magic fails the header check.
uint32_t header_word(const std::vector<uint8_t>& bytes, size_t at) {
  if (bytes.size() < at + 4) return 0;
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// Reads 10 bytes of dead zones, 12 buttons of 8 bytes and 10 axes of 16 bytes, 266 in all, then
// the rumble levels if asked. Fields beyond the end of the file keep what the record held, so
// callers pass one that already has sensible values. Nothing is checked here.
void read_block(Reader& r, GameController& record, bool withRumble) {
  PADDeadZoneSettings& z = record.deadZones;
  r.read_flag(z.emulateTriggers);
  r.read_flag(z.useDeadzones);
  r.read(z.stickDeadZone);
  r.read(z.substickDeadZone);
  r.read(z.leftTriggerActivationZone);
  r.read(z.rightTriggerActivationZone);
  for (PADButtonMapping& m : record.buttonMappings) {
    r.read(m.nativeButton);
    r.read(m.padButton);
    r.skip(2);
  }
  for (PADAxisMapping& m : record.axisMappings) {
    r.read(m.nativeAxis);
    r.read(m.sign);
    r.read(m.nativeButton);
    r.read(m.padAxis);
    r.skip(2);
  }
  if (withRumble) {
    r.read(record.rumbleIntensityLow);
    r.read(record.rumbleIntensityHigh);
  }
}

bool dead_zones_valid(const PADDeadZoneSettings& z) {
  // Combining the four zones tests bit 15 of them all at once: 32767 passes, 32768 (0x8000) in any
  // one fails.
  return ((z.stickDeadZone | z.substickDeadZone | z.leftTriggerActivationZone | z.rightTriggerActivationZone) &
          0x8000) == 0;
}

// Entry i must describe PAD axis i, since the table is indexed by axis. With a native axis of -1
// the entry works through nativeButton, so its sign is not checked.
bool axes_valid(const PADAxisMapping (&axes)[10]) {
  for (uint16_t i = 0; i < 10; ++i) {
    const PADAxisMapping& m = axes[i];
    if (m.padAxis != i) return false;
    if (m.nativeAxis == -1) continue;
    if (m.nativeAxis < 0 || m.nativeAxis > 5 || (m.sign != 1 && m.sign != -1)) return false;
  }
  return true;
}

bool buttons_valid(const PADButtonMapping (&buttons)[12]) {
  for (const PADButtonMapping& m : buttons)
    if (m.padButton == 0) return false;
  return true;
}

// A record that passes every check, for reading a block on its own.
GameController check_baseline() {
  GameController r;
  std::memcpy(r.buttonMappings, g_defaultButtonsStandard, sizeof r.buttonMappings);
  std::memcpy(r.axisMappings, g_defaultAxes, sizeof r.axisMappings);
  return r;
}

bool mapping_header_usable(const std::vector<uint8_t>& bytes) {
  return header_word(bytes, 0) == kMappingMagic && header_word(bytes, 4) == k_mappingsFileVersion;
}

void read_key_block(Reader& r, KeyboardPortBindings& port) {
  r.read_flag(port.active);
  for (PADKeyBinding& b : port.buttons) {
    r.read(b.key);
    r.read(b.target);
    r.skip(2);
  }
  for (PADKeyBinding& b : port.axes) {
    r.read(b.key);
    r.read(b.target);
    r.skip(2);
  }
}

bool key_buttons_valid(const KeyboardPortBindings& port) {
  for (int i = 0; i < 12; ++i)
    if (port.buttons[i].target != kKeyButtonTargets[i]) return false;
  return true;
}

bool key_axes_valid(const KeyboardPortBindings& port) {
  for (uint16_t i = 0; i < 10; ++i)
    if (port.axes[i].target != i) return false;
  return true;
}

bool all_keys_unbound(const KeyboardPortBindings& port) {
  for (const PADKeyBinding& b : port.buttons)
    if (b.key != -1) return false;
  for (const PADKeyBinding& b : port.axes)
    if (b.key != -1) return false;
  return true;
}

}  // namespace

// Replaces path separators, colons and control characters with '_'; bytes from 0x80 up stay, so
// UTF-8 names survive. "Pad/1" with ids 0x12AB and 7 gives "Pad_1_12AB_0007.controller".
std::string mapping_file_name(const std::string& name, uint16_t vendor, uint16_t product) {
  std::string safe = name;
  for (char& c : safe) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  if (safe.size() > kNameLimit) {
    size_t cut = kNameLimit;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  return fmt::format("{}_{:04X}_{:04X}.controller", safe, vendor, product);
}

// Returns an empty path when no configuration folder is set, which read_file_bytes reports as a
// failure.
std::string config_file_path(const std::string& fileName) {
  const char* folder = halden::g_config.configPath;
  if (!folder || !*folder) return {};
  std::string path = folder;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + fileName;
}

// Returns true once the file opens, even if it is empty or shorter than `limit`; longer files are
// cut there. Callers must judge the contents themselves.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(limit);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(limit));
  out.resize(size_t(in.gcount()));
  return true;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old contents or the complete new ones. Two calls for the same path must not overlap,
// as they would share the temporary file. On failure the old file stays and `error` holds the
// system's text.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Taken before close, which may change errno; a close error is reported only when nothing failed
  // earlier.
  if (!ok) error = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts once the folder is synced.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A path without a folder part means the current directory. The new file is already in place by
  // now, so a failure here does not change the result.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Replaces an earlier .bak of the same name. Failure is only logged, so callers cannot tell
// whether the file was moved.
void keep_as_backup(const std::string& path) {
  std::error_code ec;
  std::filesystem::rename(path, path + ".bak", ec);
  if (ec) kInputLog.report(HALDEN_LOG_WARNING, "Could not keep '{}' as '{}.bak': {}", path, path, ec.message());
}

// Mapping files -------------------------------------------------------------

bool mapping_record_valid(const GameController& record) {
  return dead_zones_valid(record.deadZones) && axes_valid(record.axisMappings) && buttons_valid(record.buttonMappings);
}

// False means the file could not be read or its header did not match, and the record is then
// unchanged. After a good header it returns true, with invalid sections reset one by one, so bad
// axes do not cost the user the button mappings.
bool load_mapping_file(const std::string& path, int32_t port, GameController& record) {
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(path, bytes)) return false;
  Reader r{bytes};
  uint32_t magic = 0, version = 0;
  r.read(magic);
  if (magic != kMappingMagic) {
    kInputLog.report(HALDEN_LOG_WARNING, "Invalid controller mapping magic! Path: \"{}\"", path);
    return false;
  }
  r.read(version);
  if (version != k_mappingsFileVersion) {
    kInputLog.report(HALDEN_LOG_WARNING, "Invalid controller mapping version! (Expected {0}, found {1}) Path: \"{2}\"",
                     k_mappingsFileVersion, version, path);
    return false;
  }
  bool adapter = false;
  r.read_flag(adapter);
  r.at = kMappingBlockOffset;
  // Adapter files hold one block per port: port 2 starts two block sizes after the first, and a
  // negative port reads block 0. An offset past the end reads nothing and leaves the record as it
  // was.
  if (adapter) r.at += kMappingBlockSize * size_t(port < 0 ? 0 : port);
  read_block(r, record, !adapter);

  if (!dead_zones_valid(record.deadZones)) {
    kInputLog.report(HALDEN_LOG_WARNING,
                     "__PADLoadMapping port={}: invalid deadzone data in file, resetting to defaults Path: \"{}\"", port,
                     path);
    record.deadZones = default_dead_zones(record);
  }
  if (!axes_valid(record.axisMappings)) {
    kInputLog.report(HALDEN_LOG_WARNING,
                     "__PADLoadMapping port={}: corrupt axis data in file, resetting axes to defaults Path: \"{}\"", port,
                     path);
    std::memcpy(record.axisMappings, g_defaultAxes, sizeof record.axisMappings);
  }
  if (!buttons_valid(record.buttonMappings)) {
    kInputLog.report(HALDEN_LOG_WARNING,
                     "__PADLoadMapping port={}: corrupt button data in file, resetting buttons to defaults Path: \"{}\"",
                     port, path);
    __PADSetDefaultMapping(record);
  }
  // Alternate buttons are not stored in the file, so each starts unbound (-1). This must follow
  // the button repair, because it copies the final padButton values.
  for (int i = 0; i < 12; ++i) record.altButtonMappings[i] = {-1, record.buttonMappings[i].padButton};
  return true;
}

bool mapping_file_valid(const std::vector<uint8_t>& bytes) {
  // Nine bytes are the magic, the version and the adapter flag.
  if (!mapping_header_usable(bytes) || bytes.size() < 9) return false;
  const bool adapter = bytes[8] != 0;
  for (size_t p = 0; p < (adapter ? 4u : 1u); ++p) {
    const size_t at = kMappingBlockOffset + p * kMappingBlockSize;
    // A file may end before later ports' blocks; absent blocks are not an error.
    if (at >= bytes.size()) break;
    GameController scratch = check_baseline();
    Reader r{bytes, at};
    read_block(r, scratch, !adapter);
    if (!mapping_record_valid(scratch)) return false;
  }
  return true;
}

// Starts from the old bytes if their header and adapter flag match, so saving one adapter port
// keeps the other ports' blocks; otherwise it starts empty. For an adapter, `port` must not be
// negative, since it is turned into an unsigned offset.
std::vector<uint8_t> encode_mapping_file(const std::vector<uint8_t>& old, const GameController& record, int32_t port) {
  const bool adapter = record.isGameCubeAdapter;
  std::vector<uint8_t> bytes;
  if (mapping_header_usable(old) && old.size() >= 9 && (old[8] != 0) == adapter) bytes = old;
  Writer w{bytes};
  w.write(kMappingMagic);
  w.write(k_mappingsFileVersion);
  w.write(uint8_t(adapter ? 1 : 0));
  w.at = kMappingBlockOffset + (adapter ? kMappingBlockSize * size_t(port) : 0);
  if (bytes.size() < w.at) bytes.resize(w.at);
  write_dead_zones(w, record.deadZones);
  for (const PADButtonMapping& m : record.buttonMappings) {
    w.write(m.nativeButton);
    w.write(m.padButton);
    w.skip(2);
  }
  for (const PADAxisMapping& m : record.axisMappings) {
    w.write(m.nativeAxis);
    w.write(m.sign);
    w.write(m.nativeButton);
    w.write(m.padAxis);
    w.skip(2);
  }
  // Adapter blocks carry no rumble levels; load_mapping_file skips them by the same flag.
  if (!adapter) {
    w.write(record.rumbleIntensityLow);
    w.write(record.rumbleIntensityHigh);
  }
  return bytes;
}

void __PADWriteDeadZones(std::ostream& out, const GameController& record) {
  std::vector<uint8_t> bytes;
  Writer w{bytes};
  write_dead_zones(w, record.deadZones);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Keyboard file -------------------------------------------------------------

bool keyboard_bindings_valid(const KeyboardPortBindings& port) {
  return key_buttons_valid(port) && key_axes_valid(port) && !(port.active && all_keys_unbound(port));
}

// The ports change only after magic and version match. Data missing from a short file leaves the
// caller's bindings in place, and buttons and axes are repaired separately.
bool load_keyboard_file(const std::string& path, std::array<KeyboardPortBindings, 4>& ports) {
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(path, bytes)) return false;
  Reader r{bytes};
  uint32_t magic = 0;
  int32_t version = 0;
  r.read(magic);
  if (magic != kKeyboardMagic) {
    kInputLog.report(HALDEN_LOG_WARNING, "keyboard_bindings.dat: invalid magic Path: \"{}\"", path);
    return false;
  }
  r.read(version);
  if (version != k_keyboardVersion) {
    kInputLog.report(HALDEN_LOG_WARNING, "keyboard_bindings.dat: version mismatch (expected {}, got {}) Path: \"{}\"",
                     k_keyboardVersion, version, path);
    return false;
  }
  // Port data follows 4 bytes of magic, 4 of version and 24 reserved. Each port takes 1 + 12 * 8 +
  // 10 * 8 = 177 bytes, so a full file has 32 + 4 * 177 = 740.
  r.at = 32;
  for (KeyboardPortBindings& port : ports) read_key_block(r, port);
  for (size_t p = 0; p < ports.size(); ++p) {
    KeyboardPortBindings& port = ports[p];
    if (!key_buttons_valid(port)) {
      kInputLog.report(HALDEN_LOG_WARNING,
                       "keyboard_bindings.dat port={}: corrupt button identifiers, resetting to defaults Path: \"{}\"", p,
                       path);
      std::memcpy(port.buttons, g_defaultKeys, sizeof port.buttons);
    }
    if (!key_axes_valid(port)) {
      kInputLog.report(HALDEN_LOG_WARNING,
                       "keyboard_bindings.dat port={}: corrupt axis identifiers, resetting to defaults Path: \"{}\"", p,
                       path);
      std::memcpy(port.axes, g_defaultKeyAxis, sizeof port.axes);
    }
    if (port.active && all_keys_unbound(port)) port.active = false;
  }
  return true;
}

// Missing port data counts as default bindings, so a short file with a good header is not refused
// for its length. An active port without keys passes too, because the loader corrects it.
bool keyboard_file_valid(const std::vector<uint8_t>& bytes) {
  if (header_word(bytes, 0) != kKeyboardMagic || header_word(bytes, 4) != uint32_t(k_keyboardVersion)) return false;
  Reader r{bytes, 32};
  for (int p = 0; p < 4; ++p) {
    KeyboardPortBindings port{};
    std::memcpy(port.buttons, g_defaultKeys, sizeof port.buttons);
    std::memcpy(port.axes, g_defaultKeyAxis, sizeof port.axes);
    read_key_block(r, port);
    if (!key_buttons_valid(port) || !key_axes_valid(port)) return false;
  }
  return true;
}

std::vector<uint8_t> encode_keyboard_file(const std::array<KeyboardPortBindings, 4>& ports) {
  std::vector<uint8_t> bytes;
  Writer w{bytes};
  w.write(kKeyboardMagic);
  w.write(k_keyboardVersion);
  w.skip(24);
  for (const KeyboardPortBindings& port : ports) {
    w.write(uint8_t(port.active ? 1 : 0));
    for (const PADKeyBinding& b : port.buttons) {
      w.write(b.key);
      w.write(b.target);
      w.skip(2);
    }
    for (const PADKeyBinding& b : port.axes) {
      w.write(b.key);
      w.write(b.target);
      w.skip(2);
    }
  }
  return bytes;
}

// Port file -----------------------------------------------------------------

bool decode_port_preferences(const std::vector<uint8_t>& bytes, std::array<PortPreference, 4>& out) {
  Reader r{bytes};
  uint64_t v = 0;
  if (!r.take(4, v) || v != kPortsMagic) return false;
  if (!r.take(4, v) || v != k_portPreferencesVersion) return false;
  std::array<PortPreference, 4> prefs;
  for (PortPreference& p : prefs) {
    if (!r.take(1, v) || v > 2) return false;
    p.kind = uint8_t(v);
    for (std::string* text : {&p.identity.guid, &p.identity.serial}) {
      if (!r.take(4, v) || v > kPortTextLimit) return false;
      // Cannot wrap: the successful take above leaves the cursor within the data. It stops a
      // length larger than the remaining bytes from reading past the vector.
      if (bytes.size() - r.at < v) return false;
      text->assign(reinterpret_cast<const char*>(bytes.data() + r.at), size_t(v));
      r.at += size_t(v);
    }
  }
  out = prefs;
  return true;
}

std::vector<uint8_t> encode_port_preferences(const std::array<PortPreference, 4>& prefs) {
  std::vector<uint8_t> bytes;
  Writer w{bytes};
  w.write(kPortsMagic);
  w.write(k_portPreferencesVersion);
  for (const PortPreference& p : prefs) {
    w.write(p.kind);
    for (const std::string* text : {&p.identity.guid, &p.identity.serial}) {
      // Cut to the limit the decoder enforces, as one longer text would make it reject the whole
      // file.
      const size_t n = std::min(text->size(), kPortTextLimit);
      w.write(uint32_t(n));
      bytes.insert(bytes.end(), text->begin(), text->begin() + std::ptrdiff_t(n));
      // The text was inserted behind the writer's back, so the cursor must move by hand. After
      // "abc" it advances 3; otherwise the next field would overwrite the text.
      w.at += n;
    }
  }
  return bytes;
}

}  // namespace halden::input
