/*
 * Runs a lobby over UDP in which one device opens a room, others find and join it, and the host
 * copies its save files to them before all launch with a matching plan. A worker thread repeats
 * Pass: it takes one datagram, dispatches it, then runs the timers that send and time out. A
 * nonzero roomId makes the State a host; otherwise the member side handles everything. Public
 * calls mostly just change the phase under the shared mutex, and the next tick acts on it. The
 * host goes Hosting, Transfer, Launching; a member goes Browsing, Joining, InRoom, Transfer,
 * Launching, after which TakePlan yields the plan.
 */
#include "runtime/netplay/netplay_lobby.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "runtime/netplay/known_devices.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/system/nand_root.h"

namespace NetplayLobby {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBroadcastAll = 0xFFFFFFFFu;
// Outgoing session plans are measured against the receive buffer size, since a larger datagram
// could not be read whole by the peer.
constexpr size_t kMaxDatagram = kReceiveBuffer;
constexpr size_t kChunksPerRound = kMaxNandBytes / kChunkSize;

// Joins two random draws into 64 bits and forces the lowest bit to 1, so the result can't be 0.
// That matters because a roomId or joinedRoom of 0 means there is no room.
uint64_t RandomId() {
  std::random_device device;
  const uint64_t high = device(), low = device();
  return ((high << 32) | (low & 0xFFFFFFFFu)) | 1;
}

uint32_t RandomToken() {
  std::random_device device;
  return uint32_t(device());
}

bool OutsideTailscale(uint32_t ip) { return !Netplay::IsTailscaleIp(ip); }

// Sets ok to false when the file can't be opened or a read fails badly. An empty file still counts
// as read: ok is true and the vector is empty, so callers must test ok and not the size.
std::vector<uint8_t> ReadWhole(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = bool(in);
  if (!ok) return {};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad();
  return bytes;
}

// This game's memory-card files in the host's Card A folder, by name.
std::vector<fs::path> CardFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (p.extension() != ".gci" || !it->is_regular_file(ec)) continue;
    char code[4] = {};
    std::ifstream in(p, std::ios::binary);
    // A GCI file begins with the directory entry, game code first.
    if (in.read(code, 4) && std::string_view(code, 4) == "GZ9E") out.push_back(p);
  }
  // Directory iteration has no defined order; sorting gives the bundle the same file order on each
  // start.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Milliseconds since the first call, not since boot, so values mean something only to the device
// that produced them. The 32-bit count wraps after about 49.7 days.
uint32_t NowMs() {
  static const Clock::time_point epoch = Clock::now();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
}

uint32_t State::NowMs() const {
  // The comma expression calls the free NowMs first so its epoch is fixed before this one, keeping
  // both time bases nearly equal. The epoch is static and therefore shared by all State objects,
  // including those with their own clock.
  static const Clock::time_point epoch = (NetplayLobby::NowMs(), Clock::now());
  if (!clock) return NetplayLobby::NowMs();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock() - epoch).count());
}

// Turns the worst round trip in milliseconds into an input delay from 2 to 8. Integer division
// rounds down: 46 gives (23 + 28) / 17 = 3, 100 gives 78 / 17 = 4, and 216 or more stays at 8.
uint32_t DelayForRtt(uint32_t worst) { return worst < 12 ? 2 : std::min<uint32_t>((worst / 2 + 28) / 17, 8); }

// The host isn't stored in members, so it is added here as slot 0. Sorting starts after that first
// entry, leaving the host in front and the others in slot order. The caller must hold the mutex.
std::vector<Member> HostMembersLocked(const State& s) {
  std::vector<Member> list{{0, Netplay::DeviceName()}};
  for (const HostMember& m : s.members) list.push_back({m.slot, m.name});
  std::stable_sort(list.begin() + 1, list.end(), [](const Member& a, const Member& b) { return a.slot < b.slot; });
  return list;
}

// Cuts the bundle back into files by walking the list's sizes in order, so the list must match the
// order in which the bundle was built. Offsets are clamped to the bundle's end: with 100 bytes and
// two files listed as 60 each, the second receives 40 bytes instead of reading past the end.
void FillPlanFiles(Plan& plan, const std::vector<uint8_t>& bundle, const std::vector<std::pair<std::string, uint32_t>>& list) {
  size_t at = 0;
  for (const auto& [path, size] : list) {
    const size_t n = std::min<size_t>(size, bundle.size() - std::min(at, bundle.size()));
    plan.files[path] = std::vector<uint8_t>(bundle.begin() + std::ptrdiff_t(std::min(at, bundle.size())),
                                            bundle.begin() + std::ptrdiff_t(std::min(at, bundle.size()) + n));
    at += size;
  }
}

