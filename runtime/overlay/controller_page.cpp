// The overlay's "Controller settings" page: ports, keyboard and mouse,
// presets, button mappings with thresholds and second bindings, Dolphin-syntax
// expressions, Wii Remote pairing and calibration, and vibration.
#include <imgui.h>

#include <array>
#include <string>

#include "halden/imgui_compat.h"
#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/controller_mapping_wizard.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/input_services.h"
#include "runtime/input/wii_remote_input.h"
#include "runtime/input/pad_replacements.h"
#include "runtime/overlay/overlay_internal.h"

namespace settings_overlay {
namespace {
using ControllerNames::kGameCubeButtons;
using halden::imgui_compat::SeparatorText;

// Entries are matched by position with the rows of kGameCubeButtons, so the order here must follow
// that table. Each name is looked up through FindNativeButton.
constexpr std::array<const char*, 12> kClassicProPreset = {"east",  "south",         "north",          "west",
                                                           "start", "back",          "left_shoulder",  "right_shoulder",
                                                           "dpad_up", "dpad_down",   "dpad_left",      "dpad_right"};
// Differs from the preset above only in the first four rows, where south and east, and west and
// north, trade places.
constexpr std::array<const char*, 12> kPlayStationPreset = {"south", "east",          "west",           "north",
                                                            "start", "back",          "left_shoulder",  "right_shoulder",
                                                            "dpad_up", "dpad_down",   "dpad_left",      "dpad_right"};

struct KeyPreset {
  uint16_t button;
  int32_t key;
};
// Keys use the codes of KeyCodeName: negative numbers are mouse buttons, so -2 puts A on the left
// button, and the rest are SDL scancodes.
constexpr KeyPreset kKeyButtons[12] = {
    {PAD_BUTTON_A, -2},     {PAD_BUTTON_B, 44},      {PAD_BUTTON_X, 8},       {PAD_BUTTON_Y, 20},
    {PAD_BUTTON_START, 40}, {PAD_TRIGGER_Z, -3},     {PAD_TRIGGER_L, 225},    {PAD_TRIGGER_R, -4},
    {PAD_BUTTON_UP, 82},    {PAD_BUTTON_DOWN, 81},   {PAD_BUTTON_LEFT, 80},   {PAD_BUTTON_RIGHT, 79},
};
// Matched by position with the pad layer's key axis table, so the order matters. The last two
// repeat the keys given to the L and R triggers above, so one key drives both the button and its
// axis.
constexpr int32_t kKeyAxes[10] = {7, 4, 26, 22, 15, 13, 12, 14, 225, -4};

// What the page remembers between frames. ImGui keeps neither the expression text nor the opened
// rows, so both live here. Buffers and errors are indexed by control number, so
// InputBindings::kControlCount must not exceed 14.
struct Page {
  std::array<bool, 12> altRowExpanded{};
  // Starts at -1, which matches no port, so the first draw sets the rows up.
  int32_t altRowExpandedPort = -1;
  std::array<std::string, 14> buffers;
  std::array<std::string, 14> errors;
  std::string importStatus;
  uint32_t loadedPort = 0xFFFFFFFF;
  bool loaded = false;
};
// One page for the whole program, built on first use; the port fields tell which port its contents
// belong to.
Page& P() {
  static Page page;
  return page;
}

void WriteControllerBool(const char* key, std::optional<bool>& field, bool value) {
  WriteBool("controller", key, field, value);
}

// Applies to the item drawn just before, so the call must follow that item directly. The text goes
// through "%s", so a percent sign in it is printed as it stands.
void Tooltip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// Replaces the keys of the port's buttons and axes and saves them. The axis targets stay as the
// pad layer lists them; only the key at each position changes.
void ApplyKeyboardPreset(uint32_t port) {
  for (const KeyPreset& k : kKeyButtons) PADSetKeyButtonBinding(port, {k.key, k.button});
  uint32_t count = 0;
  if (const PADKeyBinding* axes = PADGetKeyAxisBindings(port, &count)) {
    // Copies first: each set rewrites the table the pointer shows.
    PADKeyBinding list[10];
    // Capped at 10, the size of both the local copy and kKeyAxes.
    const uint32_t n = count < 10 ? count : 10;
    for (uint32_t i = 0; i < n; ++i) list[i] = axes[i];
    for (uint32_t i = 0; i < n; ++i) PADSetKeyAxisBinding(port, {kKeyAxes[i], list[i].target});
  }
  PADSerializeMappings();
}

// Draws the keyboard part for one port and returns whether the keyboard is in charge of it. On
// true, DrawControllerSettings leaves out the gamepad part of the page.
bool DrawKeyboardMode(uint32_t p) {
  uint32_t count = 0;
  PADKeyBinding* keys = PADGetKeyButtonBindings(p, &count);
  // The pad layer's key table doubles as the mode flag here: a null pointer is shown as an
  // unticked box.
  bool keyboard = keys != nullptr;
  if (ImGui::Checkbox("Keyboard and mouse", &keyboard)) {
    PADSetKeyboardActive(p, keyboard);
    PADSerializeMappings();
    // Fetched again because the switch of mode decides whether there is a table at all.
    keys = PADGetKeyButtonBindings(p, &count);
    if (keyboard) {
      bool empty = true;
      for (uint32_t i = 0; keys && i < count; ++i)
        if (keys[i].key != -1) empty = false;
      // The preset goes in only when no button has a key, so switching the keyboard off and on
      // keeps the player's own keys.
      if (empty) ApplyKeyboardPreset(p);
    }
    keys = PADGetKeyButtonBindings(p, &count);
  }
  if (!keys) return false;
  ImGui::TextDisabled("Replaces the gamepad on this port. F10 opens settings.");
  if (ImGui::Button("Use WASD + mouse preset")) ApplyKeyboardPreset(p);
  SeparatorText("Button mapping");
  // The preset button may just have rewritten the bindings, so the rows are drawn from a fresh
  // pointer and count.
  keys = PADGetKeyButtonBindings(p, &count);
  for (uint32_t i = 0; keys && i < count; ++i) {
    ImGui::PushID(int(i));
    ImGui::SetNextItemWidth(220);
    const char* name = PADGetButtonName(keys[i].target);
    DrawKeyBinding(name ? name : "", keys[i].key, RebindKind::KeyboardButton, keys[i].target, 220);
    ImGui::PopID();
  }
  SeparatorText("Stick and trigger mapping");
  uint32_t axisCount = 0;
  PADKeyBinding* axes = PADGetKeyAxisBindings(p, &axisCount);
  for (uint32_t j = 0; axes && j < axisCount; ++j) {
    // Numbering goes on after the button rows: with 12 buttons, the first axis gets ID 12.
    // Starting at 0 again would give two rows the same ID.
    ImGui::PushID(int(count + j));
    const char* axisName = PADGetAxisName(axes[j].target);
    const char* direction = PADGetAxisDirectionLabel(axes[j].target);
    // A std::string can't be built from null, so a missing name or direction becomes empty text.
    const std::string label = std::string(axisName ? axisName : "") + " " + (direction ? direction : "");
    ImGui::SetNextItemWidth(220);
    DrawKeyBinding(label.c_str(), axes[j].key, RebindKind::KeyboardAxis, axes[j].target, 220);
    ImGui::PopID();
  }
  return true;
}

const char* Held(bool down, const char* lower, const char* upper) { return down ? upper : lower; }

// Draws pairing, scanning, live input readouts and accelerometer calibration for the port. What
// appears below the separator depends on the controller kind found there. The checkboxes change
// the running options and pass the new value on for the config.
void DrawWiiRemoteMenu(uint32_t p) {
  if (!ImGui::BeginMenu("Wii Remotes (Bluetooth)")) return;
  Options& o = S().options;
  RuntimeUserConfig& config = RuntimeConfigFile::Get();
  if (ImGui::Checkbox("Use Wii Remotes / Wii U Pro Controllers", &o.wiiRemotesEnabled))
    WriteControllerBool("wii_remotes", config.controller.wii_remotes, o.wiiRemotesEnabled);
  Tooltip("Takes effect on the next launch. Turn this off if you use a Mayflash DolphinBar.");
  // The desktop's own Bluetooth settings pair the remote on Linux.
  ImGui::TextDisabled("Pairing: the desktop's Bluetooth settings > Add device, then press 1+2");
  ImGui::TextDisabled("(or the red SYNC button) on the remote. Leave the PIN empty.");
  ImGui::TextDisabled("A remote that was paired before also needs to be turned on with 1+2/SYNC.");
  if (ImGui::Checkbox("Keep scanning for Wii Remotes (like Dolphin's Continuous Scanning)", &o.wiiContinuousScan))
    WriteControllerBool("wii_continuous_scan", config.controller.wii_continuous_scan, o.wiiContinuousScan);
  Tooltip(
      "While no Wii controller is connected, re-check Bluetooth every 2 seconds so a\nremote that dropped out "
      "(\"Communications with the controller have been\ninterrupted\") or was turned on after launch comes back by "
      "itself.");
  // There is nothing to rescan for while Wii Remotes are turned off, so the button is greyed out.
  ImGui::BeginDisabled(!o.wiiRemotesEnabled);
  if (ImGui::Button("Rescan now")) WiiRemoteInput::RescanNow();
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (WiiRemoteInput::IsScanning())
    ImGui::TextDisabled("Scanning... (%u so far) - press 1+2 on the remote", WiiRemoteInput::ScanCount());
  else
    ImGui::TextDisabled("Not scanning");
  ImGui::Separator();
  const WiiRemoteInput::Kind kind = WiiRemoteInput::EffectiveKind(p);
  ImGui::Text("Port %u: %s", p + 1, WiiRemoteInput::KindLabel(kind));
  // Kind 4 is the pad that ApplyConfiguredMappings skips, so its state is shown here instead of
  // through the shared mapping.
  if (kind == 4) {
    if (SDL_GameController* gamepad = SDL_GameControllerFromPlayerIndex(int(p))) {
      SDL_Joystick* joystick = SDL_GameControllerGetJoystick(gamepad);
      // Reads the joystick's own button numbers, below SDL's controller mapping, so the display
      // shows what the device sends. Without a joystick every button reads as up.
      auto button = [&](int b) { return joystick && SDL_JoystickGetButton(joystick, b) != 0; };
      ImGui::Text("Raw D-pad: %s %s %s %s", Held(button(11), "up", "UP"), Held(button(12), "down", "DOWN"),
                  Held(button(13), "left", "LEFT"), Held(button(14), "right", "RIGHT"));
      ImGui::Text("Raw face buttons: %s %s %s %s", Held(button(1), "a", "A"), Held(button(0), "b", "B"),
                  Held(button(3), "x", "X"), Held(button(2), "y", "Y"));
      ImGui::Text("Raw ZL/ZR: %d / %d (pressed above 0)", int(SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(4))),
                  int(SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(5))));
      ImGui::TextDisabled("Capitals = held. If a button never turns to capitals while physically held,");
      ImGui::TextDisabled("that press is not reaching SDL at all (a driver-level issue, not a mapping one).");
      ImGui::TextDisabled("This pad uses Nintendo's own layout (a/b/x/y as labelled); the shared");
      ImGui::TextDisabled("button mapping above does not apply to it.");
    }
  }
  // Kind 3 is shown from the KPAD sample, and nothing is drawn when no sample can be read.
  if (kind == 3) {
    WiiRemoteInput::KpadSample sample;
    if (WiiRemoteInput::ReadKpadSample(p, sample)) {
      const uint32_t b = sample.classicButtons;
      // Each name has one bit in the button word. With 0x0011, the bits 0x0010 and 0x0001 are set,
      // so "A" and "UP" appear in capitals and the rest in lower case.
      auto n = [&](uint32_t bit, const char* lower, const char* upper) { return Held(b & bit, lower, upper); };
      ImGui::Text("Classic: %s %s %s %s  %s %s  %s %s  %s %s  %s %s %s %s", n(0x0010, "a", "A"), n(0x0040, "b", "B"),
                  n(0x0008, "x", "X"), n(0x0020, "y", "Y"), n(0x2000, "l", "L"), n(0x0200, "r", "R"),
                  n(0x0080, "zl", "ZL"), n(0x0004, "zr", "ZR"), n(0x0400, "plus", "PLUS"), n(0x1000, "minus", "MINUS"),
                  n(0x0001, "up", "UP"), n(0x4000, "down", "DOWN"), n(0x0002, "left", "LEFT"),
                  n(0x8000, "right", "RIGHT"));
      ImGui::Text("Sticks: L %+.2f %+.2f (WPAD %+d %+d)  R %+.2f %+.2f (WPAD %+d %+d)", sample.classicLeftX,
                  sample.classicLeftY, sample.classicRawLeftX, sample.classicRawLeftY, sample.classicRightX,
                  sample.classicRightY, sample.classicRawRightX, sample.classicRawRightY);
      ImGui::TextDisabled("Capitals = held. The game reads this Classic Controller through KPAD, as on the");
      ImGui::TextDisabled("console: its buttons mean what the game says they mean, no mapping applies.");
    }
  }
  if (kind >= 1 && kind <= 3) {
    SeparatorText("Accelerometer");
    float raw[3] = {}, adjusted[3] = {};
    if (WiiRemoteInput::ReadAccelDebug(p, raw, adjusted)) {
      ImGui::Text("KPAD acc: x %+.2f  y %+.2f  z %+.2f g", adjusted[0], adjusted[1], adjusted[2]);
      ImGui::TextDisabled("Flat, buttons up: (0, -1, 0). Sideways as a wheel: (1, 0, 0); z follows the turn.");
    } else {
      ImGui::TextDisabled("No accelerometer data yet.");
    }
    const auto& c = config.controller;
    // An offset of 0 counts the same as none, so Clear calibration is offered only when at least
    // one axis is really corrected.
    const bool stored = (c.wii_accel_offset_x && *c.wii_accel_offset_x != 0) ||
                        (c.wii_accel_offset_y && *c.wii_accel_offset_y != 0) ||
                        (c.wii_accel_offset_z && *c.wii_accel_offset_z != 0);
    // Read once for the whole section, so the widgets below agree within a frame. After a click on
    // Calibrate, the progress bar appears from the next frame on.
    const bool calibrating = WiiRemoteInput::IsAccelCalibrating();
    if (calibrating) {
      ImGui::ProgressBar(WiiRemoteInput::AccelCalibrationProgress(), ImVec2(220, 0), "Hold still...");
    } else if (ImGui::Button("Calibrate (remote lying flat, buttons up)")) {
      WiiRemoteInput::StartAccelCalibration(p);
    }
    // Belongs to the progress bar or the Calibrate button, whichever was drawn above.
    Tooltip(
        "Put the remote down on a flat surface with the buttons facing up and do not touch it\nfor about two seconds. "
        "Corrects the steering offset of a remote held sideways.");
    ImGui::SameLine();
    ImGui::BeginDisabled(!stored || calibrating);
    if (ImGui::Button("Clear calibration")) WiiRemoteInput::ClearAccelCalibration();
    ImGui::EndDisabled();
    // A message from the calibration comes first; the stored offset shows only when there is none.
    if (const char* message = WiiRemoteInput::AccelCalibrationMessage())
      ImGui::TextWrapped("%s", message);
    else if (stored)
      ImGui::TextDisabled("Stored offset: x %+.3f  y %+.3f  z %+.3f g", c.wii_accel_offset_x.value_or(0),
                          c.wii_accel_offset_y.value_or(0), c.wii_accel_offset_z.value_or(0));
    else
      ImGui::TextDisabled(
          "Not calibrated (using SDL's zero point; see console.log for \"fallback accelerometer calibration\").");
  }
  ImGui::EndMenu();
}

