// The pad layer's side of the controller files: loading a gamepad's mapping,
// the keyboard bindings, and saving both.
#include <cstring>
#include <filesystem>

#include "halden/input/controller_files.h"
#include "halden/input/pad_state.h"
#include "halden/input/sdl_gamepad.h"

namespace halden::input {

namespace {

std::string mapping_path(const GameController& r) {
  return config_file_path(mapping_file_name(controller_name(r.joystickId), r.vendorId, r.productId));
}

bool save_file(const std::string& path, const std::vector<uint8_t>& bytes, bool (*valid)(const std::vector<uint8_t>&),
               std::string& error) {
  std::vector<uint8_t> old;
  if (read_file_bytes(path, old) && !valid(old)) keep_as_backup(path);
  return write_file_atomically(path, bytes, error);
}

}  // namespace

void __PADLoadMapping(GameController& r) {
  const int32_t port = sdl::player_index(r.gamepad);
  if (port == -1) return;
  if (!r.mappingLoaded) {
    __PADSetDefaultMapping(r);
    std::memcpy(r.axisMappings, g_defaultAxes, sizeof r.axisMappings);
  }
  r.mappingLoaded = true;
  load_mapping_file(mapping_path(r), port, r);
}

void load_keyboard_bindings() {
  if (g_keyboardBindingsLoaded) return;
  // The defaults first: a later set-up would copy them over the loaded file.
  ensure_pad_initialized();
  g_keyboardBindingsLoaded = true;
  load_keyboard_file(config_file_path("keyboard_bindings.dat"), g_keyboardBindings);
}

}  // namespace halden::input

using namespace halden::input;

bool PADSerializeMappings() {
  const std::string keyboardPath = config_file_path("keyboard_bindings.dat");
  if (keyboardPath.empty()) {
    kInputLog.report(HALDEN_LOG_WARNING, "PADSerializeMappings: no configuration folder, nothing saved");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(keyboardPath).parent_path(), ec);
  bool ok = true;
  std::string error;
  for (auto& [id, r] : g_GameControllers) {
    if (!r.mappingLoaded) __PADLoadMapping(r);
    if (!r.mappingLoaded) continue;
    const int32_t port = player_index(id);
    // An adapter file holds the blocks of ports 0 to 3 only.
    if (r.isGameCubeAdapter && (port < 0 || port > 3)) continue;
    const std::string path = mapping_path(r);
    std::vector<uint8_t> old;
    read_file_bytes(path, old);
    if (!save_file(path, encode_mapping_file(old, r, port), mapping_file_valid, error)) {
      kInputLog.report(HALDEN_LOG_WARNING, "Failed to write controller mapping file '{}': {}", path, error);
      ok = false;
    }
  }
  if (!save_file(keyboardPath, encode_keyboard_file(g_keyboardBindings), keyboard_file_valid, error)) {
    kInputLog.report(HALDEN_LOG_WARNING, "save_keyboard_bindings: failed to open {} for writing: {}", keyboardPath,
                     error);
    ok = false;
  }
  return ok;
}
