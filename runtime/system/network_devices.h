// What the I/O device layer calls of the guest network devices: descriptors
// from 2000, plain and vectored requests, and the start functions of requests
// that may complete later (a synchronous waiter sleeps on its wait block, an
// asynchronous one gets its callback queued by the network layer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RuntimeHle {
// One entry of a guest vector table (big-endian in guest memory); input vectors first.
struct IoVector {
  uint32_t address = 0;
  uint32_t size = 0;
};
}  // namespace RuntimeHle

enum class DeferredStartState : uint8_t { NotDeferred = 0, Pending = 1, Completed = 2 };

struct DeferredStartResult {
  DeferredStartState state = DeferredStartState::NotDeferred;
  int32_t result = 0;
  uint64_t token = 0;  // for Pending on the synchronous path
};

bool Network_HLE_IsFd(int32_t fd);
// 0 when the name is no network device.
int32_t Network_HLE_OpenDevice(const std::string& path);
int32_t Network_HLE_Close(int32_t fd);
int32_t Network_HLE_Ioctl(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out,
                          uint32_t outLength);
int32_t Network_HLE_Ioctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t vectors);
DeferredStartResult Network_HLE_StartIoctlSync(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                               uint32_t out, uint32_t outLength, uint32_t waitBlock);
DeferredStartResult Network_HLE_StartIoctlAsync(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                uint32_t out, uint32_t outLength, uint32_t callback,
                                                uint32_t argument);
DeferredStartResult Network_HLE_StartIoctlvSync(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount,
                                                uint32_t vectors, uint32_t waitBlock);
DeferredStartResult Network_HLE_StartIoctlvAsync(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount,
                                                 uint32_t vectors, uint32_t callback, uint32_t argument);
bool Network_HLE_TakeSyncResult(uint64_t token, int32_t* result);

namespace NetworkHle {
// Addresses the socket device reports or probes with (IPv4 dotted quads); the
// hosts whose TLS sessions the sibling product reroutes to plain text; and,
// apart from those, the hosts whose authentication requests are held until
// complete (filling it never reroutes). Both host lists are empty, so the
// reroute and the TLS coalescing are off.
struct Settings {
  std::string probeAddress = "9.9.9.9";       // the default-interface probe (no datagram is sent)
  std::string fallbackAddress = "192.168.1.50";
  std::string primaryDns = "9.9.9.9";
  std::string secondaryDns = "149.112.112.112";
  std::vector<std::string> plainHostPrefixes;
  std::vector<std::string> plainHostFragments;
  std::vector<std::string> coalescedHostPrefixes;
};
Settings& CurrentSettings();
}  // namespace NetworkHle
