/*
 * Turns bound expressions into GameCube buttons and trigger pressure on top of what the pad layer
 * already read. Reload fills the table from the configuration, SetExpression changes one entry,
 * and ImportDolphinConfig feeds a Dolphin section through SetExpression. Parsing happens at those
 * points, so Apply only evaluates the stored trees against each port's SDL gamepad and adds the
 * results without releasing a button or lowering a trigger. One mutex guards the table and its
 * flags; it does not nest, so code holding it must not call the functions that lock it.
 */
#include "runtime/input/input_bindings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "halden/gamepad.h"
#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_expr.h"

namespace InputBindings {

// The order matters: Apply takes rows below 12 as buttons and rows from 10 on as triggers. L and R
// (10 and 11) are therefore both, while the two analog rows (12 and 13) press no button.
const std::array<Control, kControlCount> kControls = {{
    {"Buttons/A", "A", 0x0100, 0},
    {"Buttons/B", "B", 0x0200, 0},
    {"Buttons/X", "X", 0x0400, 0},
    {"Buttons/Y", "Y", 0x0800, 0},
    {"Buttons/Z", "Z", 0x0010, 0},
    {"Buttons/Start", "Start", 0x1000, 0},
    {"D-Pad/Up", "D-pad Up", 0x0008, 0},
    {"D-Pad/Down", "D-pad Down", 0x0004, 0},
    {"D-Pad/Left", "D-pad Left", 0x0001, 0},
    {"D-Pad/Right", "D-pad Right", 0x0002, 0},
    {"Triggers/L", "L", 0x0040, 1},
    {"Triggers/R", "R", 0x0020, 2},
    {"Triggers/L-Analog", "L analog", 0, 1},
    {"Triggers/R-Analog", "R analog", 0, 2},
}};

namespace {

// The text is kept beside the tree because a line from the configuration that does not parse still
// shows up in GetExpression, though nothing is evaluated for it.
struct Binding {
  std::string text;
  InputExpr::Expression expression;
  bool active = false;
};

std::mutex g_mutex;
// Flat table, one run of 14 controls per port: port 2, control 3 is entry 2 * 14 + 3 = 31.
std::array<Binding, kPorts * kControlCount> g_bindings;
bool g_inputBlocked = false;
// Lets Apply return at once when nothing is bound. It has to be recomputed after every change to
// an expression, or a new binding would stay without effect.
bool g_anyBound = false;

// At does no range check of its own, so indices that come from a caller pass through here first.
bool Valid(int port, int control) { return port >= 0 && port < kPorts && control >= 0 && control < kControlCount; }
Binding& At(int port, int control) { return g_bindings[size_t(port * kControlCount + control)]; }

// The caller already holds g_mutex; locking it again here would be undefined behaviour.
void RecomputeAnyBoundLocked() {
  g_anyBound = false;
  for (const Binding& b : g_bindings)
    if (!b.expression.Empty()) g_anyBound = true;
}

double Clamp01(double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); }

double AxisValue(SDL_GameController* gamepad, int32_t axis, bool negate) {
  double v = double(halden::input::sdl::axis(gamepad, axis)) / 32767.0;
  return Clamp01(negate ? -v : v);
}

// An input name read off one gamepad (or none: everything reads 0).
double ReadInput(SDL_GameController* gamepad, const std::string& name) {
  if (!gamepad) return 0.0;
  // The name tables are tried in a fixed order and the first hit wins: expression button names,
  // then half axes, then the native button names. A name found in none of them reads 0 and is not
  // an error.
  const auto& buttons = ButtonNames();
  if (const auto b = buttons.find(name); b != buttons.end())
    return halden::input::sdl::button(gamepad, b->second) ? 1.0 : 0.0;
  const auto& axes = AxisNames();
  if (const auto a = axes.find(name); a != axes.end()) return AxisValue(gamepad, a->second.axis, a->second.sign < 0);
  if (const auto* row = ControllerNames::FindNativeButton(name)) {
    const int32_t c = row->code;
    // The low seven bits of an axis code are the axis and bit 0x80 picks its negative half:
    // 0x13281 is axis 1 negated, which is left stick up. The codes -1 and -2 match neither range
    // and read 0.
    if (c >= 0x10000 && c <= 0x1FFFF) return AxisValue(gamepad, c & 0x7F, (c & 0x80) != 0);
    if (c >= 0 && c <= 25) return halden::input::sdl::button(gamepad, c) ? 1.0 : 0.0;
  }
  return 0.0;
}

// 255 x a truncated; out-of-range and non-numbers go to the nearest bound or 0.
uint8_t TriggerByte(double a) {
  // Written as a negation so that NaN, which fails every comparison, returns here too; converting
  // it to an integer would be undefined. An input of 0.5 becomes 127.
  if (!(a > 0)) return 0;
  if (a >= 1) return 255;
  return uint8_t(255.0 * a);
}

}  // namespace

