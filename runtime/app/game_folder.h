// Finding the player's extracted disc: the `game` folder beside the program,
// else [paths] dvd_root, else the extraction steps and a folder picker until a
// good folder is chosen or the player gives up.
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
// True when a good folder is configured for this run; false when the player cancelled.
bool EnsureConfigured();

}  // namespace GameFolder
