#include "halden/input/controller_table.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "halden/halden.h"
#include "halden/input/controller_files.h"
#include "halden/input/pad_state.h"
#include "halden/input/sdl_gamepad.h"

namespace halden::input {

std::map<int32_t, GameController> g_GameControllers;
std::array<PortPreference, 4> g_portPreferences;
bool g_portPreferencesLoaded = false;
MouseStatus g_MouseStatus;

namespace {

constexpr uint16_t kIgnoredVendor = 0x05AC;  // the Apple device SDL reports as a gamepad
constexpr uint16_t kIgnoredProduct = 0x0003;

GameController* find(int32_t id) {
  auto it = g_GameControllers.find(id);
  return it == g_GameControllers.end() ? nullptr : &it->second;
}

bool port_taken_by_other(int32_t port, const GameController& self) {
  for (const auto& [id, r] : g_GameControllers)
    if (&r != &self && effective_player_index(r) == port) return true;
  return false;
}

void give_port(GameController& r, int32_t port) {
  sdl::set_player_index(r.gamepad, port);
  r.playerIndex = port;
}

// The lowest free port whose preference is 0; failing that, the lowest free port.
void choose_port(GameController& r) {
  ensure_port_preferences_loaded();
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t port = 0; port < 4; ++port) {
      if (pass == 0 && g_portPreferences[size_t(port)].kind != 0) continue;
      if (port_taken_by_other(port, r)) continue;
      give_port(r, port);
      return;
    }
}

// SDL2 opens gamepads by device index; the events name instance ids.
int device_index_for(SDL_JoystickID sdlId) {
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == sdlId) return i;
  return -1;
}

}  // namespace

int32_t effective_player_index(const GameController& r) {
  const int32_t sdlIndex = sdl::player_index(r.gamepad);
  return sdlIndex >= 0 ? sdlIndex : r.playerIndex;
}

void initialize() {
  sdl::configure_hints();
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) != 0)
    kInputLog.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
}

int32_t add_controller(SDL_JoystickID sdlId) {
  const int32_t id = sdl::table_id(sdlId);
  if (id < 0) return -1;
  if (find(id)) return id;
  const int device = device_index_for(sdlId);
  SDL_GameController* gamepad = device >= 0 ? SDL_GameControllerOpen(device) : nullptr;
  if (!gamepad) return -1;
  const uint16_t vendor = sdl::vendor(gamepad), product = sdl::product(gamepad);
  if (vendor == kIgnoredVendor && product == kIgnoredProduct) {
    SDL_GameControllerClose(gamepad);
    return -1;
  }
  const int32_t key = sdl::table_id(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad)));
  GameController& r = g_GameControllers[key];
  r = GameController{};
  r.gamepad = gamepad;
  r.isGameCubeAdapter = vendor == sdl::kAdapterVendor && product == sdl::kAdapterProduct;
  r.adapterSerialFlag = r.isGameCubeAdapter && sdl::serial(gamepad) == "GCP+";
  r.joystickId = id;
  r.playerIndex = -1;
  r.hasRumble = SDL_GameControllerHasRumble(gamepad);
  r.hasRgbLed = SDL_GameControllerHasLED(gamepad);
  r.vendorId = vendor;
  r.productId = product;
  r.gamepadType = sdl::gamepad_type(gamepad);
  r.deadZones = default_dead_zones(r);
  const int32_t sdlIndex = sdl::player_index(gamepad);
  if (sdlIndex >= 0) r.playerIndex = sdlIndex;
  else choose_port(r);
  apply_port_preferences();
  return key;
}

void remove_controller(SDL_JoystickID sdlId) {
  auto it = g_GameControllers.find(sdl::table_id(sdlId));
  if (it == g_GameControllers.end()) return;
  if (it->second.gamepad) SDL_GameControllerClose(it->second.gamepad);
  g_GameControllers.erase(it);
  apply_port_preferences();
}

bool refresh_controller(SDL_JoystickID sdlId) {
  GameController* r = find(sdl::table_id(sdlId));
  if (!r) return false;
  r->mappingLoaded = false;
  r->gamepadType = sdl::gamepad_type(r->gamepad);
  const int32_t sdlIndex = sdl::player_index(r->gamepad);
  if (sdlIndex >= 0) r->playerIndex = sdlIndex;
  else if (r->playerIndex < 0) choose_port(*r);
  apply_port_preferences();
  return true;
}

int32_t player_index(int32_t id) {
  const GameController* r = find(id);
  return r ? effective_player_index(*r) : -1;
}

void set_player_index(int32_t id, int32_t index) {
  if (GameController* r = find(id)) give_port(*r, index);
}

GameController* get_controller_for_player(uint32_t port) {
  // SDL2 numbers players past 3 too; those are no ports.
  if (port > 3) return nullptr;
  for (auto& [id, r] : g_GameControllers)
    if (effective_player_index(r) == int32_t(port)) return &r;
  return nullptr;
}

void get_controllers_for_ports(GameController* out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = nullptr;
  for (auto& [id, r] : g_GameControllers) {
    const int32_t port = effective_player_index(r);
    if (port >= 0 && port <= 3 && !out[port]) out[port] = &r;
  }
}

int32_t get_instance_for_player(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  return r ? r->joystickId : 0;
}