// Indexes kControls unchecked, so the control must be valid. Port 0 with control 12 gives
// "expr_1_triggers_l_analog".
std::string ConfigKey(int port, int control) {
  std::string key = "expr_" + std::to_string(port + 1) + "_";
  for (const char* p = kControls[size_t(control)].dolphinKey; *p; ++p) {
    const char c = *p;
    key += (c == '-' || c == '/') ? '_' : char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  }
  return key;
}

// Several names may share one button. The plain "Button 0" to "Button 13" names do not follow
// SDL's numbering: "Button 0" is SDL's 2 (west) and "Button 1" is its 0 (south).
const std::unordered_map<std::string, int32_t>& ButtonNames() {
  static const std::unordered_map<std::string, int32_t> names = {
      {"Button A", 0},   {"Button B", 1},   {"Button X", 2},   {"Button Y", 3},    {"Shoulder L", 9},
      {"Shoulder R", 10}, {"Thumb L", 7},   {"Thumb R", 8},    {"Start", 6},       {"Back", 4},
      {"Guide", 5},      {"Pad N", 11},     {"Pad S", 12},     {"Pad W", 13},      {"Pad E", 14},
      {"Hat 0 N", 11},   {"Hat 0 S", 12},   {"Hat 0 W", 13},   {"Hat 0 E", 14},    {"Button 0", 2},
      {"Button 1", 0},   {"Button 2", 1},   {"Button 3", 3},   {"Button 4", 9},    {"Button 5", 10},
      {"Button 8", 4},   {"Button 9", 6},   {"Button 10", 7},  {"Button 11", 8},   {"Button 12", 5},
      {"Button 13", 20},
  };
  return names;
}

// SDL's vertical stick axes grow downwards. "Left Y+" means up and so takes the negative half of
// axis 1, while "Axis Y+" is the raw positive half.
const std::unordered_map<std::string, AxisName>& AxisNames() {
  static const std::unordered_map<std::string, AxisName> names = {
      {"Axis X-", {0, -1}},       {"Axis X+", {0, 1}},        {"Axis Y-", {1, -1}},  {"Axis Y+", {1, 1}},
      {"Axis Z-", {2, -1}},       {"Axis Z+", {2, 1}},        {"Axis Zr-", {3, -1}}, {"Axis Zr+", {3, 1}},
      {"Full Axis Xr+", {4, 1}},  {"Full Axis Yr+", {5, 1}},  {"Left X-", {0, -1}},  {"Left X+", {0, 1}},
      {"Left Y-", {1, 1}},        {"Left Y+", {1, -1}},       {"Right X-", {2, -1}}, {"Right X+", {2, 1}},
      {"Right Y-", {3, 1}},       {"Right Y+", {3, -1}},      {"Trigger L", {4, 1}}, {"Trigger R", {5, 1}},
  };
  return names;
}

// Holds the lock for the whole pass, so Apply cannot run against a half-loaded table.
void Reload() {
  std::lock_guard lock(g_mutex);
  for (int port = 0; port < kPorts; ++port) {
    for (int control = 0; control < kControlCount; ++control) {
      Binding& b = At(port, control);
      // Reset first, so that a key gone from the configuration unbinds its control, and timers and
      // toggles of the old tree do not live on.
      b = Binding{};
      b.text = RuntimeConfigFile::ControllerExpression(ConfigKey(port, control));
      if (b.text.empty()) continue;
      std::string error;
      if (!InputExpr::Expression::Parse(b.text, b.expression, error))
        std::fprintf(stderr, "[runtime-config] expression for port %d %s: %s\n", port + 1,
                     kControls[size_t(control)].dolphinKey, error.c_str());
    }
  }
  RecomputeAnyBoundLocked();
}

// Parses into a local before touching the table, so a faulty text leaves the current binding
// working. Blank text parses to an empty expression and thereby removes the binding.
bool SetExpression(int port, int control, const std::string& text, std::string& error) {
  if (!Valid(port, control)) {
    error = "invalid control";
    return false;
  }
  InputExpr::Expression parsed;
  if (!InputExpr::Expression::Parse(text, parsed, error)) return false;
  {
    std::lock_guard lock(g_mutex);
    Binding& b = At(port, control);
    b.text = text;
    b.expression = std::move(parsed);
    b.active = false;
    RecomputeAnyBoundLocked();
  }
  // The lock ended with the block above, so the file write does not hold up Apply.
  const std::string key = ConfigKey(port, control);
  // The binding is live either way; a lost write must not pass unnoticed.
  if (!RuntimeConfigFile::SetControllerExpression(key, text))
    std::fprintf(stderr, "[runtime-config] could not write %s to Config.toml\n", key.c_str());
  return true;
}

