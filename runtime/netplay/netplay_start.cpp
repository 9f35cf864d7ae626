/*
 * Carries a netplay session across a restart of the program. Restart checks a plan, fills the
 * session folders from it, writes the session file and replaces the process; in the new image
 * TakePendingSession reads and deletes that file, fills the session config and points the NAND
 * root at the session folder. The host and member flags are set there and hold for the rest of the
 * run. A host also leaves a marker file, which lasts until its session save has been copied back,
 * either by PrepareToLeave or by RecoverHostSave on a later start.
 */
#include "runtime/netplay/netplay_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <system_error>

#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/card/card_interface.h"
#include "runtime/disc/disc_host.h"
#include "runtime/netplay/lobby_wire.h"
#include "runtime/platform/host_files.h"
#include "runtime/system/nand_root.h"

namespace NetplayStart {

namespace fs = std::filesystem;

namespace {

Hooks g_hooks;
bool g_isHost = false;
bool g_memberSession = false;

// A relative path that stays inside its root: no root name or folder, no "..".
bool InsideRoot(const fs::path& relative) {
  if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) return false;
  for (const fs::path& part : relative)
    if (part == "..") return false;
  return true;
}

bool WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), std::streamsize(size));
  // Closing flushes the stream buffer, so a write error such as a full disk shows up in the state
  // returned below.
  out.close();
  return bool(out);
}

// Temp file, fsync and rename, so a failed copy never leaves half a save.
bool CopyDurably(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  const HostFiles::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // The temp file sits beside the target, which keeps the rename within one folder and lets it
  // replace the old save in a single step.
  const fs::path temp = to.string() + ".tmp";
  HostFiles::UniqueFd out(in.ok() ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
  int failure = in.ok() && out.ok() ? HostFiles::CopyDescriptor(in.get(), out.get()) : errno;
  // The data has to be on disk before the rename, or a power cut could leave the new name on
  // missing content.
  if (failure == 0 && !HostFiles::CommitToDisk(out.get())) failure = errno;
  // release() gives up ownership so the destructor does not close the descriptor again; the close
  // runs after an earlier failure too.
  if (out.ok() && ::close(out.release()) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(temp.c_str(), to.c_str()) != 0) failure = errno;
  if (failure == 0) return true;
  error = std::strerror(failure);
  fs::remove(temp, ec);
  return false;
}

// Copies the session save back into the normal NAND root; true when there was
// nothing to copy or the copy worked.
bool CopySaveBack(const char* line) {
  const fs::path save = SessionNand() / kSessionSave;
  std::error_code ec;
  if (!fs::exists(save, ec)) return true;
  std::string error;
  const bool ok = CopyDurably(save, RuntimeNandPath::ResolveNandRootPath() / kSessionSave, error);
  std::fprintf(stderr, line, ok ? "ok" : error.c_str());
  return ok;
}

std::string StripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

template <typename T>
T ReadNumber(const std::string& text) {
  // Text that is empty or does not start with a number gives 0, which the checks in
  // TakePendingSession turn down for the time, id, player count and delay. Unsigned text with a
  // minus also gives 0, since strtoull would wrap "-1" to a huge value.
  T value{};
  if (!text.empty()) {
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>)
      value = T(std::strtoll(text.c_str(), &end, 10));
    else
      value = text[0] == '-' ? T(0) : T(std::strtoull(text.c_str(), &end, 10));
  }
  return value;
}

}  // namespace

void InstallHooks(const Hooks& hooks) { g_hooks = hooks; }

fs::path NetplayDirectory() { return RuntimeConfigFile::ApplicationDataDirectory() / "Netplay"; }
fs::path SessionNand() { return NetplayDirectory() / "SessionNAND"; }
fs::path SessionFile() { return NetplayDirectory() / "session.txt"; }
// Lies inside SessionNand(), so removing that folder also removes the record of a waiting save.
fs::path HostMarker() { return SessionNand() / ".host"; }
fs::path SessionCards() { return NetplayDirectory() / "SessionCards"; }
fs::path SessionCardBase() { return g_memberSession ? SessionCards() : fs::path(); }

