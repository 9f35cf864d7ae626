/*
 * Builds an SDL game controller mapping by asking for one control per step, then applies it and
 * stores it in gamecontrollerdb.txt. Start picks the device, HandleSdlEvent passes its events to
 * the handlers below, and each accepted control goes through AdvanceStep to the next prompt. Once
 * all steps are captured or skipped, Draw offers Save, which writes the line that
 * LoadPersistedMappings can apply again on a later run. Everything shares g_wizard without a lock,
 * so events and drawing belong on one thread.
 */
#include "runtime/input/controller_mapping_wizard.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/config/config_file_io.h"
#include "runtime/config/runtime_config_file.h"

namespace controller_mapping_wizard {

// The order is part of the logic: HandleButtonDown and HandleHatMotion accept steps 0 to 11 by
// index, so the four stick steps must stay last. The keys are SDL mapping field names and go into
// the saved line as they stand.
const std::array<StepInfo, kStepCount> kSteps = {{
    {"a", "Press the button for A (accelerate / select)", StepKind::Button},
    {"b", "Press the button for B (brake / back)", StepKind::Button},
    {"x", "Press the button for X", StepKind::Button},
    {"y", "Press the button for Y", StepKind::Button},
    {"start", "Press the button for pause (Start)", StepKind::Button},
    {"rightshoulder", "Press the button for rear view (Z)", StepKind::Button},
    {"lefttrigger", "Press or pull the control for using items (L)", StepKind::Trigger},
    {"righttrigger", "Press or pull the control for hop / drift (R)", StepKind::Trigger},
    {"dpup", "Press D-pad Up", StepKind::Button},
    {"dpdown", "Press D-pad Down", StepKind::Button},
    {"dpleft", "Press D-pad Left", StepKind::Button},
    {"dpright", "Press D-pad Right", StepKind::Button},
    {"leftx", "Move the Control Stick LEFT", StepKind::Stick},
    {"lefty", "Move the Control Stick UP", StepKind::Stick},
    {"rightx", "Move the C-Stick LEFT (or Skip)", StepKind::Stick},
    {"righty", "Move the C-Stick UP (or Skip)", StepKind::Stick},
}};

namespace {

// A default-constructed Wizard is the inactive state. step runs from 0 to kStepCount, where
// kStepCount means that all prompts are done and the result awaits Save. Bindings at or after the
// current step are empty, because Back clears the ones it returns to.
struct Wizard {
  bool active = false;
  SDL_JoystickID joystickId = -1;
  SDL_Joystick* joystick = nullptr;
  // True when Start opened the joystick itself; otherwise the handle belongs to a gamepad opened
  // elsewhere and must not be closed here.
  bool openedByWizard = false;
  std::string deviceName;
  int step = 0;
  // Empty for a step that was skipped or not reached yet.
  std::array<std::optional<std::string>, kStepCount> bindings;
  std::vector<int16_t> axisRest;
  int64_t coolDownDeadline = 0;
  std::string status;
};

Wizard g_wizard;
ClockFn g_clock = nullptr;

int64_t Now() {
  if (g_clock) return g_clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Movement is judged against these values because an axis need not rest at 0; some triggers rest
// near -32768.
void RecordRest() {
  g_wizard.axisRest.clear();
  const int axes = g_wizard.joystick ? SDL_JoystickNumAxes(g_wizard.joystick) : 0;
  for (int i = 0; i < axes; ++i) g_wizard.axisRest.push_back(SDL_JoystickGetAxis(g_wizard.joystick, i));
}

// Runs whenever the step changes. HandleSdlEvent ignores input until the deadline, so the tail of
// one press does not also answer the next prompt.
void Restart() {
  g_wizard.coolDownDeadline = Now() + kCoolDownNs;
  RecordRest();
}

// Assigning a fresh Wizard also clears the joystick pointer, so a second call cannot close the
// handle twice.
void StopWizard() {
  if (g_wizard.openedByWizard && g_wizard.joystick) SDL_JoystickClose(g_wizard.joystick);
  g_wizard = Wizard{};
}

// An empty binding records a skipped step.
void AdvanceStep(std::optional<std::string> binding) {
  if (g_wizard.step >= kStepCount) return;
  g_wizard.bindings[size_t(g_wizard.step)] = std::move(binding);
  ++g_wizard.step;
  Restart();
}

bool AlreadyBound(std::string_view binding) {
  for (const auto& b : g_wizard.bindings)
    if (b && *b == binding) return true;
  return false;
}

// A duplicate leaves the step where it is and only sets the message, so the player can try another
// control.
void Capture(std::string binding, const char* duplicateMessage) {
  if (AlreadyBound(binding)) {
    g_wizard.status = duplicateMessage;
    return;
  }
  g_wizard.status.clear();
  AdvanceStep(std::move(binding));
}

// Button 3 is recorded as "b3". Trigger steps accept buttons too, since some pads have digital
// triggers; stick steps do not.
void HandleButtonDown(const SDL_JoyButtonEvent& e) {
  if (g_wizard.step > 11) return;
  Capture("b" + std::to_string(e.button), "That button is already bound");
}

void HandleHatMotion(const SDL_JoyHatEvent& e) {
  if (g_wizard.step > 11) return;
  const uint8_t v = e.value;
  // Centre and diagonal positions match none of the four values and are ignored. Up on hat 0 is
  // recorded as "h0.1".
  if (v != SDL_HAT_UP && v != SDL_HAT_RIGHT && v != SDL_HAT_DOWN && v != SDL_HAT_LEFT) return;
  Capture("h" + std::to_string(e.hat) + "." + std::to_string(v), "That direction is already bound");
}

// Turns axis travel since the start of the step into a binding. A trigger resting at -32768 and
// pulled to -20000 has moved 12768, past its limit of 10000, and gives "a4" for axis 4. A stick
// axis resting at 0 and pushed to 17000 moved the opposite way from the prompt, so it gives "a0~"
// for axis 0, where "~" marks inversion.
void HandleAxisMotion(const SDL_JoyAxisEvent& e) {
  // The index is in range because HandleSdlEvent returns early once step reaches kStepCount.
  const StepKind kind = kSteps[size_t(g_wizard.step)].kind;
  if (kind == StepKind::Button) return;
  if (e.axis >= g_wizard.axisRest.size()) return;
  const int rest = g_wizard.axisRest[e.axis];
  // Computed as int, since the distance can reach 65535, which does not fit in 16 bits.
  const int delta = int(e.value) - rest;
  if (std::abs(delta) < (kind == StepKind::Stick ? 16000 : 10000)) return;
  const std::string plain = "a" + std::to_string(e.axis);
  // Both spellings are checked so that one axis cannot serve two steps in opposite directions.
  if (AlreadyBound(plain) || AlreadyBound(plain + "~")) {
    g_wizard.status = "That axis is already bound";
    return;
  }
  // Stick prompts ask for left or up (the negative direction); a trigger rises when pulled.
  const bool inverted = kind == StepKind::Stick ? delta > 0 : delta < 0;
  g_wizard.status.clear();
  AdvanceStep(inverted ? plain + "~" : plain);
}

std::string GuidText(SDL_Joystick* joystick) {
  // Room for 32 hexadecimal digits and the terminator.
  char text[33] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), text, sizeof text);
  return text;
}

void Log(const std::string& line) { std::fprintf(stderr, "[runtime-config] %s\n", line.c_str()); }

}  // namespace

