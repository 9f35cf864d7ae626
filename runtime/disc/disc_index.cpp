/*
 * Builds the index from disc paths to host files, lets overlays replace or add entries, and lays
 * the result out as a disc image table. BuildDiscIndex comes first, because LoadFstIndex looks up
 * host paths in what it registered; BuildRuntimeFstImage then takes offsets from both and replaces
 * the index with the final one. The globals below are the shared state, and the map and extents
 * hold positions in g_fileEntries, so they must change together. ResetDiscIndex clears everything
 * before a new build.
 */
#include "runtime/disc/disc_index.h"
#include "runtime/disc/path_containment.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;
using DvdFstContract::CanonicalizePath;
using DvdFstContract::LowerAscii;

std::vector<DVDFileEntry> g_fileEntries;
// Keys are canonical lower-case paths made as Key makes them; a lookup with a raw path could miss.
std::map<std::string, int32_t> g_pathToEntry;
std::vector<FstFileEntry> g_fstFiles;
bool g_fstLoaded = false;
std::vector<PublishedExtent> g_publishedExtents;

namespace {

void Log(const std::string& line) {
  std::fprintf(stderr, "[dvd] %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Key(const std::string& discPath) { return LowerAscii(CanonicalizePath(discPath)); }

std::string DiscPathFor(const std::string& prefix, const fs::path& relative) {
  // Joins with exactly one separator: "/sys/" and "fst.bin" give "/sys/fst.bin", and an empty
  // prefix counts as the root.
  std::string p = prefix.empty() ? "/" : prefix;
  if (p.back() != '/' && p.back() != '\\') p += '/';
  return p + relative.generic_string();
}

template <typename Iterator>
void HandleEntry(const fs::directory_entry& entry, const fs::path& folder, const std::string& prefix, bool allowNew,
                 const fs::path& containRoot) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return;
  const uint64_t size = fs::file_size(entry.path(), ec);
  if (ec) {
    Log("WARNING: skipping " + entry.path().string() + ": " + ec.message());
    return;
  }
  // Lexical: resolving links here would rename a linked file after its target.
  const fs::path relative = entry.path().lexically_relative(folder);
  // An entry that is not below the scanned folder has no meaningful disc path.
  if (relative.empty() || *relative.begin() == "..") return;
  // The path above is purely lexical, so a link could still lead elsewhere; this check covers
  // where the file resolves to.
  if (!IsPathInsideRoot(entry.path(), containRoot)) {
    Log("WARNING: refusing " + entry.path().string() + ": it resolves outside its overlay root " +
        containRoot.string());
    return;
  }
  const std::string discPath = DiscPathFor(prefix, relative);
  // Without allowNew a file can only replace a path that is already indexed, so what was
  // registered earlier decides the outcome.
  if (!allowNew && !DvdEntryExists(discPath)) return;
  RegisterFileEntry(discPath, entry.path(), uint32_t(size));
}

}  // namespace

// Needs both the files folder and sys/fst.bin. The error_code overloads make an unreadable path
// count as false instead of throwing.
bool IsExtractedDiscRoot(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root, ec) && fs::is_directory(root / "files", ec) &&
         fs::is_regular_file(root / "sys" / "fst.bin", ec);
}

void RegisterFileEntry(const std::string& discPath, const fs::path& hostPath, uint32_t size) {
  const std::string canonical = CanonicalizePath(discPath);
  // Always appends, and the map then points at the newest entry, so the last registration wins. If
  // a path was entry 5 and is registered again as entry 12, lookups find 12 while 5 stays in the
  // vector. Offset 0 means not placed yet.
  g_fileEntries.push_back({hostPath, canonical, size, 0, false});
  g_pathToEntry[LowerAscii(canonical)] = int32_t(g_fileEntries.size() - 1);
}

bool DvdEntryExists(const std::string& discPath) { return g_pathToEntry.count(Key(discPath)) != 0; }

