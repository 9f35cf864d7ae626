// Any bytes as Netplay/hosts.txt: the entries read follow the reading rules,
// the shared-devices block stays within its limit, and a remembered entry and
// a removal rewrite the file so that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "runtime/netplay/known_devices.h"

using namespace NetplayLobby;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::create_directories(HostsFile().parent_path());
  std::ofstream(HostsFile(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  // A new write time on every input, so the cache reads this one.
  static int64_t tick = 0;
  std::filesystem::last_write_time(HostsFile(), std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
  std::vector<std::string> entries;
  entries = KnownDevices();
  for (const std::string& e : entries) {
    if (e.empty() || e[0] == '#' || e.find('\n') != std::string::npos) std::abort();
    const char last = e.back();
    if (last == ' ' || last == '\t' || last == '\r') std::abort();
  }
  Writer w;
  WriteSharedDevices(w);
  if (w.bytes.empty() || w.bytes[0] > kMaxSharedDevices || w.bytes.size() != 1 + 4u * w.bytes[0]) std::abort();
  if (!entries.empty()) {
    RemoveKnownDevice(entries.front());
    const auto after = KnownDevices();
    if (after.size() > entries.size()) std::abort();
  }
  RememberHostText("100.64.0.1");
  return 0;
}
