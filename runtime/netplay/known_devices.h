// What the overlay's LAN Play menu uses of the lobby: this machine's addresses
// and the devices asked for rooms directly.
#pragma once

#include <string>
#include <vector>

namespace NetplayLobby {
// Dotted IPv4 addresses of this machine's interfaces that are up, loopback left out.
std::vector<std::string> OwnAddresses();
std::vector<std::string> KnownDevices();
// False when the name is already listed or is not a usable name.
bool AddKnownDevice(const std::string& name);
void RemoveKnownDevice(const std::string& name);
}  // namespace NetplayLobby