std::string GetExpression(int port, int control) {
  if (!Valid(port, control)) return {};
  std::lock_guard lock(g_mutex);
  return At(port, control).text;
}

// Reports what the last Apply found for this control; nothing is evaluated here.
bool IsActive(int port, int control) {
  if (!Valid(port, control)) return false;
  std::lock_guard lock(g_mutex);
  return At(port, control).active;
}

void SetInputBlocked(bool blocked) {
  std::lock_guard lock(g_mutex);
  g_inputBlocked = blocked;
}

bool InputBlocked() {
  std::lock_guard lock(g_mutex);
  return g_inputBlocked;
}

void Apply(PADStatus* records) {
  if (!records) return;
  std::lock_guard lock(g_mutex);
  if (!g_anyBound) return;
  // Blocking leaves the records as they came and only drops the active marks. Expressions are not
  // evaluated meanwhile, so their stored state stands still.
  if (g_inputBlocked) {
    for (int port = 0; port < kPorts; ++port) {
      if (records[port].err != 0) continue;
      for (int control = 0; control < kControlCount; ++control) {
        Binding& b = At(port, control);
        if (!b.expression.Empty()) b.active = false;
      }
    }
    return;
  }
  for (int port = 0; port < kPorts; ++port) {
    PADStatus& s = records[port];
    if (s.err != 0) continue;
    // A negative index means that no gamepad serves the port. The expressions still run with
    // inputs reading 0, so constants and timers keep working.
    const int32_t index = PADGetIndexForPort(uint32_t(port));
    SDL_GameController* gamepad = index >= 0 ? PADGetSDLGamepadForIndex(uint32_t(index)) : nullptr;
    auto lookup = [gamepad](const std::string& name) { return ReadInput(gamepad, name); };
    for (int control = 0; control < kControlCount; ++control) {
      Binding& b = At(port, control);
      if (b.expression.Empty()) continue;
      // Called once per bound control and pass, because evaluating also moves the toggles, taps
      // and timers inside the tree.
      const double a = b.expression.Evaluate(lookup);
      b.active = a > 0.5;
      const Control& c = kControls[size_t(control)];
      if (b.active && control < 12) s.button = uint16_t(s.button | c.padButtons);
      // For L and R the click and the pressure come from the same value: 0.6 sets the button bit
      // and a pressure of 153, while 0.3 gives a pressure of 76 and no click.
      if (control >= 10) {
        uint8_t& trigger = c.analogTrigger == 1 ? s.triggerLeft : s.triggerRight;
        const uint8_t t = TriggerByte(a);
        // The stronger of the pad's own pressure and the expression's stands.
        if (t > trigger) trigger = t;
      }
    }
  }
}

// The first candidate that exists wins. If none does, the result is a path beside the executable,
// or the bare file name, without a check that the file is there.
std::string DefaultDolphinConfigPath() {
  namespace fs = std::filesystem;
  // With an error code, exists does not throw, so a folder that cannot be read counts as having no
  // file.
  std::error_code ec;
  std::vector<fs::path> candidates;
  if (const char* appData = std::getenv("APPDATA"); appData && *appData)
    candidates.push_back(fs::path(appData) / "Dolphin Emulator" / "Config" / "GCPadNew.ini");
  const char* home = std::getenv("HOME");
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    candidates.push_back(fs::path(xdg) / "dolphin-emu" / "GCPadNew.ini");
  else if (home && *home)
    candidates.push_back(fs::path(home) / ".config" / "dolphin-emu" / "GCPadNew.ini");
  if (home && *home) candidates.push_back(fs::path(home) / ".dolphin-emu" / "Config" / "GCPadNew.ini");
  for (const fs::path& p : candidates)
    if (fs::exists(p, ec)) return RuntimeConfigFile::PathToUtf8(p);
  if (const auto exe = RuntimeConfigFile::ExecutableDirectory())
    return RuntimeConfigFile::PathToUtf8(*exe / "GCPadNew.ini");
  return "GCPadNew.ini";
}

