/*
 * Wraps IPv4 addressing and one UDP socket. Addresses stay in host byte order and are converted
 * only where they meet the system calls. UdpSocket stays unbound when opened with port 0; the
 * kernel then picks a port at the first send, and until that port is known ReceiveFrom does not
 * read the socket. Callers therefore send before they expect anything back. The device name is
 * shared state behind its own mutex.
 */
#include "runtime/netplay/netplay_transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace Netplay {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at most 65535; false for anything else (also empty text).
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + uint32_t(c - '0');
    // Testing after each digit keeps value below 655360, so long text cannot overflow it: 70000
    // fails at its fifth digit.
    if (value > 65535) return false;
  }
  port = uint16_t(value);
  return true;
}

sockaddr_in ToSockaddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(a.ip);
  s.sin_port = htons(a.port);
  return s;
}

std::mutex g_nameMutex;
std::string g_name;

}  // namespace

std::string IpToString(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

std::string ToString(const Address& address) { return IpToString(address.ip) + ":" + std::to_string(address.port); }

bool ParseAddress(std::string_view text, uint16_t defaultPort, Address& out) {
  if (text.empty() || !IsDigit(text[0])) return false;
  size_t i = 0;
  uint32_t ip = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) return false;
    uint32_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
      value = value * 10 + uint32_t(text[i] - '0');
      if (value >= 256) return false;
      ++i;
    }
    ip = (ip << 8) | value;
  }
  uint16_t port = defaultPort;
  if (i < text.size()) {
    if (text[i] != ':' || !ParsePort(text.substr(i + 1), port)) return false;
  }
  // out is also filled when the result is false for a zero address or port.
  out.ip = ip;
  out.port = port;
  return ip != 0 && port != 0;
}

bool ResolveAddress(std::string_view text, uint16_t defaultPort, Address& out) {
  if (ParseAddress(text, defaultPort, out)) return true;
  std::string host(text);
  uint16_t port = defaultPort;
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    if (!ParsePort(text.substr(colon + 1), port)) return false;
  }
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  // Only the first IPv4 result is used; it is copied before the list is freed.
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  const uint32_t ip = ntohl(in->sin_addr.s_addr);
  freeaddrinfo(result);
  out.ip = ip;
  out.port = port;
  return ip != 0 && port != 0;
}

bool IsTailscaleIp(uint32_t ip) { return (ip & 0xFFC00000u) == 0x64400000u; }

bool UdpSocket::Open(uint16_t port) {
  Close();
  // Close-on-exec: a restart must not leave the port bound in the new image.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Without this option the kernel refuses sends to a broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Stored before bind so that Close() can release it if bind fails.
  fd_ = fd;
  port_ = 0;
  portKnown_ = false;
  if (port == 0) return true;
  const sockaddr_in any = ToSockaddr({0, port});
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    Close();
    return false;
  }
  ReadLocalPort();
  return true;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
  portKnown_ = false;
}

void UdpSocket::ReadLocalPort() {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port != 0) {
    port_ = ntohs(local.sin_port);
    portKnown_ = true;
  }
}

bool UdpSocket::SendTo(const Address& to, const void* data, size_t length) {
  if (fd_ < 0 || to.ip == 0 || to.port == 0) return false;
  const sockaddr_in dest = ToSockaddr(to);
  const ssize_t sent = sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  // The first send on an unbound socket makes the kernel assign a port; reading it here is what
  // lets ReceiveFrom start.
  if (sent >= 0 && !portKnown_) ReadLocalPort();
  return sent >= 0 && size_t(sent) == length;
}

int UdpSocket::ReceiveFrom(Address& from, void* buffer, size_t capacity, int timeoutMs) {
  if (fd_ < 0) return -1;
  if (!portKnown_) {
    // Nothing can arrive without a local port, so this only waits out the timeout, which keeps a
    // polling caller from spinning.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return 0;
  }
  if (timeoutMs > 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
  }
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  // MSG_TRUNC reports the datagram's real length, so an oversized one is seen and dropped.
  const ssize_t got =
      recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &length);
  if (got < 0) {
    // These mean no datagram this time, so the caller may simply try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EINTR) return 0;
    return -1;
  }
  if (size_t(got) > capacity) return 0;
  from.ip = ntohl(sender.sin_addr.s_addr);
  from.port = ntohs(sender.sin_port);
  return int(got);
}

std::vector<LocalInterface> LocalInterfaces() {
  std::vector<LocalInterface> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = 0;
    if (a->ifa_netmask) mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    const int prefix = __builtin_popcount(mask);
    LocalInterface entry{ip, 0};
    if (prefix >= 1 && prefix <= 30 && !IsTailscaleIp(ip)) entry.broadcast = ip | ~mask;
    list.push_back(entry);
  }
  freeifaddrs(all);
  return list;
}

std::string DeviceName() {
  {
    // The copy is made while the lock is held; the scope ends before the host name look-up.
    std::lock_guard lock(g_nameMutex);
    if (!g_name.empty()) return g_name;
  }
  char name[16] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Player";
  name[15] = '\0';
  return name;
}

void SetDeviceName(std::string name) {
  std::lock_guard lock(g_nameMutex);
  g_name = std::move(name);
}

}  // namespace Netplay