fs::path HostCardFolder() { return halden::card::GetCardFullPath(DiscHost::MemoryCardFolder(), 0); }

std::vector<std::string>& SessionNames() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

bool IsHost() { return g_isHost; }

bool Restart(const NetplayLobby::Plan& plan) {
  // Only a plan a session can run gets a folder touched: a guest slot with its
  // host, the host's slot without one.
  const bool guest = plan.slot != 0;
  if (plan.players < 2 || plan.players > 4 || plan.slot >= plan.players || plan.delay < 1 ||
      plan.delay > NetplaySession::kMaxDelay || plan.names.size() != plan.players || guest == plan.host.empty()) {
    std::fprintf(stderr, "[runtime] netplay: refusing the plan of session %llu (player %u of %u, input delay %u, "
                         "%zu names, host '%s')\n",
                 static_cast<unsigned long long>(plan.sessionId), unsigned(plan.slot) + 1, unsigned(plan.players),
                 plan.delay, plan.names.size(), NetplayLobby::Printable(plan.host).c_str());
    return false;
  }
  std::error_code ec;
  // A host's save still waiting to go back must not be wiped with the folder.
  if (fs::exists(HostMarker(), ec)) {
    RecoverHostSave();
    // A marker that is still there means the copy failed, so the new session is given up rather
    // than the save.
    if (fs::exists(HostMarker(), ec)) return false;
  }
  fs::remove_all(SessionNand(), ec);
  fs::create_directories(SessionNand(), ec);
  fs::remove_all(SessionCards(), ec);
  const fs::path cards = halden::card::GetCardFullPath(SessionCards(), 0);
  for (const auto& [relative, bytes] : plan.files) {
    const fs::path path = fs::u8path(relative);
    // Only the bundle's own entries: the known NAND files and plain card file names.
    const bool card = relative.rfind(NetplayLobby::kCardPrefix, 0) == 0;
    const bool known = NetplayLobby::IsBundlePath(relative);
    const fs::path target =
        card ? cards / fs::u8path(relative.substr(NetplayLobby::kCardPrefix.size())) : SessionNand() / path;
    bool ok = known && InsideRoot(path);
    if (ok) {
      fs::create_directories(target.parent_path(), ec);
      ok = WriteFile(target, bytes.data(), bytes.size());
    }
    if (!ok) {
      std::fprintf(stderr, "[runtime] netplay: could not write %s\n", relative.c_str());
      return false;
    }
  }
  std::string text;
  text += "created=" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
  text += "id=" + std::to_string(plan.sessionId) + "\n";
  text += "slot=" + std::to_string(unsigned(plan.slot)) + "\n";
  text += "players=" + std::to_string(unsigned(plan.players)) + "\n";
  text += "delay=" + std::to_string(plan.delay) + "\n";
  text += "host=" + plan.host + "\n";
  text += "file=" + std::to_string(plan.file) + "\n";
  for (std::string name : plan.names) {
    // A line break would let a name add its own key: "A\nslot=0" is written as "Aslot=0".
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
    text += "name=" + name + "\n";
  }
  fs::create_directories(NetplayDirectory(), ec);
  if (!WriteFile(SessionFile(), text.data(), text.size())) return false;
  std::fprintf(stderr, "[runtime] netplay: restarting into session %llu as player %u of %u\n",
               static_cast<unsigned long long>(plan.sessionId), unsigned(plan.slot) + 1, unsigned(plan.players));
  RestartProcess();
}

void RestartProcess() {
  if (g_hooks.flushWindowPlacement) g_hooks.flushWindowPlacement();
  // Else descriptors 1 and 2 would still be the transcript's pipe in the new image.
  if (g_hooks.shutdownTranscript) g_hooks.shutdownTranscript();
  // execv drops whatever stdio still holds in its buffers.
  std::fflush(nullptr);
  // A fresh start of the running executable, with nothing but argv[0].
  static char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink does not terminate the text, hence the spare byte. If it fails argv[0] is empty, but
  // execv still finds the program through /proc/self/exe.
  path[n > 0 ? n : 0] = '\0';
  char* const argv[] = {path, nullptr};
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "[runtime] netplay: could not start the game again (error %lu)\n",
               static_cast<unsigned long>(errno));
  // _exit flushes nothing and runs no destructors, so the message has to be pushed out here.
  std::fflush(stderr);
  ::_exit(0);
}

