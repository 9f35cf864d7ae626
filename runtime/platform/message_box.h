// Linux stand-ins for the system message boxes and the folder picker the
// shell shows. Message boxes go through SDL2 (the one place SDL's message-box
// calls are made); the picker runs zenity or kdialog with an argument vector.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace HostDialogs {

enum class Icon { Error, Information };

// A box with one OK button. False when no box could be shown (no display).
bool ShowMessage(const std::string& title, const std::string& text, Icon icon);

enum class Choice { Ok, Cancel, Unavailable };
// A box with OK and Cancel; Unavailable when it could not be shown.
Choice AskOkCancel(const std::string& title, const std::string& text, Icon icon);

// The folder picker. Empty when the player cancelled; nullopt when no picker
// program could be started.
std::optional<std::filesystem::path> PickFolder(const std::string& title);

}  // namespace HostDialogs
