// Finding the player's extracted disc: the `game` folder beside the program,
// else [paths] dvd_root, else the extraction steps and a folder picker until a
// good folder is chosen or the player gives up. A folder found beside the
// program or picked is saved as dvd_root only once the game's code was built
// from it (StoreCheckedFolder).
#pragma once

#include <filesystem>
#include <string>

namespace GameFolder {

// `folder` when it is an extracted disc, else folder/DATA when that is one, else empty.
std::filesystem::path Find(const std::filesystem::path& folder);
// Empty when `folder` is this game's disc (GZ9E4W, revision 0); else the first problem.
std::string Problem(const std::filesystem::path& folder);
// The text of the set-up box.
std::string Explanation();
// What is wrong with a configured dvd_root where Find finds no disc: the
// folder, its fault (missing, not a folder, unreadable, no sys/main.dol) and
// the Config.toml to change it in.
std::string DvdRootProblem(const std::filesystem::path& folder);

enum class Setup {
  Ready,          // a good folder is set for this run
  Declined,       // no disc was set up and the player gave up
  BrokenDvdRoot,  // dvd_root names a folder that holds no disc, and none was picked
};
Setup EnsureConfigured();
// Saves the folder this run took from beside the program (with no dvd_root
// set) or from the picker; called once the game's code image was built from it.
void StoreCheckedFolder();

}  // namespace GameFolder
