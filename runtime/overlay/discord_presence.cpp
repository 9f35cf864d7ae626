// Discord Rich Presence over the Discord client's local IPC socket: frames of
// an 8-byte header (opcode, payload length, little-endian) and JSON text. A
// handshake names the application; each change is one SET_ACTIVITY frame.
// The client runs only inside the entry points, holding its mutex across the
// socket I/O, so every read and write is bounded by a one-second deadline.
// Nothing received is logged or kept: the READY reply carries the user's
// account details.
#include "runtime/overlay/discord_presence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

namespace DiscordPresence {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Builds an activity as JSON, frames it and sends it over a non-blocking Unix stream socket. The
// entry points at the end lock g_client.mutex, change the wanted application ID or activity, and
// then use the Client methods ending in Locked. Those open a socket if none is up and shake hands
// on it before sending currentActivity. A failure closes the link and starts a short pause; a
// later call tries again with the activity kept in Client.
constexpr uint32_t kOpHandshake = 0;
constexpr uint32_t kOpFrame = 1;
// Caps the buffer HandshakeLocked allocates from a length the other side supplies: exactly 1 MiB
// is accepted, one byte more is refused.
constexpr uint32_t kMaxReplyLength = 1u << 20;
constexpr std::string_view kReadyEvent = "\"evt\":\"READY\"";
static_assert(kReadyEvent.size() == 13);
constexpr std::chrono::nanoseconds kRetryDelay{1'000'000'000};
// How long one frame write or one reply read may take.
constexpr std::chrono::milliseconds kIoDeadline{1000};
constexpr int kSocketCount = 10;

SteadyClock::time_point RealNow() { return SteadyClock::now(); }

// Times only the pause after a failure; the I/O deadlines read SteadyClock directly, because poll
// waits in real time. Atomic, so SetSteadyClock can swap it without the mutex.
std::atomic<detail::SteadyNow> g_now{RealNow};

bool IsApplicationId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// The length of the valid UTF-8 sequence at text[i], or 0; *consumed is set to
// the bytes of the invalid sequence's maximal subpart, which one U+FFFD replaces.
size_t Utf8SequenceAt(std::string_view text, size_t i, size_t* consumed) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;       // overlong
    if (b == 0xED) high = 0x9F;      // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;       // overlong
    if (b == 0xF4) high = 0x8F;      // above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  size_t n = 1;
  // low and high narrow only the second byte; later ones take the full 80 to BF. Text that ends
  // early stops the loop too: E2 82 at the end leaves n at 2, so one U+FFFD stands for both bytes,
  // while ED A0 80 stops at n = 1 and ends up as three.
  for (; n < length && i + n < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i + n]);
    if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
  }
  if (n == length) return length;
  *consumed = n;
  return 0;
}

std::string EscapeJson(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t consumed = 0;
      if (const size_t length = Utf8SequenceAt(text, i, &consumed)) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out.append("\xEF\xBF\xBD");
        i += consumed;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(escape, sizeof escape);
        } else {
          out.push_back(char(c));
        }
    }
    ++i;
  }
  return out;
}

// needComma carries from call to call whether the open object already has a member, so a skipped
// empty value leaves no stray comma. The key is written unescaped and must be a plain literal.
void AppendJsonString(std::ostringstream& out, bool& needComma, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (needComma) out << ',';
  out << '"' << key << "\":\"" << EscapeJson(value) << '"';
  needComma = true;
}

std::string HandshakePayload(const std::string& applicationId) {
  return "{\"v\":1,\"client_id\":\"" + EscapeJson(applicationId) + "\"}";
}

std::string ActivityPayload(const Activity& a, uint32_t pid) {
  std::ostringstream out;
  out << "{\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"corvath\",\"args\":{\"pid\":" << pid << ",\"activity\":{";
  bool needComma = false;
  AppendJsonString(out, needComma, "details", a.details);
  AppendJsonString(out, needComma, "state", a.state);
  if (!a.large_image.empty() || !a.large_text.empty() || !a.small_image.empty() || !a.small_text.empty()) {
    if (needComma) out << ',';
    out << "\"assets\":{";
    bool inner = false;
    AppendJsonString(out, inner, "large_image", a.large_image);
    AppendJsonString(out, inner, "large_text", a.large_text);
    AppendJsonString(out, inner, "small_image", a.small_image);
    AppendJsonString(out, inner, "small_text", a.small_text);
    out << '}';
    needComma = true;
  }
  if (a.start > 0 || a.end > 0) {
    if (needComma) out << ',';
    out << "\"timestamps\":{";
    if (a.start > 0) out << "\"start\":" << a.start;
    if (a.start > 0 && a.end > 0) out << ',';
    if (a.end > 0) out << "\"end\":" << a.end;
    out << '}';
    needComma = true;
  }
  if (a.party_size != 0 && a.party_max != 0) {
    if (needComma) out << ',';
    out << "\"party\":{\"size\":[" << a.party_size << ',' << a.party_max << "]}";
    needComma = true;
  }
  if (needComma) out << ',';
  // Written every time, so the activity object is never empty; the three braces close activity,
  // args and the whole message. With only details "A" the activity reads
  // {"details":"A","instance":false}.
  out << "\"instance\":false}}}";
  return out.str();
}