void ScanDirectory(const fs::path& folder, const std::string& discPrefix, bool recursive, bool allowNew,
                   const fs::path& containRoot) {
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return;
  if (recursive) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      Log("WARNING: cannot enumerate " + folder.string() + ": " + ec.message());
      return;
    }
    for (; it != fs::recursive_directory_iterator();) {
      // Copied, because the increment below changes the entry the iterator refers to.
      const fs::directory_entry entry = *it;
      it.increment(ec);
      if (ec) {
        Log("WARNING: stopped enumerating " + folder.string() + ": " + ec.message());
        return;
      }
      HandleEntry<fs::recursive_directory_iterator>(entry, folder, discPrefix, allowNew, containRoot);
    }
    return;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); ++it)  // an advance error throws filesystem_error
    HandleEntry<fs::directory_iterator>(*it, folder, discPrefix, allowNew, containRoot);
}

void ApplyFolderByNameMapping(const RuntimeRiivolution::Mapping& mapping, const fs::path& containRoot) {
  // Collected before any replacement, since registering appends to g_fileEntries and would disturb
  // a loop over it. One name can stand for several paths: a single X.BIN replaces both /a/x.bin
  // and /b/x.bin.
  std::map<std::string, std::vector<std::string>> byName;
  for (const DVDFileEntry& e : g_fileEntries) {
    const size_t slash = e.discPath.rfind('/');
    std::string name = LowerAscii(slash == std::string::npos ? e.discPath : e.discPath.substr(slash + 1));
    if (!name.empty()) byName[name].push_back(e.discPath);
  }
  size_t count = 0;
  auto handle = [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) return;
    auto found = byName.find(LowerAscii(entry.path().filename().string()));
    // A name the disc does not have is ignored, so this mapping never adds a new path.
    if (found == byName.end()) return;
    const uint64_t size = fs::file_size(entry.path(), ec);
    if (ec || !IsPathInsideRoot(entry.path(), containRoot)) return;
    for (const std::string& discPath : found->second) {
      RegisterFileEntry(discPath, entry.path(), uint32_t(size));
      ++count;
    }
  };
  std::error_code ec;
  if (mapping.recursive) {
    fs::recursive_directory_iterator it(mapping.externalPath, fs::directory_options::skip_permission_denied, ec);
    if (!ec) {
      for (; it != fs::recursive_directory_iterator();) {
        const fs::directory_entry entry = *it;
        handle(entry);
        it.increment(ec);
        if (ec) break;
      }
    }
  } else {
    fs::directory_iterator it(mapping.externalPath, ec);
    if (!ec)
      for (; it != fs::directory_iterator(); ++it) handle(*it);
  }
  Log(mapping.externalPath.string() + ": replaced " + std::to_string(count) + " disc file(s) by filename");
}

void BuildDiscIndex(const fs::path& dvdRoot, const std::vector<RuntimeRiivolution::Overlay>& overlays) {
  ScanDirectory(dvdRoot / "files", "/", true, true);
  ScanDirectory(dvdRoot / "sys", "/sys/", true, true);
  // Taken before the overlays register, so the closing log line can tell the two groups apart.
  const size_t discFiles = g_fileEntries.size();
  // Walks backwards because the last registration wins: with overlays A and B, B registers first
  // and A then overrides it. Within one overlay the mappings run forwards, so a later mapping
  // overrides an earlier one.
  for (auto o = overlays.rbegin(); o != overlays.rend(); ++o) {
    if (o->patchSet) {
      for (const RuntimeRiivolution::Mapping& m : o->patchSet->mappings) {
        switch (m.kind) {
          case RuntimeRiivolution::MappingKind::File: {
            // Without the create flag, a mapping for a path not yet indexed is dropped.
            if (!m.create && !DvdEntryExists(m.discPath)) break;
            std::error_code ec;
            const uint64_t size = fs::file_size(m.externalPath, ec);
            if (ec) break;
            if (!IsPathInsideRoot(m.externalPath, o->root)) {
              Log("WARNING: refusing " + m.externalPath.string() + ": it resolves outside its overlay root " +
                  o->root.string());
              break;
            }
            RegisterFileEntry(m.discPath, m.externalPath, uint32_t(size));
            break;
          }
          case RuntimeRiivolution::MappingKind::Folder:
            ScanDirectory(m.externalPath, m.discPath, m.recursive, m.create, o->root);
            break;
          case RuntimeRiivolution::MappingKind::FolderByName:
            ApplyFolderByNameMapping(m, o->root);
            break;
        }
      }
    } else {
      Log(o->root.string() + ": no Riivolution XML found, treating the root as a disc-shaped overlay");
      ScanDirectory(o->root, "/", true, true, o->root);
    }
  }
  Log("disc index: " + std::to_string(discFiles) + " disc file(s), " +
      std::to_string(g_fileEntries.size() - discFiles) + " overlay registration(s) from " +
      std::to_string(overlays.size()) + " root(s)");
}