// Sets all twelve rows from a list of names, in the pad layer and in the config. Only plain names
// are written, so an axis falls back to the threshold of its table entry.
void ApplyPreset(uint32_t p, const std::array<const char*, 12>& preset) {
  for (size_t i = 0; i < kGameCubeButtons.size(); ++i) {
    const auto* item = ControllerNames::FindNativeButton(preset[i]);
    // A name that isn't in the table leaves its row untouched instead of unmapping it.
    if (!item) continue;
    PADSetButtonMapping(p, {item->code, kGameCubeButtons[i].bits});
    // A preset has no second bindings, so -1 removes the old one. The opened rows are folded up
    // below for the same reason.
    PADSetAltButtonMapping(p, {-1, kGameCubeButtons[i].bits});
    RuntimeConfigFile::SetControllerButton(i, preset[i]);
  }
  P().altRowExpanded.fill(false);
  PADSerializeMappings();
}

// Accepts a null list and returns the first row with these bits. The pointer leads into the pad
// layer's table, so fetch the table and search again after a change that may rewrite it.
const PADButtonMapping* Find(const PADButtonMapping* list, uint32_t count, uint16_t bits) {
  for (uint32_t i = 0; list && i < count; ++i)
    if (list[i].padButton == bits) return &list[i];
  return nullptr;
}

