// The LAN lobby: one device hosts a room on UDP 52130, others browse, join and
// wait; at start the host sends every member the plan and its save bundle in
// chunks, and once everyone holds a verified copy all of them restart into the
// session. `State` is one lobby (tests make several); the free functions of
// NetplayLobby work on the process-wide one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/netplay/lobby_plan.h"
#include "runtime/netplay/lobby_wire.h"
#include "runtime/netplay/netplay_transport.h"

namespace NetplayLobby {

using Clock = std::chrono::steady_clock;

enum class Phase : uint32_t { Idle, Hosting, Browsing, Joining, InRoom, Transfer, Launching, Failed };

struct Room {
  uint64_t id = 0;
  std::string name;
  std::string hostName;
  uint8_t maxPlayers = 0;
  uint8_t players = 0;
  std::string address;
  bool tailscale = false;
  bool closed = false;
};

struct Snapshot {
  Phase phase = Phase::Idle;
  std::string message;
  std::string roomName;
  uint8_t maxPlayers = 0;
  uint8_t slot = 0;
  std::vector<Member> members;
  std::vector<Room> rooms;
};

struct HostMember {
  uint8_t slot = 0;
  std::string name;
  Netplay::Address address;
  uint32_t joinToken = 0;
  Clock::time_point lastHeard{};
  uint32_t rttMs = 0;
  std::vector<bool> acked;
  bool started = false;
  bool ready = false;
  uint8_t sessionSlot = 0;  // given at Start; the lobby slot stays for RoomState
  Clock::time_point lastChunks{};
  Clock::time_point lastStartSent{};
};

struct FoundRoom {
  Room room;
  std::vector<uint32_t> hostIps;
  Netplay::Address from;
  Clock::time_point lastSeen{};
};

inline constexpr size_t kMaxFoundRooms = 64;
inline constexpr size_t kMaxLearnedTargets = 16;

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // The operations; each takes the mutex.
  Snapshot Get();
  void Host(uint8_t players, int32_t file);
  void Browse();
  void Join(uint64_t roomId);
  void Start();
  void Stop();
  bool TakePlan(Plan& plan);

  // With the mutex held: one received datagram, and the timers of one pass.
  void DispatchLocked(const Netplay::Address& from, const uint8_t* data, size_t length);
  void TickLocked();
  void StopLocked(std::unique_lock<std::mutex>& lock);
  // The worker's body; tests may run passes themselves instead.
  void Thread();
  void Pass(std::vector<uint8_t>& buffer, int waitMs);

  Clock::time_point Now() const { return clock ? clock() : Clock::now(); }
  uint32_t NowMs() const;
  void Send(const Netplay::Address& to, Type type, uint64_t value, const std::vector<uint8_t>& body);

  // Seams for tests: a manual clock, a sink instead of the socket, no worker
  // thread (the test calls Pass), no target refresher.
  std::function<Clock::time_point()> clock;
  std::function<void(const Netplay::Address&, const std::vector<uint8_t>&)> sink;
  bool runWorker = true;
  bool refreshTargets = true;
  // Where the bundle is read from; empty: the process's NAND root.
  std::function<std::filesystem::path()> nandRoot;
  // The host's Card A folder (its .gci files of this game go along); empty: none.
  std::function<std::filesystem::path()> cardFolder;

  std::mutex mutex;
  Phase phase = Phase::Idle;
  std::string message;
  Netplay::UdpSocket socket;
  std::thread worker;
  std::atomic<bool> stop{false};
  // host side
  uint64_t roomId = 0;
  uint8_t maxPlayers = 0;
  int32_t file = 0;
  std::vector<HostMember> members;
  std::vector<uint32_t> ownIps;
  // browsing
  std::vector<FoundRoom> rooms;
  std::vector<Netplay::Address> targets;
  size_t learnedTargets = 0;
  // member side
  Netplay::Address hostAddress;
  uint64_t joinedRoom = 0;
  std::vector<uint32_t> hostIps;
  uint32_t joinToken = 0;
  uint8_t slot = 0;
  std::string roomName;
  std::vector<Member> roomMembers;
  Clock::time_point lastHostHeard{};
  uint32_t hostClock = 0;
  Clock::time_point hostClockAt{};
  // transfer
  Plan plan;
  bool planReady = false;
  bool saveComplete = false;
  std::vector<uint8_t> bundle;
  std::vector<std::pair<std::string, uint32_t>> bundleFiles;
  uint64_t bundleHash = 0;
  std::vector<bool> received;
  // timing
  Clock::time_point phaseStart{};
  Clock::time_point readyAt{};
  int32_t restartSends = 0;
  Clock::time_point lastAnnounce{}, lastState{}, lastSend{}, lastDiscover{}, lastRefresh{};
  bool refreshSeen = false;
  // Probe answers per sender address, so a forged source cannot make us a reflector.
  std::vector<std::pair<uint32_t, Clock::time_point>> probeAnswers;

 private:
  void StartWorkerLocked();
  void HostDispatchLocked(const Netplay::Address& from, const Header& h, const uint8_t* body, size_t n);
  void MemberDispatchLocked(const Netplay::Address& from, const Header& h, const uint8_t* body, size_t n);
  void HostTickLocked();
  void MemberTickLocked();
  void SendRoomStateLocked();
  void SendSessionStartLocked(HostMember& m);
};

std::vector<Member> HostMembersLocked(const State& state);
// The bodies of RoomInfo and RoomState from the host's state (mutex held).
std::vector<uint8_t> RoomInfoBody(const State& state);
std::vector<uint8_t> StateBody(const State& state);
void FillPlanFiles(Plan& plan, const std::vector<uint8_t>& bundle, const std::vector<std::pair<std::string, uint32_t>>& list);
// The input delay for the worst round-trip time among the members.
uint32_t DelayForRtt(uint32_t worstMs);
// Milliseconds of the steady clock since the first call in the process.
uint32_t NowMs();

// The process-wide lobby.
State& Lobby();
Snapshot Get();
void Host(uint8_t players, int32_t file);
void Browse();
void Join(uint64_t roomId);
void Start();
void Stop();
bool TakePlan(Plan& plan);

}  // namespace NetplayLobby
