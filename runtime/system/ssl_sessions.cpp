// The SSL device "/dev/net/ssl": four TLS client sessions over sockets of the
// socket table, peers verified against the system trust and the session's host
// name. Requests to the console maker's authentication service are held until
// complete and then sent in one piece.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/platform/tls_client.h"
#include "runtime/system/network_internal.h"

namespace NetworkHle {

namespace {

// One guest TLS session. Command 1 claims the slot and stores the host, command 2 binds a socket,
// and the first handshake, read or write creates `tls` and sets `done`. The handle is borrowed
// from the socket table, so dropping a session doesn't close it.
struct SslSession {
  bool inUse = false, done = false, plainText = false;
  int32_t socket = -1;
  int handle = kInvalidSocket;
  std::string host;
  std::vector<uint8_t> pending;    // held authentication request
  std::vector<uint8_t> decrypted;  // not yet delivered to the guest
  bool handshakeFailureLogged = false;
  // The last codes that were logged: the same failure repeated call after call gives one log line,
  // a different code gives a new one.
  int32_t lastReadError = 0, lastWriteError = 0;
  std::unique_ptr<PlatformTls::ClientSession> tls;
};

constexpr int kSessions = 4;
// The guest's session id is the index plus one, so ids run from 1 to 4 and 0 is no session.
std::array<SslSession, kSessions> g_sslSessions;

std::string Lower(std::string text) {
  // The cast matters: tolower on a negative char is undefined.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
bool StartsWith(const std::string& text, const std::string& prefix) {
  // An empty prefix matches nothing; otherwise one blank entry in a host list would match every
  // host.
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

bool HasPrefix(const std::string& host, const std::vector<std::string>& prefixes) {
  const std::string lower = Lower(host);
  for (const std::string& prefix : prefixes)
    if (StartsWith(lower, Lower(prefix))) return true;
  return false;
}

// Assigning a fresh session frees the TLS object, drops held and decrypted bytes and re-arms the
// one-time log flags.
void ClearSslSession(SslSession& session) { session = SslSession{}; }

// Loops because send may take fewer bytes than it was given. MSG_NOSIGNAL turns a write to a
// closed peer into an error return instead of a signal that would end the process.
bool SendAll(int handle, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = send(handle, data + done, std::min<size_t>(length - done, 65536), MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// 0 when bytes arrived, else the session's error for the receive.
int32_t ReceiveMore(SslSession& session, std::vector<uint8_t>& into) {
  uint8_t chunk[16384];
  const ssize_t n = recv(session.handle, chunk, sizeof chunk, 0);
  if (n == 0) return -6;
  // Includes the 15 second receive timeout from SetTimeouts, which recv reports as an error.
  if (n < 0) return -2;
  into.assign(chunk, chunk + n);
  return 0;
}

// Can be called again at any stage: SslRead and SslWrite run it first on each call, and once
// `done` is set it returns 0 without touching the network. A guest that skips the explicit
// handshake command still gets one this way.
int32_t Handshake(SslSession& s) {
  // The comma expression sets `done` and returns 0; a plain-text session has nothing to negotiate.
  if (s.plainText) return s.done = true, 0;
  // Without a name there is nothing to check the peer's certificate against, so the session is
  // refused.
  if (s.host.empty()) return -9;
  if (!s.tls) {
    auto tls = std::make_unique<PlatformTls::ClientSession>();
    if (!tls->Start(s.host)) return -1;
    // Stored after Start has succeeded, so a failed start leaves `tls` null and the next call
    // begins anew.
    s.tls = std::move(tls);
  }
  if (s.handle == kInvalidSocket) return -5;
  if (s.done) return 0;
  std::vector<uint8_t> input;
  int32_t result = -1;
  // The first pass feeds no input, which lets the client produce its opening message before
  // anything is received. The limit of 128 passes stops a peer that keeps the exchange going
  // without end; `result` is then still -1.
  for (int pass = 0; pass < 128; ++pass) {
    std::vector<uint8_t> output;
    const auto status = s.tls->Handshake(input.data(), input.size(), output);
    input.clear();
    // Sent before the status is looked at, because the step that finishes or fails the handshake
    // may also have produced bytes the peer needs.
    if (!output.empty() && !SendAll(s.handle, output.data(), output.size())) {
      result = -5;
      break;
    }
    if (status == PlatformTls::Status::Ok) {
      s.done = true;
      return 0;
    }
    if (status == PlatformTls::Status::WrongName) {
      result = -9;
      break;
    }
    if (status != PlatformTls::Status::NeedInput) {
      result = -1;
      break;
    }
    if (const int32_t r = ReceiveMore(s, input)) {
      result = r;
      break;
    }
  }
  if (!s.handshakeFailureLogged) {
    s.handshakeFailureLogged = true;
    NetFail("ssl handshake FAILED host=%s ssl_err=%d", EscapeForLog(s.host).c_str(), s.tls ? s.tls->LastError() : 0);
  }
  return result;
}

int32_t SslRead(SslSession& s, uint32_t buffer, uint32_t length) {
  // The whole range must be valid guest memory, since the bytes are written through one host
  // pointer.
  if (!buffer || !length || !Memory::Contains(buffer, length)) return -6;
  if (const int32_t r = Handshake(s)) return r;
  uint8_t* guest = Memory::GetPointer(buffer, length);
  if (s.plainText) {
    const ssize_t n = recv(s.handle, guest, length, 0);
    return n > 0 ? int32_t(n) : n == 0 ? -6 : -2;
  }
  for (;;) {
    // Decrypted bytes left from an earlier read go first. With 300 bytes held and a guest buffer
    // of 100, this call returns 100 and keeps 200, and the next two calls are served without
    // receiving.
    if (!s.decrypted.empty()) {
      const uint32_t n = std::min<uint32_t>(length, uint32_t(s.decrypted.size()));
      std::memcpy(guest, s.decrypted.data(), n);
      s.decrypted.erase(s.decrypted.begin(), s.decrypted.begin() + n);
      return int32_t(n);
    }
    // Records that came with the handshake's last flight are already held:
    // only when they yield nothing is the peer asked for more.
    std::vector<uint8_t> input;
    const PlatformTls::Status held = s.tls->Decrypt(nullptr, 0, s.decrypted);
    if (held == PlatformTls::Status::Closed) return -6;
    if (held == PlatformTls::Status::Failed || held == PlatformTls::Status::WrongName) return -1;
    // Goes back to the top, where the delivery step hands the new bytes out.
    if (!s.decrypted.empty()) continue;
    if (const int32_t r = ReceiveMore(s, input)) return r;
    switch (s.tls->Decrypt(input.data(), input.size(), s.decrypted)) {
      case PlatformTls::Status::Ok:
      case PlatformTls::Status::NeedInput:
        // Leaves the switch but not the loop: a record may still be incomplete, so the next turn
        // delivers what came out or receives more.
        break;
      case PlatformTls::Status::Closed:
        return -6;
      default:
        return -1;
    }
  }
}

int32_t SslWrite(SslSession& s, const uint8_t* data, uint32_t length) {
  if (!data || !length) return -6;
  if (const int32_t r = Handshake(s)) return r;
  if (s.plainText) return SendAll(s.handle, data, length) ? int32_t(length) : -5;
  std::vector<uint8_t> records;
  if (!s.tls->Encrypt(data, length, records)) return -1;
  // Reports the guest's plain length, not the larger size of the encrypted records, because the
  // guest compares the result with what it passed in.
  return SendAll(s.handle, records.data(), records.size()) ? int32_t(length) : -5;
}

// Decides whether a write is held, with the codes of AccumulateNasRequest. A host outside
// coalescedHostPrefixes gets 0, and with that list empty every write is sent as it is.
int PrepareNasSslWrite(SslSession& s, const uint8_t* data, uint32_t length, std::vector<uint8_t>& replacement) {
  if (!data || !length || !HasPrefix(s.host, CurrentSettings().coalescedHostPrefixes)) return 0;
  // Holding starts with a write that opens with these nine characters; later pieces don't, so a
  // non-empty `pending` also counts. The length test comes first to keep memcmp inside the data.
  if (!((length >= 9 && std::memcmp(data, "POST /ac ", 9) == 0) || !s.pending.empty())) return 0;
  return AccumulateNasRequest(s.pending, data, length, replacement);
}

// Puts the session-level result in the first input vector. When that vector is missing or too
// small the value is dropped silently.
void WriteSslReturn(const std::vector<IoVector>& in, int32_t value) {
  if (!in.empty() && in[0].address && in[0].size >= 4 && Memory::Contains(in[0].address, 4))
    Memory::Write32(in[0].address, uint32_t(value));
}

bool IsAmbergatePlaintextSslHost(const std::string& host) {
  if (RuntimeProduct::Active().kind != 1) return false;
  const std::string lower = Lower(host);
  if (HasPrefix(lower, CurrentSettings().plainHostPrefixes)) return true;
  for (const std::string& raw : CurrentSettings().plainHostFragments) {
    const std::string fragment = Lower(raw);
    if (fragment.empty()) continue;
    // A fragment has to start the name or follow a dot. "abc" matches "abc.example" and
    // "x.abc.example" but not "xabc.example".
    if (StartsWith(lower, fragment) || lower.find("." + fragment) != std::string::npos) return true;
  }
  return false;
}

// The sockets are blocking, so these 15 second limits are what ends a wait on a silent peer.
void SetTimeouts(int handle) {
  timeval tv{15, 0};
  setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetBlocking(int handle) {
  const int flags = fcntl(handle, F_GETFL, 0);
  // Clears the one flag and keeps the others. The receive and send helpers treat "would block" as
  // failure, so a non-blocking descriptor would break the handshake.
  if (flags >= 0) fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
}

// Binds the session to a socket the guest has already connected; no TLS bytes move until the first
// handshake, read or write.
int32_t Connect(SslSession& s, const std::vector<IoVector>& io) {
  if (io.size() < 2 || !io[1].address || io[1].size < 4 || !Memory::Contains(io[1].address, 4)) return -1;
  const uint32_t index = Memory::Read32(io[1].address);
  WiiSocket* socket = GetWiiSocket(index);
  if (!socket) return -5;
  s.socket = int32_t(index);
  s.handle = socket->handle;
  s.plainText = false;
  socket->guestNonBlocking = false;
  SetBlocking(socket->handle);
  if (IsAmbergatePlaintextSslHost(s.host) && socket->remotePort == 443) {
    std::fprintf(stderr, "[net] warning: TLS to %s rerouted to plain text on port 80\n", EscapeForLog(s.host).c_str());
    if (const int32_t r = ReconnectWiiSocket(*socket, 80)) {
      NetFail("SSL_CONNECT host=%s 443->80 plaintext reroute FAILED wii=%d", EscapeForLog(s.host).c_str(), r);
      return -5;
    }
    // Read again because the reconnect may have given the slot a new descriptor; the copy taken
    // above would then be stale.
    s.handle = socket->handle;
    s.plainText = true;
  }
  // Comes after the possible reroute, so the limits apply to the descriptor the session will use.
  SetTimeouts(s.handle);
  return 0;
}

}  // namespace

// Collects the pieces of one HTTP request until its body is complete. With 40 header bytes before
// the blank line and Content-Length 10 the total is 40 + 4 + 10 = 54: at 50 bytes it returns 1, at
// 54 it returns 2. Where the length is missing or unreadable it stops waiting and releases what it
// has.
int AccumulateNasRequest(std::vector<uint8_t>& pending, const uint8_t* data, uint32_t length,
                         std::vector<uint8_t>& replacement) {
  auto sendAll = [&] {
    // Hands the bytes over without a copy; the clear then discards whatever `replacement` held
    // before, so the next request starts from nothing.
    replacement.swap(pending);
    pending.clear();
    return 2;
  };
  if (length) pending.insert(pending.end(), data, data + length);
  // Bounds the hold: 16384 bytes may still wait, one more releases them. A request that announces
  // a larger body therefore goes out in parts.
  if (pending.size() > 16384) return sendAll();
  static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
  const auto end = std::search(pending.begin(), pending.end(), kEnd, kEnd + 4);
  if (end == pending.end()) return 1;
  const size_t headerEnd = size_t(end - pending.begin());
  bool haveLength = false;
  uint64_t contentLength = 0;
  const std::string head(pending.begin(), pending.begin() + long(headerEnd));
  // After the last line `line` becomes size + 2, which ends the loop. The request line passes
  // through as well and is skipped, as it has no such field name.
  for (size_t line = 0; line <= head.size();) {
    size_t stop = head.find("\r\n", line);
    if (stop == std::string::npos) stop = head.size();
    const std::string text = head.substr(line, stop - line);
    line = stop + 2;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || Lower(text.substr(0, colon)) != "content-length") continue;
    size_t p = colon + 1;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    while (p + 1 < text.size() && text[p] == '0' && std::isdigit(static_cast<unsigned char>(text[p + 1]))) ++p;
    uint64_t value = 0;
    int digits = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p, ++digits) {
      const uint64_t d = uint64_t(text[p] - '0');
      // Checks before multiplying that value * 10 + d still fits 64 bits. Leading zeros were
      // skipped above, so they don't use up the 20 digits.
      if (digits >= 20 || value > (UINT64_MAX - d) / 10) return sendAll();
      value = value * 10 + d;
    }
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    // Something other than blanks after the digits, as in "12, 12", makes the length unusable.
    if (!digits || p != text.size()) return sendAll();
    // Repeated fields are accepted when they agree; with two different values the end of the body
    // can't be known.
    if (haveLength && value != contentLength) return sendAll();
    haveLength = true;
    contentLength = value;
  }
  if (!haveLength) return sendAll();
  if (uint64_t(pending.size()) < uint64_t(headerEnd) + 4 + contentLength) return 1;
  return sendAll();
}

// The plain-socket counterpart of PrepareNasSslWrite. It goes by stream type and port 80 and
// consults no host list.
int PreparePlainNasTcpWrite(WiiSocket& socket, const uint8_t* data, uint32_t length, std::vector<uint8_t>& replacement) {
  if (!data || !length || socket.type != SOCK_STREAM || socket.remotePort != 80) return 0;
  if (!((length > 8 && std::memcmp(data, "POST /ac ", 9) == 0) || !socket.pending.empty())) return 0;
  return AccumulateNasRequest(socket.pending, data, length, replacement);
}

// Sessions hold a raw descriptor number that the host may reuse after a close. Once cleared, their
// ids answer -8.
void ClearSslSessionsForSocket(uint32_t index) {
  for (SslSession& s : g_sslSessions)
    if (s.inUse && s.socket == int32_t(index)) ClearSslSession(s);
}

// Returns 0 in each case, since that is the device call's own result; what became of the session
// goes through WriteSslReturn.
int32_t HandleSslIoctlv(uint32_t command, const std::vector<IoVector>& in, const std::vector<IoVector>& io) {
  if (command == 1) {
    const std::string host =
        io.size() >= 2 && io[1].size ? ReadGuestString(io[1].address, io[1].size) : std::string();
    for (int i = 0; i < kSessions; ++i) {
      if (g_sslSessions[i].inUse) continue;
      ClearSslSession(g_sslSessions[i]);
      g_sslSessions[i].inUse = true;
      g_sslSessions[i].host = host;
      WriteSslReturn(in, i + 1);
      return 0;
    }
    NetFail("SSL_NEW host=%s FAILED: all %d session slots in use", host.empty() ? "?" : EscapeForLog(host).c_str(),
            kSessions);
    WriteSslReturn(in, -1);
    return 0;
  }
  if ((command >= 16 && command <= 19) || command == 0 || command > 21) {
    WriteSslReturn(in, -1);
    return 0;
  }
  if (command == 20 || command == 21) {
    WriteSslReturn(in, 0);
    return 0;
  }
  SslSession* session = nullptr;
  if (!io.empty() && io[0].address && io[0].size >= 4 && Memory::Contains(io[0].address, 4)) {
    const uint32_t id = Memory::Read32(io[0].address);
    // Id 0 and ids above 4 are rejected before the subtraction, so the index stays in range.
    if (id >= 1 && id <= kSessions && g_sslSessions[id - 1].inUse) session = &g_sslSessions[id - 1];
  }
  if (!session) {
    WriteSslReturn(in, -8);
    return 0;
  }
  SslSession& s = *session;
  int32_t result = 0;
  switch (command) {
    case 2:
      result = Connect(s, io);
      break;
    case 3:
    case 12:
      result = Handshake(s);
      break;
    case 4:
      if (in.size() < 2 || !in[1].address) {
        result = -1;
        break;
      }
      result = SslRead(s, in[1].address, in[1].size);
      // A -2 is not logged, because it also covers an ordinary receive timeout.
      if (result < 0 && result != -2 && result != s.lastReadError) {
        s.lastReadError = result;
        NetFail("SSL_READ host=%s FAILED ssl_err=%d%s", EscapeForLog(s.host).c_str(), result,
                result == -6 ? " (peer closed)" : "");
      }
      break;
    case 5: {
      if (io.size() < 2 || !io[1].address || (io[1].size && !Memory::Contains(io[1].address, io[1].size))) {
        result = -1;
        break;
      }
      // An empty write gets a null pointer, which leads to decision 0 and then to -6 from
      // SslWrite.
      const uint8_t* data = io[1].size ? Memory::GetPointer(io[1].address, io[1].size) : nullptr;
      std::vector<uint8_t> replacement;
      const int decision = PrepareNasSslWrite(s, data, io[1].size, replacement);
      uint32_t size = io[1].size;
      if (decision == 1) {
        // Nothing has been sent yet, but the guest is told its whole write went through; otherwise
        // it would not go on to the rest of the request.
        result = int32_t(io[1].size);
        break;
      }
      if (decision == 2) {
        size = uint32_t(replacement.size());
        result = SslWrite(s, replacement.data(), size);
        // The earlier pieces were already reported as written. With 300 bytes held and 120 in this
        // call, 420 go out and the guest is told 120.
        if (result == int32_t(size)) result = int32_t(io[1].size);
      } else {
        result = SslWrite(s, data, size);
      }
      if (result < 0 && result != s.lastWriteError) {
        s.lastWriteError = result;
        NetFail("SSL_WRITE host=%s size=%u FAILED ssl_err=%d", EscapeForLog(s.host).c_str(), size, result);
      }
      break;
    }
    case 6:
      // Frees the slot for another command 1; the socket stays open and belongs to the guest as
      // before.
      ClearSslSession(s);
      break;
    default:
      break;  // certificate and verification options: accepted, verification stays on
  }
  WriteSslReturn(in, result);
  return 0;
}

}  // namespace NetworkHle
