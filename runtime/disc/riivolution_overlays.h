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