// The lock is released before the join because the worker takes the same mutex in each Pass;
// joining while holding it would deadlock.
State::~State() {
  std::unique_lock lock(mutex);
  if (worker.joinable()) {
    stop = true;
    lock.unlock();
    worker.join();
  }
}

// All outgoing lobby packets pass through here, so the Tailscale restriction is applied in one
// place, mirroring the check on received packets in DispatchLocked. A set sink replaces the socket
// entirely.
void State::Send(const Netplay::Address& to, Type type, uint64_t value, const std::vector<uint8_t>& body) {
  if (TailscaleOnly() && OutsideTailscale(to.ip)) return;
  const std::vector<uint8_t> packet = Packet(type, value, body);
  if (sink) sink(to, packet);
  else socket.SendTo(to, packet.data(), packet.size());
}

std::vector<uint8_t> RoomInfoBody(const State& s) {
  Writer w;
  w.String(s.roomName);
  w.String(Netplay::DeviceName());
  w.U8(s.maxPlayers);
  // Counts the host as well, which members does not contain. The flag after it is 1 only in
  // Hosting, so a room in Transfer or Launching is listed as closed by browsers.
  w.U8(uint8_t(s.members.size() + 1));
  w.U8(s.phase == Phase::Hosting ? 1 : 0);
  const size_t m = std::min(s.ownIps.size(), kMaxHostIps);
  w.U8(uint8_t(m));
  for (size_t i = 0; i < m; ++i) w.U32(s.ownIps[i]);
  WriteSharedDevices(w);
  return std::move(w.bytes);
}

std::vector<uint8_t> StateBody(const State& s) {
  Writer w;
  w.U8(s.maxPlayers);
  const std::vector<Member> list = HostMembersLocked(s);
  w.U8(uint8_t(list.size()));
  for (const Member& m : list) {
    w.U8(m.slot);
    w.String(m.name);
  }
  w.String(s.roomName);
  // The member sends this clock value back in MemberStatus, which lets the host work out the round
  // trip without the two devices' clocks agreeing.
  w.U32(s.NowMs());
  return std::move(w.bytes);
}

void State::SendRoomStateLocked() {
  const std::vector<uint8_t> body = StateBody(*this);
  for (const HostMember& m : members) Send(m.address, Type::RoomState, roomId, body);
}

// Everyone receives the same plan, file list and hash; only the slot differs. It may be sent
// several times to one member, so it reads only values that Start has already settled.
void State::SendSessionStartLocked(HostMember& m) {
  SessionStartFields b;
  b.sessionId = plan.sessionId;
  b.players = plan.players;
  b.slot = m.sessionSlot;
  b.delay = uint8_t(plan.delay);
  b.file = uint8_t(plan.file);
  b.names = plan.names;
  b.files = bundleFiles;
  b.hash = bundleHash;
  Writer w;
  WriteSessionStart(w, b);
  Send(m.address, Type::SessionStart, roomId, w.bytes);
}

Snapshot State::Get() {
  std::lock_guard lock(mutex);
  Snapshot s;
  s.phase = phase;
  s.message = message;
  s.roomName = roomName;
  s.maxPlayers = maxPlayers;
  s.slot = roomId != 0 ? 0 : slot;
  s.members = roomId != 0 ? HostMembersLocked(*this) : roomMembers;
  // Newly found rooms are appended and known ones updated in place, so walking backwards lists the
  // latest discovery first.
  for (auto it = rooms.rbegin(); it != rooms.rend(); ++it) s.rooms.push_back(it->room);
  return s;
}

// Without runWorker no thread exists and Pass has to be called from elsewhere for packets and
// timers to be handled.
void State::StartWorkerLocked() {
  if (runWorker) worker = std::thread([this] { Thread(); });
}

// Ends whatever was running before setting up the new room, because StopLocked clears roomId and
// may release the lock while it waits for the worker. The player count is clamped to 2 through 4,
// host included.
void State::Host(uint8_t players, int32_t fileNumber) {
  std::unique_lock lock(mutex);
  StopLocked(lock);
  roomId = RandomId();
  maxPlayers = uint8_t(std::clamp<int>(players, 2, 4));
  file = fileNumber;
  roomName = Netplay::DeviceName() + "'s room";
  message.clear();
  if (!socket.Open(kLobbyPort)) {
    phase = Phase::Failed;
    message = "Another program is using the LAN play port (UDP 52130).";
    // Clearing the id takes the failed State out of the host role, which dispatch, ticks and Get
    // decide by roomId alone.
    roomId = 0;
    return;
  }
  ownIps = OwnIps();
  targets.clear();
  learnedTargets = 0;
  phase = Phase::Hosting;
  StartWorkerLocked();
  if (refreshTargets) RefreshTargets();
  std::fprintf(stderr, "[runtime] netplay: opened '%s' for %u players on UDP %u\n", Printable(roomName).c_str(),
               unsigned(maxPlayers), unsigned(socket.LocalPort()));
}

