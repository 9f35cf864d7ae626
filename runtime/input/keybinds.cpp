/*
 * Maps twelve actions to lists of SDL scancodes and lets a player bind a new key to one of them.
 * The lists are read from the configuration on first use and share one mutex with the capture
 * state. A capture runs from BeginCapture through repeated PollCapture calls until a key is taken.
 * After that Held stays false until a call to Suppressed finds no key down, so callers must go on
 * to poll that as well.
 */
#include "runtime/input/keybinds.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/config/runtime_config_file.h"

namespace Keybinds {
namespace {

// name is the key looked up in the configuration, label the text shown, keys the list used when
// the configuration has no text.
struct Action {
  const char* name;
  const char* label;
  std::vector<SDL_Scancode> keys;
};

const std::array<Action, kActionCount>& Defaults() {
  static const std::array<Action, kActionCount> defaults = {{
      {"up", "Up", {SDL_SCANCODE_UP}},
      {"down", "Down", {SDL_SCANCODE_DOWN}},
      {"left", "Left", {SDL_SCANCODE_LEFT}},
      {"right", "Right", {SDL_SCANCODE_RIGHT}},
      {"jump", "Jump (2)", {SDL_SCANCODE_X, SDL_SCANCODE_SPACE}},
      {"run", "Run / Fire (1)", {SDL_SCANCODE_Z, SDL_SCANCODE_LSHIFT}},
      {"a", "A", {SDL_SCANCODE_A}},
      {"shake", "Shake (Spin)", {SDL_SCANCODE_C, SDL_SCANCODE_LCTRL}},
      {"tilt_left", "Tilt Left", {SDL_SCANCODE_Q}},
      {"tilt_right", "Tilt Right", {SDL_SCANCODE_E}},
      {"plus", "+ (Pause)", {SDL_SCANCODE_RETURN, SDL_SCANCODE_ESCAPE}},
      {"minus", "- (Minus)", {SDL_SCANCODE_MINUS, SDL_SCANCODE_TAB}},
  }};
  return defaults;
}

std::mutex g_mutex;
std::array<std::vector<SDL_Scancode>, kActionCount> g_codes;
bool g_loaded = false;
int32_t g_capturing = -1;
// Keys already down when the capture began; a bit is dropped once its key is seen released.
std::bitset<SDL_NUM_SCANCODES> g_heldAtCapture;
int g_heldLength = 0;
// Set when a capture ends; outside the test reset, only Suppressed clears it.
bool g_suppress = false;

bool ValidAction(int action) { return action >= 0 && action < kActionCount; }

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Format(const std::vector<SDL_Scancode>& codes, const char* separator) {
  std::string out;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += separator;
    out += SDL_GetScancodeName(codes[i]);
  }
  return out;
}

// Callers hold g_mutex. An empty setting takes the defaults, while a text without one known key
// name leaves the action with no keys at all, which KeyLabel shows as "None".
void LoadLocked() {
  if (g_loaded) return;
  g_loaded = true;
  const auto& defaults = Defaults();
  for (int i = 0; i < kActionCount; ++i) {
    const std::string text = RuntimeConfigFile::KeyboardBinding(defaults[size_t(i)].name);
    if (text.empty()) {
      g_codes[size_t(i)] = defaults[size_t(i)].keys;
      continue;
    }
    std::vector<SDL_Scancode> codes;
    std::string_view rest = text;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string piece(TrimSpace(rest.substr(0, comma)));
      if (!piece.empty())
        if (const SDL_Scancode code = SDL_GetScancodeFromName(piece.c_str()); code != SDL_SCANCODE_UNKNOWN)
          codes.push_back(code);
      // The last piece has no comma after it; for "X, Space" the loop runs twice, and the trim
      // removes the blank before Space.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    g_codes[size_t(i)] = std::move(codes);
  }
}

void SaveLocked(int action) {
  const char* name = Defaults()[size_t(action)].name;
  // The keys stay bound for this run either way; a lost write is reported.
  if (!RuntimeConfigFile::SetKeyboardBinding(name, Format(g_codes[size_t(action)], ",")))
    std::fprintf(stderr, "[runtime-config] could not write keyboard.%s to Config.toml\n", name);
}

}  // namespace