bool is_gamecube(int32_t id) {
  const GameController* r = find(id);
  return r && r->isGameCubeAdapter;
}

bool controller_has_rumble(int32_t id) {
  const GameController* r = find(id);
  return r && r->hasRumble;
}

std::string controller_name(int32_t id) {
  const GameController* r = find(id);
  return r ? sdl::name(r->gamepad) : std::string();
}

size_t controller_count() { return g_GameControllers.size(); }

void controller_rumble(int32_t id, uint16_t low, uint16_t high, uint16_t durationMs) {
  GameController* r = find(id);
  if (!r) return;
  // The "GCP+" adapter firmware takes a zero rumble as no command at all.
  const uint16_t h = (r->adapterSerialFlag && low == 0 && high == 0) ? 1 : high;
  sdl::g_rumble(r->gamepad, low, h, durationMs);
}

std::string normalise_serial(const std::string& serial) {
  std::string out;
  out.reserve(serial.size());
  for (char c : serial) {
    if (c == '-' || c == ':') continue;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

bool serial_matches(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && normalise_serial(a) == normalise_serial(b);
}

IdentityMatch match_identity(const ControllerIdentity& remembered, const ControllerIdentity& candidate) {
  if (!remembered.guid.empty() && remembered.guid == candidate.guid &&
      (remembered.serial.empty() || serial_matches(remembered.serial, candidate.serial)))
    return IdentityMatch::kExact;
  if (remembered.guid == candidate.guid || !serial_matches(remembered.serial, candidate.serial))
    return IdentityMatch::kNone;
  uint16_t rv, rp, cv, cp;
  if (!sdl::guid_ids(remembered.guid, &rv, &rp) || !sdl::guid_ids(candidate.guid, &cv, &cp))
    return IdentityMatch::kNone;
  return (rv != 0 && rp != 0 && rv == cv && rp == cp) ? IdentityMatch::kNear : IdentityMatch::kNone;
}

ControllerIdentity controller_identity(const GameController& r) {
  return {sdl::guid_text(r.gamepad), normalise_serial(sdl::serial(r.gamepad))};
}

std::string port_preferences_path() { return config_file_path("controller_ports.dat"); }

void ensure_port_preferences_loaded() {
  if (g_portPreferencesLoaded) return;
  g_portPreferencesLoaded = true;
  const std::string path = port_preferences_path();
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(path, bytes)) return;
  if (!decode_port_preferences(bytes, g_portPreferences))
    kInputLog.report(HALDEN_LOG_WARNING, "Ignoring invalid controller port preference file '{}'", path);
}

void apply_port_preferences() {
  ensure_port_preferences_loaded();
  bool any = false;
  for (const PortPreference& p : g_portPreferences) any |= p.kind != 0;
  if (!any) return;
  for (auto& [id, r] : g_GameControllers) {
    const int32_t port = effective_player_index(r);
    if (port >= 0 && port <= 3 && g_portPreferences[size_t(port)].kind != 0) give_port(r, -1);
  }
  std::vector<const GameController*> picked;
  for (int32_t port = 0; port < 4; ++port) {
    const PortPreference& pref = g_portPreferences[size_t(port)];
    if (pref.kind != 2) continue;
    GameController* exact = nullptr;
    GameController* nearest = nullptr;
    for (auto& [id, r] : g_GameControllers) {
      if (std::find(picked.begin(), picked.end(), &r) != picked.end()) continue;
      const IdentityMatch match = match_identity(pref.identity, controller_identity(r));
      if (match == IdentityMatch::kExact) {
        exact = &r;
        break;
      }
      if (!nearest && match == IdentityMatch::kNear) nearest = &r;
    }
    GameController* chosen = exact ? exact : nearest;
    if (!chosen) continue;
    give_port(*chosen, port);
    picked.push_back(chosen);
  }
}

void persist_controller_for_player(uint32_t port, const GameController* controller) {
  if (port > 3) return;
  ensure_port_preferences_loaded();
  PortPreference& pref = g_portPreferences[port];
  if (controller) {
    pref.kind = 2;
    pref.identity = controller_identity(*controller);
  } else {
    pref.kind = 1;
    pref.identity = {};
  }
  const std::string path = port_preferences_path();
  if (path.empty()) return;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    kInputLog.report(HALDEN_LOG_WARNING, "Failed to create controller port preference directory '{}': {}", folder,
                     ec.message());
    return;
  }
  std::vector<uint8_t> old;
  std::array<PortPreference, 4> scratch;
  if (read_file_bytes(path, old) && !decode_port_preferences(old, scratch)) keep_as_backup(path);
  std::string error;
  if (!write_file_atomically(path, encode_port_preferences(g_portPreferences), error))
    kInputLog.report(HALDEN_LOG_WARNING, "Failed to write controller port preference file '{}': {}", path, error);
}

void set_mouse_scroll(float x, float y) { g_MouseStatus = {x, y}; }

void get_mouse_scroll(float* x, float* y) {
  if (x) *x = g_MouseStatus.x;
  if (y) *y = g_MouseStatus.y;
}

void shutdown() {
  for (auto& [id, r] : g_GameControllers)
    if (r.hasRumble) controller_rumble(id, 0, 0, 0);
}

}  // namespace halden::input
