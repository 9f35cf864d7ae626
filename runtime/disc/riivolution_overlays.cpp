/*
 * Collects the folders laid over the disc and turns the Riivolution documents found in them into
 * mappings from disc paths to external files. State() gathers the sources and the guest's game ID
 * once, then BuildOverlays fills the list through AddRoot and runs LoadPatchSet on each root in
 * list order. One OverlayState passes through all those calls, so the first document to supply a
 * usable savegame path decides the redirect for the process. Overlays() and GetSaveRedirect()
 * share that single build, so whichever is called first fixes the game ID, and guest low memory
 * should be filled by then.
 */
#include "runtime/disc/riivolution_overlays.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <mutex>

#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/disc_host.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/disc/path_containment.h"
#include "runtime/disc/recomp_mod.h"
#include "runtime/disc/riivolution_contract.h"

namespace fs = std::filesystem;

namespace RuntimeRiivolution {
namespace {

void Log(const std::string& line) {
  std::fprintf(stderr, "[riivolution] %s\n", line.c_str());
  std::fflush(stderr);
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Path text with "/" as its separator, the form handed to MakeAbsoluteFromRelative as root and
// base.
std::string GenericText(const fs::path& path) {
  std::string s = path.string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A key for comparing folders, not for opening them: "/Mods/./A/" becomes "/mods/a". Folders whose
// names differ only in letter case therefore count as the same root.
std::string ComparablePath(const fs::path& path) {
  std::string s = GenericText(path.lexically_normal());
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Call order is precedence: a folder that is already listed keeps its earlier place and the later
// duplicate is dropped.
void AddRoot(std::vector<Overlay>& list, const fs::path& path, const char* label) {
  const std::string l = label ? label : "unknown";
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    Log("rejected overlay root (" + l + "): " + path.string() + " is not a reachable directory");
    return;
  }
  // Resolving symbolic links first lets two routes to one folder produce the same key; if that
  // fails, the path is only tidied as text.
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  const std::string key = ComparablePath(canonical);
  for (const Overlay& o : list)
    if (ComparablePath(o.root) == key) return;
  Log("overlay root (" + l + "): " + canonical.string());
  // The patch set stays empty here; BuildOverlays fills it once the list is complete.
  list.push_back({canonical, std::nullopt});
}

// The uint8_t parameter keeps the argument non-negative, which std::isalnum requires for bytes of
// 0x80 and above.
bool IsAlnum(uint8_t c) { return std::isalnum(c) != 0; }

}  // namespace

// The two parts fall back independently, so the result has six characters whatever the input.
// "ABCD" followed by two zero bytes gives "ABCD01", and no readable bytes give "XQLP01". The
// length is tested before any byte is read.
std::string GameIdFromLowMemory(const uint8_t* bytes, size_t available) {
  std::string id;
  if (available >= 4 && IsAlnum(bytes[0]) && IsAlnum(bytes[1]) && IsAlnum(bytes[2]) && IsAlnum(bytes[3]))
    id.assign(reinterpret_cast<const char*>(bytes), 4);
  else
    id = "XQLP";
  if (available >= 6 && IsAlnum(bytes[4]) && IsAlnum(bytes[5]))
    id.append(reinterpret_cast<const char*>(bytes) + 4, 2);
  else
    id += "01";
  return id;
}

std::optional<PatchSet> LoadPatchSet(const fs::path& root, const std::string& gameId, OverlayState& state) {
  namespace RC = RiivolutionContract;
  PatchSet set;
  std::vector<fs::path> documents;
  fs::path patchSetFolder = root;
  std::error_code ec;
  const std::string registered = RecompMod::RiivolutionXml();
  // A registered document that exists replaces the scan of the riivolution folder. It also moves
  // the patch set folder up to the root's parent, so its external paths may point to siblings of
  // the root.
  if (!registered.empty() && fs::is_regular_file(root / registered, ec)) {
    documents.push_back(root / registered);
    patchSetFolder = root.parent_path();
  } else if (fs::is_directory(root / "riivolution", ec)) {
    // An iteration error ends the scan but keeps the documents found so far. The extension test is
    // case-sensitive.
    for (fs::directory_iterator it(root / "riivolution", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      const bool regular = it->is_regular_file(typeError);
      if (typeError) break;
      if (regular && it->path().extension() == ".xml") documents.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the mapping order and the choice of save
    // redirect the same from run to run.
    std::sort(documents.begin(), documents.end());
  }
  // Absent means a plain disc-shaped tree. Once a document is found the result is a PatchSet, even
  // if every document is then rejected and it holds no mappings.
  if (documents.empty()) return std::nullopt;
  std::vector<RC::OptionSelection> selections;
  for (const auto& s : RecompMod::RiivolutionOptionSelections()) selections.push_back({s.section, s.option, s.choice});
  std::optional<RC::Config> config;
  // The first four characters pick the file, so "ABCD01" reads riivolution/config/ABCD.xml. A
  // missing or unparsable file just leaves the documents' own defaults in place.
  if (auto text = ReadFile(patchSetFolder / "riivolution" / "config" / (gameId.substr(0, 4) + ".xml")))
    config = RC::ParseConfigString(*text);
  const std::string rootText = GenericText(patchSetFolder);
  for (const fs::path& doc : documents) {
    const auto text = ReadFile(doc);
    if (!text) {
      Log("WARNING: cannot read " + doc.string());
      continue;
    }
    auto disc = RC::ParseString(*text);
    if (!disc) {
      Log("WARNING: " + doc.string() + " is not a valid Riivolution XML (version 1 wiidisc); ignoring it");
      continue;
    }
    if (!disc->IsValidForGame(gameId, std::nullopt, std::nullopt)) {
      Log(doc.string() + ": not valid for " + gameId + ", skipped");
      continue;
    }
    if (config) RC::ApplyConfigDefaults(*disc, *config);
    RC::ApplySelections(*disc, selections);
    const std::vector<RC::Patch> patches = disc->GeneratePatches(gameId);
    const std::string docText = GenericText(doc.parent_path());
    // Mappings accumulate over all documents, so the count logged for this one is the difference
    // from here.
    const size_t before = set.mappings.size();
    for (const RC::Patch& patch : patches) {
      // External paths start at the document's folder unless the patch names a root that resolves.
      std::string base = docText;
      if (!patch.root.empty())
        if (auto r = RC::MakeAbsoluteFromRelative(rootText, docText, patch.root)) base = *r;
      for (const RC::File& f : patch.files) {
        auto resolved = f.disc.empty() ? std::nullopt : RC::MakeAbsoluteFromRelative(rootText, base, f.external);
        // The checks run in this order because resolved may be dereferenced only after the first.
        // A failing entry is counted and passed over, and the rest of the patch still applies.
        if (!resolved || !fs::is_regular_file(*resolved, ec) || !IsPathInsideRoot(*resolved, patchSetFolder)) {
          ++set.skippedMappings;
          continue;
        }
        set.mappings.push_back({MappingKind::File, f.disc, fs::path(*resolved), true, f.create});
      }
      for (const RC::Folder& f : patch.folders) {
        auto resolved = RC::MakeAbsoluteFromRelative(rootText, base, f.external);
        if (!resolved || !fs::is_directory(*resolved, ec) || !IsPathInsideRoot(*resolved, patchSetFolder)) {
          ++set.skippedMappings;
          continue;
        }
        set.mappings.push_back({f.disc.empty() ? MappingKind::FolderByName : MappingKind::Folder, f.disc,
                                fs::path(*resolved), f.recursive, f.create});
      }
    }
    // The state is shared by all roots, so a redirect set by a higher-precedence root is not
    // replaced. Within a document only the first patch with savegames is tried, and only its first
    // entry; if that path does not resolve, a later document may still supply one.
    if (!state.saveRedirect) {
      for (const RC::Patch& patch : patches) {
        if (patch.savegames.empty()) continue;
        const RC::Savegame& g = patch.savegames.front();
        if (auto path = RC::MakeAbsoluteFromRelative(rootText, docText, g.external)) {
          state.saveRedirect = SaveRedirect{fs::path(*path), g.clone};
          Log("savegame redirect: " + *path + (g.clone ? " (clone)" : ""));
        }
        break;
      }
    }
    Log(doc.string() + ": " + std::to_string(patches.size()) + " active patch(es), " +
        std::to_string(set.mappings.size() - before) + " mapping(s)");
    if (patches.empty())
      Log("WARNING: " + doc.string() + " has no enabled options for " + gameId +
          "; check the riivolution option selections (recomp.yml) or " + rootText + "/riivolution/config/" +
          gameId.substr(0, 4) + ".xml");
  }
  if (set.skippedMappings)
    Log(root.string() + ": skipped " + std::to_string(set.skippedMappings) +
        " mapping(s) whose external path does not exist");
  return set;
}

// The order of the AddRoot calls below is the precedence order, so moving a block changes which
// root wins.
OverlayState BuildOverlays(const OverlaySources& sources, const std::string& gameId) {
  OverlayState state;
  std::vector<Overlay> list;
  for (const fs::path& r : sources.configuredRoots) AddRoot(list, r, "command line or Config.toml");
  if (!sources.ambergateRoot.empty()) AddRoot(list, sources.ambergateRoot, "canonical Ambergate installation");
  for (const fs::path& r : sources.modRegistryRoots) AddRoot(list, r, "recomp mod manifest");
  if (!sources.userDataFolder.empty()) {
    std::vector<fs::path> mods;
    std::error_code ec;
    for (fs::directory_iterator it(sources.userDataFolder / "mods", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      // exists() follows links and reports a dangling one as missing, so the symlink test is
      // needed for such a "disabled" marker to count.
      if (fs::exists(it->path() / "disabled", e2) || fs::is_symlink(it->path() / "disabled", e2)) continue;
      if (fs::is_directory(it->path() / "files", e2)) mods.push_back(it->path());
    }
    // Sorting through reverse iterators gives descending order: of "10-a" and "20-b", "20-b" comes
    // first and takes precedence.
    std::sort(mods.rbegin(), mods.rend());
    for (const fs::path& m : mods) AddRoot(list, m / "files", "mod");
  }
  if (!sources.executableFolder.empty()) {
    std::error_code ec;
    // Tested here first so that an absent game_files folder is passed over without AddRoot logging
    // a rejection.
    if (fs::is_directory(sources.executableFolder / "game_files", ec))
      AddRoot(list, sources.executableFolder / "game_files", "built-in game files");
  }
  state.overlays = std::move(list);
  for (Overlay& o : state.overlays) o.patchSet = LoadPatchSet(o.root, gameId, state);
  return state;
}

namespace {

// Asks for the four-byte and two-byte parts separately, so memory holding just the first part
// still yields a real game code with the default suffix.
std::string GuestGameId() {
  uint8_t bytes[6] = {};
  size_t available = 0;
  if (Memory::Contains(0x80000000, 4)) {
    available = Memory::Contains(0x80000004, 2) ? 6 : 4;
    for (size_t i = 0; i < available; ++i) bytes[i] = MemoryInline::ReadResolvedFallback<uint8_t>(0x80000000 + uint32_t(i));
  }
  return GameIdFromLowMemory(bytes, available);
}

const OverlayState& State() {
  static std::once_flag once;
  static OverlayState state;
  // Threads that arrive during the first build wait for it to finish, and later calls return the
  // same object, so references handed out stay valid.
  std::call_once(once, [] {
    OverlaySources sources;
    sources.configuredRoots = DiscHost::OverlayRoots();
    if (RuntimeProduct::Active().kind == 1)
      if (auto ambergate = DiscHost::AmbergateRoot()) sources.ambergateRoot = *ambergate;
    for (const std::string& r : RecompMod::DvdOverlayRoots()) sources.modRegistryRoots.emplace_back(r);
    sources.userDataFolder = RuntimeConfigFile::ApplicationDataDirectory();
    // An unknown executable folder becomes an empty path, which BuildOverlays takes as having no
    // built-in game files.
    sources.executableFolder = RuntimeConfigFile::ExecutableDirectory().value_or(fs::path());
    state = BuildOverlays(sources, GuestGameId());
  });
  return state;
}

}  // namespace

const std::vector<Overlay>& Overlays() { return State().overlays; }
const std::optional<SaveRedirect>& GetSaveRedirect() { return State().saveRedirect; }

}  // namespace RuntimeRiivolution

RiivolutionSaveRedirectState g_riivolutionSaveRedirect;

// The first call may trigger the whole overlay build. Code that reads g_riivolutionSaveRedirect
// directly before then sees an inactive redirect.
const RiivolutionSaveRedirectState& GetRiivolutionSaveRedirect() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& redirect = RuntimeRiivolution::GetSaveRedirect();
    if (!redirect) return;
    g_riivolutionSaveRedirect = {true, redirect->clone, redirect->path};
    std::error_code ec;
    if (!redirect->path.empty()) fs::create_directories(redirect->path, ec);
  });
  return g_riivolutionSaveRedirect;
}