void LoadFstIndex(const fs::path& dvdRoot, const std::vector<RuntimeRiivolution::Overlay>& overlays) {
  if (g_fstLoaded) return;
  // Set before the file is opened, so a missing or malformed table is not tried again until
  // ResetDiscIndex.
  g_fstLoaded = true;
  std::ifstream in(dvdRoot / "sys" / "fst.bin", std::ios::binary);
  if (!in) return;
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12) return;
  auto word = [&](size_t at) {
    // Words are stored big-endian: bytes 00 00 01 00 give 256. Callers must make sure that four
    // bytes are available.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  const uint32_t count = word(8);
  // The root entry's third word is the total entry count, root included. Entries take 12 bytes
  // each and the file must go on past them, as the names follow; the limit on count also bounds
  // the loop and the allocation.
  if (count < 1 || count > 65536 || b.size() <= uint64_t(count) * 12) return;
  const size_t names = size_t(count) * 12;
  g_fstFiles.clear();
  g_fstFiles.reserve(count / 2);
  // One open directory: endIndex is the index just past its last descendant. If entry 1 is a
  // directory ending at 4, entries 2 and 3 belong to it, and at entry 4 its frame is popped and
  // the parent applies again.
  struct DirFrame { uint32_t endIndex; std::string path; };
  std::vector<DirFrame> frames{{count, ""}};
  for (uint32_t i = 1; i < count; ++i) {
    while (!frames.empty() && i >= frames.back().endIndex) frames.pop_back();
    if (frames.empty()) break;
    const size_t at = size_t(i) * 12;
    const uint8_t flag = b[at];
    // The first word holds the flag in its top byte and the name's offset in the low 24 bits,
    // counted from the start of the name table.
    const size_t nameAt = names + (word(at) & 0xFFFFFF);
    // A name outside the file ends the parse; entries read so far are kept.
    if (nameAt >= b.size()) break;
    size_t nameEnd = nameAt;
    while (nameEnd < b.size() && b[nameEnd] != 0) ++nameEnd;
    const std::string name(b.begin() + ptrdiff_t(nameAt), b.begin() + ptrdiff_t(nameEnd));
    const std::string parent = frames.back().path;
    const std::string path = parent + (parent.empty() ? "" : "/") + name;
    if (flag != 0) {
      // For a directory the third word is its end index; for a file the same word is the length.
      frames.push_back({word(at + 8), path});
      continue;
    }
    FstFileEntry f;
    f.offset = word(at + 4);
    f.length = word(at + 8);
    f.end = f.offset + f.length;
    f.discPath = "/" + path;
    // The index is asked first, so a replaced file yields its overlay path. Otherwise the first
    // overlay in the list that has the file wins, which matches the priority in BuildDiscIndex,
    // and the plain disc folder is the last resort.
    if (auto e = g_pathToEntry.find(Key(f.discPath)); e != g_pathToEntry.end()) {
      f.hostPath = g_fileEntries[size_t(e->second)].hostPath;
    } else {
      for (const RuntimeRiivolution::Overlay& o : overlays) {
        std::error_code ec;
        if (fs::is_regular_file(o.root / path, ec)) {
          f.hostPath = o.root / path;
          break;
        }
      }
      if (f.hostPath.empty()) f.hostPath = dvdRoot / "files" / path;
    }
    g_fstFiles.push_back(std::move(f));
  }
  // Table order follows the directory tree, not the position on the disc.
  std::sort(g_fstFiles.begin(), g_fstFiles.end(),
            [](const FstFileEntry& a, const FstFileEntry& b) { return a.offset < b.offset; });
}