void SetClockForTesting(ClockFn clock) { g_clock = clock; }

std::filesystem::path MappingDbPath() {
  return RuntimeConfigFile::ApplicationDataDirectory() / "gamecontrollerdb.txt";
}

void LoadPersistedMappings() {
  std::string bytes;
  if (ConfigFileIo::ReadWholeFile(MappingDbPath(), bytes) != ConfigFileIo::ReadStatus::Read) return;
  int applied = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    // With no newline left, end is npos: raw has already taken the whole remainder, and emptying
    // rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string line(ConfigFileIo::Trim(raw));
    if (line.empty() || line.front() == '#') continue;
    // SDL returns 1 for a new mapping and 0 for an updated one, so only a negative result is a
    // rejection. A rejected line is logged and the following ones are still tried.
    if (SDL_GameControllerAddMapping(line.c_str()) < 0)
      Log("gamecontrollerdb.txt: rejected mapping: " + line + " (" + SDL_GetError() + ")");
    else
      ++applied;
  }
  if (applied > 0)
    Log("gamecontrollerdb.txt: applied " + std::to_string(applied) + " custom mapping" + (applied == 1 ? "" : "s"));
}

// Lists two kinds of device: joysticks SDL has no mapping for, and opened gamepads whose mapping
// lacks leftx or lefty although the device has at least two axes.
std::vector<SetupCandidate> SetupCandidates() {
  std::vector<SetupCandidate> out;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    const char* sdlName = SDL_JoystickNameForIndex(i);
    const std::string name = sdlName ? sdlName : "Unknown controller";
    if (!SDL_IsGameController(i)) {
      out.push_back({id, name, false});
      continue;
    }
    SDL_GameController* gamepad = SDL_GameControllerFromInstanceID(id);
    // The lookup finds only gamepads that are already open, so a recognised but unopened one is
    // not listed.
    if (!gamepad) continue;
    char* mapping = SDL_GameControllerMappingForDeviceIndex(i);
    if (!mapping) continue;
    const std::string_view text = mapping;
    const bool lacksStick = text.find("leftx:") == std::string_view::npos || text.find("lefty:") == std::string_view::npos;
    // text points into this buffer, so the searches above must finish before it is freed.
    SDL_free(mapping);
    if (lacksStick && SDL_JoystickNumAxes(SDL_GameControllerGetJoystick(gamepad)) >= 2) out.push_back({id, name, true});
  }
  return out;
}

