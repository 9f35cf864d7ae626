// Controller codes, the configured button bindings pushed into the pad layer,
// and the rebind prompt that captures the next key, mouse button, gamepad
// button or stick movement.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_services.h"
#include "runtime/input/wii_remote_sample.h"
#include "runtime/overlay/overlay_internal.h"

namespace settings_overlay {
namespace {
using ControllerNames::kGameCubeButtons;
using ControllerNames::kNativeButtons;
using ControllerNames::NativeButtonItem;

// Clears bits 8 to 15, where an axis code keeps its threshold, so 0x13205 and 0x11E05 both become
// 0x10005. Other codes pass through whole.
uint32_t WithoutThreshold(uint32_t code) { return IsAxisCode(code) ? code & ~0xFF00u : code; }

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The opening quote is the last character of the caller's text in which; the closing one is added
// here.
void ReportUnknown(const char* key, const char* which, const std::string& text) {
  std::cerr << "[runtime-config] Unknown controller." << key << which << text << "'\n";
}

// Returns a pointer into the pad layer's own table, or null when the list is null or no row has
// these bits.
const PADButtonMapping* FindMapping(const PADButtonMapping* list, uint32_t count, uint16_t bits) {
  if (!list) return nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (list[i].padButton == bits) return &list[i];
  return nullptr;
}

// The gamepad on the port, and its joystick id (-1 when none).
SDL_GameController* PortGamepad(uint32_t port) {
  const int32_t index = PADGetIndexForPort(port);
  return index < 0 ? nullptr : PADGetSDLGamepadForIndex(static_cast<uint32_t>(index));
}
SDL_JoystickID GamepadId(SDL_GameController* gamepad) {
  if (!gamepad) return -1;
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(gamepad);
  return joystick ? SDL_JoystickInstanceID(joystick) : -1;
}

const char* KindHint(RebindKind kind) {
  switch (kind) {
    case RebindKind::GamepadButton: return "Press a controller button, pull a trigger, or move a stick.";
    case RebindKind::MuteHotkey: return "Press a keyboard key.";
    default: return "Press a keyboard key or click a mouse button.";
  }
}
}  // namespace

// Bit 16 marks an axis. Negative codes such as -1 have that bit set too once cast to unsigned, so
// the first test keeps them out.
bool IsAxisCode(uint32_t code) { return code < 0x80000000u && (code & 0x10000u); }

// Both sides are compared without their thresholds, so an axis finds its row whatever threshold it
// carries. Callers must handle null for a code that has no row.
const NativeButtonItem* NativeItemForCode(uint32_t code) {
  const uint32_t plain = WithoutThreshold(code);
  for (const NativeButtonItem& item : kNativeButtons)
    if (WithoutThreshold(static_cast<uint32_t>(item.code)) == plain) return &item;
  return nullptr;
}

// Writes the form that ConfiguredNativeButton reads back: the item's name, and for an axis "@"
// with the threshold in percent. Code 0x13205 ends in "@50", since 0x32 is 50.
std::string NativeBindingConfig(uint32_t code) {
  const NativeButtonItem* item = NativeItemForCode(code);
  if (!item) return "unmapped";
  std::string text = item->name;
  if (IsAxisCode(code)) text += "@" + std::to_string((code >> 8) & 0xFF);
  return text;
}

const char* NativeLabel(uint32_t code) {
  const NativeButtonItem* item = NativeItemForCode(code);
  return item ? item->label : "Default";
}

// Turns a configured name back into a code, with the "@" part replacing the item's own threshold.
// A missing, empty, non-numeric or out-of-range number keeps the item's threshold instead of
// failing.
uint32_t ConfiguredNativeButton(const NativeButtonItem& item, const std::string& text) {
  const uint32_t code = static_cast<uint32_t>(item.code);
  const size_t at = text.find('@');
  if (!IsAxisCode(code) || at == std::string::npos) return code;
  const std::string tail = text.substr(at + 1);
  if (tail.empty()) return code;
  uint32_t value = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return code;
    value = value * 10 + uint32_t(c - '0');
    // Checked after each digit, so a long run of digits stops here before the value can overflow.
    if (value > 100) return code;
  }
  if (value < 1) return code;
  // For item code 0x13205 and "@30", the old threshold is cleared and 30 (0x1E) is put in its
  // place, which gives 0x11E05.
  return (code & ~0xFF00u) | (value << 8);
}

