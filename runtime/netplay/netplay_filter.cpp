// The netplay screens' hold on the local Wii Remotes: menu bits from new
// presses, buttons kept from the game, presses made on the screens' behalf,
// taps and their navigation of the game's menus, and the debugging switches.
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/netplay/game_layout.h"
#include "runtime/netplay/game_menus.h"
#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_ui.h"
#include "runtime/netplay/world_map_nav.h"

namespace NetplayUi {

namespace detail {
// Set while the highlight is on the settings button that these screens add to the course menu; the
// game's own cursor stays where it was.
std::atomic<bool> g_menuFocus{false};
std::atomic<bool> g_menuOpenSettings{false};
// The game's cursor entry from which the button was reached: 2 from above, 3 from below. It
// decides whether leaving needs a press passed on to the game.
int g_menuFocusFrom = 0;
}  // namespace detail

namespace {

// Position and presence share one atomic word, so a reader can't see half a tap. Zero means none
// is waiting, and a new tap replaces one not yet taken.
std::atomic<uint64_t> g_tap{0};
bool g_tapScreen = false;
bool g_title = false;
NavState g_nav;

const char* NavName(int kind) {
  static const char* const names[] = {"none", "press", "file select", "select players", "menu cursor", "map walk"};
  return kind >= 0 && kind <= 5 ? names[kind] : "?";
}

// A fraction of the display to 16 bits; NaN counts as 0.
uint32_t TapComponent(float f) {
  if (!(f > 0)) return 0;
  if (f >= 1) return 65535;
  return uint32_t(f * 65535.0f);
}

// The guest's horizontal layout scale, within (lo, hi), else 1.
float GuestLayoutScale(float lo, float hi) {
  // The value is read as raw bits and copied into a float. Zero, NaN or anything else outside the
  // bounds falls back to 1, as does a failed read.
  uint32_t bits;
  if (!Memory::TryRead32(0x8042B084, bits)) return 1;
  float k;
  std::memcpy(&k, &bits, 4);
  return k > lo && k < hi ? k : 1;
}

void ResetNav() {
  g_nav.current = 0;
  g_nav.ticks = g_nav.steps = 0;
  g_nav.done = false;
  g_nav.tapX = g_nav.tapY = 0;
  g_nav.lastDirection = 0;
  g_nav.stuck = 0;
  // A huge position marks that no cursor has been seen yet; Decide tests for it with 1e8.
  g_nav.lastX = g_nav.lastY = 1e9f;
}

void Press(uint32_t mask) { StartNav(NavPress, int(mask)); }

bool In(float v, float centre, float half) { return std::fabs(v - centre) <= half; }

// Takes the next step of the running navigation, called by NavPresses on one tick in eight. The
// button is left in g_nav.current for the ticks between, and setting the kind to NavNone ends the
// navigation.
uint32_t Decide() {
  const MenuProbes& p = Probes();
  switch (g_nav.kind) {
    case NavPress:
      // The first decision sends the mask and the second ends the navigation, which leaves time
      // for the press and its release.
      if (g_nav.steps++ == 0) return g_nav.current = uint32_t(g_nav.target);
      g_nav.kind = NavNone;
      return g_nav.current = 0;
    case NavFileSelect:
    case NavSelectPlayers: {
      // Waiting for the menu also uses up steps, so a menu that doesn't become ready ends the
      // attempt after 16 decisions.
      if (g_nav.done || g_nav.steps >= 16) {
        g_nav.kind = NavNone;
        return g_nav.current = 0;
      }
      g_nav.steps += 1;
      const bool file = g_nav.kind == NavFileSelect;
      if (file ? !p.fileSelectWaiting() : !p.selectPlayersSettled()) return g_nav.current = 0;
      const int a = file ? p.fileSelectRawCursor() : p.selectPlayersCursor();
      std::fprintf(stderr, "[runtime] tap: cursor %d, going to %d\n", a, g_nav.target);
      if (a == g_nav.target) {
        // The confirming press must be held for its ticks, so the navigation is marked done here
        // and ends at the next decision.
        g_nav.done = true;
        return g_nav.current = 0x0100;
      }
      // File select has positions 0 to 2 in the upper row and 3 to 4 in the lower; the player menu
      // has 0 above and 1 to 3 below. So file position 4 is row 1, column 1, and player position 3
      // is row 1, column 2.
      auto row = [&](int pos) { return file ? int(pos > 2) : int(pos != 0); };
      auto column = [&](int pos) { return file ? pos - 3 * row(pos) : pos - row(pos); };
      // The row is settled before the column. From file 0 to position 4 the first press is down
      // (0x0001); if that lands on 3, the next is right (0x0004). These are the directions of a
      // sideways remote.
      if (row(a) == row(g_nav.target)) return g_nav.current = column(g_nav.target) <= column(a) ? 0x0008 : 0x0004;
      return g_nav.current = row(g_nav.target) == 1 && row(a) == 0 ? 0x0001 : 0x0002;
    }
    case NavMenuCursor: {
      if (g_nav.done || g_nav.steps >= 24) {
        g_nav.kind = NavNone;
        return g_nav.current = 0;
      }
      const CursorRect r = GameCursorRect();
      if (!r.valid) {
        g_nav.kind = NavNone;
        return g_nav.current = 0;
      }
      g_nav.steps += 1;
      const float cx = (r.left + r.right) / 2, cy = (r.bottom + r.top) / 2;
      uint32_t previous = 0;
      // The first decision has nothing to compare with, so it records the position and goes on to
      // choose a press.
      if (g_nav.lastX > 1e8f) {
        g_nav.lastX = cx;
        g_nav.lastY = cy;
      } else if (std::fabs(cx - g_nav.lastX) > 0.5f || std::fabs(cy - g_nav.lastY) > 0.5f) {
        g_nav.lastX = cx;
        g_nav.lastY = cy;
        g_nav.lastDirection = 0;
        g_nav.stuck = 0;
        return g_nav.current = 0;  // wait until the cursor settles
      } else if (g_nav.lastDirection != 0) {
        g_nav.stuck += 1;
        previous = g_nav.lastDirection;
      }
      if (g_nav.steps <= 3) {
        std::fprintf(stderr, "[runtime] tap: cursor at %.0f..%.0f x %.0f..%.0f, tap %.0f,%.0f\n", r.left, r.right,
                     r.bottom, r.top, g_nav.tapX, g_nav.tapY);
      }
      if (r.left <= g_nav.tapX && g_nav.tapX <= r.right && r.bottom <= g_nav.tapY && g_nav.tapY <= r.top) {
        g_nav.done = true;
        return g_nav.current = 0x0100;
      }
      // Two presses in a row without movement end the attempt. The test follows the hit test
      // above, so a cursor already on the tap still confirms.
      if (g_nav.stuck > 1) {
        g_nav.kind = NavNone;
        return g_nav.current = 0;
      }
      // Distances are measured in cursor sizes, so that a wide button doesn't outweigh a row: 100
      // across a 200 wide cursor is 0.5, while 60 over a 40 high one is 1.5, and the move is
      // vertical. The minimum of 1 avoids dividing by zero.
      const float dx = (g_nav.tapX - cx) / std::max(r.right - r.left, 1.0f);
      const float dy = (g_nav.tapY - cy) / std::max(r.top - r.bottom, 1.0f);
      const bool horizontalBefore = previous == 0x0004 || previous == 0x0008;
      // The longer distance chooses the axis, unless the last press was blocked; then the other
      // axis is taken.
      const bool vertical = previous == 0 ? std::fabs(dy) >= std::fabs(dx) : horizontalBefore;
      const uint32_t button = vertical ? (dy > 0 ? 0x0002 : 0x0001) : (dx > 0 ? 0x0004 : 0x0008);
      g_nav.lastDirection = button;
      return g_nav.current = button;
    }
    default:
      return 0;
  }
}

}  // namespace

NavState& Nav() { return g_nav; }

// Replaces whatever navigation was running. The reset comes first because it clears the ticks and
// steps that time the new one.
void StartNav(int kind, int target) {
  std::fprintf(stderr, "[runtime] tap: %s 0x%X\n", NavName(kind), unsigned(target));
  ResetNav();
  g_nav.kind = kind;
  g_nav.target = target;
}

void StartCursorNav(float x, float y) {
  std::fprintf(stderr, "[runtime] tap: %s 0x%X\n", NavName(NavMenuCursor), 0u);
  ResetNav();
  g_nav.kind = NavMenuCursor;
  g_nav.target = 0;
  // The guest's horizontal scale is applied to x alone, to match the tap with the cursor rectangle
  // it is compared with.
  g_nav.tapX = x * GuestLayoutScale(0.1f, 2.0f);
  g_nav.tapY = y;
}

// Gives the buttons for this sample. Eight ticks make one step: the decision and three more ticks
// hold the button, then four release it, so that a repeated direction counts as a new press.
uint32_t NavPresses() {
  if (g_nav.kind == NavNone) return 0;
  if (g_nav.kind == NavMapWalk) {
    bool active = false;
    const uint32_t buttons = WorldMapNav::Buttons(active);
    // The map walk produces its own buttons, so it has no ticks here and ends when it reports that
    // it is no longer active.
    if (!active) g_nav.kind = NavNone;
    return buttons;
  }
  const int t = g_nav.ticks++;
  if (t % 8 != 0) return t % 8 < 4 ? g_nav.current : 0;
  return Decide();
}

// Works on one sample of one remote. Port 0 alone drives the menus; the other ports are changed
// just by the blanking at the end. The order matters: presses are detected from the full buttons,
// then hidden ones are masked out, then injected ones are added.
void FilterGameInput(uint32_t port, WiiRemoteInput::KpadSample& sample) {
  if (NetplaySession::Active()) return;
  UiState& ui = State();
  const bool panel = IsPanel(ui.screen);
  if (port == 0) {
    uint32_t e = sample.buttons;
    if (!panel) {
      // Merged before the edges are computed, so these presses work on the menus like real ones.
      e |= NavPresses();
      sample.buttons = uint16_t(e);
    }
    // Buttons that went down since the last sample, so that a held button yields one menu bit.
    const uint32_t h = e & ~ui.lastButtons;
    ui.lastButtons = e;
    // Upright with a Nunchuk, sideways without.
    const bool upright = sample.nunchukPresent != 0;
    const uint32_t left = upright ? 0x0001 : 0x0008, right = upright ? 0x0002 : 0x0004;
    const uint32_t up = upright ? 0x0008 : 0x0002, down = upright ? 0x0004 : 0x0001;
    uint32_t bits = 0;
    if (h & left) bits |= kMenuLeft;
    if (h & right) bits |= kMenuRight;
    if (h & up) bits |= kMenuUp;
    if (h & down) bits |= kMenuDown;
    if (h & 0x0900) bits |= kMenuConfirm;
    if (h & 0x0600) bits |= kMenuBack;
    if (ui.screen == Settings && (h & 0x0010)) bits |= kMenuBack;
    // Added to what is already there, so a press not yet read isn't lost to a later sample.
    ui.pendingBits |= bits;
    if (ui.courseMenu && !panel) {
      const int cursor = Probes().courseMenuCursor();
      // The added button sits between the game's entries 2 and 3. Down from 2 enters it with the
      // game's cursor still on 2, so another down is hidden and replayed to move the game to 3. Up
      // from there instead just drops the focus, back on 2; entry from 3 mirrors this.
      if (detail::g_menuFocus) {
        if (h & up) {
          detail::g_menuFocus = false;
          ui.consumed |= up;
          if (detail::g_menuFocusFrom == 3) {
            ui.injectButtons = up;
            ui.injectFrames = 4;
          }
        } else if (h & down) {
          detail::g_menuFocus = false;
          ui.consumed |= down;
          if (detail::g_menuFocusFrom == 2) {
            ui.injectButtons = down;
            ui.injectFrames = 4;
          }
        } else if (h & 0x0900) {
          ui.consumed |= h & 0x0900;
          detail::g_menuOpenSettings = true;
        } else if (h & 0x0600) {
          detail::g_menuFocus = false;
        }
        // While the focus remains here, directions and confirm are kept from the game so that its
        // cursor doesn't move underneath.
        if (detail::g_menuFocus) sample.buttons &= uint16_t(~0x090Fu);
      } else if (cursor == 2 && (h & down)) {
        detail::g_menuFocus = true;
        detail::g_menuFocusFrom = 2;
        ui.consumed |= down;
      } else if (cursor == 3 && (h & up)) {
        detail::g_menuFocus = true;
        detail::g_menuFocusFrom = 3;
        ui.consumed |= up;
      }
    }
    if (ui.toggleShown && !ui.toggleFocused && (h & up) && !panel) {
      const int raw = Probes().fileSelectRawCursor();
      if (raw >= 0 && raw <= 2) {
        ui.toggleFocused = true;
        ui.toggleItem = 0;
        // The same press must not also act on the toggle it has just focused.
        ui.pendingBits &= ~kMenuUp;
        ui.consumed |= up;
      }
    }
    // Confirming a player count is taken over by these screens. Setting holdSuppressed before the
    // block below hides even the first sample of the press from the game.
    if (ui.screen == RoomSize && (h & 0x0900) && Probes().selectPlayersState() == 2) {
      ui.countPicked = true;
      ui.holdSuppressed = true;
    }
    if (ui.holdSuppressed) {
      if (!(e & 0x0900)) ui.holdSuppressed = false;
      sample.buttons &= uint16_t(~0x0900u);
    }
    // A consumed button stays hidden until it is released; dropping it from the mask then lets its
    // next press through.
    ui.consumed &= e;
    sample.buttons &= uint16_t(~ui.consumed);
    if (ui.injectFrames > 0 && !panel) {
      // Added after the masking because the injected button is often the consumed one. It reaches
      // the game for four samples, however long the player holds it.
      ui.injectFrames -= 1;
      sample.buttons |= uint16_t(ui.injectButtons);
    }
  }
  // With a panel open or the toggle focused the game gets no buttons from this port, after the
  // menu bits have been collected.
  if (panel || ui.toggleFocused) {
    sample.buttons = 0;
    sample.nunchukStickX = sample.nunchukStickY = 0;
    sample.classicButtons = 0;
  }
}

uint64_t detail::PackTap(float x, float y) {
  // Bit 63 marks a tap even at (0, 0); x is in bits 16 to 31 and y in bits 0 to 15. An x of 0.5 is
  // stored as 32767.
  return uint64_t(1) << 63 | uint64_t(TapComponent(x)) << 16 | TapComponent(y);
}

void Tap(float x, float y) { g_tap.store(detail::PackTap(x, y)); }
bool TapScreenUp() { return g_tapScreen; }
void Warp() {}
void detail::SetTapScreen(bool up) { g_tapScreen = up; }
void detail::SetTitleFlag(bool title) { g_title = title; }
// Reading and clearing are one step, so a tap is handled once.
uint64_t detail::TakeTap() { return g_tap.exchange(0); }
void detail::CancelMapWalk() {
  if (g_nav.kind == NavMapWalk) {
    WorldMapNav::Cancel();
    g_nav.kind = NavNone;
  }
}

// Turns a tap into the action under it, testing the overlay's buttons first and then what the
// current scene shows. Coordinates have their origin in the middle with y up, and w is half the
// width: w - 25 is near the right edge and 25 - w near the left.
void detail::GameScreenTap(float x, float y, float w) {
  UiState& ui = State();
  const MenuProbes& p = Probes();
  // The box is the drawn button plus a margin: half of the toggle's 166 is 83, and 8 more gives
  // 91.
  if (ui.toggleShown && In(x, 214, 91) && In(y, 192, 33)) {
    PressToggle();
    return;
  }
  if (ui.gearShown && In(x, w - 52, 41) && In(y, 120, 36)) {
    ui.settingsFromMenu = true;
    Show(Settings);
    return;
  }
  if (ui.toggleShown && ui.screen == Couch && In(x, 343, 39) && In(y, 192, 33)) {
    ui.toggleFocused = false;
    Show(Settings);
    return;
  }
  ui.toggleFocused = false;
  // A new tap may redirect a walk, but other navigations run to their end and the tap is dropped.
  if (g_nav.kind == NavMapWalk) {
    WorldMapNav::Cancel();
    g_nav.kind = NavNone;
  } else if (g_nav.kind != NavNone) {
    return;
  }
  const uint16_t scene = p.currentScene();
  if (scene == 0 || g_title) return Press(0x0900);
  if (scene == 3 && ui.courseMenu) {
    if (In(x, 0, 172.5f) && In(y, -55, 32)) {
      g_menuFocus = true;
      const int cursor = p.courseMenuCursor();
      // Records the side on which the game's cursor stands, so that leaving the button later moves
      // to the right neighbour.
      g_menuFocusFrom = cursor >= 3 ? cursor : 2;
      ui.settingsFromMenu = true;
      Show(Settings);
    } else if (In(x, 189, 105) && In(y, -212, 20)) {
      Press(0x0200);
    } else {
      StartCursorNav(x, y);
    }
    return;
  }
  if (scene == 0x0A && p.fileSelectWaiting()) {
    if (In(y, 45, 98)) {
      for (int i = 0; i < 3; ++i) {
        // File centres are at -190, 0 and 190. A tap at x = 150 is 40 from the last and so picks
        // file 2; the narrow gaps between the boxes pick nothing.
        if (In(x, -190.0f + 190.0f * float(i), 92)) return StartNav(NavFileSelect, i);
      }
    }
    if (In(y, -143, 46)) {
      if (In(x, -143, 129.5f)) return StartNav(NavFileSelect, 3);
      if (In(x, 143, 129.5f)) return StartNav(NavFileSelect, 4);
    }
    if (In(y, -62, 23)) {
      if (In(x, -265, 95)) return Press(0x1000);
      if (In(x, 265, 95)) return Press(0x0010);
    }
    return;
  }
  if (scene == 0x0A && p.selectPlayersState() == 2) {
    if (In(x, 0, 205) && In(y, 40, 61)) return StartNav(NavSelectPlayers, 0);
    if (In(y, -81, 52)) {
      for (int i = 0; i < 3; ++i) {
        if (In(x, -120.0f + 120.0f * float(i), 56)) return StartNav(NavSelectPlayers, i + 1);
      }
    }
    if (In(x, 320, 130) && In(y, -183, 35)) return Press(0x0200);
    return;
  }
  // In its other states this scene ignores taps instead of passing them to the cursor search
  // below.
  if (scene == 0x0A) return;
  if (GameCursorRect().valid) return StartCursorNav(x, y);
  if (scene == 3 && !p.pauseMenuOpen()) {
    auto box = [&](float x0, float x1, float y0, float y1) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
    if (box(w - 150, w - 25, 160, 202)) return Press(0x0010);
    if (box(w - 250, w - 25, 122, 164)) return Press(0x1000);
    if (box(25 - w, 210 - w, -200, -152)) return Press(0x0800);
    if (box(w - 160, w - 25, -200, -152)) return Press(0x0200);
    const int node = WorldMapNav::PointAtTap(x, y);
    // Tapping the point where the player stands presses confirm; another point starts a walk,
    // which NavPresses then carries out.
    if (node >= 0) {
      if (WorldMapNav::PlayerOn(node)) return Press(0x0100);
      StartNav(NavMapWalk, node);
      WorldMapNav::WalkTo(node);
    }
  }
}

// Replays taps from an environment variable as comma-separated ms:x:y entries, with times counted
// from the first call. "1500:0.5:0.25,3000:0.1:0.9" taps after 1.5 and 3 seconds. Entries that
// don't parse are skipped, and the times should ascend because the list is worked through in
// order.
void ScriptedTaps() {
  struct ScriptTap {
    int64_t atMs;
    float x, y;
  };
  static std::vector<ScriptTap> taps;
  static std::chrono::steady_clock::time_point start;
  static size_t next = 0;
  static const bool parsed = [] {
    if (const char* v = std::getenv("PIRROW_TAP_SCRIPT")) {
      for (const char* at = v; at;) {
        long long ms;
        float x, y;
        if (std::sscanf(at, "%lld:%f:%f", &ms, &x, &y) == 3) taps.push_back({ms, x, y});
        at = std::strchr(at, ',');
        if (at) ++at;
      }
    }
    start = std::chrono::steady_clock::now();
    return true;
  }();
  (void)parsed;
  if (next >= taps.size()) return;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  while (next < taps.size() && ms >= taps[next].atMs) {
    std::fprintf(stderr, "[runtime] tap script: %.2f, %.2f\n", taps[next].x, taps[next].y);
    Tap(taps[next].x, taps[next].y);
    ++next;
  }
}

void DumpProfiles() {
  static const bool on = [] {
    const char* v = std::getenv("PIRROW_DUMP_PROFILES");
    return v && v[0] == '1';
  }();
  if (!on) return;
  static int calls = 0;
  static std::vector<uint16_t> last;
  // The list is looked at on one call in 30 and printed when it differs from the last one printed.
  if (calls++ % 30 != 0) return;
  std::vector<uint16_t> list = GameMenus::Profiles();
  if (list == last) return;
  std::string ids;
  char buf[8];
  for (uint16_t id : list) {
    std::snprintf(buf, sizeof buf, "%03X ", unsigned(id));
    ids += buf;
  }
  std::fprintf(stderr, "[runtime] profiles (scene %03X, %zu): %s\n", unsigned(Probes().currentScene()), list.size(),
               ids.c_str());
  last = std::move(list);
}

void DumpLayouts() {
  static const char* v = std::getenv("PIRROW_DUMP_LAYOUT");
  if (!v) return;
  // The text is copied before the pointer is cleared, since the pointer also serves as the flag
  // that the dump is still due.
  std::string value(v);
  v = nullptr;  // once per process
  std::vector<std::string> parts;
  size_t from = 0;
  while (from < value.size()) {
    const size_t semi = value.find(';', from);
    if (semi == std::string::npos) {
      parts.push_back(value.substr(from));
      break;
    }
    parts.push_back(value.substr(from, semi - from));
    from = semi + 1;
  }
  // An archive that fails to load is reported and the rest are still dumped.
  for (const std::string& archive : parts) {
    GameLayout::Layout layout;
    if (!layout.Load(archive, "")) {
      std::fprintf(stderr, "[runtime] layout dump: can't load %s\n", archive.c_str());
      continue;
    }
    for (const std::string& pane : layout.PaneNames()) {
      float x, y, w, h;
      if (layout.PaneWorldRect(pane, x, y, w, h)) {
        std::fprintf(stderr, "[runtime] layout %s %s: x %.0f y %.0f w %.0f h %.0f\n", archive.c_str(), pane.c_str(), x,
                     y, w, h);
      }
    }
  }
}

}  // namespace NetplayUi