// One binding button and, for an axis, its threshold slider.
void BindingGroup(uint32_t p, size_t row, const PADButtonMapping& m, bool alt, float w) {
  const uint16_t bits = kGameCubeButtons[row].bits;
  const uint32_t code = static_cast<uint32_t>(m.nativeButton);
  ImGui::BeginGroup();
  // An empty second binding reads "None". The hidden endings keep the row's two buttons apart even
  // when both show the same label.
  const std::string text =
      std::string(alt && m.nativeButton == -1 ? "None" : NativeLabel(code)) + (alt ? "##alt" : "##primary");
  if (ImGui::Button(text.c_str(), ImVec2(w, 0)))
    BeginRebind(RebindKind::GamepadButton, bits, kGameCubeButtons[row].label, alt);
  if (IsAxisCode(code)) {
    // The threshold sits in bits 8 to 15 as a percentage: 0x13205 holds 0x32, which is 50.
    int threshold = int((code >> 8) & 0xFF);
    ImGui::SetNextItemWidth(w);
    // The clamp flag also covers a number typed into the slider, so the value stays within the 1
    // to 100 that ConfiguredNativeButton accepts.
    if (ImGui::SliderInt(alt ? "##altThreshold" : "##primaryThreshold", &threshold, 1, 100, "Threshold: %d%%",
                         ImGuiSliderFlags_AlwaysClamp)) {
      // Replaces the threshold and keeps the rest of the code: moving 0x13205 to 70 (0x46) gives
      // 0x14605. It takes effect while the slider is still being dragged.
      const PADButtonMapping changed{static_cast<int32_t>((code & ~0xFF00u) | (uint32_t(threshold) << 8)), bits};
      if (alt)
        PADSetAltButtonMapping(p, changed);
      else
        PADSetButtonMapping(p, changed);
    }
    // The file is written once the slider is let go.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
      // The text is rebuilt from the pad layer, so the row's other binding is written along with
      // the changed one.
      RuntimeConfigFile::SetControllerButton(row, ButtonConfigText(p, bits));
      PADSerializeMappings();
    }
  }
  ImGui::EndGroup();
}

