// Where the disc layer's folders come from: the configured disc folder, the
// user-data and executable folders, the intro skip and the overlay roots, read
// from Config.toml; and a netplay member's session cards, which the shell
// installs at start-up (runtime/app/subsystem_hooks.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace DiscHost {

struct Hooks {
  std::filesystem::path (*sessionCardBase)();  // a netplay member's session cards; empty: none
};
void Install(const Hooks& hooks);

std::vector<std::filesystem::path> OverlayRoots();        // [paths] overlay_roots, resolved
std::optional<std::filesystem::path> AmbergateRoot();     // [paths] ambergate_root, resolved; unset or empty: none
// The card layer's base folder for the run: Saves/MemoryCard in the user-data
// folder, or a netplay member's session cards.
std::filesystem::path MemoryCardFolder();

}  // namespace DiscHost