void State::Browse() {
  std::unique_lock lock(mutex);
  StopLocked(lock);
  message.clear();
  // Port 0 lets the system pick a free port, so browsing doesn't need the lobby port, which a host
  // on the same device may hold.
  if (!socket.Open(0)) {
    phase = Phase::Failed;
    message = "Couldn't open a network socket.";
    return;
  }
  ownIps = OwnIps();
  phase = Phase::Browsing;
  targets.clear();
  learnedTargets = 0;
  StartWorkerLocked();
  lock.unlock();
  if (refreshTargets) RefreshTargets();
}

// Sends nothing itself: it copies what is needed from the found room and switches to Joining, and
// the next MemberTickLocked sends the request. Ids not in the current list, and calls outside
// Browsing, are ignored. phaseStart begins the 6 s limit for an answer.
void State::Join(uint64_t id) {
  std::lock_guard lock(mutex);
  if (phase != Phase::Browsing) return;
  const auto found = std::find_if(rooms.begin(), rooms.end(), [&](const FoundRoom& r) { return r.room.id == id; });
  if (found == rooms.end()) return;
  hostAddress = found->from;
  joinedRoom = id;
  hostIps = found->hostIps;
  roomName = found->room.name;
  maxPlayers = found->room.maxPlayers;
  joinToken = RandomToken();
  phase = Phase::Joining;
  phaseStart = lastHostHeard = Now();
  message.clear();
}

// Gathers the save into one bundle, checks that it can be sent, then fixes the plan and moves to
// Transfer. It needs an open room with at least one member. All failure exits come before the plan
// is touched, so they leave the room in Hosting with only a message. Files are read with the mutex
// held, so packets wait meanwhile.
void State::Start() {
  std::lock_guard lock(mutex);
  if (roomId == 0 || phase != Phase::Hosting || members.empty()) return;
  std::vector<uint8_t> built;
  std::vector<std::pair<std::string, uint32_t>> list;
  const fs::path root = nandRoot ? nandRoot() : RuntimeNandPath::DiscoverNandRootPath();
  uint64_t nandBytes = 0, cardBytes = 0;
  for (const char* entry : kNandFiles) {
    bool ok = false;
    std::vector<uint8_t> bytes = ReadWhole(root / entry, ok);
    // A NAND file that can't be read is left out of both the list and the bundle, keeping the two
    // in step.
    if (!ok) continue;
    nandBytes += bytes.size();
    list.emplace_back(entry, uint32_t(bytes.size()));
    built.insert(built.end(), bytes.begin(), bytes.end());
  }
  // The game saves on memory cards: without the host's cards the devices would boot apart.
  for (const fs::path& p : CardFiles(cardFolder ? cardFolder() : fs::path())) {
    // A card file that cannot travel stops the start: leaving it out would boot the devices apart too.
    const std::string name = p.filename().string();
    const bool tooLong = kCardPrefix.size() + name.size() > kMaxReadString;
    if (tooLong || !IsCardFileName(name)) {
      message = "Can't send the memory card file " + Printable(name) +
                (tooLong ? ": its name is too long." : ": other devices refuse its name.");
      return;
    }
    bool ok = false;
    std::vector<uint8_t> bytes = ReadWhole(p, ok);
    if (!ok) continue;
    cardBytes += bytes.size();
    list.emplace_back(std::string(kCardPrefix) + p.filename().string(), uint32_t(std::min<size_t>(bytes.size(), UINT32_MAX)));
    built.insert(built.end(), bytes.begin(), bytes.end());
  }
  // The plan must also fit one datagram.
  SessionStartFields probe;
  // Measures the plan with each name at its longest, so the real names can't make the packet
  // larger than the size checked here.
  probe.names.assign(members.size() + 1, std::string(kMaxSentString, ' '));
  probe.files = list;
  Writer sized;
  WriteSessionStart(sized, probe);
  if (nandBytes > kMaxNandBytes || cardBytes > kMaxCardBytes || list.size() > 255 ||
      kHeaderSize + sized.bytes.size() > kMaxDatagram) {
    message = "The save is too big to send.";
    return;
  }
  plan = Plan{};
  plan.sessionId = RandomId();
  // Session slots go into the plan only: RoomState keeps the lobby slots, so a
  // member never reads itself out of the room before its SessionStart arrives.
  std::vector<HostMember*> order;
  for (HostMember& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const HostMember* a, const HostMember* b) { return a->slot < b->slot; });
  const size_t chunks = ChunkCount(built.size());
  uint32_t worst = 0;
  plan.names = {Netplay::DeviceName()};
  for (size_t i = 0; i < order.size(); ++i) {
    HostMember& m = *order[i];
    // Session slots close the gaps left by departed players: lobby slots 1 and 3 become session
    // slots 1 and 2. Names are pushed in the same order, so names[i] belongs to session slot i,
    // with the host at 0.
    m.sessionSlot = uint8_t(i + 1);
    m.acked.assign(chunks, false);
    m.started = m.ready = false;
    // Resetting these times lets the next tick send at once instead of waiting out an interval
    // left from an earlier attempt.
    m.lastChunks = m.lastStartSent = Clock::time_point{};
    worst = std::max(worst, m.rttMs);
    plan.names.push_back(m.name);
  }
  plan.delay = DelayForRtt(worst);
  plan.slot = 0;
  plan.players = uint8_t(members.size() + 1);
  plan.host.clear();
  plan.file = file;
  // Has to come before the moves below, which take the contents of built and list.
  FillPlanFiles(plan, built, list);
  bundle = std::move(built);
  bundleFiles = std::move(list);
  bundleHash = XXH3_64bits(bundle.data(), bundle.size());
  phase = Phase::Transfer;
  phaseStart = Now();
  message = "Sending your save to everyone...";
  std::fprintf(stderr, "[runtime] netplay: starting session %llu with %u players, input delay %u (worst RTT %u ms)\n",
               static_cast<unsigned long long>(plan.sessionId), unsigned(plan.players), plan.delay, worst);
}