// Writes the header byte by byte, so the host's byte order does not matter: opcode 1 with 300
// payload bytes gives 01 00 00 00 2C 01 00 00.
std::string Frame(uint32_t opcode, const std::string& payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) {
    frame[size_t(i)] = char((opcode >> (8 * i)) & 0xFF);
    frame[size_t(4 + i)] = char((length >> (8 * i)) & 0xFF);
  }
  return frame + payload;
}

uint32_t LoadLittle32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first of $XDG_RUNTIME_DIR, $TMPDIR, $TMP and $TEMP that is set, else /tmp.
std::string SocketDirectory() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "/tmp";
}

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounding up keeps a remaining 0.3 ms from becoming 0, which WaitFor would take as expired.
  return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for the event until the deadline; false on timeout or error.
bool WaitFor(int fd, short event, SteadyClock::time_point deadline) {
  for (;;) {
    const int ms = MillisecondsUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, event, 0};
    const int n = poll(&p, 1, ms);
    // Hang-up and error count as ready, so the send or recv that follows reports the actual
    // outcome.
    if (n > 0) return (p.revents & (event | POLLHUP | POLLERR)) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Holds the one link and what should be shown on it. Outside a connection attempt, pipe is -1
// exactly when connected is false. Methods ending in Locked expect the caller to hold mutex.
// lastFailure means something only while hasFailure is set.
struct Client {
  std::mutex mutex;
  int pipe = -1;
  bool connected = false;
  bool guestOverride = false;
  SteadyClock::time_point lastFailure{};
  bool hasFailure = false;
  std::string defaultApplicationId;
  std::string guestApplicationId;
  Activity defaultActivity;
  Activity currentActivity;

  const std::string& EffectiveApplicationId() const {
    return guestOverride ? guestApplicationId : defaultApplicationId;
  }

  void CloseLocked() {
    if (pipe >= 0) close(pipe);
    pipe = -1;
    connected = false;
  }

  // Starts the retry pause as well as closing; callers that merely switch or end the link use
  // CloseLocked, which starts none.
  void FailLocked() {
    lastFailure = g_now.load()();
    hasFailure = true;
    CloseLocked();
  }

  // The first of the ten sockets that accepts; -1 when none does.
  static int OpenSocket() {
    const std::string dir = SocketDirectory();
    for (int n = 0; n < kSocketCount; ++n) {
      const std::string path = dir + "/discord-ipc-" + std::to_string(n);
      sockaddr_un address{};
      // A path that would leave no room for the terminating zero is skipped rather than cut; the
      // zeroed address supplies that terminator.
      if (path.size() >= sizeof address.sun_path) continue;
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      // Non-blocking from the start, so that connect cannot hold the mutex while it waits and the
      // I/O loops can keep their deadlines.
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
      close(fd);
    }
    return -1;
  }

  // Only a client of our own user may learn our process ID and activity.
  static bool PeerIsOurUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == geteuid();
  }

  bool WriteAllLocked(const std::string& bytes) {
    const auto deadline = SteadyClock::now() + kIoDeadline;
    size_t written = 0;
    while (written < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process. A short send is normal, so written marks where the next one resumes.
      const ssize_t n = send(pipe, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(pipe, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool ReadAllLocked(uint8_t* data, uint64_t size) {
    const auto deadline = SteadyClock::now() + kIoDeadline;
    uint64_t done = 0;
    while (done < size) {
      if (!WaitFor(pipe, POLLIN, deadline)) return false;
      const ssize_t n = recv(pipe, data + done, size - done, 0);
      if (n > 0) {
        done += uint64_t(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;
      }
    }
    return true;
  }

  // Replies to SET_ACTIVITY are not wanted; reading them keeps the client
  // from stalling on a full socket. They are discarded unread.
  void DiscardRepliesLocked() {
    char scratch[4096];
    // Counts a full buffer per read, however little arrived, so at most 64 reads are made and a
    // client that keeps sending cannot trap the loop.
    for (size_t total = 0; total < (256u << 10); total += sizeof scratch)
      if (recv(pipe, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
  }

  bool HandshakeLocked(const std::string& applicationId) {
    // Up to three transfers happen here, the write, the header and the body, each with its own
    // deadline, so a stalled client can hold the caller for about three seconds.
    if (!WriteAllLocked(Frame(kOpHandshake, HandshakePayload(applicationId)))) return false;
    uint8_t header[8];
    if (!ReadAllLocked(header, sizeof header)) return false;
    const uint32_t length = LoadLittle32(header + 4);
    if (LoadLittle32(header) != kOpFrame || length > kMaxReplyLength) return false;
    std::string reply(length, '\0');
    if (!ReadAllLocked(reinterpret_cast<uint8_t*>(reply.data()), length)) return false;
    return reply.find(kReadyEvent) != std::string::npos;
  }

  // SendActivityLocked calls this when there is no link, and this calls it back; the recursion
  // ends because the send below is reached only with connected set. A link already marked
  // connected, as AdoptConnection leaves it, goes straight to the handshake.
  void ReconnectAndSendLocked() {
    const std::string& applicationId = EffectiveApplicationId();
    if (applicationId.empty()) return;
    if (!connected) {
      // After a failure at 10.0 s, a call at 10.4 s returns without trying and one at 11.0 s tries
      // again. Nothing happens when the pause runs out; some entry point has to be called.
      if (hasFailure && g_now.load()() - lastFailure < kRetryDelay) return;
      const int fd = OpenSocket();
      if (fd < 0) {
        lastFailure = g_now.load()();
        hasFailure = true;
        return;
      }
      // Stored before the peer check so that FailLocked closes the descriptor. The check comes
      // before the handshake, so another user's process is sent nothing.
      pipe = fd;
      connected = true;
      if (!PeerIsOurUser(fd)) {
        FailLocked();
        return;
      }
      hasFailure = false;
    }
    if (!HandshakeLocked(applicationId)) {
      FailLocked();
      return;
    }
    SendActivityLocked();
  }

  void SendActivityLocked() {
    if (!connected) {
      ReconnectAndSendLocked();
      return;
    }
    if (EffectiveApplicationId().empty()) return;
    DiscardRepliesLocked();
    // A failed write may leave part of a frame in the stream, after which the receiver could not
    // find the next header, so the link is dropped.
    if (!WriteAllLocked(Frame(kOpFrame, ActivityPayload(currentActivity, uint32_t(getpid()))))) FailLocked();
  }
};

Client g_client;

}  // namespace

void Initialize(const std::string& applicationId, const std::string& details) {
  std::lock_guard lock(g_client.mutex);
  g_client.defaultApplicationId = IsApplicationId(applicationId) ? applicationId : std::string();
  g_client.defaultActivity = Activity{};
  g_client.defaultActivity.details = details;
  // Kept in defaultActivity, so Reset brings back the original start time rather than a new one.
  g_client.defaultActivity.start = int64_t(std::time(nullptr));
  g_client.guestOverride = false;
  g_client.currentActivity = g_client.defaultActivity;
  g_client.ReconnectAndSendLocked();
}

void SetClient(const std::string& applicationId) {
  std::lock_guard lock(g_client.mutex);
  if (!IsApplicationId(applicationId)) {
    std::fprintf(stderr, "[runtime] Ignoring invalid Discord client ID from /dev/dolphin\n");
    return;
  }
  // Repeating the current ID on a live link changes nothing; without a link it falls through and
  // tries again, subject to the pause.
  if (applicationId == g_client.guestApplicationId && g_client.connected) return;
  g_client.guestOverride = true;
  g_client.guestApplicationId = applicationId;
  // The handshake names the application, so a new ID needs a new connection.
  g_client.CloseLocked();
  g_client.ReconnectAndSendLocked();
}

void SetActivity(Activity activity) {
  std::lock_guard lock(g_client.mutex);
  if (!g_client.guestOverride) return;
  g_client.currentActivity = std::move(activity);
  g_client.SendActivityLocked();
}

void Reset() {
  std::lock_guard lock(g_client.mutex);
  g_client.guestOverride = false;
  g_client.guestApplicationId.clear();
  g_client.currentActivity = g_client.defaultActivity;
  // The link may have been opened under the guest's ID, so it is closed to let a new handshake
  // name the default one.
  g_client.CloseLocked();
  g_client.ReconnectAndSendLocked();
}

void Shutdown() {
  std::lock_guard lock(g_client.mutex);
  g_client.CloseLocked();
}

namespace detail {

void SetSteadyClock(SteadyNow now) { g_now.store(now ? now : RealNow); }

bool AdoptConnection(int fd, const std::string& guestApplicationId) {
  std::lock_guard lock(g_client.mutex);
  // An earlier link goes first, since overwriting pipe would leak its descriptor.
  g_client.CloseLocked();
  // The I/O loops need EAGAIN instead of a blocking call to keep their deadlines; the socket's
  // other flags are preserved.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_client.guestOverride = true;
  g_client.guestApplicationId = guestApplicationId;
  // From here Client owns fd and closes it, also when the handshake fails.
  g_client.pipe = fd;
  g_client.connected = true;
  g_client.hasFailure = false;
  g_client.ReconnectAndSendLocked();
  return g_client.connected;
}

}  // namespace detail
}  // namespace DiscordPresence
