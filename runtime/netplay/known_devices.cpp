/*
 * Builds the list of addresses that a lobby asks for rooms. RefreshTargets runs one background
 * thread at a time: it reads the player's list, adds the peers from the Tailscale status, resolves
 * them all with neither mutex held, and stores the result in the lobby. The list lives in a text
 * file with a cached copy that is checked by write time. Functions ending in Locked take no lock
 * themselves: the caller holds the hosts mutex for the file and the lobby's mutex for its state.
 */
#include "runtime/netplay/known_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "runtime/netplay/netplay_lobby.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/platform/host_files.h"
#include "runtime/platform/tailscale_client.h"

namespace NetplayLobby {

namespace fs = std::filesystem;

namespace {

// Guarded by the hosts mutex. While loaded is false the next read goes to the file.
struct HostsCache {
  std::vector<std::string> cached;
  fs::file_time_type stamp{};
  bool loaded = false;
};
HostsCache g_cache;
std::atomic<bool> g_refreshing{false};
// Starts at a count no list can reach, so the first count is logged even when it is 0.
std::atomic<size_t> g_lastLogged{std::numeric_limits<size_t>::max()};
std::atomic<bool> g_noClientLogged{false};

constexpr char kHeader[] =
    "# Devices asked for LAN play rooms directly (Tailscale doesn't carry broadcasts).\n"
    "# One Tailscale name or address per line.\n";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A function-local static is built on first use, so it is ready even for callers that run during
// static initialisation.
std::mutex& HostsMutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path HostsFile() { return NetplayStart::NetplayDirectory() / "hosts.txt"; }

std::vector<std::string> ReadHostsLocked() {
  std::error_code ec;
  // The stamp is taken before the file is read. A change made in between leaves an older stamp in
  // the cache, and the next call reads again.
  const fs::file_time_type stamp = fs::last_write_time(HostsFile(), ec);
  if (g_cache.loaded && !ec && stamp == g_cache.stamp) return g_cache.cached;
  std::vector<std::string> list;
  std::ifstream in(HostsFile(), std::ios::binary);
  for (std::string line; in && std::getline(in, line);) {
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    list.push_back(std::move(line));
  }
  g_cache.cached = list;
  // A file whose time can't be read, such as a missing one, is not cached, so each call tries
  // again.
  g_cache.loaded = !ec;
  g_cache.stamp = ec ? fs::file_time_type{} : stamp;
  return list;
}

// Temp file, fsync and rename: the player's list is never left half written.
void WriteHostsLocked(const std::vector<std::string>& entries) {
  const fs::path file = HostsFile();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string text = kHeader;
  for (const std::string& e : entries) text += e + "\n";
  const fs::path temp = file.string() + ".tmp";
  HostFiles::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    // A write interrupted by a signal is repeated from the same place; a short write continues
    // after the bytes already taken.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += size_t(n);
  }
  ok = ok && HostFiles::CommitToDisk(fd.get());
  // close comes first in the condition so that the descriptor, no longer owned by fd, is closed
  // even after a failed write.
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), file.c_str()) != 0) {
    fs::remove(temp, ec);
    return;
  }
  // The write time may not move within the file system's clock tick; read it afresh.
  g_cache.loaded = false;
}

// Takes the hosts mutex, which is not recursive, so the caller must not hold it. Duplicates and
// entries beyond kMaxKnownDevices are refused. The lock spans both read and write, so two
// additions can't overwrite each other.
bool RememberHostText(const std::string& text) {
  std::lock_guard lock(HostsMutex());
  std::vector<std::string> list = ReadHostsLocked();
  if (std::find(list.begin(), list.end(), text) != list.end()) return false;
  if (list.size() >= kMaxKnownDevices) return false;
  list.push_back(text);
  WriteHostsLocked(list);
  return true;
}

std::vector<std::string> KnownDevices() {
  std::lock_guard lock(HostsMutex());
  return ReadHostsLocked();
}