void State::Stop() {
  std::unique_lock lock(mutex);
  StopLocked(lock);
}

// Hands out a copy and leaves planReady set, so repeated calls return the same plan until the
// lobby is stopped, or hosting or browsing begins again.
bool State::TakePlan(Plan& out) {
  std::lock_guard lock(mutex);
  if (!planReady) return false;
  out = plan;
  return true;
}

// Says goodbye to peers, ends the worker, then resets the session state. The lock is dropped
// during the join and retaken afterwards, so callers must not rely on state they read before this
// call. The socket is closed only once the worker has ended, because Pass receives on it without
// the lock.
void State::StopLocked(std::unique_lock<std::mutex>& lock) {
  if (worker.joinable() || (!runWorker && socket.IsOpen())) {
    // No Leave goes out in Launching: a member treats it as the room closing and would fall to
    // Failed just as the session begins.
    if (roomId != 0 && phase != Phase::Launching) {
      for (const HostMember& m : members) Send(m.address, Type::Leave, roomId, {});
    } else if (joinedRoom != 0 && (phase == Phase::Joining || phase == Phase::InRoom)) {
      Send(hostAddress, Type::Leave, joinedRoom, {});
    }
    if (worker.joinable()) {
      stop = true;
      lock.unlock();
      worker.join();
      lock.lock();
    }
  }
  socket.Close();
  stop = false;
  phase = Phase::Idle;
  roomId = joinedRoom = 0;
  hostClock = 0;
  members.clear();
  rooms.clear();
  roomMembers.clear();
  bundle.clear();
  bundleFiles.clear();
  received.clear();
  planReady = saveComplete = false;
  plan = Plan{};
  probeAnswers.clear();
}

void State::Thread() {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  while (!stop) Pass(buffer, 5);
}

