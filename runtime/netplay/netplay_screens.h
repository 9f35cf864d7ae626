// Inside the netplay screens: the contents of each screen, the input filter's
// shared state and the game-menu panes read from guest memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/netplay/netplay_lobby.h"
#include "runtime/netplay/netplay_widgets.h"

namespace NetplayUi {

void DrawToggle(const Canvas& c);
void DrawChooseFileHint(const Canvas& c);
void DrawCountHint(const Canvas& c);
void DrawLan(const Canvas& c);
void DrawRooms(const Canvas& c, const NetplayLobby::Snapshot& snap);
void DrawRoom(const Canvas& c, const NetplayLobby::Snapshot& snap);
void DrawMessage(const Canvas& c);
void DrawSettings(const Canvas& c);
void SettingsInput(uint32_t bits);
struct VideoChoice {
  float scale;
  bool wide;
};
std::vector<VideoChoice> VideoChoices();
int CurrentChoice(const std::vector<VideoChoice>& choices);
void ToggleMatchScreen();
int SettingsTab();
void SetSettingsTab(int tab);

// Live panes of the game's menus.
void WalkPanes(uint32_t pane, int depth, const std::function<void(uint32_t)>& visit);
std::string LivePaneName(uint32_t pane);
bool MenuShift(const std::string& name, float& shift);
struct CursorRect {
  bool valid = false;
  float left = 0, bottom = 0, right = 0, top = 0;
};
CursorRect GameCursorRect();
void HideGameCursor(bool hide);

enum NavKind : int { NavNone, NavPress, NavFileSelect, NavSelectPlayers, NavMenuCursor, NavMapWalk };
struct NavState {
  int kind = NavNone;
  int target = 0;
  uint32_t current = 0;
  int ticks = 0, steps = 0;
  bool done = false;
  float tapX = 0, tapY = 0;
  float lastX = 1e9f, lastY = 1e9f;
  uint32_t lastDirection = 0;
  int stuck = 0;
};
NavState& Nav();
void StartNav(int kind, int target);
void StartCursorNav(float x, float y);
// The remote presses of this frame's navigation (port 0, game screens).
uint32_t NavPresses();

namespace detail {
extern std::atomic<bool> g_menuFocus;
extern std::atomic<bool> g_menuOpenSettings;
extern int g_menuFocusFrom;
void SetTapScreen(bool up);
void SetTitleFlag(bool title);
uint64_t TakeTap();
uint64_t PackTap(float x, float y);
void GameScreenTap(float x, float y, float halfWidth);
void AttachCourseMenu();
void DrawCourseMenuSettings(const Canvas& c);
void CancelMapWalk();
// The room the row for `focus` showed when last drawn, when still listed.
const NetplayLobby::Room* ShownRoom(const NetplayLobby::Snapshot& snap, int focus);
}  // namespace detail

}  // namespace NetplayUi
