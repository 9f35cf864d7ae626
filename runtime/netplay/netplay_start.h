// Handing a started room over to a session by restarting the program: the
// session's NAND files and a session file go into the user-data folder, and the
// next start-up takes them over before the game runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/netplay/lobby_plan.h"
#include "runtime/netplay/netplay_session.h"

namespace NetplayStart {

// What the restart needs of the shell, installed by the application.
struct Hooks {
  void (*flushWindowPlacement)() = nullptr;
  void (*shutdownTranscript)() = nullptr;
};
void InstallHooks(const Hooks& hooks);

inline constexpr const char* kSessionSave = "title/00010000/4b4c5a50/data/plorvik.sav";

// False on a write failure; on success the process is replaced.
bool Restart(const NetplayLobby::Plan& plan);
bool TakePendingSession(NetplaySession::Config& config, int& file);
void RecoverHostSave();
void PrepareToLeave();
[[noreturn]] void EndSession();
std::vector<std::string>& SessionNames();
bool IsHost();

std::filesystem::path NetplayDirectory();
std::filesystem::path SessionNand();
std::filesystem::path SessionFile();
std::filesystem::path HostMarker();
// The member's memory cards for a session, beside SessionNAND: the card
// layer's base folder for the run. A host plays on its own cards.
std::filesystem::path SessionCards();
// SessionCards() when this run took over a member's session, else empty.
std::filesystem::path SessionCardBase();
// The Card A folder whose files a hosted room sends along; empty: none.
std::filesystem::path HostCardFolder();

// Replaces the process with a fresh start of the same executable.
[[noreturn]] void RestartProcess();

}  // namespace NetplayStart