// One round of lobby work: at most one datagram, then the timers. The wait for data happens before
// the mutex is taken, so public calls aren't held up by a quiet network.
void State::Pass(std::vector<uint8_t>& buffer, int waitMs) {
  Netplay::Address from;
  const int n = socket.ReceiveFrom(from, buffer.data(), buffer.size(), waitMs);
  // A broken socket must not turn the worker into a busy loop; the timers still run.
  if (n < 0 && waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  std::lock_guard lock(mutex);
  if (n > 0) DispatchLocked(from, buffer.data(), size_t(n));
  TickLocked();
  if (phase == Phase::Hosting || phase == Phase::Browsing) {
    const Clock::time_point now = Now();
    // The first pass only starts the 15 s count, since Host and Browse already request a refresh
    // themselves.
    if (!refreshSeen) {
      refreshSeen = true;
      lastRefresh = now;
    }
    if (now - lastRefresh > 15s) {
      if (refreshTargets) RefreshTargets();
      lastRefresh = now;
    }
  }
}

void State::DispatchLocked(const Netplay::Address& from, const uint8_t* data, size_t length) {
  if (TailscaleOnly() && OutsideTailscale(from.ip)) return;
  Header h;
  if (!ReadHeader(data, length, h)) return;
  if (roomId != 0) HostDispatchLocked(from, h, data + kHeaderSize, length - kHeaderSize);
  else MemberDispatchLocked(from, h, data + kHeaderSize, length - kHeaderSize);
}

// Probes are answered before the room id is compared, because a browsing device doesn't know the
// id yet and sends 0. Other packets must carry this room's id, and apart from JoinRequest they
// must come from a member's exact address and port.
void State::HostDispatchLocked(const Netplay::Address& from, const Header& h, const uint8_t* body, size_t n) {
  const Clock::time_point now = Now();
  if (h.type == Type::Probe) {
    Reader r(body, n);
    const std::vector<uint32_t> shared = ReadSharedDevices(r);
    LearnLocked(*this, from.ip);
    for (uint32_t ip : shared) LearnLocked(*this, ip);
    // One answer per sender address per 250 ms: a forged source gets no stream of replies.
    auto seen = std::find_if(probeAnswers.begin(), probeAnswers.end(), [&](const auto& p) { return p.first == from.ip; });
    if (seen != probeAnswers.end() && now - seen->second < 250ms) return;
    if (seen != probeAnswers.end()) seen->second = now;
    else {
      // Keeps the table at 256 addresses or fewer: expired entries go first, and if none has
      // expired the front one makes room.
      if (probeAnswers.size() >= 256) {
        std::erase_if(probeAnswers, [&](const auto& p) { return now - p.second >= 250ms; });
        if (probeAnswers.size() >= 256) probeAnswers.erase(probeAnswers.begin());
      }
      probeAnswers.emplace_back(from.ip, now);
    }
    Send(from, Type::RoomInfo, roomId, RoomInfoBody(*this));
    return;
  }
  if (h.value != roomId) return;
  auto member = std::find_if(members.begin(), members.end(), [&](const HostMember& m) { return m.address == from; });
  if (h.type == Type::JoinRequest) {
    Reader r(body, n);
    std::string name = r.Left() ? r.String() : std::string();
    const uint32_t token = r.Left() >= 4 ? r.U32() : 0;
    Writer reply;
    // Result 0 accepts, 1 means full and 2 means already started; the member's JoinReply case
    // reads the same codes.
    auto answer = [&](uint8_t result, uint8_t s) {
      reply.U8(result);
      reply.U8(s);
      reply.U32(token);
      Send(from, Type::JoinReply, roomId, reply.bytes);
    };
    // A repeated request from a known address gets its existing slot again, in any phase. The
    // member resends until answered, so a lost reply neither adds it twice nor locks it out.
    if (member != members.end()) {
      answer(0, member->slot);
    } else if (phase != Phase::Hosting) {
      answer(2, 0);
      return;
    } else if (members.size() + 1 >= maxPlayers) {
      answer(1, 0);
      return;
    } else {
      // Takes the lowest unused slot from 1 up, as 0 is the host's. With slots 1 and 3 in use, the
      // newcomer gets 2.
      uint8_t free = 1;
      while (std::any_of(members.begin(), members.end(), [&](const HostMember& m) { return m.slot == free; })) ++free;
      HostMember m;
      m.slot = free;
      m.name = name.empty() ? "Player" : name;
      m.address = from;
      m.joinToken = token;
      m.lastHeard = now;
      members.push_back(m);
      std::fprintf(stderr, "[runtime] netplay: %s joined the room as player %u (%s)\n", Printable(m.name).c_str(),
                   unsigned(free) + 1, Netplay::ToString(from).c_str());
      answer(0, free);
    }
    SendRoomStateLocked();
    return;
  }
  if (member == members.end()) return;
  member->lastHeard = now;
  switch (h.type) {
    case Type::MemberStatus: {
      MemberStatusFields s;
      if (!ParseMemberStatus(body, n, s)) return;
      const uint32_t clockNow = NowMs();
      // Round trip is the time since the echoed clock was sent, less the time the member held it:
      // sent at 1000, held 150, now 1190 gives 40 ms. An echo of 0 means the member has no clock
      // yet. The 64-bit sum and the comparison keep the unsigned subtraction from wrapping.
      if (s.echoedClock != 0 && uint64_t(s.echoedClock) + s.held <= clockNow)
        member->rttMs = clockNow - s.echoedClock - s.held;
      // Compares phases by number, so this depends on the enum order. The whole acked list is
      // replaced by the member's bitmap, which means chunks can become unacknowledged again. Chunk
      // 37 is bit 5 of word 1, and chunks beyond the sent words count as missing.
      if (s.phase >= uint8_t(Phase::Transfer)) {
        member->started = true;
        for (size_t i = 0; i < member->acked.size(); ++i)
          member->acked[i] = i / 32 < s.words.size() && ((s.words[i / 32] >> (i % 32)) & 1) != 0;
      }
      break;
    }
    case Type::SaveReady:
      // Only a member that went the whole way is worth remembering; joins alone could fill hosts.txt.
      if (!member->ready) {
        std::fprintf(stderr, "[runtime] netplay: %s has the save and is ready\n", Printable(member->name).c_str());
        RememberHostText(Netplay::IpToString(member->address.ip));
      }
      member->ready = true;
      break;
    case Type::Leave:
      std::fprintf(stderr, "[runtime] netplay: %s left the room\n", Printable(member->name).c_str());
      // Erasing invalidates the iterator, so nothing after this may use member.
      members.erase(member);
      SendRoomStateLocked();
      break;
    default:
      break;
  }
}

// RoomInfo is taken from any sender, but only while Browsing. Everything else must come from the
// chosen host's address with the joined room's id, and each such packet renews lastHostHeard,
// which the 6 s connection timeout relies on.
void State::MemberDispatchLocked(const Netplay::Address& from, const Header& h, const uint8_t* body, size_t n) {
  const Clock::time_point now = Now();
  if (h.type == Type::RoomInfo) {
    if (phase != Phase::Browsing) return;
    RoomInfoFields info;
    if (!ParseRoomInfo(body, n, info)) return;
    LearnLocked(*this, from.ip);
    for (uint32_t ip : info.hostIps) LearnLocked(*this, ip);
    for (uint32_t ip : info.shared) LearnLocked(*this, ip);
    FoundRoom found;
    found.room.id = h.value;
    found.room.name = info.roomName;
    found.room.hostName = info.hostName;
    found.room.maxPlayers = info.maxPlayers;
    found.room.players = info.players;
    found.room.address = Netplay::ToString(from);
    found.room.tailscale = Netplay::IsTailscaleIp(from.ip);
    found.room.closed = info.open == 0 || info.players >= info.maxPlayers;
    found.hostIps = info.hostIps;
    found.from = from;
    found.lastSeen = now;
    auto known = std::find_if(rooms.begin(), rooms.end(), [&](const FoundRoom& r) { return r.room.id == h.value; });
    if (known != rooms.end()) {
      // One room can be heard both locally and over Tailscale. A Tailscale packet then only keeps
      // the entry alive, so the local address stays the one Join uses; a local packet replaces a
      // Tailscale entry.
      if (found.room.tailscale && !known->room.tailscale) known->lastSeen = now;
      else *known = std::move(found);
    } else if (rooms.size() < kMaxFoundRooms) {
      rooms.push_back(std::move(found));
    }
    return;
  }
  if (joinedRoom == 0 || !(from == hostAddress) || h.value != joinedRoom) return;
  lastHostHeard = now;
  switch (h.type) {
    case Type::JoinReply: {
      if (phase != Phase::Joining || n < 2) return;
      if (body[0] == 0) {
        slot = body[1];
        phase = Phase::InRoom;
        RememberHostText(Netplay::IpToString(hostAddress.ip));
        for (uint32_t ip : hostIps) LearnLocked(*this, ip);
        std::fprintf(stderr, "[runtime] netplay: joined the room at %s as player %u\n",
                     Netplay::ToString(hostAddress).c_str(), unsigned(slot) + 1);
      } else {
        phase = Phase::Failed;
        message = body[0] == 1 ? "That room is full." : "That room has already started.";
      }
      break;
    }
    case Type::RoomState: {
      RoomStateFields s;
      if (!ParseRoomState(body, n, s)) return;
      // Stored with its arrival time so that MemberStatus can return the clock along with how long
      // it was held.
      hostClock = s.hostClock;
      hostClockAt = now;
      maxPlayers = s.maxPlayers;
      roomMembers = std::move(s.members);
      roomName = std::move(s.roomName);
      // A list without this device's slot means the host dropped it. The check applies only in
      // InRoom, once JoinReply has set the slot.
      if (phase == Phase::InRoom &&
          std::none_of(roomMembers.begin(), roomMembers.end(), [&](const Member& m) { return m.slot == slot; })) {
        phase = Phase::Failed;
        message = "You are no longer in the room.";
      }
      break;
    }
    case Type::Leave:
      phase = Phase::Failed;
      message = "The host closed the room.";
      break;
    case Type::SessionStart: {
      // The host repeats SessionStart until it sees this member in Transfer. Accepting only the
      // first keeps later copies from wiping chunks already received.
      if (phase != Phase::InRoom) return;
      SessionStartFields s;
      if (!ParseSessionStart(body, n, s)) return;
      // A plan no session could run (or one making this device a second host) stays unread.
      if (s.players < 2 || s.players > 4 || s.slot < 1 || s.slot >= s.players || s.delay < 1 ||
          s.delay > NetplaySession::kMaxDelay || s.names.size() != s.players)
        return;
      plan = Plan{};
      plan.sessionId = s.sessionId;
      plan.slot = s.slot;
      plan.players = s.players;
      plan.delay = s.delay;
      plan.file = s.file;
      plan.names = s.names;
      plan.host = Netplay::ToString(hostAddress);
      bundleFiles = s.files;
      bundleHash = s.hash;
      uint64_t total = 0;
      for (const auto& f : bundleFiles) total += f.second;
      // The bundle gets its full size up front, so chunks can be written in whatever order they
      // arrive.
      bundle.assign(size_t(total), 0);
      received.assign(ChunkCount(bundle.size()), false);
      saveComplete = false;
      phase = Phase::Transfer;
      message = "Getting the host's save...";
      std::fprintf(stderr, "[runtime] netplay: the host started session %llu (%u players, delay %u)\n",
                   static_cast<unsigned long long>(plan.sessionId), unsigned(plan.players), plan.delay);
      break;
    }
    case Type::SaveChunk: {
      if (phase != Phase::Transfer) return;
      Reader r(body, n);
      const uint32_t offset = r.U32();
      const uint16_t size = r.U16();
      // A chunk must start on a chunk boundary, lie wholly inside the bundle and carry as many
      // bytes as it claims. The sum is 64-bit so that a huge offset can't wrap past the check. The
      // data starts at byte 6, after the 4-byte offset and 2-byte size.
      if (r.shortRead || offset % kChunkSize != 0 || uint64_t(offset) + size > bundle.size() || r.Left() < size) return;
      std::copy(body + 6, body + 6 + size, bundle.begin() + offset);
      if (offset / kChunkSize < received.size()) received[offset / kChunkSize] = true;
      break;
    }
    case Type::RestartNow:
      // Ignored until the save is verified. The first accepted copy changes the phase, so the
      // host's repeats have no further effect.
      if (phase == Phase::Transfer && saveComplete) {
        phase = Phase::Launching;
        planReady = true;
      }
      break;
    default:
      break;
  }
}

void State::TickLocked() {
  if (roomId != 0) HostTickLocked();
  else MemberTickLocked();
}

void State::HostTickLocked() {
  const Clock::time_point now = Now();
  if (phase == Phase::Hosting) {
    const size_t before = members.size();
    // Silent members are dropped only while Hosting, where they normally report every 400 ms.
    std::erase_if(members, [&](const HostMember& m) { return now - m.lastHeard > 6s; });
    if (members.size() != before) SendRoomStateLocked();
    if (now - lastAnnounce > 1s) {
      lastAnnounce = now;
      const std::vector<uint8_t> body = RoomInfoBody(*this);
      for (const Netplay::Address& t : targets) {
        if (std::any_of(members.begin(), members.end(), [&](const HostMember& m) { return m.address.ip == t.ip; }))
          continue;
        Send(t, Type::RoomInfo, roomId, body);
      }
      for (const auto& i : Netplay::LocalInterfaces())
        if (i.broadcast != 0 && i.broadcast != kBroadcastAll) Send({i.broadcast, kLobbyPort}, Type::RoomInfo, roomId, body);
    }
  }
  // Sent in all phases: besides the member list it carries the host clock and keeps members from
  // timing out after 6 s of silence.
  if (now - lastState > 500ms) {
    lastState = now;
    SendRoomStateLocked();
  }
  if (phase == Phase::Transfer) {
    for (HostMember& m : members) {
      // Two stages per member: SessionStart is repeated every 200 ms until its status shows
      // Transfer, then missing chunks are sent every 120 ms. Members report every 100 ms in that
      // phase, so a new bitmap can usually arrive between rounds.
      if (m.started) {
        if (now - m.lastChunks >= 120ms) {
          m.lastChunks = now;
          // At most 128 a round (a whole NAND part): the card part would
          // otherwise burst past any socket buffer and be lost each time.
          size_t sentThisRound = 0;
          for (size_t i = 0; i < m.acked.size() && sentThisRound < kChunksPerRound; ++i) {
            if (m.acked[i]) continue;
            ++sentThisRound;
            const size_t offset = i * kChunkSize;
            // The last chunk is shorter when the bundle isn't a multiple of kChunkSize.
            const size_t size = std::min(kChunkSize, bundle.size() - offset);
            Writer w;
            w.U32(uint32_t(offset));
            w.U16(uint16_t(size));
            w.Raw(bundle.data() + offset, size);
            Send(m.address, Type::SaveChunk, roomId, w.bytes);
          }
        }
      } else if (now - m.lastStartSent > 200ms) {
        m.lastStartSent = now;
        SendSessionStartLocked(m);
      }
    }
    if (std::all_of(members.begin(), members.end(), [](const HostMember& m) { return m.ready; })) {
      phase = Phase::Launching;
      readyAt = now;
      restartSends = 0;
      std::fprintf(stderr, "[runtime] netplay: everyone is ready; restarting into session %llu\n",
                   static_cast<unsigned long long>(plan.sessionId));
    } else if (now - phaseStart > 20s) {
      // The 20 s limit counts from Start and covers the whole transfer, not each player
      // separately.
      phase = Phase::Hosting;
      message = "A player didn't answer. Try starting again.";
      for (HostMember& m : members) m.started = m.ready = false;
    }
  }
  if (phase == Phase::Launching && restartSends < 10) {
    // Spaces ten RestartNow packets 60 ms apart, at about 0, 60 and so on up to 540 ms, because
    // any one may be lost. The host's own plan becomes ready only after the tenth, so TakePlan
    // can't succeed before all copies are sent.
    if (now - readyAt >= restartSends * 60ms) {
      for (const HostMember& m : members) Send(m.address, Type::RestartNow, roomId, {});
      if (++restartSends == 10) planReady = true;
    }
  }
}

void State::MemberTickLocked() {
  const Clock::time_point now = Now();
  switch (phase) {
    case Phase::Browsing: {
      if (now - lastDiscover > 1s) {
        lastDiscover = now;
        Writer w;
        WriteSharedDevices(w);
        for (const auto& i : Netplay::LocalInterfaces())
          if (i.broadcast != 0) Send({i.broadcast, kLobbyPort}, Type::Probe, 0, w.bytes);
        Send({kBroadcastAll, kLobbyPort}, Type::Probe, 0, w.bytes);
        for (const Netplay::Address& t : targets) Send(t, Type::Probe, 0, w.bytes);
      }
      // Hosts announce about once a second, so a room survives a few lost packets before it
      // disappears from the list.
      std::erase_if(rooms, [&](const FoundRoom& r) { return now - r.lastSeen > 4s; });
      break;
    }
    case Phase::Joining: {
      if (now - lastSend > 500ms) {
        lastSend = now;
        Writer w;
        w.String(Netplay::DeviceName());
        w.U32(joinToken);
        Send(hostAddress, Type::JoinRequest, joinedRoom, w.bytes);
      }
      if (now - phaseStart > 6s) {
        phase = Phase::Failed;
        message = "The room didn't answer.";
      }
      break;
    }
    case Phase::InRoom:
    case Phase::Transfer: {
      if (now - lastHostHeard > 6s) {
        phase = Phase::Failed;
        message = "Lost the connection to the room.";
        break;
      }
      // Runs once per save: saveComplete is set only after the hash matches and the files are in
      // the plan, and RestartNow depends on that flag.
      if (phase == Phase::Transfer && !saveComplete &&
          std::all_of(received.begin(), received.end(), [](bool b) { return b; })) {
        if (XXH3_64bits(bundle.data(), bundle.size()) == bundleHash) {
          FillPlanFiles(plan, bundle, bundleFiles);
          saveComplete = true;
          message = "Waiting for everyone...";
        } else {
          // On a mismatch nothing shows which chunk is bad, so all are marked missing. The next
          // status reports an empty bitmap and the host sends the whole bundle again.
          std::fill(received.begin(), received.end(), false);
        }
      }
      if (now - lastSend > (phase == Phase::Transfer ? 100ms : 400ms)) {
        lastSend = now;
        Writer w;
        w.U32(hostClock);
        w.U32(hostClock != 0 ? uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - hostClockAt).count())
                             : 0);
        w.U8(uint8_t(phase));
        const std::vector<uint32_t> words = phase == Phase::Transfer ? PackBitmap(received) : std::vector<uint32_t>{};
        // The word count travels in one byte, so at most 255 words, covering 8160 chunks, are
        // reported.
        w.U8(uint8_t(std::min<size_t>(words.size(), 255)));
        for (size_t i = 0; i < words.size() && i < 255; ++i) w.U32(words[i]);
        Send(hostAddress, Type::MemberStatus, joinedRoom, w.bytes);
        // Repeated with each status because SaveReady itself can be lost; the host simply sets
        // ready again.
        if (saveComplete) Send(hostAddress, Type::SaveReady, joinedRoom, {});
      }
      break;
    }
    default:
      break;
  }
}

State& Lobby() {
  // Left alive past exit: the detached refresher may still store into it.
  static State* state = [] {
    auto* s = new State;
    // Only this shared State is given a card folder here. A State without one makes Start use an
    // empty path, for which CardFiles returns nothing.
    s->cardFolder = [] { return NetplayStart::HostCardFolder(); };
    return s;
  }();
  return *state;
}

// These free functions all act on the one shared State, and each call takes its mutex, so they may
// come from a different thread than the worker.
Snapshot Get() { return Lobby().Get(); }
void Host(uint8_t players, int32_t file) { Lobby().Host(players, file); }
void Browse() { Lobby().Browse(); }
void Join(uint64_t roomId) { Lobby().Join(roomId); }
void Start() { Lobby().Start(); }
void Stop() { Lobby().Stop(); }
bool TakePlan(Plan& plan) { return Lobby().TakePlan(plan); }

}  // namespace NetplayLobby
