/*
 * Runs the netplay menus and the in-session overlay on top of the game. Draw is the per-frame
 * entry: an active session gets only the overlay; otherwise FollowMenus matches the current screen
 * to the game's own menus, TakeTap maps a tap onto the screen, and, away from the Couch screen,
 * one lobby snapshot feeds LobbyReactions, ScreenInput and DrawScreen in turn. They share g_ui,
 * where pendingBits carries presses to the code that consumes them and Show changes the screen.
 * The probes, lobby calls, stall hooks and remote reader can be swapped through setters.
 */
#include "runtime/netplay/netplay_ui.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/input/wii_remote_sample.h"
#include "runtime/netplay/game_menus.h"
#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/netplay/netplay_widgets.h"
#include "runtime/netplay/world_map_nav.h"
#include "runtime/video/frame_presentation.h"

namespace NetplayUi {

namespace {

UiState g_ui;
const MenuProbes kFixedProbes = {
    GameMenus::CurrentScene,         GameMenus::FileSelectWaiting,   GameMenus::FileSelectCursor,
    GameMenus::FileSelectRawCursor,  GameMenus::SelectPlayersState,  GameMenus::SelectPlayersSettled,
    GameMenus::SelectPlayersCursor,  GameMenus::PauseMenuKind,       GameMenus::PauseMenuOpen,
    GameMenus::CourseSelectMenuObject, GameMenus::CourseMenuCursor,  GameMenus::SelectCursorObject,
    GameMenus::HasProfile,
};
const MenuProbes* g_probes = &kFixedProbes;
LobbyOps g_realLobby;
LobbyOps* g_lobby = &g_realLobby;
StallHooks g_stallHooks;
RemoteReader g_remoteReader = WiiRemoteInput::ReadKpadSample;

// The session overlay's remote buttons of the previous frame.
uint32_t g_prevHold = 0xFFFFFFFF;

}  // namespace

UiState& State() { return g_ui; }
const MenuProbes& Probes() { return *g_probes; }
void SetMenuProbes(const MenuProbes* probes) { g_probes = probes ? probes : &kFixedProbes; }
LobbyOps& Lobby() { return *g_lobby; }
void SetLobbyOps(LobbyOps* ops) { g_lobby = ops ? ops : &g_realLobby; }
void InstallStallHooks(const StallHooks& hooks) { g_stallHooks = hooks; }
void SetRemoteReader(RemoteReader reader) { g_remoteReader = reader ? reader : WiiRemoteInput::ReadKpadSample; }

std::string StripText(const NetplaySession::Status& st) {
  // A wait outranks a desync, but only from 701 ms on: at 700 ms this line is passed over and
  // short hitches stay silent.
  if (st.waitingFor >= 0 && st.waitedMs >= 701) return "Waiting for " + SlotName(st.waitingFor) + "...";
  if (st.desyncFrame != 0) return "The game got out of sync between devices.";
  return {};
}

NetplayLobby::Snapshot LobbyOps::Get() { return NetplayLobby::Get(); }
void LobbyOps::Host(uint8_t maxPlayers, int32_t file) { NetplayLobby::Host(maxPlayers, file); }
void LobbyOps::Browse() { NetplayLobby::Browse(); }
void LobbyOps::Join(uint64_t roomId) { NetplayLobby::Join(roomId); }
void LobbyOps::Start() { NetplayLobby::Start(); }
void LobbyOps::Stop() { NetplayLobby::Stop(); }
bool LobbyOps::TakePlan(NetplayLobby::Plan& plan) { return NetplayLobby::TakePlan(plan); }
bool LobbyOps::Restart(const NetplayLobby::Plan& plan) { return NetplayStart::Restart(plan); }
void LobbyOps::EndSession() { NetplayStart::EndSession(); }

const char* ScreenName(int screen) {
  switch (screen) {
    case Couch: return "couch";
    case Lan: return "Join or Create Room";
    case RoomSaveFile: return "room save file (game screen)";
    case RoomSize: return "room size (game screen)";
    case Rooms: return "rooms";
    case Room: return "room";
    case Message: return "message";
    case Settings: return "settings";
    default: return "?";
  }
}

void Show(int screen, int focus) {
  if (screen != g_ui.screen) {
    std::fprintf(stderr, "[runtime] netplay ui: %s -> %s\n", ScreenName(g_ui.screen), ScreenName(screen));
    // The last buttons are marked as consumed when a panel gives way to a non-panel screen; a move
    // between panels leaves the mark alone.
    if (IsPanel(g_ui.screen) && !IsPanel(screen)) g_ui.consumed = g_ui.lastButtons;
  }
  g_ui.screen = screen;
  g_ui.focus = focus;
  g_ui.frames = 0;
  // Dropped so that a press meant for the old screen cannot act on the new one.
  g_ui.pendingBits = 0;
}

void PressToggle() {
  if (g_ui.screen == Couch) {
    g_ui.toggleFocused = false;
    Show(Lan);
    return;
  }
  Lobby().Stop();
  Show(Couch);
}

void ShowMessage(const std::string& text, int back) {
  g_ui.message = text;
  g_ui.returnScreen = back;
  Show(Message);
}

std::string SlotName(int slot) {
  const std::vector<std::string>& names = NetplayStart::SessionNames();
  if (slot >= 0 && size_t(slot) < names.size()) return names[size_t(slot)];
  return "player " + std::to_string(slot + 1);
}

namespace {

Canvas BackgroundCanvas(float alpha) {
  return {ImGui::GetBackgroundDrawList(), GameLayout::GameView(), alpha};
}

void SessionOverlay() {
  detail::SetTapScreen(false);
  const NetplaySession::Status st = NetplaySession::GetStatus();
  if (!st.active) return;
  const Canvas c = BackgroundCanvas(1);
  if (st.lostPlayer >= 0) {
    WiiRemoteInput::KpadSample sample;
    const uint32_t buttons = g_remoteReader(0, sample) ? sample.buttons : 0;
    // The first frame only records what is held, so an A held through the
    // loss does not confirm the panel.
    const bool edge = g_prevHold != 0xFFFFFFFF && (buttons & ~g_prevHold & 0x0900) != 0;
    g_prevHold = buttons;
    g_ui.frames += 1;
    Veil(c);
    Window(c, 300, 528);
    Text(c, "Lost the connection to", 0, 50, 30, 1, 0xFFFFFFFF);
    Text(c, SlotName(st.lostPlayer) + ".", 0, 15, 30, 1, 0xFFFFFFFF);
    Button(c, "OK", 0, -107, 232, true, true, g_ui.frames, 30, 53);
    if (edge) Lobby().EndSession();
    return;
  }
  const std::string text = StripText(st);
  if (text.empty()) return;
  const float s = c.view.scale;
  // Screen y grows downward and layout y upward, so the strip spans 170 to 210 units above the
  // view's origin, around the text at 190.
  c.list->AddRectFilled(ImVec2(c.view.x - 290 * s, c.view.y - 210 * s), ImVec2(c.view.x + 290 * s, c.view.y - 170 * s),
                        0xB45A2814, 10 * s);
  Text(c, text, 0, 190, 26, 1, 0xFFFFFFFF);
}

void FollowMenus() {
  const MenuProbes& p = Probes();
  static int pauseCheck = 0, titleCheck = 0;
  static bool title = false;
  static const bool dumpMap = std::getenv("PIRROW_DUMP_WMAP") != nullptr;
  static int dumpFrame = 0;
  const uint16_t scene = p.currentScene();
  const bool waiting = p.fileSelectWaiting();
  const int players = p.selectPlayersState();
  // The toggle is offered only here, while the file select is waiting; in RoomSize it is hidden
  // and loses focus.
  if (scene == 0x0A && waiting) {
    g_ui.toggleShown = g_ui.screen != RoomSize;
    if (g_ui.screen == RoomSize) {
      g_ui.toggleFocused = false;
    } else if (g_ui.toggleFocused && (g_ui.screen == Couch || g_ui.screen == RoomSaveFile)) {
      const uint32_t bits = g_ui.pendingBits;
      g_ui.pendingBits = 0;
      if (bits & (kMenuDown | kMenuBack)) {
        g_ui.toggleFocused = false;
        g_ui.consumed = g_ui.lastButtons;
      } else if (bits & kMenuRight) {
        g_ui.toggleItem = 1;
      } else if (bits & kMenuLeft) {
        g_ui.toggleItem = 0;
      } else if (bits & kMenuConfirm) {
        if (g_ui.toggleItem == 1) {
          g_ui.toggleFocused = false;
          Show(Settings);
        } else {
          PressToggle();
        }
      }
    }
  } else if (scene == 0x0A) {
    g_ui.toggleShown = g_ui.toggleFocused = false;
  } else {
    // Lan, RoomSaveFile and RoomSize belong to the scene tested above and close when the game
    // leaves it; the other panels stay open.
    if (g_ui.screen == Lan || g_ui.screen == RoomSaveFile || g_ui.screen == RoomSize) Show(Couch);
    g_ui.toggleShown = g_ui.toggleFocused = false;
  }
  // Keeps the room screens in step with the game's player select: state 2 moves on to the size,
  // state 0 with the file select waiting steps back, and state 4 drops out to Couch. The else
  // chain allows one move per frame.
  if (g_ui.screen == RoomSaveFile && players == 2) {
    Show(RoomSize);
  } else if (g_ui.screen == RoomSize && players == 0 && waiting) {
    Show(RoomSaveFile);
  } else if ((g_ui.screen == RoomSaveFile || g_ui.screen == RoomSize) && players == 4) {
    Show(Couch);
  }
  // Probed on every sixth call, starting with the first, so gearShown and courseMenu can lag the
  // game by up to five calls.
  if (pauseCheck++ % 6 == 0) {
    const int kind = p.pauseMenuKind();
    g_ui.gearShown = scene == 5 && kind == 2 && (g_ui.screen == Couch || g_ui.settingsFromMenu);
    g_ui.courseMenu = scene == 3 && kind == 1;
  }
  if (scene == 3) {
    detail::AttachCourseMenu();
    if (dumpMap && dumpFrame++ % 600 == 0) WorldMapNav::Dump();
  } else {
    detail::CancelMapWalk();
  }
  // The exchange takes the request and clears it in one step, so it opens Settings once.
  if (detail::g_menuOpenSettings.exchange(false)) {
    g_ui.settingsFromMenu = true;
    // Show may overwrite consumed, so the mark is kept across the call.
    const uint32_t keep = g_ui.consumed;
    Show(Settings);
    g_ui.consumed = keep;
  }
  // Passed false as soon as one of the conditions ends, so it has to run every frame.
  HideGameCursor(detail::g_menuFocus.load() && g_ui.courseMenu && g_ui.screen == Couch);
  if (!g_ui.courseMenu) detail::g_menuFocus = false;
  if (titleCheck++ % 10 == 0) title = scene == 5 && p.hasProfile(0x2BB);
  detail::SetTapScreen(scene == 0 || g_ui.toggleShown || title || (scene == 0x0A && players == 2) ||
                       IsPanel(g_ui.screen));
  detail::SetTitleFlag(title);
}

void TakeTap() {
  const uint64_t tap = detail::TakeTap();
  const ImGuiIO& io = ImGui::GetIO();
  float px, py;
  // Bit 63 marks a tap; x is in bits 16 to 31 and y in bits 0 to 15, as fractions of the display.
  // An x of 32768 on a 1280-wide display is about 640.
  if (tap >> 63) {
    px = float((tap >> 16) & 0xFFFF) / 65535.0f * io.DisplaySize.x;
    py = float(tap & 0xFFFF) / 65535.0f * io.DisplaySize.y;
  } else if (ImGui::IsMouseClicked(0) && !io.WantCaptureMouse) {
    px = io.MousePos.x;
    py = io.MousePos.y;
  } else {
    return;
  }
  if (!(px >= 0)) return;
  const GameLayout::View view = GameLayout::GameView();
  // Pixels become layout units around the view's origin with y upward: at origin 640,360 and scale
  // 2, pixel 840,260 becomes 100,50.
  const float lx = (px - view.x) / view.scale, ly = (view.y - py) / view.scale;
  if (!IsPanel(g_ui.screen)) {
    detail::GameScreenTap(lx, ly, view.x / view.scale);
    return;
  }
  // g_hits still holds the areas of the last drawn panel, so the tap is matched with what was on
  // screen. The first match wins, edges included.
  for (const Hit& h : g_hits) {
    if (std::fabs(lx - h.x) <= h.w / 2 && std::fabs(ly - h.y) <= h.h / 2) {
      if (h.focus >= 0) g_ui.focus = h.focus;
      g_ui.pendingBits |= h.bits;
      return;
    }
  }
}

void LobbyReactions(const NetplayLobby::Snapshot& snap) {
  using NetplayLobby::Phase;
  // Without the Message test a phase that stays Failed would reopen the message every frame.
  if (snap.phase == Phase::Failed && g_ui.screen != Message) {
    ShowMessage(snap.message.empty() ? "Something went wrong." : snap.message, Lan);
  }
  if (snap.phase == Phase::Launching && !g_ui.restarting) {
    NetplayLobby::Plan plan;
    if (Lobby().TakePlan(plan)) {
      // Set before Restart, which replaces the process when it succeeds; only a failure comes back
      // here to clear it.
      g_ui.restarting = true;
      if (!Lobby().Restart(plan)) {
        g_ui.restarting = false;
        Lobby().Stop();
        ShowMessage("Couldn't start the session on this device.", Lan);
      }
    }
  }
}

void ScreenInput(const NetplayLobby::Snapshot& snap) {
  using NetplayLobby::Phase;
  // Taken and cleared at once, so each press is handled for one screen only.
  const uint32_t bits = g_ui.pendingBits;
  g_ui.pendingBits = 0;
  switch (g_ui.screen) {
    case Lan:
      if (bits & (kMenuLeft | kMenuRight)) g_ui.focus = 1 - g_ui.focus;
      if (bits & kMenuBack) {
        Show(Couch);
        g_ui.toggleFocused = true;
        g_ui.toggleItem = 0;
      }
      if (bits & kMenuConfirm) {
        if (g_ui.focus == 0) {
          Lobby().Browse();
          Show(Rooms);
        } else {
          g_ui.countHintTimer = 0;
          Show(RoomSaveFile);
        }
      }
      break;
    case RoomSize:
      if (g_ui.countPicked) {
        g_ui.countPicked = false;
        const int n = Probes().selectPlayersCursor();
        // The cursor is one less than the player count: 1 hosts for 2 players. 0 would be a room
        // for one, so the hint timer is set to 150 frames instead.
        if (n <= 0) {
          g_ui.countHintTimer = 150;
        } else {
          Lobby().Host(uint8_t(n + 1), Probes().fileSelectCursor());
          Show(Room);
        }
      }
      break;
    case Rooms: {
      const int n = int(snap.rooms.size());
      if (bits & kMenuUp) g_ui.focus = std::max(g_ui.focus - 1, 0);
      if (bits & kMenuDown) g_ui.focus = std::min(g_ui.focus + 1, std::max(n, 1) - 1);
      if (bits & kMenuBack) {
        Lobby().Stop();
        Show(Lan);
      }
      // Show(Lan) above has changed the screen if back came in the same frame, and then no room is
      // joined.
      if ((bits & kMenuConfirm) && g_ui.screen == Rooms) {
        // The list is newest first: a room arriving since the rows were drawn
        // shifts the indices, so join the room the focused row showed.
        const NetplayLobby::Room* room = detail::ShownRoom(snap, g_ui.focus);
        if (room && !room->closed) {
          Lobby().Join(room->id);
          Show(Room);
        }
      }
      break;
    }
    case Room: {
      // Input is ignored here: the hand-over can no longer be cancelled from this screen.
      if (snap.phase == Phase::Transfer || snap.phase == Phase::Launching) break;
      if (snap.phase == Phase::Hosting && snap.slot == 0) {
        if (bits & (kMenuLeft | kMenuRight)) g_ui.focus = 1 - g_ui.focus;
        // Back and the second button both close the room; the first one starts it once there are
        // at least two members.
        if ((bits & kMenuBack) || ((bits & kMenuConfirm) && g_ui.focus == 1)) {
          Lobby().Stop();
          Show(Couch);
          g_ui.injectButtons = 0x0200;
          g_ui.injectFrames = 4;
        } else if ((bits & kMenuConfirm) && g_ui.focus == 0 && snap.members.size() >= 2) {
          Lobby().Start();
        }
      } else if (bits & (kMenuConfirm | kMenuBack)) {
        Lobby().Stop();
        Lobby().Browse();
        Show(Rooms);
      }
      break;
    }
    case Message:
      if (bits & (kMenuConfirm | kMenuBack)) {
        // Stopped before leaving, since a phase still Failed would bring the message straight back
        // through LobbyReactions.
        Lobby().Stop();
        Show(g_ui.returnScreen);
      }
      break;
    case Settings:
      SettingsInput(bits);
      break;
    default:
      break;
  }
}

void DrawScreen(const NetplayLobby::Snapshot& snap) {
  if (g_ui.countHintTimer > 0) g_ui.countHintTimer -= 1;
  GetAssets();
  g_ui.frames += 1;
  // Fades in over eight frames: 0.125 on the first after Show, 1 from the eighth.
  const Canvas c = BackgroundCanvas(std::min(float(g_ui.frames) * 0.125f, 1.0f));
  // Emptied before drawing, so that areas of an earlier screen cannot be tapped.
  g_hits.clear();
  if (g_ui.toggleShown) {
    Canvas full = c;
    full.alpha = 1;
    DrawToggle(full);
  }
  switch (g_ui.screen) {
    case Lan: Veil(c); DrawLan(c); break;
    case RoomSaveFile: DrawChooseFileHint(c); break;
    case RoomSize: DrawCountHint(c); break;
    case Rooms: Veil(c); DrawRooms(c, snap); break;
    case Room: Veil(c); DrawRoom(c, snap); break;
    case Message: Veil(c); DrawMessage(c); break;
    case Settings: Veil(c); DrawSettings(c); break;
    default: break;
  }
}

void DrawCouch() {
  const bool scene3 = Probes().currentScene() == 3;
  if (!g_ui.toggleShown && !g_ui.gearShown && !scene3) return;
  const Canvas c = BackgroundCanvas(1);
  if (g_ui.toggleShown) {
    g_ui.frames += 1;
    DrawToggle(c);
  }
  if (g_ui.gearShown) {
    g_ui.frames += 1;
    // Origin x over scale is the half width in layout units, so the gear keeps 52 units from the
    // right edge at any aspect.
    const float w = c.view.x / c.view.scale;
    Button(c, "", w - 52, 120, 62, false, true, g_ui.frames, 30, 53);
    Gear(c, w - 52, 120);
  }
  if (scene3) {
    g_ui.frames += 1;
    detail::DrawCourseMenuSettings(c);
  }
}

}  // namespace

void Draw() {
  static std::string lastStates;
  DumpProfiles();
  if (std::getenv("PIRROW_DUMP_STATES")) {
    std::string s = GameMenus::DumpStates();
    if (s != lastStates) {
      std::fprintf(stderr, "[runtime] states: %s\n", s.c_str());
      lastStates = std::move(s);
    }
  }
  DumpLayouts();
  ScriptedTaps();
  if (NetplaySession::Active()) {
    SessionOverlay();
    return;
  }
  if (LobbyTest()) return;
  FollowMenus();
  TakeTap();
  if (g_ui.screen == Couch) {
    g_ui.pendingBits = 0;
    DrawCouch();
    return;
  }
  // One snapshot serves all three calls, so input and drawing see the same room list.
  const NetplayLobby::Snapshot snap = Lobby().Get();
  LobbyReactions(snap);
  ScreenInput(snap);
  DrawScreen(snap);
}

void OnSessionStall() {
  using Clock = std::chrono::steady_clock;
  static bool ran = false;
  static Clock::time_point last;
  const Clock::time_point now = Clock::now();
  // Runs at most about 30 times a second: calls at 0, 10 and 34 ms run the first and the third.
  if (ran && now - last < std::chrono::nanoseconds(33'000'000)) return;
  ran = true;
  last = now;
  if (g_stallHooks.pumpEvents) g_stallHooks.pumpEvents();
  // Events are pumped on every accepted call, but drawing needs a frame that is already under way.
  if (g_haldenFrameActive && g_stallHooks.drawAndPresent) g_stallHooks.drawAndPresent();
}

}  // namespace NetplayUi