// Ends any earlier run first, so on failure the wizard is left inactive.
bool Start(SDL_JoystickID id) {
  StopWizard();
  SDL_Joystick* joystick = nullptr;
  bool opened = false;
  if (SDL_GameController* gamepad = SDL_GameControllerFromInstanceID(id)) {
    joystick = SDL_GameControllerGetJoystick(gamepad);
  } else {
    const int count = SDL_NumJoysticks();
    // SDL_JoystickOpen takes a device index, not an instance ID, hence the search.
    for (int i = 0; i < count && !joystick; ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) joystick = SDL_JoystickOpen(i);
    opened = joystick != nullptr;
  }
  if (!joystick) {
    Log("controller wizard: failed to open joystick " + std::to_string(id) + ": " + SDL_GetError());
    return false;
  }
  g_wizard.active = true;
  g_wizard.joystickId = id;
  g_wizard.joystick = joystick;
  g_wizard.openedByWizard = opened;
  const char* name = SDL_JoystickName(joystick);
  g_wizard.deviceName = name && *name ? name : "Controller";
  g_wizard.step = 0;
  Restart();
  return true;
}

void HandleSdlEvent(const SDL_Event& event) {
  if (!g_wizard.active) return;
  // Tested before the step and cool-down checks, so unplugging the device or pressing Escape ends
  // the wizard at any point.
  if ((event.type == SDL_JOYDEVICEREMOVED && event.jdevice.which == g_wizard.joystickId) ||
      (event.type == SDL_KEYDOWN && event.key.keysym.scancode == SDL_SCANCODE_ESCAPE)) {
    StopWizard();
    return;
  }
  if (g_wizard.step >= kStepCount || Now() < g_wizard.coolDownDeadline) return;
  switch (event.type) {
    case SDL_JOYBUTTONDOWN:
      if (event.jbutton.which == g_wizard.joystickId) HandleButtonDown(event.jbutton);
      break;
    case SDL_JOYHATMOTION:
      if (event.jhat.which == g_wizard.joystickId) HandleHatMotion(event.jhat);
      break;
    case SDL_JOYAXISMOTION:
      if (event.jaxis.which == g_wizard.joystickId) HandleAxisMotion(event.jaxis);
      break;
    default: break;
  }
}

bool IsActive() { return g_wizard.active; }

void Skip() {
  if (!g_wizard.active || g_wizard.step >= kStepCount) return;
  g_wizard.status.clear();
  AdvanceStep(std::nullopt);
}

// Clears the binding of the step it returns to; otherwise pressing the same control again would be
// refused as a duplicate.
void Back() {
  if (!g_wizard.active || g_wizard.step == 0) return;
  --g_wizard.step;
  g_wizard.bindings[size_t(g_wizard.step)].reset();
  g_wizard.status.clear();
  Restart();
}

void Cancel() { StopWizard(); }

int CurrentStep() { return g_wizard.step; }

const std::optional<std::string>& Binding(int step) {
  // Gives out-of-range steps something that lives long enough to be returned by reference.
  static const std::optional<std::string> none;
  return step >= 0 && step < kStepCount ? g_wizard.bindings[size_t(step)] : none;
}

int CapturedCount() {
  int n = 0;
  for (const auto& b : g_wizard.bindings) n += b ? 1 : 0;
  return n;
}

const std::string& Status() { return g_wizard.status; }
const std::string& DeviceName() { return g_wizard.deviceName; }

// Skipped steps leave no field. With two controls bound the line looks like
// "GUID,Pad,a:b0,leftx:a0,platform:Linux,".
std::string MappingLine() {
  if (!g_wizard.joystick) return {};
  // A comma or a control character in the name would end the field or the line.
  std::string name = g_wizard.deviceName;
  for (char& c : name)
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::string line = GuidText(g_wizard.joystick) + "," + name + ",";
  for (int i = 0; i < kStepCount; ++i)
    if (const auto& b = g_wizard.bindings[size_t(i)]) line += std::string(kSteps[size_t(i)].key) + ":" + *b + ",";
  line += std::string("platform:") + SDL_GetPlatform() + ",";
  return line;
}