// Forgets which controller each port was last set up for, so the next ApplyConfiguredMappings
// pushes the bindings again.
void ResetConfiguredControllers() { S().configuredControllerIndices.fill(kNoController); }

void ApplyConfiguredMappings() {
  State& s = S();
  const RuntimeUserConfig& config = RuntimeConfigFile::Get();
  for (uint32_t port = 0; port < 4; ++port) {
    const int32_t index = PADGetIndexForPort(port);
    // A port is set up once per controller index, so repeated calls don't overwrite bindings
    // changed since. The index is stored before the checks below, so a port they turn down waits
    // until its index changes or ResetConfiguredControllers runs.
    if (index == s.configuredControllerIndices[port]) continue;
    s.configuredControllerIndices[port] = index;
    if (index < 0 || WiiRemoteInput::EffectiveKind(port) == 4) continue;
    uint32_t count = 0;
    if (!PADGetButtonMappings(port, &count) || count != 12) continue;
    for (size_t row = 0; row < kGameCubeButtons.size(); ++row) {
      const auto& text = config.controller.buttons[row];
      // A button without a configured value keeps whatever mapping the pad layer already has.
      if (!text) continue;
      const uint16_t bits = kGameCubeButtons[row].bits;
      // The text is "primary" or "primary,secondary". Without a comma, substr takes the whole text
      // as the primary.
      const size_t comma = text->find(',');
      const std::string primary = Trim(std::string_view(*text).substr(0, comma));
      const std::string secondary = comma == std::string::npos ? "" : Trim(std::string_view(*text).substr(comma + 1));
      if (const NativeButtonItem* item = ControllerNames::FindNativeButton(primary))
        PADSetButtonMapping(port, {static_cast<int32_t>(ConfiguredNativeButton(*item, primary)), bits});
      else
        ReportUnknown(kGameCubeButtons[row].key, " button '", primary);
      // The second binding is set even when the text has none or its name is unknown, so one left
      // from earlier doesn't survive.
      uint32_t alt = kCodeUnmapped;
      if (!secondary.empty()) {
        if (const NativeButtonItem* item = ControllerNames::FindNativeButton(secondary))
          alt = ConfiguredNativeButton(*item, secondary);
        else
          ReportUnknown(kGameCubeButtons[row].key, " secondary button '", secondary);
      }
      PADSetAltButtonMapping(port, {static_cast<int32_t>(alt), bits});
    }
  }
}

// Builds the config text from the pad layer's current state, in the "primary,secondary" form that
// ApplyConfiguredMappings splits. A second binding of -1 means none and leaves the comma out.
std::string ButtonConfigText(uint32_t port, uint16_t bits) {
  uint32_t count = 0, altCount = 0;
  const PADButtonMapping* primaries = PADGetButtonMappings(port, &count);
  const PADButtonMapping* alts = PADGetAltButtonMappings(port, &altCount);
  const PADButtonMapping* primary = FindMapping(primaries, count, bits);
  const PADButtonMapping* alt = FindMapping(alts, altCount, bits);
  std::string text = primary ? NativeBindingConfig(static_cast<uint32_t>(primary->nativeButton)) : "unmapped";
  if (alt && alt->nativeButton != -1) text += "," + NativeBindingConfig(static_cast<uint32_t>(alt->nativeButton));
  return text;
}

// Gamepad buttons have a clear code of their own, kCodeDisabled; keys, key axes and the hotkey use
// kCodeUnmapped.
uint32_t ClearCode(RebindKind kind) { return kind == RebindKind::GamepadButton ? kCodeDisabled : kCodeUnmapped; }