std::string ActionName(int action) { return ValidAction(action) ? Defaults()[size_t(action)].label : ""; }

std::string KeyLabel(int action) {
  if (!ValidAction(action)) return {};
  std::lock_guard lock(g_mutex);
  LoadLocked();
  const std::string text = Format(g_codes[size_t(action)], " / ");
  return text.empty() ? "None" : text;
}

bool Held(int action) {
  std::lock_guard lock(g_mutex);
  LoadLocked();
  // g_suppress keeps the key just captured from acting at once as a game press.
  if (!ValidAction(action) || g_capturing >= 0 || g_suppress) return false;
  int length = 0;
  const Uint8* state = SDL_GetKeyboardState(&length);
  if (!state) return false;
  for (const SDL_Scancode code : g_codes[size_t(action)])
    if (int(code) < length && state[code]) return true;
  return false;
}

void BeginCapture(int action) {
  std::lock_guard lock(g_mutex);
  LoadLocked();
  // Only a real action is captured: the index names a row of the table.
  if (!ValidAction(action)) return;
  int length = 0;
  const Uint8* state = SDL_GetKeyboardState(&length);
  // The snapshot keeps a key that is still down from opening the capture from being taken as the
  // new binding.
  g_heldAtCapture.reset();
  g_heldLength = state ? std::min(length, int(SDL_NUM_SCANCODES)) : 0;
  for (int i = 0; i < g_heldLength; ++i)
    if (state[i]) g_heldAtCapture.set(size_t(i));
  g_capturing = action;
}

int32_t Capturing() {
  std::lock_guard lock(g_mutex);
  return g_capturing;
}

bool PollCapture() {
  std::lock_guard lock(g_mutex);
  if (g_capturing < 0) return true;
  int length = 0;
  const Uint8* state = SDL_GetKeyboardState(&length);
  if (!state || length <= 0) return false;
  int captured = -1;
  for (int i = 0; i < length; ++i) {
    const bool heldBefore = i < g_heldLength && i < int(SDL_NUM_SCANCODES) && g_heldAtCapture.test(size_t(i));
    // A key held from the start counts as new only after a release, so pressing it again later can
    // be captured.
    if (heldBefore && !state[i]) g_heldAtCapture.reset(size_t(i));
    if (state[i] && !heldBefore) {
      captured = i;
      break;
    }
  }
  if (captured < 0) return false;
  // Escape ends the capture and leaves the old keys; any other key replaces the whole list, so an
  // action with two defaults ends up with one.
  if (captured != SDL_SCANCODE_ESCAPE) {
    g_codes[size_t(g_capturing)] = {SDL_Scancode(captured)};
    SaveLocked(g_capturing);
  }
  g_capturing = -1;
  g_suppress = true;
  return true;
}

bool Suppressed() {
  std::lock_guard lock(g_mutex);
  if (!g_suppress) return false;
  int length = 0;
  const Uint8* state = SDL_GetKeyboardState(&length);
  for (int i = 0; state && i < length; ++i)
    if (state[i]) return true;
  g_suppress = false;
  return false;
}

void ResetDefaults() {
  std::lock_guard lock(g_mutex);
  // Loading first sets g_loaded; otherwise the next call would read the configuration again and
  // overwrite the restored keys, even where saving them had failed.
  LoadLocked();
  for (int i = 0; i < kActionCount; ++i) {
    g_codes[size_t(i)] = Defaults()[size_t(i)].keys;
    SaveLocked(i);
  }
}

void ResetForTesting() {
  std::lock_guard lock(g_mutex);
  g_loaded = false;
  g_capturing = -1;
  g_heldAtCapture.reset();
  g_heldLength = 0;
  g_suppress = false;
}

}  // namespace Keybinds
