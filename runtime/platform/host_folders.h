// Linux stand-ins for the per-user folders and the executable's own path that
// the shell asks the platform for. Each returns nothing when it is not known.
#pragma once

#include <filesystem>
#include <optional>

namespace HostFolders {

// The running executable, from /proc/self/exe.
std::optional<std::filesystem::path> ExecutablePath();

// The user's Documents folder: XDG_DOCUMENTS_DIR from the XDG user-dirs file,
// else $HOME/Documents. The folder need not exist.
std::optional<std::filesystem::path> DocumentsFolder();

// The per-user application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> LocalAppDataFolder();

}  // namespace HostFolders