// The section is read completely before any binding changes, so a result of -1 leaves them all as
// they were. Controls that the section does not name keep their bindings.
int ImportDolphinConfig(const std::string& path, int n, int port, std::string& summary, std::string& error) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string device;
  const std::string native = RuntimeConfigFile::PathFromUtf8(path).string();
  if (!InputExpr::ReadDolphinConfig(native, n, pairs, device, error)) return -1;
  int imported = 0;
  std::vector<std::string> skipped;
  for (const auto& [key, value] : pairs) {
    int control = -1;
    for (int i = 0; i < kControlCount; ++i)
      if (key == kControls[size_t(i)].dolphinKey) control = i;
    if (control >= 0) {
      std::string message;
      // SetExpression locks and writes the configuration for each control, so the mutex must not
      // be held here.
      if (SetExpression(port, control, value, message)) {
        ++imported;
      } else {
        skipped.push_back(key);
        std::fprintf(stderr, "[runtime-config] import %s: %s\n", key.c_str(), message.c_str());
      }
    } else if (key.rfind("Main Stick/", 0) == 0 || key.rfind("C-Stick/", 0) == 0) {
      skipped.push_back(key);
    }
  }
  summary = "Imported " + std::to_string(imported) + " controls";
  if (!device.empty()) summary += " from " + device;
  if (!skipped.empty())
    summary += "; skipped " + std::to_string(skipped.size()) +
               " (stick axes and unsupported inputs keep their existing mapping)";
  return imported;
}

}  // namespace InputBindings

namespace ControllerNames {

// The row order differs from kControls (Start comes before Z here), so an index into one table
// does not fit the other.
const std::array<GameCubeButtonItem, 12> kGameCubeButtons = {{
    {"a", "A", 0x0100},
    {"b", "B", 0x0200},
    {"x", "X", 0x0400},
    {"y", "Y", 0x0800},
    {"start", "Start", 0x1000},
    {"z", "Z", 0x0010},
    {"l", "L", 0x0040},
    {"r", "R", 0x0020},
    {"up", "D-pad Up", 0x0008},
    {"down", "D-pad Down", 0x0004},
    {"left", "D-pad Left", 0x0001},
    {"right", "D-pad Right", 0x0002},
}};

// Codes 0 to 25 are passed on as button numbers, codes from 0x10000 up describe half axes, and the
// two negative ones stand for no input.
const std::array<NativeButtonItem, 38> kNativeButtons = {{
    {"disabled", "Unmapped", -2},
    {"left_trigger", "Left trigger (LT / L2)", 0x13204},
    {"right_trigger", "Right trigger (RT / R2)", 0x13205},
    {"left_stick_left", "Left stick left", 0x13280},
    {"left_stick_right", "Left stick right", 0x13200},
    {"left_stick_up", "Left stick up", 0x13281},
    {"left_stick_down", "Left stick down", 0x13201},
    {"right_stick_left", "Right stick left", 0x13282},
    {"right_stick_right", "Right stick right", 0x13202},
    {"right_stick_up", "Right stick up", 0x13283},
    {"right_stick_down", "Right stick down", 0x13203},
    {"unmapped", "Default", -1},
    {"south", "South (A / Cross)", 0},
    {"east", "East (B / Circle)", 1},
    {"west", "West (X / Square)", 2},
    {"north", "North (Y / Triangle)", 3},
    {"back", "Back / Select / Create", 4},
    {"guide", "Guide / Home / PS", 5},
    {"start", "Start / Options", 6},
    {"left_stick", "Left stick click (L3)", 7},
    {"right_stick", "Right stick click (R3)", 8},
    {"left_shoulder", "Left bumper (LB / L1)", 9},
    {"right_shoulder", "Right bumper (RB / R1)", 10},
    {"dpad_up", "D-pad Up", 11},
    {"dpad_down", "D-pad Down", 12},
    {"dpad_left", "D-pad Left", 13},
    {"dpad_right", "D-pad Right", 14},
    {"misc1", "Misc 1 / Share / Mic", 15},
    {"right_paddle1", "Right paddle 1", 16},
    {"left_paddle1", "Left paddle 1", 17},
    {"right_paddle2", "Right paddle 2", 18},
    {"left_paddle2", "Left paddle 2", 19},
    {"touchpad", "Touchpad click", 20},
    {"misc2", "Misc 2", 21},
    {"misc3", "Misc 3 / GC L click", 22},
    {"misc4", "Misc 4 / GC R click", 23},
    {"misc5", "Misc 5", 24},
    {"misc6", "Misc 6", 25},
}};

const NativeButtonItem* FindNativeButton(std::string_view name) {
  // The cut comes before the trimming, so the blank in "south @1" goes as well and "south" is
  // compared. The comparison is exact, including case.
  if (const size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (const NativeButtonItem& row : kNativeButtons)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace ControllerNames