// Blanks are removed everywhere, not just at the ends: "my pc" becomes "mypc". A leading '#' is
// refused because ReadHostsLocked would skip the line as a comment. The refresh starts even when
// the entry was already listed.
bool AddKnownDevice(const std::string& text) {
  std::string entry;
  for (char c : text)
    if (!IsBlank(c)) entry += c;
  if (entry.empty() || entry.size() > 253 || entry[0] == '#') return false;
  const bool added = RememberHostText(entry);
  RefreshTargets();
  return added;
}

void RemoveKnownDevice(const std::string& text) {
  std::lock_guard lock(HostsMutex());
  std::vector<std::string> list = ReadHostsLocked();
  // Only an exact match is removed; the file is rewritten either way.
  std::erase(list, text);
  WriteHostsLocked(list);
}

std::vector<uint32_t> OrderOwnIps(const std::vector<Netplay::LocalInterface>& interfaces) {
  std::vector<uint32_t> ips;
  for (const auto& i : interfaces)
    if ((i.ip >> 24) != 127) ips.push_back(i.ip);
  std::stable_partition(ips.begin(), ips.end(), Netplay::IsTailscaleIp);
  return ips;
}

std::vector<uint32_t> OwnIps() { return OrderOwnIps(Netplay::LocalInterfaces()); }

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  for (uint32_t ip : OwnIps()) out.push_back(Netplay::IpToString(ip));
  return out;
}

// Learned addresses stay in memory: a forged packet can neither grow the
// player's file nor crowd out the devices it lists.
void LearnLocked(State& state, uint32_t ip) {
  if (!Netplay::IsTailscaleIp(ip)) return;
  if (std::find(state.ownIps.begin(), state.ownIps.end(), ip) != state.ownIps.end()) return;
  const Netplay::Address address{ip, kLobbyPort};
  if (std::find(state.targets.begin(), state.targets.end(), address) != state.targets.end()) return;
  // Checked after the duplicate tests, so only addresses that are new count towards the limit.
  if (state.learnedTargets >= kMaxLearnedTargets) return;
  state.targets.push_back(address);
  ++state.learnedTargets;
  std::fprintf(stderr, "[runtime] netplay: will ask %s for rooms from now on\n", Netplay::IpToString(ip).c_str());
}

void WriteSharedDevices(Writer& writer) {
  // Collected first because the count precedes the addresses in the message. The port of an entry
  // is not sent.
  std::vector<uint32_t> ips;
  {
    std::lock_guard lock(HostsMutex());
    for (const std::string& entry : ReadHostsLocked()) {
      Netplay::Address a;
      if (ips.size() < kMaxSharedDevices && Netplay::ParseAddress(entry, kLobbyPort, a) && Netplay::IsTailscaleIp(a.ip))
        ips.push_back(a.ip);
    }
  }
  writer.U8(uint8_t(ips.size()));
  for (uint32_t ip : ips) writer.U32(ip);
  // exchange returns the previous count, so a line is logged only when the number changes.
  if (g_lastLogged.exchange(ips.size()) != ips.size())
    std::fprintf(stderr, "[runtime] netplay: passing on %zu known Tailscale device(s)\n", ips.size());
}