// Draws one text field per control, each backed by a buffer in Page. The bindings are the source
// and the buffers are working copies, so typing changes nothing until Enter hands the text to
// SetExpression.
void DrawExpressions(uint32_t p) {
  Page& page = P();
  SeparatorText("Expressions (Dolphin syntax)");
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440);
  ImGui::TextDisabled(
      "Optional. An expression overrides nothing: its result is combined with the button mapping above. Operators ! "
      "& | ^ and functions if, min, max, clamp, timer, toggle, hold, tap, pulse, smooth, deadzone behave as they do "
      "in Dolphin.");
  ImGui::PopTextWrapPos();
  // Buffers are filled only on a change of port or after an import. Doing it every frame would
  // wipe out what the player is typing.
  if (p != page.loadedPort || !page.loaded) {
    for (int c = 0; c < InputBindings::kControlCount; ++c)
      page.buffers[size_t(c)] = p > 3 ? std::string() : InputBindings::GetExpression(int(p), c);
    for (auto& e : page.errors) e.clear();
    page.loadedPort = p;
    page.loaded = true;
  }
  if (ImGui::Button("Import from Dolphin")) {
    std::string status, error;
    // Dolphin numbers its pads from 1 and the ports here start at 0, so port 0 reads [GCPad1]. A
    // negative result means failure, and the error text is shown in place of the status.
    if (InputBindings::ImportDolphinConfig(InputBindings::DefaultDolphinConfigPath(), int(p) + 1, int(p), status,
                                           error) < 0) {
      page.importStatus = error;
    } else {
      page.importStatus = status;
      for (auto& e : page.errors) e.clear();
      // The buffers were already loaded above for this frame, so clearing the flag brings the
      // imported text in on the next one.
      page.loaded = false;
    }
  }
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Reads [GCPad%d] from $XDG_CONFIG_HOME/dolphin-emu/GCPadNew.ini (~/.config/dolphin-emu),\n"
        "~/.dolphin-emu/Config/GCPadNew.ini, or GCPadNew.ini next to the executable.",
        int(p) + 1);
  if (!page.importStatus.empty()) ImGui::TextDisabled("%s", page.importStatus.c_str());
  for (int c = 0; c < InputBindings::kControlCount; ++c) {
    ImGui::PushID(2000 + c);
    ImGui::SetNextItemWidth(300);
    std::string& buffer = page.buffers[size_t(c)];
    // The size passed is the string's capacity plus its terminating zero. When the text outgrows
    // it, ImGui asks for more room through the resize callback.
    const bool enter = ImGui::InputText(
        InputBindings::kControls[size_t(c)].label, buffer.data(), buffer.capacity() + 1,
        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize,
        [](ImGuiInputTextCallbackData* data) {
          if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
          auto* text = static_cast<std::string*>(data->UserData);
          // Resizing can move the string's storage, so ImGui has to be given the new address
          // straight after.
          text->resize(size_t(data->BufTextLen));
          data->Buf = text->data();
          return 0;
        },
        &buffer);
    if (enter) {
      std::string error;
      // A rejected expression stays in the field with its error beneath it, so it can be
      // corrected. The error goes away on a valid entry, a change of port or an import.
      if (InputBindings::SetExpression(int(p), c, buffer, error))
        page.errors[size_t(c)].clear();
      else
        page.errors[size_t(c)] = error;
    }
    if (p < 4 && InputBindings::IsActive(int(p), c)) {
      ImGui::SameLine();
      ImGui::TextColored(ImVec4(0.4f, 0.9f, 0.4f, 1.0f), "active");
    }
    if (!page.errors[size_t(c)].empty())
      ImGui::TextColored(ImVec4(1.0f, 0.65f, 0.3f, 1.0f), "%s", page.errors[size_t(c)].c_str());
    ImGui::PopID();
  }
}
}  // namespace

