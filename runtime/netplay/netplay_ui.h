// The netplay screens: the LAN lobby drawn over the game picture in the
// game's own style, the session's overlays, the stall handler and the
// scripted lobby of PIRROW_LOBBY_TEST. Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "runtime/netplay/lobby_plan.h"
#include "runtime/input/wii_remote_sample.h"
#include "runtime/netplay/netplay_lobby.h"
#include "runtime/netplay/netplay_session.h"

namespace NetplayUi {

// One frame of the screens, inside an open renderer frame, into Dear ImGui's
// background draw list. Called by the settings overlay every frame.
void Draw();

// PIRROW_LOBBY_TEST=host opens a room for two and starts it once a member is
// in; =join joins the first room found. Both restart into the session. True
// while the switch is on.
bool LobbyTest();

// Posts a tap at a fraction of the display (each clamped to 0..1).
void Tap(float x, float y);
bool TapScreenUp();
void ScriptedTaps();
void DumpProfiles();
void DumpLayouts();
void Warp();

enum Screen : int { Couch, Lan, RoomSaveFile, RoomSize, Rooms, Room, Message, Settings };
const char* ScreenName(int screen);
inline bool IsPanel(int screen) { return screen == Lan || screen >= Rooms; }

struct UiState {
  int screen = Couch;
  int focus = 0;
  bool toggleShown = false, toggleFocused = false;
  int toggleItem = 0;
  uint32_t lastButtons = 0, pendingBits = 0;
  bool holdSuppressed = false;
  uint32_t consumed = 0;
  bool countPicked = false;
  std::string message;
  int returnScreen = Lan;
  int frames = 0, countHintTimer = 0;
  bool restarting = false;
  uint32_t injectButtons = 0;
  int injectFrames = 0;
  bool gearShown = false, courseMenu = false, settingsFromMenu = false;
};
UiState& State();

void Show(int screen, int focus = 0);
void PressToggle();
void ShowMessage(const std::string& text, int back);
std::string SlotName(int slot);
void CloseSettings();
// Whether a video setting changed since the last call; the current values when so.
bool TakeSettingsChange(float& scale, bool& showFps, int& aspect, bool& spinningCoins, bool& frameGraph);

// What the screens know of the game's menus; the fixed probes of GameMenus
// by default. Tests install scripted ones.
struct MenuProbes {
  uint16_t (*currentScene)();
  bool (*fileSelectWaiting)();
  int (*fileSelectCursor)();
  int (*fileSelectRawCursor)();
  int (*selectPlayersState)();
  bool (*selectPlayersSettled)();
  int (*selectPlayersCursor)();
  int (*pauseMenuKind)();
  bool (*pauseMenuOpen)();
  uint32_t (*courseSelectMenuObject)();
  int (*courseMenuCursor)();
  uint32_t (*selectCursorObject)();
  bool (*hasProfile)(uint16_t id);
};
const MenuProbes& Probes();
void SetMenuProbes(const MenuProbes* probes);  // null: the fixed ones

// The lobby and the hand-over as the screens use them; the real lobby and
// restart by default.
class LobbyOps {
 public:
  virtual ~LobbyOps() = default;
  virtual NetplayLobby::Snapshot Get();
  virtual void Host(uint8_t maxPlayers, int32_t file);
  virtual void Browse();
  virtual void Join(uint64_t roomId);
  virtual void Start();
  virtual void Stop();
  virtual bool TakePlan(NetplayLobby::Plan& plan);
  // Replaces the process on success.
  virtual bool Restart(const NetplayLobby::Plan& plan);
  // Restarts the program without a session.
  virtual void EndSession();
};
LobbyOps& Lobby();
void SetLobbyOps(LobbyOps* ops);  // null: the real ones

// What the stall handler needs of the shell: pump window events, and with a
// renderer frame open draw the overlay and present.
struct StallHooks {
  void (*pumpEvents)() = nullptr;
  void (*drawAndPresent)() = nullptr;
};
void InstallStallHooks(const StallHooks& hooks);

// The display options the settings screen shows and toggles, kept by the
// settings overlay, which installs them. Without them the screen reads the
// defaults (scale 1, fill the window, every switch off) and changes nothing.
struct SettingsHooks {
  float (*renderScale)() = nullptr;
  void (*setRenderScale)(float scale) = nullptr;
  int (*aspect)() = nullptr;
  void (*setAspect)(int aspect) = nullptr;
  bool (*showFps)() = nullptr;
  void (*setShowFps)(bool on) = nullptr;
  bool (*frameGraph)() = nullptr;
  void (*setFrameGraph)(bool on) = nullptr;
  bool (*spinningCoins)() = nullptr;
  void (*setSpinningCoins)(bool on) = nullptr;
  bool (*vsync)() = nullptr;
  void (*setVSync)(bool on) = nullptr;
};
void InstallSettingsHooks(const SettingsHooks& hooks);

// The session overlay's direct read of remote 0; ReadKpadSample by default.
using RemoteReader = bool (*)(uint32_t port, WiiRemoteInput::KpadSample& sample);
void SetRemoteReader(RemoteReader reader);  // null: the default

// The status strip's text for a session's status; empty: no strip.
std::string StripText(const NetplaySession::Status& status);
// The message screen's text split into one or two lines.
std::pair<std::string, std::string> MessageLines(const std::string& text);

}  // namespace NetplayUi