// Starts a capture and records which inputs are down at this moment. DrawRebindPrompt compares
// later states with this snapshot, so an input already held has to be let go and pressed again
// before it counts.
void BeginRebind(RebindKind kind, uint16_t target, const char* label, bool alt) {
  State& s = S();
  Rebind& r = s.rebind;
  r = Rebind{};
  r.active = r.openRequested = true;
  r.kind = kind;
  r.target = target;
  r.alt = alt;
  r.label = label ? label : "";
  // The port is copied, so the binding goes to the port shown now even if the page's selection
  // changes later.
  r.port = s.controllerPort;
  r.deadline = Now() + std::chrono::seconds(10);
  int keys = 0;
  const Uint8* state = SDL_GetKeyboardState(&keys);
  if (state) std::copy_n(state, std::min(keys, 512), r.keyState.begin());
  r.mouseButtons = SDL_GetMouseState(nullptr, nullptr);
  if (kind != RebindKind::GamepadButton) return;
  if (SDL_GameController* gamepad = PortGamepad(r.port)) {
    r.gamepadId = GamepadId(gamepad);
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
      r.padButtons[size_t(b)] = SDL_GameControllerGetButton(gamepad, SDL_GameControllerButton(b));
    // A stick or trigger already pushed to 8000 or more is marked as not released, so
    // DrawRebindPrompt ignores it until it comes back.
    for (int a = 0; a < 6; ++a)
      r.axisReleased[size_t(a)] = std::abs(int(SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(a)))) < 8000;
  }
}

// Stores the captured or cleared code where its kind belongs, saves it and ends the rebind. Key
// codes and gamepad codes share the one parameter, so r.kind decides how the number is understood.
void CompleteRebind(uint32_t code) {
  State& s = S();
  Rebind& r = s.rebind;
  const int32_t value = static_cast<int32_t>(code);
  switch (r.kind) {
    case RebindKind::KeyboardButton:
      PADSetKeyButtonBinding(r.port, {value, r.target});
      PADSerializeMappings();
      break;
    case RebindKind::KeyboardAxis:
      PADSetKeyAxisBinding(r.port, {value, r.target});
      PADSerializeMappings();
      break;
    case RebindKind::MuteHotkey:
      s.options.muteHotkey = value;
      RuntimeConfigFile::SetMuteHotkey(value);
      break;
    case RebindKind::GamepadButton: {
      // A controller swapped or gone since the rebind began takes nothing.
      SDL_GameController* gamepad = PortGamepad(r.port);
      // Leaving the switch here still reaches the line that ends the rebind, so the prompt closes
      // with nothing changed.
      if (!gamepad || r.gamepadId < 0 || GamepadId(gamepad) != r.gamepadId) break;
      if (r.alt)
        PADSetAltButtonMapping(r.port, {value, r.target});
      else
        PADSetButtonMapping(r.port, {value, r.target});
      // Read back after the set above, so the text holds both bindings of the button although only
      // one of them changed.
      const std::string text = ButtonConfigText(r.port, r.target);
      for (size_t row = 0; row < kGameCubeButtons.size(); ++row)
        if (kGameCubeButtons[row].bits == r.target) RuntimeConfigFile::SetControllerButton(row, text);
      PADSerializeMappings();
      break;
    }
  }
  r.active = false;
}

// Codes from 0 up are SDL scancodes and -1 is no binding. Mouse buttons follow from
// DrawRebindPrompt's -1 - b: SDL's left button 1 gives -2, and side button 5 gives -6.
std::string KeyCodeName(int32_t code) {
  switch (code) {
    case -6: return "Mouse side 2";
    case -5: return "Mouse side 1";
    case -4: return "Mouse right";
    case -3: return "Mouse middle";
    case -2: return "Mouse left";
    case -1: return "Unmapped";
    default: break;
  }
  if (code >= 0 && code < 512) return SDL_GetScancodeName(SDL_Scancode(code));
  return "Unknown";
}

// The button's ID comes from its text, so two rows bound to the same key would clash. Callers that
// draw several rows need a PushID around each call.
void DrawKeyBinding(const char* label, int32_t code, RebindKind kind, uint16_t target, float width) {
  const std::string text = KeyCodeName(code) + "##binding";
  if (ImGui::Button(text.c_str(), ImVec2(width, 0))) BeginRebind(kind, target, label, false);
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::TextUnformatted(label);
}