// Only the exact value "1" turns it on, and it is read once per process.
bool TailscaleOnly() {
  static const bool on = [] {
    const char* v = std::getenv("PIRROW_NET_TAILSCALE_ONLY");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// Searches the text for keys instead of parsing the JSON. This device's block runs from "Self" to
// the first '}' after its address list: with "Self" at 40 and that brace at 150, a list at 90 is
// skipped and one at 300 is read. If no brace is found, everything from "Self" on is skipped.
std::vector<std::string> TailscalePeers(std::string_view json) {
  constexpr std::string_view kSelf = "\"Self\"", kIps = "\"TailscaleIPs\"";
  size_t s = json.find(kSelf), f = std::string_view::npos;
  if (s != std::string_view::npos) {
    const size_t e = json.find(kIps, s);
    f = e == std::string_view::npos ? std::string_view::npos : json.find('}', e);
  }
  std::vector<std::string> peers;
  for (size_t at = json.find(kIps); at != std::string_view::npos; at = json.find(kIps, at + kIps.size())) {
    if (s != std::string_view::npos && at >= s && (f == std::string_view::npos || at <= f)) continue;
    const size_t open = json.find('[', at);
    if (open == std::string_view::npos) break;
    const size_t close = json.find(']', open);
    if (close == std::string_view::npos) break;
    const std::string_view list = json.substr(open + 1, close - open - 1);
    for (size_t q = list.find('"'); q != std::string_view::npos;) {
      const size_t end = list.find('"', q + 1);
      if (end == std::string_view::npos) break;
      const std::string_view text = list.substr(q + 1, end - q - 1);
      Netplay::Address a;
      if (Netplay::ParseAddress(text, kLobbyPort, a)) peers.emplace_back(text);
      // Moves on to the next opening quote, past the one that closed this address.
      q = list.find('"', end + 1);
    }
  }
  return peers;
}

// The player's entries come before the peers, and an address reached by both is kept once, at its
// first place.
std::vector<Netplay::Address> CollectTargets(const std::vector<std::string>& entries,
                                             const std::vector<std::string>& peers) {
  std::vector<Netplay::Address> out;
  auto add = [&](const std::string& text) {
    Netplay::Address a;
    if (Netplay::ResolveAddress(text, kLobbyPort, a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  };
  for (const auto& e : entries) add(e);
  for (const auto& p : peers) add(p);
  return out;
}

void StoreTargetsLocked(State& state, std::vector<Netplay::Address> fresh) {
  // The lobby may have left these phases while the refresher was still resolving names; the result
  // is then dropped.
  if (state.phase != Phase::Hosting && state.phase != Phase::Browsing) return;
  // Targets already in the lobby are carried over, so addresses added by LearnLocked survive a
  // refresh.
  for (const auto& t : state.targets)
    if (std::find(fresh.begin(), fresh.end(), t) == fresh.end()) fresh.push_back(t);
  std::erase_if(fresh, [&](const Netplay::Address& a) {
    return std::find(state.ownIps.begin(), state.ownIps.end(), a.ip) != state.ownIps.end();
  });
  if (fresh.size() != state.targets.size())
    std::fprintf(stderr, "[runtime] netplay: asking %zu known or Tailscale device(s) directly\n", fresh.size());
  state.targets = std::move(fresh);
}

std::string TailscaleStatus() {
  TailscaleClient::Status status = TailscaleClient::QueryStatus();
  // The flag is set only when no client is found, so the notice appears once per process.
  if (!status.found && !g_noClientLogged.exchange(true))
    std::fprintf(stderr,
                 "[runtime] netplay: no Tailscale client found; rooms on this network and listed devices still work\n");
  return std::move(status.json);
}

bool RefreshRunning() { return g_refreshing; }

void RefreshTargets() {
  // exchange sets the flag and tests it in one step, so of several simultaneous callers only one
  // starts a thread.
  if (g_refreshing.exchange(true)) return;
  std::thread([] {
    // Cleared on every way out, so a failed refresh never blocks the next.
    struct Clear {
      ~Clear() { g_refreshing = false; }
    } clear;
    // An exception leaving the thread function would end the process.
    try {
      std::vector<std::string> entries;
      {
        // Released before the lobby's mutex is taken below, so the two are not held together here.
        std::lock_guard lock(HostsMutex());
        entries = ReadHostsLocked();
      }
      std::vector<Netplay::Address> fresh = CollectTargets(entries, TailscalePeers(TailscaleStatus()));
      State& state = Lobby();
      std::lock_guard lock(state.mutex);
      StoreTargetsLocked(state, std::move(fresh));
    } catch (...) {
    }
  }).detach();
}

}  // namespace NetplayLobby