// Draws the page from top to bottom for the selected port. It returns early when the keyboard runs
// the port, when no controller is connected, or when the port has no full button table, so later
// sections can rely on a mapped gamepad.
void DrawControllerSettings() {
  State& s = S();
  Page& page = P();
  Options& o = s.options;
  ImGui::TextUnformatted("Every connected gamepad controls Fennick (player 1), mapped for its type.");
  ImGui::TextDisabled("Pick the controller type or remap buttons below, under Presets and Button mapping on this page.");
  ImGui::Separator();
  for (uint32_t port = 0; port < 4; ++port) {
    if (port) ImGui::SameLine();
    const std::string label = "Port " + std::to_string(port + 1);
    if (ImGui::RadioButton(label.c_str(), s.controllerPort == port)) s.controllerPort = port;
  }
  ImGui::Separator();
  const uint32_t p = s.controllerPort;
  // Opened second-binding rows belong to one port, so they fold up when another is chosen.
  if (page.altRowExpandedPort != int32_t(p)) {
    page.altRowExpanded.fill(false);
    page.altRowExpandedPort = int32_t(p);
  }
  if (DrawKeyboardMode(p)) return;

  ImGui::Separator();
  const char* assigned = PADGetName(p);
  ImGui::Text("Assigned: %s", assigned ? assigned : "None");
  if (ImGui::MenuItem("Unassign controller")) {
    PADClearPort(p);
    // With the remembered indices gone, a controller that comes back to the port gets its
    // configured bindings again.
    ResetConfiguredControllers();
  }
  ImGui::Separator();
  controller_mapping_wizard::DrawSetupList();
  // Stands before the controller count check, so a remote can be paired while nothing is
  // connected.
  DrawWiiRemoteMenu(p);
  if (PADCount() == 0) {
    ImGui::TextDisabled("No controller connected");
    return;
  }
  if (ImGui::BeginMenu("Assign connected controller")) {
    for (uint32_t i = 0; i < PADCount(); ++i) {
      ImGui::PushID(int(i));
      const char* name = PADGetNameForControllerIndex(i);
      if (ImGui::MenuItem(name ? name : "Unknown controller")) {
        PADSetPortForIndex(i, int32_t(p));
        // The reset has to come before the apply, which skips ports whose index it remembers. Both
        // run before the tables are read below, so the rows show the new controller's bindings.
        ResetConfiguredControllers();
        ApplyConfiguredMappings();
      }
      ImGui::PopID();
    }
    ImGui::EndMenu();
  }
  uint32_t count = 0, altCount = 0;
  PADButtonMapping* mappings = PADGetButtonMappings(p, &count);
  // A port without a controller gives no table. The rows below expect twelve buttons, the same
  // number ApplyConfiguredMappings insists on.
  if (!mappings || count != 12) {
    ImGui::TextDisabled("Assign a controller to edit its buttons");
    return;
  }
  PADButtonMapping* alts = PADGetAltButtonMappings(p, &altCount);
  if (altCount != 12) alts = nullptr;

  SeparatorText("Presets");
  if (ImGui::Button("GameCube")) {
    // The defaults come from the pad layer, so they are read back to find the names to write to
    // the config. A code without a table entry is written as "unmapped".
    PADRestoreDefaultMapping(p);
    mappings = PADGetButtonMappings(p, &count);
    for (size_t i = 0; i < kGameCubeButtons.size(); ++i) {
      const PADButtonMapping* m = Find(mappings, count, kGameCubeButtons[i].bits);
      const auto* item = m ? NativeItemForCode(static_cast<uint32_t>(m->nativeButton)) : nullptr;
      RuntimeConfigFile::SetControllerButton(i, item ? item->name : "unmapped");
    }
    page.altRowExpanded.fill(false);
    PADSerializeMappings();
  }
  ImGui::SameLine();
  if (ImGui::Button("Classic Controller Pro")) ApplyPreset(p, kClassicProPreset);
  ImGui::SameLine();
  if (ImGui::Button("PlayStation")) ApplyPreset(p, kPlayStationPreset);
  // A preset may have changed the tables since they were first read, so pointers and counts are
  // taken again before the rows are drawn.
  mappings = PADGetButtonMappings(p, &count);
  alts = PADGetAltButtonMappings(p, &altCount);
  if (altCount != 12) alts = nullptr;

  SeparatorText("Button mapping");
  ImGui::TextDisabled("LT / L2 = left trigger. RT / R2 = right trigger.");
  ImGui::TextDisabled("LB / L1 = left shoulder. RB / R1 = right shoulder.");
  ImGui::TextDisabled("Click a binding, then press an input. No input for 10 seconds clears it.");
  const ImGuiStyle& style = ImGui::GetStyle();
  // One label sets the width for the whole column, so the buttons line up whatever they are bound
  // to.
  const float w = ImGui::CalcTextSize("Right shoulder (RB / R1)").x + ImGui::GetFrameHeight() + 2 * style.FramePadding.x;
  // Each row shows the primary binding, then the second one or a "+" to add it, then the button's
  // label. A button missing from the primary table gets no row.
  for (size_t row = 0; row < kGameCubeButtons.size(); ++row) {
    const uint16_t bits = kGameCubeButtons[row].bits;
    const PADButtonMapping* primary = Find(mappings, count, bits);
    if (!primary) continue;
    ImGui::PushID(int(row));
    BindingGroup(p, row, *primary, false, w);
    if (const PADButtonMapping* alt = alts ? Find(alts, altCount, bits) : nullptr) {
      // An empty second binding is folded into the "+" until the player opens it. After that, the
      // row shows a "None" button even if the capture is cancelled.
      if (alt->nativeButton == -1 && !page.altRowExpanded[row]) {
        ImGui::SameLine();
        if (ImGui::SmallButton("+")) {
          page.altRowExpanded[row] = true;
          BeginRebind(RebindKind::GamepadButton, bits, kGameCubeButtons[row].label, true);
        }
        Tooltip("Add a second binding; pressing either one works");
      } else {
        ImGui::SameLine();
        ImGui::TextUnformatted("or");
        ImGui::SameLine();
        BindingGroup(p, row, *alt, true, w);
      }
    }
    ImGui::SameLine();
    ImGui::TextUnformatted(kGameCubeButtons[row].label);
    ImGui::PopID();
  }

  DrawExpressions(p);

  SeparatorText("Vibration");
  if (ImGui::Checkbox("Controller vibration", &o.rumbleEnabled)) {
    PAD_HLE_SetRumbleEnabled(o.rumbleEnabled);
    WriteControllerBool("rumble", RuntimeConfigFile::Get().controller.rumble, o.rumbleEnabled);
    if (!o.rumbleEnabled) {
      // Switching vibration off also stops all four ports at once, so a motor that is already
      // running doesn't carry on.
      const uint32_t stop[4] = {PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD, PAD_MOTOR_STOP_HARD};
      PADControlAllMotors(stop);
    }
  }
  Tooltip("Applies to every port.");
}

}  // namespace settings_overlay