// Runs once per frame: opens the popup when BeginRebind asked for it, then waits for the first new
// input, the clear button, Cancel or the deadline. Whatever ends the rebind clears r.active, and
// the popup closes at the bottom.
void DrawRebindPrompt() {
  Rebind& r = S().rebind;
  if (r.openRequested) {
    ImGui::OpenPopup("Rebind input");
    r.openRequested = false;
  }
  if (!ImGui::BeginPopupModal("Rebind input", &r.active, ImGuiWindowFlags_AlwaysAutoResize)) {
    // A popup that is closed or failed to open drops the rebind, so no capture goes on unseen.
    // EndPopup may only follow a BeginPopupModal that returned true, hence the early return.
    r.active = false;
    return;
  }
  bool clear = false;
  if (r.active) {
    ImGui::Text("Rebind: %s", r.label.c_str());
    ImGui::TextUnformatted(KindHint(r.kind));
    ImGui::TextUnformatted("Release any held input first. Backspace or Delete clears the mapping.");
    ImGui::TextUnformatted("Escape can be bound. F10 is reserved for settings.");
    const auto left = std::chrono::duration<double>(r.deadline - Now()).count();
    // Rounding up shows 1 during the last second rather than 0; the lower bound hides a deadline
    // that has just passed.
    ImGui::Text("Unmapped in %d seconds", std::max(0, static_cast<int>(std::ceil(left))));
    clear = ImGui::Button("Clear mapping");
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) r.active = false;
  }
  // Running out of time clears the mapping just as the button does. Cancel has already reset
  // r.active, so it skips both branches and keeps the old binding.
  if (r.active && (clear || Now() >= r.deadline)) {
    CompleteRebind(ClearCode(r.kind));
  } else if (r.active && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    bool done = false;
    if (r.kind != RebindKind::GamepadButton) {
      int keys = 0;
      const Uint8* state = SDL_GetKeyboardState(&keys);
      const int n = state ? std::min(keys, 512) : 0;
      // Starts at 1 because scancode 0 is SDL's unknown key.
      for (int k = 1; k < n && !done; ++k) {
        const bool down = state[k] != 0;
        if (down && !r.keyState[size_t(k)] && k != SDL_SCANCODE_F10) {
          CompleteRebind(static_cast<uint32_t>(k));
          done = true;
        }
        // Updating the snapshot each frame lets a key that was held at the start count after it is
        // released and pressed again.
        r.keyState[size_t(k)] = down;
      }
      if (!done) {
        // The mouse is looked at only when no key was taken in this frame, and a mute hotkey
        // accepts keys alone.
        const uint32_t mouse = SDL_GetMouseState(nullptr, nullptr);
        // A click on the prompt's own buttons is not a binding.
        if (!ImGui::IsAnyItemHovered() && r.kind != RebindKind::MuteHotkey)
          for (int b = 1; b <= 5 && !done; ++b)
            if ((mouse & SDL_BUTTON(b)) && !(r.mouseButtons & SDL_BUTTON(b))) {
              CompleteRebind(static_cast<uint32_t>(-1 - b));
              done = true;
            }
        // Stored even while an item is hovered, so a press begun on a button isn't captured when
        // the pointer slides off it.
        r.mouseButtons = mouse;
      }
    } else if (SDL_GameController* gamepad = SDL_GameControllerFromInstanceID(r.gamepadId)) {
      // SDL2 has 21 buttons; the codes above stay in the tables but are never captured.
      for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && !done; ++b) {
        const uint8_t down = SDL_GameControllerGetButton(gamepad, SDL_GameControllerButton(b));
        if (down && !r.padButtons[size_t(b)]) {
          CompleteRebind(static_cast<uint32_t>(b));
          done = true;
        }
        r.padButtons[size_t(b)] = down;
      }
      for (int a = 0; a < 6 && !done; ++a) {
        const int value = SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(a));
        // Two limits keep drift and a stick on its way back from binding: the axis must have been
        // at 7999 or less, and then go beyond 16383.
        if (std::abs(value) <= 7999) r.axisReleased[size_t(a)] = 1;
        if (std::abs(value) > 16383 && r.axisReleased[size_t(a)]) {
          // Builds an axis code: bit 16, threshold 0x32 (50), the axis number in the low bits and
          // 0x80 for the negative direction. Axis 1 pushed negative gives 0x13281.
          CompleteRebind(0x13200u + uint32_t(a) + (value < 0 ? 0x80u : 0u));
          done = true;
        }
      }
    }
  }
  if (!r.active) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace settings_overlay
