// Where the user-data folder is, and the path helpers for the UTF-8 path texts
// of Config.toml.
#include <fstream>
#include <string>

#include "runtime/config/runtime_config_file.h"
#include "runtime/platform/host_folders.h"

namespace fs = std::filesystem;

namespace {

// A released sibling build writes a portable.txt of its own that starts with
// this sentence; it does not make this program portable.
constexpr std::string_view kReleasedMarkerSentence = "Keep this file: settings, saves and caches stay in the UserData";
// Pins the sentence at 63 bytes, so an edit that changes its length stops the build instead of
// silently letting sibling markers pass as this program's own.
static_assert(kReleasedMarkerSentence.size() == 63);

// The count includes the executable's own folder: from /a/b/c/d/e/f the search looks in f, e, d, c
// and b, but not in a.
constexpr int kPortableSearchFolders = 5;

// Set only by tests; the program never changes it.
fs::path& UserDataFolderForTesting() {
  // An empty path means no override, which is the state after the first call constructs it.
  static fs::path folder;
  return folder;
}

// The example program's folder (build/example) keeps the example disc's data,
// never a player's earlier install.
bool HoldsTheExampleProgram(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / "ostrevan-example", ec));
}

// Returns nothing when the file is missing or its time cannot be read, so callers treat both as a
// folder without settings.
std::optional<fs::file_time_type> ConfigWriteTime(const fs::path& folder) {
  std::error_code ec;
  auto time = fs::last_write_time(folder / "Config.toml", ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

std::optional<fs::path> RuntimeConfigFile::ExecutableDirectory() {
  auto exe = HostFolders::ExecutablePath();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

// Only the start of the first line is compared, so a carriage return or other text after the
// sentence does not matter. A file that cannot be opened leaves the line empty and gives false.
bool RuntimeConfigFile::IsReleasedPirrowMarker(const Path& marker) {
  std::ifstream in(marker, std::ios::binary);
  std::string firstLine;
  if (in) std::getline(in, firstLine);
  return std::string_view(firstLine).starts_with(kReleasedMarkerSentence);
}

std::optional<fs::path> RuntimeConfigFile::PortableRootDirectory() {
  // Searched once per process; a marker added or removed later has no effect until a restart. A
  // sibling's marker does not end the search, which goes on to the parent.
  static const std::optional<fs::path> root = []() -> std::optional<fs::path> {
    std::optional<fs::path> folder = ExecutableDirectory();
    if (!folder) return std::nullopt;
    fs::path current = *folder;
    for (int i = 0; i < kPortableSearchFolders; ++i) {
      const fs::path marker = current / "portable.txt";
      std::error_code ec;
      if (fs::is_regular_file(marker, ec) && !IsReleasedPirrowMarker(marker)) return current;
      fs::path parent = current.parent_path();
      // The parent of a root directory is the root itself, so without this test the same folder
      // would be searched again.
      if (parent.empty() || parent == current) break;
      current = parent;
    }
    return std::nullopt;
  }();
  return root;
}

// Fills a new user-data folder from the earlier one whose Config.toml was written last. It copies
// and does not move, so the source stays usable, and an existing Config.toml in the target turns
// the whole step off.
void RuntimeConfigFile::AdoptEarlierUserData(const Path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target / "Config.toml", ec))) return;

  std::vector<fs::path> candidates;
  if (auto exeFolder = ExecutableDirectory()) {
    if (!HoldsTheExampleProgram(*exeFolder)) candidates.push_back(*exeFolder / "UserData");
    const fs::path parent = exeFolder->parent_path();
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps one unreadable entry from ending the loop, which stops when ec
      // is set.
      std::error_code entryEc;
      if (it->is_directory(entryEc) && it->path() != *exeFolder && !HoldsTheExampleProgram(it->path()))
        candidates.push_back(it->path() / "UserData");
    }
  }
  if (auto local = HostFolders::LocalAppDataFolder()) candidates.push_back(*local / "Corvath");

  std::optional<fs::path> kept;
  std::optional<fs::file_time_type> keptTime;
  for (const fs::path& candidate : candidates) {
    auto time = ConfigWriteTime(candidate);
    if (!time) continue;
    // The comparison is strict, so on equal times the earlier candidate wins: the program's own
    // folder, then its neighbours, then local application data.
    if (!keptTime || *time > *keptTime) {
      kept = candidate;
      keptTime = time;
    }
  }
  if (!kept) return;

  fs::create_directories(target, ec);
  fs::directory_iterator it(*kept, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name == "Logs") continue;
    std::error_code copyEc;
    // Each entry has its own error code, so one failed copy does not hold back the rest, and files
    // already in the target are kept.
    fs::copy(it->path(), target / name,
             fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks,
             copyEc);
  }
}

fs::path RuntimeConfigFile::ApplicationDataDirectory() {
  if (const fs::path& folder = UserDataFolderForTesting(); !folder.empty()) return folder;
  if (auto root = PortableRootDirectory()) return *root / "UserData";
  // Adoption runs inside this initialiser, so it happens at most once per process, and not at all
  // while a test folder or portable root answers first.
  static const std::optional<fs::path> documents = []() -> std::optional<fs::path> {
    auto folder = HostFolders::DocumentsFolder();
    if (!folder) return std::nullopt;
    fs::path userData = *folder / "FennickWiiSaveData";
    AdoptEarlierUserData(userData);
    return userData;
  }();
  if (documents) return *documents;
  if (auto local = HostFolders::LocalAppDataFolder()) return *local / "Corvath";
  std::error_code ec;
  return fs::current_path(ec) / "Corvath";
}

void RuntimeConfigFile::UseUserDataFolderForTesting(const Path& folder) {
  // Set before the reload, so that path lookups during loading already see the new folder. An
  // empty path removes the override.
  UserDataFolderForTesting() = folder;
  Get() = LoadConfigFile();
}

fs::path RuntimeConfigFile::ResolveConfigPath() { return ApplicationDataDirectory() / "Config.toml"; }

// Absolute texts stand as they are; anything else is relative to `base`.
fs::path RuntimeConfigFile::ResolveRelativeTo(const Path& base, std::string_view text) {
  // Normalising works on the text alone and does not follow links: /u/data with "../disc/./a"
  // gives /u/disc/a.
  return (base / PathFromUtf8(text)).lexically_normal();
}

fs::path RuntimeConfigFile::ResolveRelativeToConfig(std::string_view text) {
  return ResolveRelativeTo(ResolveConfigPath().parent_path(), text);
}

std::string RuntimeConfigFile::PathToUtf8(const Path& path) { return path.string(); }

fs::path RuntimeConfigFile::PathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

fs::path RuntimeConfigFile::ResolvedDvdRoot() {
  const auto& dvdRoot = Get().paths.dvd_root;
  // Without this test an empty text would resolve to the config folder itself and look like a real
  // disc root.
  if (!dvdRoot || dvdRoot->empty()) return {};
  return ResolveRelativeToConfig(*dvdRoot);
}
