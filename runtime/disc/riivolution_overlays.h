// Overlay roots laid over the disc folder, and the disc mappings a root's
// Riivolution documents produce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace RuntimeRiivolution {

enum class MappingKind : uint32_t { File = 0, Folder = 1, FolderByName = 2 };

struct Mapping {
  MappingKind kind = MappingKind::File;
  std::string discPath;  // unnormalised
  std::filesystem::path externalPath;
  bool recursive = true;
  bool create = false;
};

struct PatchSet {
  std::vector<Mapping> mappings;
  uint32_t skippedMappings = 0;
};

struct Overlay {
  std::filesystem::path root;
  std::optional<PatchSet> patchSet;
};

struct SaveRedirect {
  std::filesystem::path path;
  bool clone = false;
};

}  // namespace RuntimeRiivolution

namespace RuntimeRiivolution {

// Where overlay roots come from, in precedence order (earlier wins).
struct OverlaySources {
  std::vector<std::filesystem::path> configuredRoots;  // [paths] overlay_roots, resolved
  std::filesystem::path ambergateRoot;                 // only for the Ambergate profile
  std::vector<std::filesystem::path> modRegistryRoots;
  std::filesystem::path userDataFolder;                // holds "mods"
  std::filesystem::path executableFolder;              // holds "game_files"
};

struct OverlayState {
  std::vector<Overlay> overlays;
  std::optional<SaveRedirect> saveRedirect;
};

// Builds the overlay list and each root's patch set. gameId: six characters.
OverlayState BuildOverlays(const OverlaySources& sources, const std::string& gameId);
// The six-character game ID from guest low memory, with the fallbacks for bytes
// that are not letters or digits (bytes: the six bytes at 0x80000000, or fewer
// when guest memory does not hold them).
std::string GameIdFromLowMemory(const uint8_t* bytes, size_t available);
// Absent when the root holds no Riivolution document (a disc-shaped tree).
std::optional<PatchSet> LoadPatchSet(const std::filesystem::path& root, const std::string& gameId,
                                     OverlayState& state);

}  // namespace RuntimeRiivolution

namespace RuntimeRiivolution {
// The process's overlay list, built once on first use from the configured and
// discovered sources; read-only afterwards.
const std::vector<Overlay>& Overlays();
const std::optional<SaveRedirect>& GetSaveRedirect();
}  // namespace RuntimeRiivolution

// The NAND layer's copy of the save redirect.
struct RiivolutionSaveRedirectState {
  bool active = false;
  bool clone = false;
  std::filesystem::path path;
};
extern RiivolutionSaveRedirectState g_riivolutionSaveRedirect;
// Fills g_riivolutionSaveRedirect once (creating the redirect folder) and returns it.
const RiivolutionSaveRedirectState& GetRiivolutionSaveRedirect();
