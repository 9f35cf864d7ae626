// What the netplay screens and the autopilot know of the game's menus. This
// game's menus are not probed: every answer matches no menu.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace GameMenus {

inline constexpr uint16_t kNoScene = 0xFFFF;

uint16_t CurrentScene();
bool FileSelectWaiting();
int FileSelectCursor();
int FileSelectRawCursor();
int SelectPlayersState();
bool SelectPlayersSettled();
int SelectPlayersCursor();
int PauseMenuKind();
bool PauseMenuOpen();
uint32_t CourseSelectMenuObject();
int CourseMenuCursor();
uint32_t SelectCursorObject();
bool HasProfile(uint16_t id);
std::vector<uint16_t> Profiles();
void DumpObjectChanges();
// "[%03X %08X]" per number of PIRROW_DUMP_STATES (read once).
std::string DumpStates();

namespace detail {
std::string FormatStates(const char* list);
}

}  // namespace GameMenus