DvdFstContract::Image BuildRuntimeFstImage() {
  for (const FstFileEntry& f : g_fstFiles)
    if (auto e = g_pathToEntry.find(Key(f.discPath)); e != g_pathToEntry.end())
      g_fileEntries[size_t(e->second)].wordOffset = f.offset / 4;
  // Finds the end of everything with a known place, so that added files go after it. The second
  // loop matters when a replacement is larger than the original and reaches past the old end.
  uint64_t cursor = 0;
  for (const FstFileEntry& f : g_fstFiles) cursor = std::max<uint64_t>(cursor, f.end);
  for (const auto& [key, index] : g_pathToEntry) {
    const DVDFileEntry& e = g_fileEntries[size_t(index)];
    if (e.wordOffset) cursor = std::max(cursor, uint64_t(e.wordOffset) * 4 + e.size);
  }
  // Offset 0 means "none", so synthetic placement never starts there.
  if (cursor == 0) cursor = 32;
  for (DVDFileEntry& e : g_fileEntries) {
    if (e.isDirectory || e.wordOffset != 0) continue;
    // Rounds up to a multiple of 32: 0x1001 becomes 0x1020, and 0x1020 stays as it is.
    cursor = (cursor + 31) & ~uint64_t(31);
    // The limit is 2^34 bytes, which is 2^32 four-byte words, the first value a 32-bit word offset
    // cannot hold.
    if (cursor >= 0x400000000ull)
      throw std::runtime_error("synthetic disc extents exceed the 32-bit FST word offset range");
    e.wordOffset = uint32_t(cursor / 4);
    // Even an empty file advances the cursor by 4, so after rounding the next file gets an offset
    // of its own.
    cursor += e.size < 5 ? 4 : e.size;
  }
  std::vector<DvdFstContract::RegisteredFile> files;
  files.reserve(g_fileEntries.size());
  for (const DVDFileEntry& e : g_fileEntries) files.push_back({e.hostPath, e.discPath, e.size, e.wordOffset});
  DvdFstContract::Image image = DvdFstContract::BuildImage(files);
  // The image has its own entry order, so the vector and the map are both rebuilt from it; old
  // positions are no longer valid after this.
  g_fileEntries.clear();
  for (const auto& e : image.entries) g_fileEntries.push_back({e.hostPath, e.discPath, e.size, e.wordOffset, e.isDirectory});
  g_pathToEntry.clear();
  for (const auto& [key, index] : image.index) g_pathToEntry[key] = int32_t(index);
  g_publishedExtents.clear();
  for (size_t i = 0; i < g_fileEntries.size(); ++i) {
    const DVDFileEntry& e = g_fileEntries[i];
    if (e.isDirectory || e.wordOffset == 0) continue;
    const uint64_t start = uint64_t(e.wordOffset) * 4;
    // An empty file gets a one-byte extent, so its end is still greater than its start.
    g_publishedExtents.push_back({start, start + (e.size ? e.size : 1), int32_t(i)});
  }
  std::sort(g_publishedExtents.begin(), g_publishedExtents.end(),
            [](const PublishedExtent& a, const PublishedExtent& b) { return a.start < b.start; });
  return image;
}

void ResetDiscIndex() {
  g_fileEntries.clear();
  g_pathToEntry.clear();
  g_fstFiles.clear();
  // Lets LoadFstIndex read the table again.
  g_fstLoaded = false;
  g_publishedExtents.clear();
}

fs::path ResolveIndexedHostPath(const std::string& discPath) {
  auto it = g_pathToEntry.find(Key(discPath));
  // An unknown path gives an empty result, as does a directory below, so callers must test for
  // empty before opening.
  if (it == g_pathToEntry.end() || it->second < 0 || size_t(it->second) >= g_fileEntries.size()) return {};
  const DVDFileEntry& e = g_fileEntries[size_t(it->second)];
  return e.isDirectory ? fs::path() : e.hostPath;
}
