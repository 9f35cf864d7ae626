// What the disc layer reads from the shell's configuration: the configured
// disc folder, the user-data and executable folders, the intro skip and the
// overlay roots. The shell installs these at start-up
// (runtime/app/subsystem_hooks.cpp); without it nothing is configured, and
// user data goes under the working folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace DiscHost {

struct Hooks {
  std::filesystem::path (*dvdRoot)();  // [paths] dvd_root, resolved; empty when unset
  std::filesystem::path (*userDataFolder)();
  std::optional<std::filesystem::path> (*executableFolder)();
  bool (*skipIntro)();                                     // [video] skip_intro
  std::vector<std::filesystem::path> (*overlayRoots)();    // [paths] overlay_roots, resolved
  std::optional<std::filesystem::path> (*ambergateRoot)();  // [paths] ambergate_root, resolved; unset or empty: none
  std::filesystem::path (*sessionCardBase)();  // a netplay member's session cards; empty: none
};
void Install(const Hooks& hooks);

std::filesystem::path DvdRoot();
std::filesystem::path UserDataFolder();
std::optional<std::filesystem::path> ExecutableFolder();
bool SkipIntro();
std::vector<std::filesystem::path> OverlayRoots();
std::optional<std::filesystem::path> AmbergateRoot();
// The card layer's base folder for the run: Saves/MemoryCard in the user-data
// folder, or a netplay member's session cards.
std::filesystem::path MemoryCardFolder();

}  // namespace DiscHost
