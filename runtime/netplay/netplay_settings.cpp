// The netplay interface's settings screen: video options through the settings
// overlay's option functions, keyboard keys through Keybinds.
#include <imgui.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "runtime/input/keybinds.h"
#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_ui.h"
#include "runtime/video/display_settings.h"

namespace NetplayUi {

namespace {

// Set as a whole by InstallSettingsHooks. Each wrapper below tests its own hook first, so an empty
// one makes a getter return its fallback and a setter do nothing.
SettingsHooks g_options;

// The overlay's options through the installed hooks.
namespace so {
// A positive value is a fixed scale; zero or less means the picture matches the screen, which
// turns off the resolution row.
float RenderScale() { return g_options.renderScale ? g_options.renderScale() : 1.0f; }
void SetRenderScale(float scale) {
  if (g_options.setRenderScale) g_options.setRenderScale(scale);
}
// This screen writes 2 for a wide picture and 1 for a narrower one. A current value of 0 is left
// as it is by ChooseResolution and ToggleMatchScreen.
int Aspect() { return g_options.aspect ? g_options.aspect() : 2; }
void SetAspect(int aspect) {
  if (g_options.setAspect) g_options.setAspect(aspect);
}
bool ShowFps() { return g_options.showFps && g_options.showFps(); }
void SetShowFps(bool on) {
  if (g_options.setShowFps) g_options.setShowFps(on);
}
bool FrameGraph() { return g_options.frameGraph && g_options.frameGraph(); }
void SetFrameGraph(bool on) {
  if (g_options.setFrameGraph) g_options.setFrameGraph(on);
}
bool SpinningCoins() { return g_options.spinningCoins && g_options.spinningCoins(); }
void SetSpinningCoins(bool on) {
  if (g_options.setSpinningCoins) g_options.setSpinningCoins(on);
}
bool VSync() { return g_options.vsync && g_options.vsync(); }
void SetVSync(bool on) {
  if (g_options.setVSync) g_options.setVSync(on);
}
}  // namespace so

constexpr uint32_t kWhite = 0xFFFFFFFF;

// 0 is the video tab and 1 the keybinds tab. CloseSettings does not reset it, so the screen
// reopens on the tab last used.
int g_settingsTab = 0;
// The fixed resolution to return to when screen matching is switched off. While matching is on,
// the live scale no longer holds it, so CurrentChoice reads it from here.
float g_lastScale = 1.0f;
bool g_lastWide = true;
std::atomic<bool> g_settingsChanged{false};

// Left and right stop at the ends of the list, while confirm alone steps forward and wraps. With
// seven choices, right on index 6 gives 7 and is held at 6, but confirm goes to 0.
void ChooseResolution(uint32_t bits) {
  const std::vector<VideoChoice> choices = VideoChoices();
  const int last = int(choices.size()) - 1;
  const bool confirm = (bits & kMenuConfirm) && !(bits & (kMenuLeft | kMenuRight));
  int i = CurrentChoice(choices) + ((bits & kMenuLeft) ? -1 : 1);
  if (i > last) i = confirm ? 0 : last;
  if (i < 0) i = confirm ? last : 0;
  const VideoChoice& c = choices[size_t(i)];
  g_lastScale = c.scale;
  g_lastWide = c.wide;
  if (so::Aspect() != 0) so::SetAspect(c.wide ? 2 : 1);
  so::SetRenderScale(c.scale);
  g_settingsChanged = true;
}

// Rows are 1 for resolution, 2 to 6 for the check boxes and 7 for OK; row 0 is the tab bar,
// handled by SettingsInput. A frame that moves the focus does nothing else.
void VideoInput(uint32_t bits) {
  UiState& ui = State();
  const bool matched = so::RenderScale() <= 0;
  const int row = ui.focus;
  // Row 1 is disabled while matching the screen, so up from row 2 skips it and lands on the tabs.
  if (bits & kMenuUp) ui.focus = row == 2 && matched ? 0 : row - 1;
  if (bits & kMenuDown) ui.focus = std::min(row, 6) + 1;
  if (bits & (kMenuUp | kMenuDown)) return;
  if (row == 1 && !matched && (bits & (kMenuLeft | kMenuRight | kMenuConfirm))) ChooseResolution(bits);
  if (!(bits & kMenuConfirm)) return;
  switch (row) {
    case 2: ToggleMatchScreen(); break;
    case 3: so::SetShowFps(!so::ShowFps()); g_settingsChanged = true; break;
    case 4: so::SetFrameGraph(!so::FrameGraph()); g_settingsChanged = true; break;
    case 5: so::SetSpinningCoins(!so::SpinningCoins()); g_settingsChanged = true; break;
    // Does not raise g_settingsChanged: V-Sync is not among the values TakeSettingsChange hands
    // out.
    case 6: so::SetVSync(!so::VSync()); break;
    case 7: CloseSettings(); break;
    default: break;
  }
}

// Rows 1 to 6 are the left column of keys, 7 to 12 the right one, 13 is Reset Defaults and 14 is
// OK. A key's action index is its row minus one.
void KeybindsInput(uint32_t bits) {
  UiState& ui = State();
  const int row = ui.focus;
  if (row >= 13) {
    if (bits & (kMenuLeft | kMenuRight)) ui.focus = row == 13 ? 14 : 13;
    else if (bits & kMenuUp) ui.focus = row == 13 ? 6 : 12;
    else if ((bits & kMenuConfirm) && row == 13) Keybinds::ResetDefaults();
    else if ((bits & kMenuConfirm) && row == 14) CloseSettings();
    return;
  }
  // Position within the column: row 9 gives 2, the third key on the right, and left from there
  // leads to row 3.
  const int r = (row - 1) % 6;
  const bool left = row <= 6;
  if (bits & kMenuUp) ui.focus = r == 0 ? 0 : ui.focus - 1;
  if (bits & kMenuDown) ui.focus = r == 5 ? (left ? 13 : 14) : ui.focus + 1;
  if (((bits & kMenuLeft) && !left) || ((bits & kMenuRight) && left)) ui.focus = left ? row + 6 : row - 6;
  // Uses the row from before any move in this frame. Once a capture runs, SettingsInput stops
  // calling this method until it ends.
  if (bits & kMenuConfirm) Keybinds::BeginCapture(row - 1);
}

void CheckRow(const Canvas& c, const std::string& label, float y, int row, bool ticked) {
  Button(c, label, 24, y, 470, State().focus == row, true, State().frames, 30, 37);
  const float s = c.view.scale;
  // Canvas y grows upwards and ImGui's downwards, hence the subtraction.
  const ImVec2 b(c.view.x - 185 * s, c.view.y - y * s);
  const ImVec2 lo(b.x - 15 * s, b.y - 15 * s), hi(b.x + 15 * s, b.y + 15 * s);
  // The top byte of an ImGui colour is its alpha, so the box fades with the canvas: at 0.5 it
  // becomes 120.
  c.list->AddRectFilled(lo, hi, 0xFFFFFFu | uint32_t(int(240 * c.alpha)) << 24, 5 * s);
  c.list->AddRect(lo, hi, 0x0A2030u | uint32_t(int(230 * c.alpha)) << 24, 5 * s, 0, 3 * s);
  if (ticked) {
    const ImVec2 tick[3] = {{b.x - 9 * s, b.y}, {b.x - 2 * s, b.y + 8 * s}, {b.x + 10 * s, b.y - 9 * s}};
    c.list->AddPolyline(tick, 3, 0x28A028u | uint32_t(int(255 * c.alpha)) << 24, 0, 5 * s);
  }
  g_hits.push_back({0, y, 480, 41, row, kMenuConfirm});
}

void DrawVideoTab(const Canvas& c) {
  const UiState& ui = State();
  const float s = so::RenderScale();
  const std::vector<VideoChoice> choices = VideoChoices();
  // The index is valid because VideoChoices never returns an empty list and CurrentChoice falls
  // back to 0.
  const VideoChoice& cur = choices[size_t(CurrentChoice(choices))];
  Text(c, "Resolution", -300, 123, 26, 0, s > 0 ? kWhite : 0xA0A0A0FF);
  char value[48];
  // %g drops trailing zeros and the line count is the scale times 480, so 1.5 reads "1.5x (720p)".
  if (cur.wide) std::snprintf(value, sizeof value, "%gx Ultrawide", double(cur.scale));
  else std::snprintf(value, sizeof value, "%gx (%dp)", double(cur.scale), int(std::lroundf(cur.scale * 480)));
  Button(c, value, 105, 123, 270, ui.focus == 1, s > 0, ui.frames, 30, 37);
  Arrow(c, -50, 123, false, ui.focus == 1, s > 0);
  Arrow(c, 260, 123, true, ui.focus == 1, s > 0);
  // No hit areas while matching the screen, in step with VideoInput ignoring row 1 then.
  if (s > 0) {
    g_hits.push_back({-50, 123, 54, 41, 1, kMenuLeft});
    g_hits.push_back({260, 123, 54, 41, 1, kMenuRight});
    // The value itself sends right, not confirm, so it stops at the last choice instead of
    // wrapping.
    g_hits.push_back({105, 123, 276, 41, 1, kMenuRight});
  }
  CheckRow(c, "Match Screen Resolution", 80, 2, s <= 0);
  CheckRow(c, "Show FPS Counter", 37, 3, so::ShowFps());
  CheckRow(c, "Frametime Graph", -6, 4, so::FrameGraph());
  CheckRow(c, "Spinning Coins", -49, 5, so::SpinningCoins());
  CheckRow(c, "V-Sync", -92, 6, so::VSync());
  const char* text;
  switch (ui.focus) {
    case 4: text = "How long each frame took, under the FPS counter."; break;
    case 5: text = "Animated coins and blocks. Off saves a little GPU work."; break;
    case 6: text = "No tearing: frames wait for the display, the game keeps its pace."; break;
    default:
      if (s <= 0) text = "The screen's own resolution, filling the whole screen.";
      else if (DisplaySettings::SurfaceWide())
        text = cur.wide ? "Fills the whole screen with a wider view." : "16:9, with black bars at the sides.";
      else text = "Rendered at this many lines, then scaled to the screen.";
  }
  Text(c, text, 0, -133, 21, 1, kWhite);
  Button(c, "OK", 0, -177, 232, ui.focus == 7, true, ui.frames, 30, 53);
  g_hits.push_back({0, -177, 240, 60, 7, kMenuConfirm});
}

void DrawKeybindsTab(const Canvas& c) {
  const UiState& ui = State();
  const int k = Keybinds::Capturing();
  for (int i = 0; i < Keybinds::kActionCount; ++i) {
    const float x0 = i < 6 ? -178.0f : 178.0f;
    const float y = 122 - 44.0f * float(i % 6);
    Text(c, Keybinds::ActionName(i), x0 - 168, y, 21, 0, kWhite);
    const std::string label = k == i ? "Press a key..." : Keybinds::KeyLabel(i);
    // Longer labels get smaller type to fit the button: "Press a key..." has 14 characters and is
    // drawn at 19.
    const float size = label.size() >= 17 ? 17 : label.size() >= 12 ? 19 : 22;
    Button(c, label, x0 + 78, y, 172, ui.focus == i + 1, true, ui.frames, size, 38);
    g_hits.push_back({x0 + 78, y, 178, 42, i + 1, kMenuConfirm});
  }
  Text(c, k >= 0 ? "Press the new key (Esc cancels)." : "Controllers: F10 > Controls.", 0, -140, 20, 1, kWhite);
  Button(c, "Reset Defaults", -126, -177, 232, ui.focus == 13, true, ui.frames, 26, 53);
  Button(c, "OK", 126, -177, 232, ui.focus == 14, true, ui.frames, 30, 53);
  g_hits.push_back({-126, -177, 240, 60, 13, kMenuConfirm});
  g_hits.push_back({126, -177, 240, 60, 14, kMenuConfirm});
}

}  // namespace

void InstallSettingsHooks(const SettingsHooks& hooks) { g_options = hooks; }

int SettingsTab() { return g_settingsTab; }
void SetSettingsTab(int tab) { g_settingsTab = tab; }

// Sorted by scale, with the wide variant straight after the plain one, so on a wide surface right
// goes from 1x to 1x Ultrawide and then to 1.5x. ChooseResolution steps through this order.
std::vector<VideoChoice> VideoChoices() {
  std::vector<VideoChoice> choices;
  const bool wide = DisplaySettings::SurfaceWide();
  for (float scale : {0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f}) {
    choices.push_back({scale, false});
    if (wide) choices.push_back({scale, true});
  }
  return choices;
}

// Looks for the live scale, or the remembered one while matching the screen, then for 1x of the
// same width. An unlisted 2.5 on a surface that is not wide thus yields index 2, the 1x entry.
int CurrentChoice(const std::vector<VideoChoice>& choices) {
  const float rs = so::RenderScale();
  const float s = rs > 0 ? rs : g_lastScale;
  // Wide entries exist only on a wide surface; without this condition, aspect 2 elsewhere would
  // match no entry.
  const bool w = (rs > 0 ? so::Aspect() == 2 : g_lastWide) && DisplaySettings::SurfaceWide();
  for (float want : {s, 1.0f}) {
    for (int i = int(choices.size()) - 1; i >= 0; --i) {
      if (std::fabs(choices[size_t(i)].scale - want) <= 0.01f && choices[size_t(i)].wide == w) return i;
    }
  }
  return 0;
}

void ToggleMatchScreen() {
  float scale;
  int aspect;
  if (so::RenderScale() > 0) {
    // Must be read before the setters below overwrite the live values.
    g_lastScale = so::RenderScale();
    g_lastWide = so::Aspect() == 2;
    aspect = 2;
    scale = 0;
  } else {
    scale = g_lastScale;
    // A remembered wide picture gives 2 on a wide surface and 1 on any other.
    aspect = g_lastWide ? int(DisplaySettings::SurfaceWide()) + 1 : 1;
  }
  if (so::Aspect() != 0) so::SetAspect(aspect);
  so::SetRenderScale(scale);
  g_settingsChanged = true;
}

bool TakeSettingsChange(float& scale, bool& showFps, int& aspect, bool& spinningCoins, bool& frameGraph) {
  // The exchange consumes the flag, so several changes between two calls are reported once, with
  // the values current at the call. On false the outputs stay untouched.
  if (!g_settingsChanged.exchange(false)) return false;
  scale = so::RenderScale();
  showFps = so::ShowFps();
  aspect = so::Aspect();
  spinningCoins = so::SpinningCoins();
  frameGraph = so::FrameGraph();
  return true;
}

void SettingsInput(uint32_t bits) {
  // While a key is being captured the menu bits are dropped, so they cannot also move the focus or
  // close the screen.
  if (Keybinds::Capturing() >= 0) {
    Keybinds::PollCapture();
    return;
  }
  UiState& ui = State();
  if (ui.focus == 0) {
    if (bits & (kMenuLeft | kMenuRight)) g_settingsTab = (bits & kMenuLeft) ? 0 : 1;
    else if (bits & kMenuConfirm) g_settingsTab = 1 - g_settingsTab;
    else if (bits & kMenuDown) ui.focus = g_settingsTab == 1 ? 1 : so::RenderScale() <= 0 ? 2 : 1;
    else if (bits & kMenuBack) CloseSettings();
    return;
  }
  // A back closes the screen; the rest of the frame's bits still apply to
  // the row that had the focus.
  const int focus = ui.focus;
  const bool closing = (bits & kMenuBack) != 0;
  if (closing) CloseSettings();
  // CloseSettings may have zeroed the focus. KeybindsInput needs a row of at least 1, since row 0
  // would give it a negative column position and action index.
  ui.focus = focus;
  if (g_settingsTab == 0) VideoInput(bits & ~kMenuBack);
  else KeybindsInput(bits & ~kMenuBack);
  // The row handler may have moved the focus again, so it is reset last.
  if (closing) ui.focus = 0;
}

void DrawSettings(const Canvas& c) {
  const UiState& ui = State();
  Window(c, 440, 720);
  Button(c, "Video", -125, 178, 220, ui.focus == 0 && g_settingsTab == 0, g_settingsTab == 0, ui.frames, 30, 53);
  // The tab hits carry left and right because SettingsInput maps those on row 0 to a fixed tab,
  // whereas confirm would toggle.
  g_hits.push_back({-125, 178, 228, 60, 0, kMenuLeft});
  Button(c, "Keybinds", 125, 178, 220, ui.focus == 0 && g_settingsTab == 1, g_settingsTab == 1, ui.frames, 30, 53);
  g_hits.push_back({125, 178, 228, 60, 0, kMenuRight});
  if (g_settingsTab == 0) DrawVideoTab(c);
  else DrawKeybindsTab(c);
}

void CloseSettings() {
  UiState& ui = State();
  // When the Couch screen is already showing there is no screen change, so focus, frame count and
  // pending input are cleared by hand.
  if (ui.screen != Couch) {
    Show(Couch);
  } else {
    ui.focus = ui.frames = 0;
    ui.pendingBits = 0;
  }
  // A one-time mark: closing clears it and leaves the toggle focus alone. Without it, the focus
  // goes to toggle item 1.
  if (ui.settingsFromMenu) {
    ui.settingsFromMenu = false;
  } else {
    ui.toggleFocused = true;
    ui.toggleItem = 1;
  }
}

}  // namespace NetplayUi
