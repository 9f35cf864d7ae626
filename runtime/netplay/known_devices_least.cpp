// Least form until the lobby keeps its known devices: the list lives for the
// process only; the addresses are read from the interfaces.
#include "runtime/netplay/known_devices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace NetplayLobby {
namespace {
// The list is built on the first call and shared by the functions below. KnownDevices returns a
// copy, so changes go through AddKnownDevice and RemoveKnownDevice.
std::vector<std::string>& Devices() {
  static std::vector<std::string> devices;
  return devices;
}
}  // namespace

// Collects IPv4 addresses as dotted text by walking the system's interface list; a failed
// getifaddrs gives an empty result.
std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> KnownDevices() { return Devices(); }

// Returns false both for a name that breaks the rules (1 to 253 characters) and for one already
// listed; the comparison is case-sensitive.
bool AddKnownDevice(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  auto& d = Devices();
  if (std::find(d.begin(), d.end(), name) != d.end()) return false;
  d.push_back(name);
  return true;
}

void RemoveKnownDevice(const std::string& name) {
  auto& d = Devices();
  d.erase(std::remove(d.begin(), d.end(), name), d.end());
}
}  // namespace NetplayLobby