// Refuses until every step is passed and at least one control is bound. SDL gets the line first,
// so one it rejects never reaches the file. If only the file write fails, the mapping stays
// applied in SDL and the wizard stays open for another try.
bool Save() {
  if (!g_wizard.active || g_wizard.step < kStepCount || CapturedCount() == 0) return false;
  const std::string line = MappingLine();
  if (SDL_GameControllerAddMapping(line.c_str()) < 0) {
    g_wizard.status = std::string("Failed to apply mapping: ") + SDL_GetError();
    Log("controller wizard: " + g_wizard.status + " (" + line + ")");
    return false;
  }
  const std::filesystem::path path = MappingDbPath();
  const std::string prefix = GuidText(g_wizard.joystick) + ",";
  std::string existing;
  const ConfigFileIo::ReadStatus read = ConfigFileIo::ReadWholeFile(path, existing);
  bool written = false;
  // A database that is there but unreadable is never replaced by a shorter one.
  if (read != ConfigFileIo::ReadStatus::Failed) {
    std::string bytes;
    std::string_view rest = existing;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view kept = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Drops earlier lines for the same GUID, so the new one replaces them; other lines, comments
      // included, are kept.
      if (kept.substr(0, prefix.size()) == prefix) continue;
      // Ending every kept line with a newline also covers a file whose last line had none, so the
      // new mapping starts on its own line.
      bytes.append(kept).push_back('\n');
    }
    bytes.append(line).push_back('\n');
    written = ConfigFileIo::ReplaceFile(path, bytes) == ConfigFileIo::ReplaceStatus::Written;
  }
  if (!written) {
    g_wizard.status = "Failed to save mapping to " + RuntimeConfigFile::PathToUtf8(path);
    Log("controller wizard: " + g_wizard.status);
    return false;
  }
  Log("controller wizard: applied mapping " + line);
  // Comes last because it clears the joystick and the bindings that the line and prefix were built
  // from.
  StopWizard();
  return true;
}

void DrawSetupList() {
  const std::vector<SetupCandidate> candidates = SetupCandidates();
  if (candidates.empty()) return;
  // ImGui 1.86 has no SeparatorText.
  ImGui::Separator();
  ImGui::TextUnformatted("Unrecognized controllers");
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380.0f);
  ImGui::TextDisabled("These devices have no usable gamepad mapping. Set one up by pressing each control when asked.");
  ImGui::PopTextWrapPos();
  for (const SetupCandidate& c : candidates) {
    // The button labels repeat from row to row, so the instance ID is what tells ImGui the rows
    // apart.
    ImGui::PushID(int(c.id));
    ImGui::TextUnformatted(c.name.c_str());
    ImGui::SameLine();
    const bool pressed = ImGui::SmallButton(c.hasMapping ? "Fix mapping" : "Set up");
    if (c.hasMapping && ImGui::IsItemHovered())
      ImGui::SetTooltip("SDL matched a mapping without an analog stick for this device");
    ImGui::PopID();
    if (pressed) Start(c.id);
  }
}

// Both the window's close box and the Cancel button clear open, and the wizard is stopped only
// after the window has been finished.
void Draw() {
  if (!g_wizard.active) return;
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(420.0f, 0.0f), ImGuiCond_Appearing);
  bool open = true;
  if (ImGui::Begin("Controller setup", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted(g_wizard.deviceName.c_str());
    ImGui::Separator();
    const bool capturing = g_wizard.step < kStepCount;
    if (capturing) {
      ImGui::Text("Step %d of %d", g_wizard.step + 1, kStepCount);
      ImGui::Spacing();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400.0f);
      // Read before the Skip button below can move step to kStepCount, which is past the end of
      // kSteps.
      ImGui::TextUnformatted(kSteps[size_t(g_wizard.step)].prompt);
      ImGui::PopTextWrapPos();
      ImGui::Spacing();
      if (ImGui::Button("Skip")) Skip();
      ImGui::SameLine();
      ImGui::BeginDisabled(g_wizard.step == 0);
      if (ImGui::Button("Back")) Back();
      ImGui::EndDisabled();
    } else {
      ImGui::Text("Captured %d of %d controls.", CapturedCount(), kStepCount);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400.0f);
      ImGui::TextDisabled("Save applies the mapping now and remembers it for future launches.");
      ImGui::PopTextWrapPos();
      ImGui::Spacing();
      ImGui::BeginDisabled(CapturedCount() == 0);
      const bool save = ImGui::Button("Save");
      ImGui::EndDisabled();
      ImGui::SameLine();
      const bool back = ImGui::Button("Back");
      if (save) Save();
      else if (back) Back();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) open = false;
    if (!g_wizard.status.empty()) {
      ImGui::Spacing();
      // The status goes through "%s" because it can contain SDL error text or a path with percent
      // signs.
      ImGui::TextColored(ImVec4(1.0f, 0.65f, 0.30f, 1.0f), "%s", g_wizard.status.c_str());
    }
  }
  // ImGui requires End even when Begin returned false.
  ImGui::End();
  // A successful Save has already stopped the wizard, hence the second test.
  if (!open && g_wizard.active) StopWizard();
}

}  // namespace controller_mapping_wizard
