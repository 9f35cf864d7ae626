// What each netplay screen shows, and the hits through which taps reach it.
#include <imgui.h>

#include <algorithm>
#include <array>

#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_ui.h"

namespace NetplayUi {

namespace {
constexpr uint32_t kWhite = 0xFFFFFFFF;
// The room id each row of the rooms list showed when last drawn, by focus.
std::vector<uint64_t> g_shownRooms;

// Draws a box 38 units high whose upper edge is at top, spanning x from -38 to 318. Its centre is
// therefore x = 140, y = top - 19, where the callers place their text: 167 goes with 148 and 211
// with 192.
void HintBox(const Canvas& c, float top) {
  const float s = c.view.scale;
  // ImGui's packed colour has alpha in the top byte, so the canvas alpha is scaled to at most 185
  // and shifted there.
  c.list->AddRectFilled(ImVec2(c.view.x - 38 * s, c.view.y - top * s), ImVec2(c.view.x + 318 * s, c.view.y - (top - 38) * s),
                        0x5A2814u | uint32_t(int(185 * c.alpha)) << 24, 10 * s);
}
}  // namespace

// Goes from the focused row to the id drawn in it and then to the room in the current snapshot. If
// the list has been reordered since the drawing, the choice still follows what the player saw; a
// room that has gone gives null.
const NetplayLobby::Room* detail::ShownRoom(const NetplayLobby::Snapshot& snap, int focus) {
  if (focus < 0 || size_t(focus) >= g_shownRooms.size()) return nullptr;
  for (const NetplayLobby::Room& room : snap.rooms) {
    if (room.id == g_shownRooms[size_t(focus)]) return &room;
  }
  return nullptr;
}

// GameScreenTap tests taps against these same positions, so moving a button here means moving its
// hit box there.
void DrawToggle(const Canvas& c) {
  const UiState& ui = State();
  Text(c, "Play:", 119, 192, 24, 2, kWhite);
  Button(c, ui.screen != Couch ? "LAN" : "Couch", 214, 192, 166, ui.toggleFocused && ui.toggleItem == 0, true,
         ui.frames, 30, 53);
  Button(c, "", 343, 192, 62, ui.toggleFocused && ui.toggleItem == 1, true, ui.frames, 30, 53);
  Gear(c, 343, 192);
}

void DrawChooseFileHint(const Canvas& c) {
  HintBox(c, 167);
  Text(c, "Pick the save for your room.", 140, 148, 24, 1, kWhite);
}

void DrawCountHint(const Canvas& c) {
  HintBox(c, 211);
  if (State().countHintTimer > 0) Text(c, "A LAN room needs 2 to 4 players.", 140, 192, 24, 1, 0xFFE040FF);
  else Text(c, "How many can join your room?", 140, 192, 24, 1, kWhite);
}

void DrawLan(const Canvas& c) {
  Window(c, 322, 528);
  Title(c, "LAN", 112, 40);
  Text(c, "Join a room on another device,", 0, 40, 30, 1, kWhite);
  Text(c, "or create one here.", 0, 5, 30, 1, kWhite);
  ButtonPair(c, "Join", "Create Room", 322, State().focus, true);
  Text(c, "(1) Back", 240, 130, 22, 2, kWhite);
  g_hits.push_back({195, 130, 140, 44, -1, kMenuBack});
}

void DrawRooms(const Canvas& c, const NetplayLobby::Snapshot& snap) {
  const UiState& ui = State();
  Window(c, 390, 560);
  Title(c, "Rooms", 155, 40);
  const int n = int(snap.rooms.size());
  // Rows outside the visible four keep id 0, so no id from an earlier drawing remains under them.
  g_shownRooms.assign(size_t(n), 0);
  if (n == 0) {
    // The dots step from none to three, changing after 20 frames.
    Text(c, "Looking for rooms" + std::string(size_t((ui.frames / 20) % 4), '.'), 0, 30, 30, 1, kWhite);
    Text(c, "Rooms on your Wi-Fi and Tailscale", 0, -20, 24, 1, kWhite);
    Text(c, "show up here.", 0, -48, 24, 1, kWhite);
  }
  // Picks the first of four visible rows so that the focus stays in view. With 6 rooms, focus 4
  // starts at row 1 and focus 5 at row 2; with 4 or fewer the list doesn't scroll.
  const int first = ui.focus < 3 ? 0 : std::min(ui.focus - 3, std::max(n - 4, 0));
  for (int k = 0; k < 4 && first + k < n; ++k) {
    const int i = first + k;
    const NetplayLobby::Room& room = snap.rooms[size_t(i)];
    g_shownRooms[size_t(i)] = room.id;
    std::string label = room.name + "  " + std::to_string(room.players) + "/" + std::to_string(room.maxPlayers);
    if (room.tailscale) label += "  (Tailscale)";
    const float y = 90 - 62.0f * float(k);
    Button(c, label, 0, y, 480, i == ui.focus, !room.closed, ui.frames, 30, 53);
    g_hits.push_back({0, y, 490, 58, i, kMenuConfirm});
  }
  Text(c, "(1) Back", 225, -173, 22, 2, kWhite);
  g_hits.push_back({175, -173, 140, 44, -1, kMenuBack});
}

void DrawRoom(const Canvas& c, const NetplayLobby::Snapshot& snap) {
  using NetplayLobby::Phase;
  const UiState& ui = State();
  Window(c, 400, 560);
  Title(c, snap.roomName.empty() ? "Room" : snap.roomName, 160, 36);
  // At least two rows are shown, even while maxPlayers is still 0.
  const int slots = std::max(int(snap.maxPlayers), 2);
  for (int i = 0; i < slots; ++i) {
    const NetplayLobby::Member* member = nullptr;
    // Members are matched by their slot, not by their place in the list, so a gap shows as a
    // waiting row.
    for (const auto& m : snap.members) {
      if (m.slot == i) member = &m;
    }
    const float y = 100 - 44.0f * float(i);
    if (member) {
      std::string line = std::to_string(i + 1) + "P  " + member->name;
      if (i == snap.slot) line += "  (you)";
      Text(c, line, -230, y, 28, 0, kWhite);
    } else {
      Text(c, std::to_string(i + 1) + "P  waiting...", -230, y, 28, 0, 0xC8D2E6FF);
    }
  }
  const bool moving = snap.phase == Phase::Transfer || snap.phase == Phase::Launching;
  const bool full = snap.members.size() >= 2;
  std::string status;
  if (moving) status = snap.message.empty() ? "Starting..." : snap.message;
  else if (snap.phase == Phase::Joining) status = "Joining...";
  else if (snap.slot != 0) status = "Waiting for the host to start...";
  else status = full ? "Start when everyone is here." : "Others pick LAN > Join on their device.";
  // Comes after the choices above so that a message replaces the host's standard hint.
  if (snap.phase == Phase::Hosting && !snap.message.empty()) status = snap.message;
  Text(c, status, 0, -100, 24, 1, 0xFFF0B0FF);
  // Once the transfer or launch has begun, no button is drawn and no hit is registered.
  if (moving) return;
  if (snap.slot != 0) {
    Button(c, "Leave", 0, -157, 232, true, true, ui.frames, 30, 53);
    g_hits.push_back({0, -157, 240, 60, 0, kMenuConfirm});
  } else {
    // Start is enabled from two members on, the host included.
    ButtonPair(c, "Start", "Cancel", 400, ui.focus, full);
  }
}

// Splits a message at a space near its middle, dropping that space. Texts under 31 bytes stay on
// one line, as does a longer one with no space in the range searched.
std::pair<std::string, std::string> MessageLines(const std::string& text) {
  const size_t length = text.size();
  if (length < 31) return {text, {}};
  // The search starts a little past the middle and runs backwards: for 40 bytes it looks at index
  // 26 first, then down to 0. The decrement in the condition lets the unsigned index reach 0
  // without wrapping.
  for (size_t i = std::min(length / 2 + 6, length - 1) + 1; i-- > 0;) {
    if (text[i] == ' ') return {text.substr(0, i), text.substr(i + 1)};
  }
  return {text, {}};
}

void DrawMessage(const Canvas& c) {
  const UiState& ui = State();
  Window(c, 300, 528);
  const auto [line1, line2] = MessageLines(ui.message);
  const bool two = !line2.empty();
  Text(c, line1, 0, two ? 50 : 30, 30, 1, kWhite);
  if (two) Text(c, line2, 0, 15, 30, 1, kWhite);
  Button(c, "OK", 0, -107, 232, true, true, ui.frames, 30, 53);
  g_hits.push_back({0, -107, 240, 60, 0, kMenuConfirm});
}

}  // namespace NetplayUi
