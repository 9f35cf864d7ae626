// The socket device "/dev/net/ip/top" on host BSD sockets: 24 guest slots whose
// host sockets are all non-blocking (blocking is emulated per request), guest
// layouts of addresses and poll descriptors, and guest error codes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/system/network_internal.h"

namespace NetworkHle {

std::array<WiiSocket, kSocketSlots> g_sockets;
int32_t g_lastSocketError = 0;

namespace {

uint64_t g_nextSocketGeneration = 1;

bool Mapped(uint32_t address, uint64_t length) { return address && Memory::Contains(address, length); }

void SetNonBlocking(int handle, bool on) {
  const int flags = fcntl(handle, F_GETFL, 0);
  if (flags >= 0) fcntl(handle, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int32_t SocketResult(long hostResult, bool flag) {
  if (hostResult >= 0) {
    g_lastSocketError = 0;
    return int32_t(hostResult);
  }
  return g_lastSocketError = TranslateSocketError(errno, flag);
}

int32_t SocketErrorResult(int hostError, bool flag) { return g_lastSocketError = TranslateSocketError(hostError, flag); }

sockaddr_in ReadWiiSockAddr(uint32_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Memory::Read16(address + 2));
  a.sin_addr.s_addr = htonl(Memory::Read32(address + 4));
  return a;
}

void WriteWiiSockAddr(uint32_t address, const sockaddr_in& a, uint32_t length) {
  Memory::Write8(address, uint8_t(std::min<uint32_t>(length, 8)));
  Memory::Write8(address + 1, 2);
  Memory::Write16(address + 2, ntohs(a.sin_port));
  Memory::Write32(address + 4, ntohl(a.sin_addr.s_addr));
}

bool WaitForReadable(int handle, int ms) {
  if (ms < 1) return false;
  pollfd p{handle, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP));
}

int AddWiiSocket(int handle, int32_t family, int32_t type, int32_t protocol) {
  if (handle < 0) return SocketErrorResult(errno, false);
  for (uint32_t i = 0; i < kSocketSlots; ++i) {
    WiiSocket& s = g_sockets[i];
    if (s.handle != kInvalidSocket) continue;
    if (type == SOCK_DGRAM) {
      const int one = 1;
      setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    SetNonBlocking(handle, true);
    s = WiiSocket{};
    s.handle = handle;
    s.family = family;
    s.type = type;
    s.protocol = protocol;
    s.generation = g_nextSocketGeneration++;
    if (!g_nextSocketGeneration) g_nextSocketGeneration = 1;
    return int(i);
  }
  close(handle);
  return -33;
}

// The guest's socket options and how their values travel. Only these reach
// the host: no guest bytes ever land in an option that takes a pointer.
enum class OptionForm : uint8_t {
  Word,        // big-endian u32 <-> int
  WordOrByte,  // the same, or one byte (BSD takes u_char for these)
  Linger,      // two big-endian u32 <-> struct linger
  Millis,      // milliseconds as big-endian u32 <-> timeval
  GetWord,     // get only, big-endian u32
  Raw4,        // network order as given, 4 bytes
  Raw8,        // network order as given, 8 bytes, set only
};

struct OptionRow {
  uint32_t level, name;
  int hostLevel, hostName;
  OptionForm form;
};

constexpr OptionRow kOptions[] = {
    {0xFFFF, 0x0004, SOL_SOCKET, SO_REUSEADDR, OptionForm::Word},
    {0xFFFF, 0x0008, SOL_SOCKET, SO_KEEPALIVE, OptionForm::Word},
    {0xFFFF, 0x0020, SOL_SOCKET, SO_BROADCAST, OptionForm::Word},
    {0xFFFF, 0x0080, SOL_SOCKET, SO_LINGER, OptionForm::Linger},
    {0xFFFF, 0x0100, SOL_SOCKET, SO_OOBINLINE, OptionForm::Word},
    {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF, OptionForm::Word},
    {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF, OptionForm::Word},
    {0xFFFF, 0x1005, SOL_SOCKET, SO_SNDTIMEO, OptionForm::Millis},
    {0xFFFF, 0x1006, SOL_SOCKET, SO_RCVTIMEO, OptionForm::Millis},
    {0xFFFF, 0x1007, SOL_SOCKET, SO_ERROR, OptionForm::GetWord},
    {0xFFFF, 0x1008, SOL_SOCKET, SO_TYPE, OptionForm::GetWord},
    {0xFFFF, 0x1009, SOL_SOCKET, SO_ERROR, OptionForm::GetWord},
    {6, 1, IPPROTO_TCP, TCP_NODELAY, OptionForm::Word},
    {0, 3, IPPROTO_IP, IP_TOS, OptionForm::Word},
    {0, 4, IPPROTO_IP, IP_TTL, OptionForm::Word},
    {0, 9, IPPROTO_IP, IP_MULTICAST_IF, OptionForm::Raw4},
    {0, 10, IPPROTO_IP, IP_MULTICAST_TTL, OptionForm::WordOrByte},
    {0, 11, IPPROTO_IP, IP_MULTICAST_LOOP, OptionForm::WordOrByte},
    {0, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptionForm::Raw8},
    {0, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptionForm::Raw8},
};

const OptionRow* MapOption(uint32_t level, uint32_t name) {
  for (const OptionRow& row : kOptions)
    if (row.level == level && row.name == name) return &row;
  return nullptr;
}

uint32_t Be32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  const uint32_t n = htonl(v);
  std::memcpy(p, &n, 4);
}

int16_t GuestToHostEvents(uint32_t guest) {
  int16_t host = 0;
  if (guest & 0x1) host |= POLLIN;
  if (guest & 0x2) host |= POLLRDBAND;
  if (guest & 0x8) host |= POLLOUT;
  return host;
}

uint32_t HostToGuestEvents(int16_t host) {
  uint32_t guest = 0;
  if (host & (POLLIN | POLLRDNORM)) guest |= 0x1;
  if (host & POLLRDBAND) guest |= 0x2;
  if (host & POLLPRI) guest |= 0x4;
  if (host & (POLLOUT | POLLWRNORM)) guest |= 0x8;
  if (host & POLLWRBAND) guest |= 0x10;
  if (host & POLLERR) guest |= 0x20;
  if (host & POLLHUP) guest |= 0x40;
  if (host & POLLNVAL) guest |= 0x80;
  return guest;
}

int32_t DirectConnect(WiiSocket& s, uint32_t in) {
  const sockaddr_in a = ReadWiiSockAddr(in + 8);
  if (connect(s.handle, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return SocketErrorResult(NormalizeConnectError(errno), false);
  s.remotePort = ntohs(a.sin_port);
  s.remote = a;
  s.hasRemote = true;
  g_lastSocketError = 0;
  return 0;
}

int32_t DirectPoll(uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength) {
  if (inLength <= 7 || !in || !out || outLength < 12 || outLength > 299 || !Memory::Contains(in, 8) ||
      !Memory::Contains(out, (outLength / 12) * 12))
    return -28;
  auto descriptors = CopyPollDescriptors(out, outLength / 12);
  const int32_t result = PollCopied(descriptors);
  WritePollResults(out, descriptors);
  return result;
}

// Reads the four dotted-quad bytes strictly (inet_pton accepts no short forms).
bool ParseDottedQuad(const std::string& text, in_addr& address) {
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

int32_t TextToAddress(uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength, uint32_t at, uint32_t need) {
  if (!in || !out || outLength < need) return 0;
  in_addr a{};
  if (!ParseDottedQuad(ReadGuestString(in, inLength ? inLength : 256), a)) return 0;
  Memory::Write32(out + at, ntohl(a.s_addr));
  return 1;
}

int32_t GetOption(uint32_t out, uint32_t outLength) {
  if (!Mapped(out, 20) || outLength < 20) return -28;
  WiiSocket* s = GetWiiSocket(Memory::Read32(out));
  if (!s) return -8;
  const OptionRow* row = MapOption(Memory::Read32(out + 4), Memory::Read32(out + 8));
  if (!row || row->form == OptionForm::Raw8) return -28;
  uint8_t guest[8] = {};
  uint32_t size = 4;
  switch (row->form) {
    case OptionForm::Linger: {
      size = 8;
      if (outLength - 16 < size || !Mapped(out + 16, size)) return -28;
      linger l{};
      socklen_t length = sizeof l;
      if (getsockopt(s->handle, row->hostLevel, row->hostName, &l, &length) != 0) return SocketResult(-1, false);
      PutBe32(guest, uint32_t(l.l_onoff));
      PutBe32(guest + 4, uint32_t(l.l_linger));
      break;
    }
    case OptionForm::Millis: {
      timeval tv{};
      socklen_t length = sizeof tv;
      if (getsockopt(s->handle, row->hostLevel, row->hostName, &tv, &length) != 0) return SocketResult(-1, false);
      const uint64_t ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
      PutBe32(guest, uint32_t(std::min<uint64_t>(ms, UINT32_MAX)));
      break;
    }
    case OptionForm::Raw4: {
      in_addr a{};
      socklen_t length = sizeof a;
      if (getsockopt(s->handle, row->hostLevel, row->hostName, &a, &length) != 0) return SocketResult(-1, false);
      std::memcpy(guest, &a, 4);
      break;
    }
    default: {
      int v = 0;
      socklen_t length = sizeof v;
      if (getsockopt(s->handle, row->hostLevel, row->hostName, &v, &length) != 0) return SocketResult(-1, false);
      PutBe32(guest, uint32_t(v));
      break;
    }
  }
  Memory::Write32(out + 12, size);
  CopyToGuest(out + 16, guest, size);
  g_lastSocketError = 0;
  return 0;
}

int32_t SetOption(uint32_t in, uint32_t inLength) {
  if (!Mapped(in, 16) || inLength < 16) return -28;
  WiiSocket* s = GetWiiSocket(Memory::Read32(in));
  if (!s) return -8;
  const OptionRow* row = MapOption(Memory::Read32(in + 4), Memory::Read32(in + 8));
  if (!row || row->form == OptionForm::GetWord) return -28;
  const uint32_t length = std::min(Memory::Read32(in + 12), inLength - 16);
  const uint32_t wanted = row->form == OptionForm::Linger || row->form == OptionForm::Raw8 ? 8 : 4;
  const bool byte = row->form == OptionForm::WordOrByte && length == 1;
  if ((length != wanted && !byte) || !Memory::Contains(in + 16, length)) return -28;
  uint8_t value[8] = {};
  std::memcpy(value, Memory::GetPointer(in + 16, length), length);
  int result = 0;
  switch (row->form) {
    case OptionForm::Linger: {
      const linger l{int(Be32At(value)), int(Be32At(value + 4))};
      result = setsockopt(s->handle, row->hostLevel, row->hostName, &l, sizeof l);
      break;
    }
    case OptionForm::Millis: {
      const uint32_t ms = Be32At(value);
      const timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
      result = setsockopt(s->handle, row->hostLevel, row->hostName, &tv, sizeof tv);
      break;
    }
    case OptionForm::Raw4:
    case OptionForm::Raw8:
      result = setsockopt(s->handle, row->hostLevel, row->hostName, value, length);
      break;
    default: {
      const int v = byte ? int(value[0]) : int(Be32At(value));
      result = setsockopt(s->handle, row->hostLevel, row->hostName, &v, sizeof v);
      break;
    }
  }
  return SocketResult(result, false);
}

int32_t Shutdown(uint32_t in, uint32_t inLength) {
  if (!Mapped(in, 8) || inLength < 8) return -28;
  const uint32_t index = Memory::Read32(in);
  WiiSocket* s = GetWiiSocket(index);
  if (!s) return -8;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(s->handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || (type != SOCK_STREAM && type != SOCK_DGRAM))
    return -8;
  if (type == SOCK_DGRAM) return 0;
  const uint32_t how = Memory::Read32(in + 4);
  const int32_t result = SocketResult(shutdown(s->handle, int(how)), false);
  if (how != 0) AbortPendingDeferredConnects(index, -40);
  return result;
}

int32_t CreateSocket(uint32_t in, uint32_t inLength) {
  if (!Mapped(in, 12) || inLength < 12) return -28;
  const uint32_t family = Memory::Read32(in), type = Memory::Read32(in + 4), protocol = Memory::Read32(in + 8);
  const int hostFamily = family == 2 ? AF_INET : family == 23 ? AF_INET6 : -1;
  int32_t result = -28;
  int hostError = 0;
  // Raw sockets would give a root run's guest the whole network.
  if (EnsureSocketRuntime() && hostFamily >= 0 && type < 6 && type != SOCK_RAW) {
    const int handle = socket(hostFamily, int(type) | SOCK_CLOEXEC, int(protocol));
    if (handle < 0) hostError = errno;
    result = AddWiiSocket(handle, hostFamily, int32_t(type), int32_t(protocol));
  }
  if (result < 0)
    NetFail("SO_SOCKET af=%u type=%u proto=%u failed host=%d wii=%d", family, type, protocol, hostError, result);
  return result;
}

int32_t Receive(const std::vector<IoVector>& in, const std::vector<IoVector>& io) {
  if (in.empty() || io.empty() || !Mapped(in[0].address, 8) || in[0].size < 8) return -28;
  const uint32_t index = Memory::Read32(in[0].address);
  WiiSocket* s = GetWiiSocket(index);
  if (!s) return -8;
  const uint32_t guestFlags = Memory::Read32(in[0].address + 4);
  const int flags = int(guestFlags & 3);
  if (io[0].size && !Mapped(io[0].address, io[0].size)) return -28;
  uint8_t* buffer = io[0].size ? Memory::GetPointer(io[0].address, io[0].size) : nullptr;
  const bool wantSender = io.size() >= 2 && io[1].address && io[1].size >= 8 && Memory::Contains(io[1].address, 8);
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = wantSender ? recvfrom(s->handle, buffer, io[0].size, flags, reinterpret_cast<sockaddr*>(&from), &fromLength)
                         : recv(s->handle, buffer, io[0].size, flags);
  int error = n < 0 ? errno : 0;
  // A refused datagram earlier is no error of this receive.
  while (n < 0 && error == ECONNREFUSED && s->type == SOCK_DGRAM) {
    n = wantSender ? recvfrom(s->handle, buffer, io[0].size, flags, reinterpret_cast<sockaddr*>(&from), &fromLength)
                   : recv(s->handle, buffer, io[0].size, flags);
    error = n < 0 ? errno : 0;
  }
  if (n >= 0) {
    if (wantSender) WriteWiiSockAddr(io[1].address, from, io[1].size);
    g_lastSocketError = 0;
    return int32_t(n);
  }
  if (!wantSender && IsWouldBlockError(error) && s->type == SOCK_STREAM && !(guestFlags & 4) &&
      !s->guestNonBlocking && WaitForReadable(s->handle, 1000)) {
    n = recv(s->handle, buffer, io[0].size, flags);
    if (n >= 0) {
      g_lastSocketError = 0;
      return int32_t(n);
    }
    error = errno;
  }
  const int32_t result = SocketErrorResult(error, true);
  if (result != -6 && result != s->lastRecvError) {
    s->lastRecvError = result;
    NetFail("recv failed fd=%u host=%d wii=%d", index, error, result);
  }
  return result;
}

int32_t Send(const std::vector<IoVector>& in) {
  if (in.size() < 2 || !Mapped(in[1].address, 20) || in[1].size < 20) return -28;
  const uint32_t index = Memory::Read32(in[1].address);
  WiiSocket* s = GetWiiSocket(index);
  if (!s) return -8;
  const int flags = int(Memory::Read32(in[1].address + 4) & 1) | MSG_NOSIGNAL;
  const bool hasDestination = Memory::Read32(in[1].address + 8) != 0;
  if (in[0].size && !Mapped(in[0].address, in[0].size)) return -28;
  const uint8_t* data = in[0].size ? Memory::GetPointer(in[0].address, in[0].size) : nullptr;
  uint32_t length = in[0].size;
  std::vector<uint8_t> replacement;
  if (!hasDestination) {
    const int decision = PreparePlainNasTcpWrite(*s, data, length, replacement);
    if (decision == 1) return int32_t(in[0].size);
    if (decision == 2) {
      data = replacement.data();
      length = uint32_t(replacement.size());
    }
  }
  ssize_t n;
  if (hasDestination) {
    const sockaddr_in to = ReadWiiSockAddr(in[1].address + 12);
    n = sendto(s->handle, data, length, flags, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    n = send(s->handle, data, length, flags);
  }
  if (n >= 0) {
    g_lastSocketError = 0;
    return !replacement.empty() && uint32_t(n) == length ? int32_t(in[0].size) : int32_t(n);
  }
  const int error = errno;
  const int32_t result = SocketErrorResult(error, true);
  if (result != -6 && result != s->lastSendError) {
    s->lastSendError = result;
    NetFail("send failed fd=%u size=%u host=%d wii=%d", index, length, error, result);
  }
  return result;
}

uint32_t ParseSetting(const std::string& text, uint32_t fallback) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : fallback;
}

void InterfaceOption(const std::vector<IoVector>& in, const std::vector<IoVector>& io) {
  if (in.empty() || !Mapped(in[0].address, 8) || in[0].size < 8 || io.empty()) return;
  const uint32_t option = Memory::Read32(in[0].address + 4);
  const IoVector& v = io[0];
  auto put = [&](uint32_t value) {
    if (Mapped(v.address, 4) && v.size >= 4) Memory::Write32(v.address, value);
  };
  switch (option) {
    case 0x1004: {
      const auto mac = RuntimeMacAddress();
      CopyToGuest(v.address, mac.data(), std::min<uint32_t>(v.size, 6));
      return;
    }
    case 0x1005: put(1); return;
    case 0x3001: put(16); return;
    case 0x4002: put(1); return;
    case 0x4003: {
      if (io.size() >= 2 && Mapped(io[1].address, 4)) Memory::Write32(io[1].address, 12);
      const uint32_t own = ntohl(ResolveDefaultInterfaceIp());
      put(own);
      if (v.size >= 12 && Mapped(v.address, 12)) {
        Memory::Write32(v.address + 4, 0xFFFFFF00);
        Memory::Write32(v.address + 8, own | 0xFF);
      }
      return;
    }
    case 0x4005: put(32); return;
    case 0x4006: {
      uint32_t o = v.size >= 8 && Mapped(v.address, 8) ? Memory::Read32(v.address + 4) : 0;
      if (uint64_t(v.size) >= uint64_t(o) + 24 && Mapped(v.address + o, 24)) {
        ZeroMemoryRange(v.address + o, 24);
        Memory::Write32(v.address + o + 12, 1);
        o += 24;
      }
      if (io.size() >= 2 && Mapped(io[1].address, 4)) Memory::Write32(io[1].address, o);
      return;
    }
    case 0x6003:
    case 0x600A:
    case 0x600C: put(128); return;
    case 0xB002: put(2); return;
    case 0xB003: {
      const Settings& settings = CurrentSettings();
      put(ntohl(ParseSetting(settings.primaryDns, 0)));
      if (v.size >= 8 && Mapped(v.address, 8)) Memory::Write32(v.address + 4, ntohl(ParseSetting(settings.secondaryDns, 0)));
      return;
    }
    default: put(0); return;
  }
}

}  // namespace

int32_t TranslateSocketError(int e, bool wouldBlockMeansAgain) {
  switch (e) {
    case EACCES: return -2;
    case EAGAIN: return wouldBlockMeansAgain ? -6 : -26;
    case EINPROGRESS: return -26;
    case EALREADY: return -7;
    case ENOTSOCK: return -8;
    case EADDRINUSE: return -3;
    case ENETUNREACH: return -40;
    case ENETRESET: return -39;
    case ECONNRESET: return -15;
    case ENOBUFS: return -49;
    case EISCONN: return -30;
    case ENOTCONN: return -56;
    case ECONNREFUSED: return -14;
    case EHOSTUNREACH: return -23;
    default: return -1;
  }
}

int NormalizeConnectError(int e) { return e == EINVAL ? EALREADY : e; }
bool IsWouldBlockError(int e) { return e == EAGAIN || e == EINPROGRESS || e == EALREADY; }

WiiSocket* GetWiiSocket(uint32_t index) {
  if (index >= kSocketSlots || g_sockets[index].handle == kInvalidSocket) {
    g_lastSocketError = -8;
    return nullptr;
  }
  return &g_sockets[index];
}

int32_t DeleteWiiSocket(uint32_t index) {
  if (!GetWiiSocket(index)) return -8;
  ClearSslSessionsForSocket(index);
  close(g_sockets[index].handle);
  g_sockets[index] = WiiSocket{};
  AbortPendingDeferredConnects(index, -56);
  return 0;
}

void CleanupAllWiiSockets() {
  for (uint32_t i = 0; i < kSocketSlots; ++i)
    if (g_sockets[i].handle != kInvalidSocket) DeleteWiiSocket(i);
}

bool SocketIdentityIsCurrent(uint32_t index, int handle, uint64_t generation) {
  return index < kSocketSlots && handle != kInvalidSocket && g_sockets[index].handle == handle &&
         g_sockets[index].generation == generation;
}

int32_t ClassifySettledConnect(int handle) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return TranslateSocketError(errno, false);
  if (pending) return TranslateSocketError(NormalizeConnectError(pending), false);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return TranslateSocketError(errno, false);
  return 0;
}

std::vector<CopiedDescriptor> CopyPollDescriptors(uint32_t address, uint32_t count) {
  std::vector<CopiedDescriptor> copied(count);
  for (uint32_t i = 0; i < count; ++i) {
    CopiedDescriptor& d = copied[i];
    d.index = Memory::Read32(address + 12 * i);
    d.requested = GuestToHostEvents(Memory::Read32(address + 12 * i + 4));
    if (d.index < kSocketSlots && g_sockets[d.index].handle != kInvalidSocket) {
      d.handle = g_sockets[d.index].handle;
      d.generation = g_sockets[d.index].generation;
    }
  }
  return copied;
}

int32_t PollCopied(std::vector<CopiedDescriptor>& descriptors) {
  int32_t count = 0;
  std::vector<pollfd> host;
  std::vector<size_t> which;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    CopiedDescriptor& d = descriptors[i];
    d.returned = 0;
    if (!SocketIdentityIsCurrent(d.index, d.handle, d.generation)) {
      d.returned = POLLNVAL;
      ++count;
      continue;
    }
    host.push_back({d.handle, d.requested, 0});
    which.push_back(i);
  }
  if (host.empty()) return count;
  const int n = poll(host.data(), host.size(), 0);
  if (n < 0) {
    const int error = errno;
    return count ? count : (g_lastSocketError = TranslateSocketError(error, false));
  }
  for (size_t k = 0; k < host.size(); ++k) descriptors[which[k]].returned = host[k].revents;
  return count + n;
}

void WritePollResults(uint32_t address, const std::vector<CopiedDescriptor>& descriptors) {
  for (size_t i = 0; i < descriptors.size(); ++i)
    if (Memory::Contains(address + 12 * uint32_t(i) + 8, 4))
      Memory::Write32(address + 12 * uint32_t(i) + 8, HostToGuestEvents(descriptors[i].returned));
}

uint32_t ResolveDefaultInterfaceIp() {
  const Settings& settings = CurrentSettings();
  const uint32_t fallback = ParseSetting(settings.fallbackAddress, htonl(0xC0A80132));
  if (!EnsureSocketRuntime()) return fallback;
  const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return fallback;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(53);
  probe.sin_addr.s_addr = ParseSetting(settings.probeAddress, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  uint32_t result = fallback;
  // A connected datagram socket sends nothing; it only chooses a route.
  if (probe.sin_addr.s_addr && connect(handle, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    result = local.sin_addr.s_addr;
  close(handle);
  return result;
}

std::string AddressText(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int32_t ReconnectWiiSocket(WiiSocket& s, uint16_t port) {
  if (s.type != SOCK_STREAM || !s.hasRemote) return -28;
  const int handle = socket(s.family, SOCK_STREAM | SOCK_CLOEXEC, s.protocol);
  if (handle < 0) return SocketErrorResult(errno, false);
  SetNonBlocking(handle, true);
  sockaddr_in to = s.remote;
  to.sin_port = htons(port);
  int32_t result = 0;
  if (connect(handle, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int error = NormalizeConnectError(errno);
    if (IsWouldBlockError(error)) {
      pollfd p{handle, POLLOUT, 0};
      const int n = poll(&p, 1, 10000);
      result = n > 0 ? ClassifySettledConnect(handle) : n == 0 ? -40 : TranslateSocketError(errno, false);
    } else {
      result = TranslateSocketError(error, false);
    }
  }
  if (result != 0) {
    close(handle);
    return g_lastSocketError = result;
  }
  close(s.handle);
  s.handle = handle;
  s.generation = g_nextSocketGeneration++;
  if (!g_nextSocketGeneration) g_nextSocketGeneration = 1;
  s.remotePort = port;
  s.remote = to;
  s.guestNonBlocking = false;
  SetNonBlocking(handle, false);
  return 0;
}

int32_t HandleIpTopIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength) {
  auto socketAt = [&](uint32_t address, uint32_t length, uint32_t need, uint32_t& index) -> WiiSocket* {
    if (!Mapped(address, need) || length < need) return nullptr;
    index = Memory::Read32(address);
    return GetWiiSocket(index);
  };
  uint32_t index = 0;
  switch (command) {
    case 2:
    case 4: {
      if (!Mapped(in, 16) || inLength < 16) return -28;
      WiiSocket* s = socketAt(in, inLength, 16, index);
      if (!s) return -8;
      if (command == 4) return DirectConnect(*s, in);
      const sockaddr_in a = ReadWiiSockAddr(in + 8);
      return SocketResult(bind(s->handle, reinterpret_cast<const sockaddr*>(&a), sizeof a), false);
    }
    case 3:
      if (!Mapped(in, 4) || inLength < 4) return -28;
      return DeleteWiiSocket(Memory::Read32(in));
    case 5: {
      if (!Mapped(in, 12) || inLength < 12) return -28;
      WiiSocket* s = socketAt(in, inLength, 12, index);
      if (!s) return -8;
      const uint32_t op = Memory::Read32(in + 4);
      if (op == 4) s->guestNonBlocking = (Memory::Read32(in + 8) & 4) != 0;
      if (op == 3) return s->guestNonBlocking ? 4 : 0;
      return 0;
    }
    case 6:
    case 7: {
      if (!Mapped(in, 4) || inLength < 4 || !Mapped(out, 8) || outLength < 8) return -28;
      WiiSocket* s = socketAt(in, inLength, 4, index);
      if (!s) return -8;
      sockaddr_in a{};
      socklen_t length = sizeof a;
      const int r = command == 6 ? getpeername(s->handle, reinterpret_cast<sockaddr*>(&a), &length)
                                 : getsockname(s->handle, reinterpret_cast<sockaddr*>(&a), &length);
      if (r != 0) return SocketResult(-1, false);
      WriteWiiSockAddr(out, a, 8);
      g_lastSocketError = 0;
      return 0;
    }
    case 8: return GetOption(out, outLength);
    case 9: return SetOption(in, inLength);
    case 10: {
      if (!Mapped(in, 8) || inLength < 8) return -28;
      WiiSocket* s = socketAt(in, inLength, 8, index);
      if (!s) return -8;
      return SocketResult(listen(s->handle, int(Memory::Read32(in + 4))), false);
    }
    case 11: return DirectPoll(in, inLength, out, outLength);
    case 14: return Shutdown(in, inLength);
    case 15: return CreateSocket(in, inLength);
    case 16: return int32_t(ntohl(ResolveDefaultInterfaceIp()));
    case 17:
      NetFail("SO_GETHOSTBYNAME took the direct path (deferred boundary bypassed); name resolution failed");
      return -1;
    case 20: return g_lastSocketError;
    case 21: return TextToAddress(in, inLength, out, outLength, 0, 4);
    case 22: return TextToAddress(in, inLength, out, outLength, 4, 8);
    case 23: {
      // An empty output has no room even for the terminating zero.
      if (!Mapped(in, 12) || inLength < 12 || !out || !outLength || !Memory::Contains(out, outLength)) return -28;
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", ReadByte(in + 8), ReadByte(in + 9),
                    ReadByte(in + 10), ReadByte(in + 11));
      const uint32_t n = std::min<uint32_t>(uint32_t(std::strlen(text)), outLength - 1);
      CopyToGuest(out, text, n);
      Memory::Write8(out + n, 0);
      return 0;
    }
    case 30:
    case 31: return 0;
    default: return -28;
  }
}

int32_t HandleIpTopIoctlv(uint32_t command, const std::vector<IoVector>& in, const std::vector<IoVector>& io) {
  switch (command) {
    case 12: return Receive(in, io);
    case 13: return Send(in);
    case 24:
      NetFail("SO_GETADDRINFO took the direct path (deferred boundary bypassed); name resolution failed");
      return -305;
    case 26: EnsureSocketRuntime(); return 0;
    case 27: CleanupAllWiiSockets(); return 0;
    case 28: InterfaceOption(in, io); return 0;
    case 29: return 0;
    default: return -28;
  }
}

}  // namespace NetworkHle
