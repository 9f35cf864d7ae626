/*
 * Settles which host folder serves as the NAND root and makes it fit for use. DiscoverNandRootPath
 * takes the choice from ResolveNandRootPath, has the settings file checked or created there, and
 * keeps the answer for the process. Whichever root is chosen, WC24 files it lacks are copied in
 * from the folder beside the program. A managed root also depends on a key hashed from the disc
 * folder, so games with different keys get separate folders. Errors that leave no usable root end
 * in FailNandRoot, which does not return.
 */
#include "runtime/system/nand_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include "runtime/app/fatal_report.h"
#include "runtime/app/runtime_config_file.h"
#include "runtime/platform/host_files.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_settings.h"

namespace fs = std::filesystem;

namespace RuntimeNandPath {

namespace {

// Keys outlive the process, as folder names and in the claim file. Changing either constant, or
// the order in which SaveKeyOf feeds its bytes, gives a disc a new key and parts it from its
// saves.
constexpr uint64_t kKeyBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

std::string Utf8(const Path& p) { return RuntimeConfigFile::PathToUtf8(p); }

void Log(const std::string& text) { std::fprintf(stderr, "[nand] %s\n", text.c_str()); }

std::string FirstLine(const Path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

Path& NandRootOverride() {
  static Path override;
  return override;
}

// Collects the relative path and size of the regular files, sorts the pairs and hashes them.
// Contents are not read, so an edit that keeps a file's length keeps the key. An empty result
// means no key, and ManagedNandRootPath then uses the shared folder.
std::string SaveKeyOf(const Path& disc) {
  std::error_code ec;
  if (disc.empty() || !fs::is_directory(disc, ec)) return {};
  const Path base = fs::weakly_canonical(disc, ec);
  if (ec) return {};
  std::vector<std::pair<std::string, uint64_t>> files;
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    const bool regular = fs::is_regular_file(it->path(), entryEc);
    if (entryEc && entryEc != std::errc::no_such_file_or_directory) {  // a dangling link is no file
      ec = entryEc;
      break;
    }
    if (!regular) continue;
    std::string relative = Utf8(fs::weakly_canonical(it->path(), entryEc).lexically_relative(base));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const uint64_t size = entryEc ? 0 : fs::file_size(it->path(), entryEc);
    if (entryEc) {
      ec = entryEc;
      break;
    }
    // The runtime writes the linked image into the disc folder itself (through a scratch file).
    if (relative == "sys/main_logic.dol" ||
        (relative.starts_with("sys/.main_logic.dol.") && relative.ends_with(".tmp")))
      continue;
    files.emplace_back(std::move(relative), size);
  }
  if (ec) {
    // A partial list would point the game at an empty save folder.
    Log("cannot list the disc folder " + Utf8(disc) + " (" + ec.message() + "); using the shared NAND folder");
    return {};
  }
  if (files.empty()) return {};
  // Directory order is up to the file system; sorting makes the key independent of it.
  std::sort(files.begin(), files.end());  // std::string compares as unsigned bytes
  uint64_t h = kKeyBasis;
  for (const auto& [path, size] : files) {
    for (unsigned char c : path) h = (h ^ c) * kFnvPrime;
    // The size goes in as eight bytes, lowest first, so the key does not depend on the host's byte
    // order: 0x0102 feeds 02, 01 and six zeros.
    for (int i = 0; i < 8; ++i) h = (h ^ ((size >> (8 * i)) & 0xFF)) * kFnvPrime;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string GameSaveKey() { return SaveKeyOf(RuntimeConfigFile::ResolvedDvdRoot()); }

// The first game with a key claims the shared folder by writing that key to the claim file, and
// later runs with the same key get it back. A different key gets its own folder under Saves. The
// static means the claim is looked at once per process.
Path ManagedNandRootPath() {
  static const Path managed = [] {
    const Path userData = RuntimeConfigFile::ApplicationDataDirectory();
    const Path shared = userData / "NAND";
    const std::string key = GameSaveKey();
    if (key.empty()) return shared;
    const std::string claim = FirstLine(shared / kClaimFileName);
    if (claim == key) return shared;
    if (!claim.empty()) {
      const Path own = userData / "Saves" / key / "NAND";
      std::fprintf(stderr, "[nand] this game's saves: %s\n", Utf8(own).c_str());
      return own;
    }
    std::error_code ec;
    fs::create_directories(shared, ec);
    std::ofstream(shared / kClaimFileName, std::ios::binary)
        << key << "\n" << Utf8(RuntimeConfigFile::ResolvedDvdRoot()) << "\n";
    return shared;
  }();
  return managed;
}

std::optional<Path> BootstrapPayloadPath() {
  // Only beside the program: whatever folder it starts in must not supply files seeded into the NAND.
  const auto exe = RuntimeConfigFile::ExecutableDirectory();
  if (!exe) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*exe / "wii_bootstrap" / "shared2" / "wc24", ec)) return *exe / "wii_bootstrap";
  return std::nullopt;
}

// Confined beneath the root like every other NAND write: a link in the root
// never carries the seeding outside it.
bool CopyBootstrapFile(const Path& payload, const Path& root, const Path& relative, std::error_code& error) {
  using HostFiles::UniqueFd;
  auto fail = [&](int e) {
    error = std::error_code(e, std::generic_category());
    return false;
  };
  error.clear();
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.ok()) return fail(errno);
  const std::string rel = relative.generic_string();
  const size_t slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  // Makes missing parent folders one level at a time, opening the part above each through
  // OpenBeneath. For shared2/wc24/mbox, at is 0, 8 and 13: shared2 is made in the root, wc24 in
  // shared2, and mbox in shared2/wc24.
  for (size_t at = 0; at < parent.size();) {
    size_t end = parent.find('/', at);
    if (end == std::string::npos) end = parent.size();
    UniqueFd above(HostFiles::OpenBeneath(rootFd.get(), parent.substr(0, at ? at - 1 : 0).c_str(), O_PATH | O_DIRECTORY));
    if (!above.ok()) return fail(-above.get());
    if (::mkdirat(above.get(), parent.substr(at, end - at).c_str(), 0755) != 0 && errno != EEXIST) return fail(errno);
    at = end + 1;
  }
  UniqueFd folder(HostFiles::OpenBeneath(rootFd.get(), parent.c_str(), O_PATH | O_DIRECTORY));
  if (!folder.ok()) return fail(-folder.get());
  struct stat st;
  // A link is looked at itself, not its target, so even a dangling one counts as present and no
  // existing entry is overwritten.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;  // any entry counts
  if (errno != ENOENT) return fail(errno);
  UniqueFd in(::open((payload / relative).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(errno);
  UniqueFd out(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // If another process made the file since the check above, O_EXCL fails with EEXIST; that copy is
  // kept and counts as success.
  if (!out.ok()) return errno == EEXIST ? true : fail(errno);
  if (const int e = HostFiles::CopyDescriptor(in.get(), out.get())) return fail(e);
  return true;
}

// Stops at the first failure; files copied before it stay, and a later run passes over them. Also
// false when there is no payload, even if the root already holds the files.
bool SeedMissingBootstrapFiles(const Path& root) {
  const auto payload = BootstrapPayloadPath();
  if (!payload) return false;
  for (const char* entry : kBootstrapFiles) {
    std::error_code ec;
    if (!CopyBootstrapFile(*payload, root, entry, ec)) {
      Log("could not create " + Utf8(root / entry));
      return false;
    }
  }
  return true;
}

// Callers rely on this not returning and go on without a check. A null message gets a general
// text, and an empty path is left out of the report.
void FailNandRoot(const char* message, const Path& path) {
  if (!message) message = "The configured NAND could not be initialized.";
  const std::string where = Utf8(path);
  if (!path.empty()) std::fprintf(stderr, "[nand] ERROR: %s: %s\n", message, where.c_str());
  else std::fprintf(stderr, "[nand] ERROR: %s\n", message);
  std::fputs("[nand] Set [paths] nand_root in Config.toml.\n", stderr);
  std::string details = message;
  if (!path.empty()) details += "\n\nPath: " + where;
  details += "\n\nSet [paths] nand_root in Config.toml and try again.";
  RuntimeCrash::WriteCrashArtifacts("nand_root", details, nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("NAND initialization failed", details);
  MarkFatalErrorReported();
  std::exit(1);
}

Path CreateManagedNandRoot() {
  const Path root = ManagedNandRootPath();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root, ec)) FailNandRoot("Unable to create managed NAND root", root);
  if (!SeedMissingBootstrapFiles(root)) {
    if (!BootstrapPayloadPath()) {
      const auto exe = RuntimeConfigFile::ExecutableDirectory();
      Log(exe ? "no bootstrap files in " + Utf8(*exe / "wii_bootstrap")
              : std::string("no bootstrap files: the executable's folder is unknown"));
    }
    // Netplay uses the root too: without the Wii services, an unseeded root only loses WC24 files.
    if (RuntimeNand::AnyReplacementRegistered()) FailNandRoot("Unable to initialize managed NAND", root);
    Log("first-run WC24 seeding failed for the managed NAND root");
  }
  const Path marker = root / kManagedMarkerName;
  if (!fs::exists(fs::symlink_status(marker, ec))) {
    std::FILE* f = std::fopen(marker.c_str(), "wb");
    if (!f) FailNandRoot("Managed NAND root is not writable", root);
    const bool written = std::fwrite("version=1\n", 1, 10, f) == 10;
    const bool flushed = std::fflush(f) == 0;
    // fclose comes first in the test so the stream is closed even after a failed write. Buffered
    // bytes may fail only at the flush or the close, so all three results count.
    if (std::fclose(f) != 0 || !written || !flushed) FailNandRoot("Unable to finish managed NAND initialization", root);
  }
  Log("using managed NAND root: " + Utf8(root));
  return root;
}

// The session override wins over the configured folder, and the managed root is the last resort. A
// missing session folder is created, but a configured one must already exist, so a mistyped path
// stops the start instead of giving an empty NAND.
Path ResolveNandRootPath() {
  if (const Path& session = NandRootOverride(); !session.empty()) {
    std::error_code ec;
    fs::create_directories(session, ec);
    if (!SeedMissingBootstrapFiles(session)) Log("first-run WC24 seeding failed for the network play NAND");
    Log("using the network play NAND: " + Utf8(session));
    return session;
  }
  const auto& configured = RuntimeConfigFile::Get().paths.nand_root;
  if (configured && !configured->empty()) {
    const Path root = RuntimeConfigFile::ResolveRelativeToConfig(*configured);
    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    if (root.empty() || ec || !fs::is_directory(status))
      FailNandRoot("Configured NAND root is not an existing directory", root);
    if (!SeedMissingBootstrapFiles(root)) Log("first-run WC24 seeding failed for the configured NAND root");
    return root;
  }
  return CreateManagedNandRoot();
}

// The initialiser runs once even when several threads call together. Ensure uses the clock only to
// make a serial when the settings file is missing.
Path DiscoverNandRootPath() {
  static const Path root = [] {
    Path chosen = ResolveNandRootPath();
    std::string message;
    if (!RuntimeNandSettings::Ensure(chosen, message, static_cast<int64_t>(std::time(nullptr))))
      FailNandRoot(message.c_str(), RuntimeNandSettings::FilePath(chosen));
    return chosen;
  }();
  return root;
}

}  // namespace RuntimeNandPath
