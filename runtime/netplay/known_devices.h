// Devices the lobby asks for rooms directly, since Tailscale carries no
// broadcasts: the player's list in Netplay/hosts.txt, Tailscale addresses
// learned from packets (in memory only), and the peers the Tailscale client
// reports. Lock order: the lobby mutex, then the hosts mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/netplay/lobby_wire.h"
#include "runtime/netplay/netplay_transport.h"

namespace NetplayLobby {

class State;

inline constexpr size_t kMaxKnownDevices = 64;

std::vector<std::string> KnownDevices();
bool AddKnownDevice(const std::string& text);
void RemoveKnownDevice(const std::string& text);
std::vector<std::string> OwnAddresses();

std::mutex& HostsMutex();
std::filesystem::path HostsFile();
std::vector<std::string> ReadHostsLocked();
void WriteHostsLocked(const std::vector<std::string>& entries);
bool RememberHostText(const std::string& text);
std::vector<uint32_t> OwnIps();
// Orders an interface list as OwnIps does (loopback out, Tailscale first).
std::vector<uint32_t> OrderOwnIps(const std::vector<Netplay::LocalInterface>& interfaces);
void LearnLocked(State& state, uint32_t ip);
void WriteSharedDevices(Writer& writer);
bool TailscaleOnly();
// Starts the detached refresher of the process-wide lobby unless one runs.
void RefreshTargets();
// True while a refresher runs.
bool RefreshRunning();

// The refresher's steps, callable alone: peer IPv4 entries of a status
// output, this device's own block skipped; every entry resolved; the result
// stored into a lobby (mutex held).
std::vector<std::string> TailscalePeers(std::string_view json);
std::vector<Netplay::Address> CollectTargets(const std::vector<std::string>& entries,
                                             const std::vector<std::string>& peers);
void StoreTargetsLocked(State& state, std::vector<Netplay::Address> fresh);
// The Tailscale client's status output; empty when there is no client.
std::string TailscaleStatus();

}  // namespace NetplayLobby
