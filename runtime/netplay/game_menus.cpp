/*
 * Answers the menu queries with fixed values, whatever the game is doing. DumpStates is the one
 * query whose answer depends on the environment: it formats a list of numbers once and returns
 * that text on later calls.
 */
#include "runtime/netplay/game_menus.h"

#include <cstdio>
#include <cstdlib>

namespace GameMenus {

namespace {
// PIRROW_DUMP_OBJ as hexadecimal, -1 when unset; read once.
long DumpObject() {
  static const long value = [] {
    const char* text = std::getenv("PIRROW_DUMP_OBJ");
    return text ? std::strtol(text, nullptr, 16) : -1L;
  }();
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint16_t CurrentScene() { return kNoScene; }
bool FileSelectWaiting() { return false; }
int FileSelectCursor() { return 0; }
int FileSelectRawCursor() { return -1; }
int SelectPlayersState() { return 0; }
bool SelectPlayersSettled() { return false; }
int SelectPlayersCursor() { return 0; }
int PauseMenuKind() {
  (void)DumpObject();
  return 0;
}
bool PauseMenuOpen() {
  (void)DumpObject();
  return false;
}
uint32_t CourseSelectMenuObject() { return 0; }
int CourseMenuCursor() { return -1; }
uint32_t SelectCursorObject() { return 0; }
bool HasProfile(uint16_t) { return false; }
std::vector<uint16_t> Profiles() { return {}; }
void DumpObjectChanges() { (void)DumpObject(); }

// Reads hexadecimal numbers separated by single commas and stops at the first other character; a
// null list gives an empty string. "1f,2" becomes "[01F 00000000][002 00000000]".
std::string detail::FormatStates(const char* list) {
  std::string out;
  if (!list) return out;
  const char* p = list;
  while (HexDigit(*p) >= 0) {
    unsigned long value = 0;
    while (HexDigit(*p) >= 0) {
      value = (value << 4) | unsigned(HexDigit(*p));
      ++p;
    }
    char entry[40];
    // The mask keeps the number to eight digits, so an entry is at most 19 characters and fits the
    // buffer.
    std::snprintf(entry, sizeof entry, "[%03lX %08X]", value & 0xFFFFFFFFul, 0u);
    out += entry;
    if (*p == ',') ++p;
  }
  return out;
}

std::string DumpStates() {
  // The static is initialised on the first call, so later changes to the variable have no effect.
  static const std::string states = detail::FormatStates(std::getenv("PIRROW_DUMP_STATES"));
  return states;
}

}  // namespace GameMenus
