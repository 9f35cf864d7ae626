// One lockstep session of two to four devices over UDP. Every retrace each
// device hands over its own input, sends it, waits for every player's input of
// that frame and feeds all of it to the guest, so that every device plays the
// same frames. Player 0 hosts and relays; guests talk only to the host. Each
// datagram carries a hash of a slice of guest memory to notice desyncs.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/input/frame_input.h"
#include "runtime/netplay/netplay_transport.h"
#include "runtime/netplay/session_wire.h"

namespace NetplaySession {

inline constexpr uint16_t kDefaultPort = 52130;
inline constexpr uint32_t kRing = 512;
inline constexpr uint32_t kSlices = 64;
inline constexpr uint32_t kMaxDelay = 30;

struct Config {
  uint64_t id = 0;
  uint8_t slot = 0;
  uint8_t players = 2;
  uint32_t delay = 3;
  uint16_t port = 0;
  std::string host;
  bool autopilot = false;
  int32_t file = 0;
};

struct Status {
  bool active = false;
  uint8_t slot = 0;
  uint8_t players = 0;
  uint32_t frame = 0;
  int32_t waitingFor = -1;
  uint32_t waitedMs = 0;
  uint32_t desyncFrame = 0;
  int32_t lostPlayer = -1;
  uint32_t rttMs[4] = {};
};

using Clock = std::chrono::steady_clock;

// What a session sends and receives through (a UDP socket, or a test's hub).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool SendTo(const Netplay::Address& to, const void* data, size_t length) = 0;
  virtual int ReceiveFrom(Netplay::Address& from, void* buffer, size_t capacity, int timeoutMs) = 0;
};

// What a session asks of the process: time, the local input, the memory hash.
struct Environment {
  std::function<Clock::time_point()> now;
  // Waits on the session's condition variable for up to the given time.
  std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds)> wait;
  std::function<FrameInput::Remotes()> sampleLocal;
  std::function<FrameInput::Pad()> sampleLocalPad;
  std::function<uint64_t(uint32_t slice)> sliceHash;
  std::function<void()> beforeHash;  // no audio mixing while memory is hashed
  std::function<void()> afterWait;   // the frame had to wait
};

// The real process's environment: steady clock, local devices, guest memory.
Environment ProcessEnvironment();

// XXH3-64 of one of the 64 slices of MEM1 followed by MEM2 (mapped parts only).
uint64_t SliceHash(uint32_t slice);

class Session {
 public:
  Session(const Config& config, Transport& transport, Environment environment, Netplay::Address host = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The frame source body: this frame's input of every player.
  void Frame(uint32_t frame, FrameInput::Remotes& remotes, FrameInput::Pads& pads);
  // One pass of the network thread (receive with a 2 ms timeout, timers).
  void NetworkPass();
  [[noreturn]] void RunNetworkThread();
  void HandleDatagram(const Netplay::Address& from, const uint8_t* data, size_t length);

  Status GetStatus();
  void NoteHash(uint32_t frame, uint64_t hash, int player);
  void SetStallHandler(void (*handler)()) { stallHandler_ = handler; }
  const Config& config() const { return config_; }
  // The datagram the session would send to a peer entry now (empty: none).
  std::vector<uint8_t> BuildInputsForPeer(int peer);
  // Stored record of a player's frame; false when the ring does not hold it.
  bool StoredRecord(uint32_t player, uint32_t frame, NetplayWire::Record& out);
  int32_t HeldThrough(uint32_t player);

 private:
  struct Ring {
    std::array<NetplayWire::Record, kRing> records{};
    std::array<int32_t, kRing> tags;
    int32_t heldThrough = -1;
  };
  struct Peer {
    Netplay::Address address;
    bool known = false;
    bool warnedForeign = false;
    Clock::time_point heard{};
    int32_t acked[4] = {-1, -1, -1, -1};
    uint32_t peerClock = 0;
    Clock::time_point peerClockAt{};
    uint32_t rtt = 0;
    Clock::time_point lastSend{};
    // Hashes the peer reported for frames this device had not hashed yet.
    std::array<uint64_t, kRing> hashes{};
    std::array<int32_t, kRing> hashTags;
  };

  bool IsHost() const { return config_.slot == 0; }
  uint32_t ClockMs();
  void AdvanceHeld(Ring& ring);
  void StoreLocked(uint32_t player, uint32_t frame, const NetplayWire::Record& r);
  bool SendsPlayerTo(uint32_t player, int peer) const;
  void SendInputLocked(int peer);
  void SendAllLocked();
  void NoteHashLocked(uint32_t frame, uint64_t hash, int player);
  void HandleLocked(const Netplay::Address& from, const uint8_t* data, size_t length);
  void TimersLocked();
  void Autopilot(uint32_t frame, FrameInput::Remotes& remotes);
  std::vector<uint8_t> BuildInputsLocked(int peer);

  Config config_;
  Transport& transport_;
  Environment env_;
  Netplay::Address host_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::array<Ring, 4> rings_;
  std::array<Peer, 4> peers_;
  std::array<uint64_t, kRing> hashes_{};
  std::array<int32_t, kRing> hashTags_;
  int32_t lastHashed_ = -1;
  uint32_t desync_ = 0;
  uint32_t current_ = 0;
  int32_t waitingFor_ = -1;
  Clock::time_point waitBegan_{};
  int32_t lost_ = -1;
  Clock::time_point start_;
  Clock::time_point lastHello_{};
  Clock::time_point lastResendCheck_{};
  Clock::time_point lastWaitLog_{};
  bool helloSent_ = false;
  bool warnedVersion_ = false;
  void (*stallHandler_)() = nullptr;
  struct {
    bool enabled = false;
    int32_t file = 0;
    uint32_t button = 0;
    bool picked = false;
    int64_t endFrame = -1;
  } autopilot_;
};

// "id=..;slot=..;players=..;delay=..;port=..;host=..;autopilot=1;file=.."
bool ParseConfig(std::string_view value, Config& config);
bool LoadConfigFromEnvironment(Config& config);
// Starts the process-wide session (a second call does nothing and returns true).
bool Start(const Config& config);
// The same over another environment (tests: a manual clock).
bool Start(const Config& config, Environment environment);
// The process-wide session, null before Start.
Session* ProcessSession();
bool Active();
void SetStallHandler(void (*handler)());
Status GetStatus();

}  // namespace NetplaySession
