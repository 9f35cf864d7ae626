// The host folder that holds the console's NAND: chosen once per process (the
// netplay session NAND, the configured [paths] nand_root, or the managed root
// in the user-data folder), seeded with the WC24 files and its settings file.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace RuntimeNandPath {

using Path = std::filesystem::path;

inline constexpr std::array<const char*, 11> kBootstrapFiles = {
    "shared2/wc24/misc.bin",         "shared2/wc24/nwc24dl.bin",      "shared2/wc24/nwc24fl.bin",
    "shared2/wc24/nwc24fls.bin",     "shared2/wc24/nwc24msg.cbk",     "shared2/wc24/nwc24msg.cfg",
    "shared2/wc24/mbox/Readme.txt",  "shared2/wc24/mbox/wc24recv.ctl", "shared2/wc24/mbox/wc24recv.mbx",
    "shared2/wc24/mbox/wc24send.ctl", "shared2/wc24/mbox/wc24send.mbx"};

inline constexpr char kManagedMarkerName[] = ".tessary_recompiled_managed_nand";
inline constexpr char kClaimFileName[] = ".game";

// The root in use, chosen and ensured on the first call, then kept.
Path DiscoverNandRootPath();
// The choice itself, not cached (the managed path inside it is).
Path ResolveNandRootPath();
// The session NAND, set at start-up before anything asks for the root.
Path& NandRootOverride();
Path ManagedNandRootPath();
Path CreateManagedNandRoot();
// 16 hex digits from the disc folder's file names and sizes; empty for no files.
std::string GameSaveKey();
// The same for any folder (GameSaveKey uses the configured disc folder).
std::string SaveKeyOf(const Path& discFolder);
// wii_bootstrap beside the executable when it holds shared2/wc24; nowhere else.
std::optional<Path> BootstrapPayloadPath();
bool SeedMissingBootstrapFiles(const Path& root);
bool CopyBootstrapFile(const Path& payload, const Path& root, const Path& relative, std::error_code& error);
[[noreturn]] void FailNandRoot(const char* message, const Path& path);

}  // namespace RuntimeNandPath
