// The disc index: every disc path the game can open, bound to a host file,
// built once from the extracted disc folder with the overlay roots laid over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/disc/dvd_fst_contract.h"
#include "runtime/disc/riivolution_overlays.h"

struct DVDFileEntry {
  std::filesystem::path hostPath;
  std::string discPath;  // canonical, case kept
  uint32_t size = 0;
  uint32_t wordOffset = 0;  // disc byte offset / 4; 0 = none yet
  bool isDirectory = false;
};

struct FstFileEntry {
  uint32_t offset = 0;
  uint32_t end = 0;
  uint32_t length = 0;
  std::string discPath;
  std::filesystem::path hostPath;
};

struct PublishedExtent {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  int32_t entryIndex = -1;
};

extern std::vector<DVDFileEntry> g_fileEntries;
extern std::map<std::string, int32_t> g_pathToEntry;
extern std::vector<FstFileEntry> g_fstFiles;
extern bool g_fstLoaded;
extern std::vector<PublishedExtent> g_publishedExtents;

// True when root is an extracted disc folder (files/ and sys/fst.bin).
bool IsExtractedDiscRoot(const std::filesystem::path& root);

void RegisterFileEntry(const std::string& discPath, const std::filesystem::path& hostPath, uint32_t size);
bool DvdEntryExists(const std::string& discPath);
// containRoot: when set, files (after following links) must lie inside it.
void ScanDirectory(const std::filesystem::path& folder, const std::string& discPrefix, bool recursive,
                   bool allowNew, const std::filesystem::path& containRoot = {});
void ApplyFolderByNameMapping(const RuntimeRiivolution::Mapping& mapping,
                              const std::filesystem::path& containRoot = {});

// Steps of the first DVD initialisation, split so that each can be tested.
void BuildDiscIndex(const std::filesystem::path& dvdRoot, const std::vector<RuntimeRiivolution::Overlay>& overlays);
void LoadFstIndex(const std::filesystem::path& dvdRoot, const std::vector<RuntimeRiivolution::Overlay>& overlays);
// Carries the disc's offsets over, places the rest, builds the table and
// replaces the index with it. Throws std::runtime_error with the failure text.
DvdFstContract::Image BuildRuntimeFstImage();
// Drops everything (tests only).
void ResetDiscIndex();

// Host path of an indexed disc file, or empty.
std::filesystem::path ResolveIndexedHostPath(const std::string& discPath);