bool TakePendingSession(NetplaySession::Config& config, int& file) {
  std::ifstream in(SessionFile());
  if (!in) {
    RecoverHostSave();
    return false;
  }
  std::map<std::string, std::string> values;
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    line = StripLineEnd(line);
    // Splits at the first '=', so a name may hold more of them: "name=A=B" gives "A=B". Names keep
    // file order, which makes the index the slot.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "name")
      names.push_back(line.substr(eq + 1));
    else
      values[key] = line.substr(eq + 1);
  }
  in.close();
  std::error_code ec;
  // Removed before any check, so one file starts at most one session, even if this run crashes
  // later.
  fs::remove(SessionFile(), ec);

  const long long created = ReadNumber<long long>(values["created"]);
  const long long now = static_cast<long long>(std::time(nullptr));
  // Accepts stamps from 120 seconds ago to 5 seconds ahead: at now = 1000 that is 880 to 1005. A
  // missing key reads as 0 and is refused.
  if (created < 1 || created < now - 120 || created > now + 5) {
    std::fprintf(stderr, "[runtime] netplay: ignoring a stale session file\n");
    return false;
  }
  const bool autopilot = config.autopilot;
  config = NetplaySession::Config{};
  config.autopilot = autopilot;
  config.id = ReadNumber<uint64_t>(values["id"]);
  // Read at 64 bits and narrowed only after the range check; cut to uint8_t first, players=258
  // would pass as 2.
  const uint64_t slot = ReadNumber<uint64_t>(values["slot"]);
  const uint64_t players = ReadNumber<uint64_t>(values["players"]);
  const uint64_t delay = ReadNumber<uint64_t>(values["delay"]);
  config.host = values["host"];
  file = ReadNumber<int>(values["file"]);
  // The rings hold 512 frames; the same delays as the environment settings.
  // No host writes a host line: a slot 0 with one is no session of ours.
  if (config.id == 0 || players < 2 || players > 4 || slot >= players || delay < 1 ||
      delay > NetplaySession::kMaxDelay || (slot != 0) == config.host.empty())
    return false;
  config.slot = uint8_t(slot);
  config.players = uint8_t(players);
  config.delay = uint32_t(delay);
  config.file = file;
  SessionNames() = std::move(names);
  g_isHost = config.slot == 0;
  g_memberSession = !g_isHost;
  // The marker goes down as the session begins, so a run that ends without PrepareToLeave can
  // still get its save back on a later start.
  if (g_isHost) {
    fs::create_directories(SessionNand(), ec);
    WriteFile(HostMarker(), "1\n", 2);
  }
  RuntimeNandPath::NandRootOverride() = SessionNand();
  return true;
}

void RecoverHostSave() {
  std::error_code ec;
  if (!fs::exists(HostMarker(), ec)) return;
  // The marker stays when the copy failed, so the next start-up tries again.
  if (CopySaveBack("[runtime] netplay: kept the save from the last session you hosted (%s)\n"))
    fs::remove(HostMarker(), ec);
}

void PrepareToLeave() {
  std::error_code ec;
  if (g_isHost) {
    // CopySaveBack asks ResolveNandRootPath for its target, so the session override has to go
    // first; otherwise the save could be copied onto itself.
    RuntimeNandPath::NandRootOverride().clear();
    if (CopySaveBack("[runtime] netplay: kept the session's save (%s)\n")) fs::remove(HostMarker(), ec);
  }
  fs::remove(SessionFile(), ec);
}

void EndSession() {
  PrepareToLeave();
  RestartProcess();
}

}  // namespace NetplayStart
