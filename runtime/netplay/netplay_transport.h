// The small IPv4 network layer shared by the lobby and the lockstep session:
// addresses and their text forms, one non-blocking UDP socket, this machine's
// interfaces with their broadcast addresses, and the device name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Netplay {

// Host byte order; an address or port of 0 means none (nothing is sent there).
struct Address {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

struct LocalInterface {
  uint32_t ip = 0;
  uint32_t broadcast = 0;  // 0: none
};

std::string IpToString(uint32_t ip);
std::string ToString(const Address& address);
// A literal dotted address with an optional ":port"; no name look-up.
bool ParseAddress(std::string_view text, uint16_t defaultPort, Address& out);
// A literal address, else a host name through the system resolver.
bool ResolveAddress(std::string_view text, uint16_t defaultPort, Address& out);
bool IsTailscaleIp(uint32_t ip);

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { Close(); }

  // Port 0 leaves the socket unbound until its first send.
  bool Open(uint16_t port);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool SendTo(const Address& to, const void* data, size_t length);
  // Length of one datagram, 0 for nothing (timeout, refused, truncated), -1 on
  // a closed socket or a hard error.
  int ReceiveFrom(Address& from, void* buffer, size_t capacity, int timeoutMs);
  uint16_t LocalPort() const { return port_; }
  bool LocalPortKnown() const { return portKnown_; }

 private:
  void ReadLocalPort();
  int fd_ = -1;
  uint16_t port_ = 0;
  bool portKnown_ = false;
};

std::vector<LocalInterface> LocalInterfaces();
// The stored name, else the host name cut to 15 bytes, else "Player".
std::string DeviceName();
void SetDeviceName(std::string name);

}  // namespace Netplay
