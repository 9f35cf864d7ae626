/*
 * Keeps the game in lockstep across devices by feeding each frame the same input everywhere.
 * Frame, on the game's side, stores the local sample some frames ahead, sends it and blocks until
 * the rings hold every player's input for the current frame. The network thread fills those rings
 * from datagrams, wakes Frame and resends what was not acknowledged. Guests talk only to the host,
 * which relays input. mutex_ guards what both threads share, and methods ending in Locked expect
 * it to be held. Start sets up the one process-wide session.
 */
#include "runtime/netplay/netplay_session.h"

#include <xxhash.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/audio/ax_dsp.h"
#include "runtime/core/det_clock.h"
#include "runtime/core/memory.h"
#include "runtime/netplay/game_menus.h"

namespace NetplaySession {

using namespace std::chrono_literals;
using NetplayWire::Record;

namespace {

constexpr uint32_t kMem1Base = 0x80000000u;
constexpr uint64_t kMem1Size = 0x1800000u;
constexpr uint32_t kMem2Base = 0x90000000u;
constexpr uint64_t kMem2Size = 0x4000000u;
constexpr uint64_t kSliceSize = (kMem1Size + kMem2Size) / kSlices;  // 0x160000

// Stands in where nobody gave input: in the frames before the input delay has passed, and on a
// device without a remote. It counts as valid, so the game still sees a remote there.
Record NeutralRecord() {
  Record r;
  r.valid = 1;
  r.sample.accelY = -1.0f;
  return r;
}

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// A slice is a 64th of guest memory, and with one hashed per frame the whole is covered every 64
// frames. Slice 17 starts at 0x1760000 and crosses the end of MEM1: it takes 0xA0000 bytes there
// and 0xC0000 from the start of MEM2.
uint64_t SliceHash(uint32_t slice) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  // The slice's span of the 88 MiB MEM1+MEM2 range, split where MEM1 ends.
  const uint64_t begin = uint64_t(slice % kSlices) * kSliceSize;
  const uint64_t end = begin + kSliceSize;
  auto part = [&](uint64_t from, uint64_t to, uint32_t guest, uint64_t base) {
    if (from >= to) return;
    const uint32_t address = guest + uint32_t(from - base);
    if (!Memory::Contains(address, to - from)) return;
    XXH3_64bits_update(state, Memory::GetPointer(address, to - from), size_t(to - from));
  };
  part(begin, std::min(end, kMem1Size), kMem1Base, 0);
  part(std::max(begin, kMem1Size), end, kMem2Base, kMem1Size);
  const uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

// The real clock, input and memory behind a Session. now, wait and sampleLocal have to be set in
// any Environment, since Session calls them unchecked; Frame tests the others before it uses them.
Environment ProcessEnvironment() {
  Environment env;
  env.now = [] { return Clock::now(); };
  env.wait = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    cv.wait_for(lock, d);
  };
  env.sampleLocal = [] { return FrameInput::SampleLocal(); };
  env.sampleLocalPad = [] { return FrameInput::SampleLocalPad(); };
  env.sliceHash = &SliceHash;
  env.beforeHash = [] { AxDspHle::JoinMixWorker(); };
  env.afterWait = [] { DetClock::ResetPacing(); };
  return env;
}

Session::Session(const Config& config, Transport& transport, Environment environment, Netplay::Address host)
    : config_(config), transport_(transport), env_(std::move(environment)), host_(host) {
  // A tag of -1 marks an empty entry; a 0 would claim that frame 0 is stored.
  for (Ring& ring : rings_) ring.tags.fill(-1);
  hashTags_.fill(-1);
  start_ = env_.now();
  for (Peer& p : peers_) {
    p.heard = start_;
    p.hashTags.fill(-1);
  }
  // The first `delay` frames run on neutral records and count as held. With a delay of 3, frames 0
  // to 2 need no input and 3 is the first to be exchanged.
  for (uint32_t p = 0; p < config_.players && p < 4; ++p) rings_[p].heldThrough = int32_t(config_.delay) - 1;
  autopilot_.enabled = config_.autopilot;
  autopilot_.file = config_.file;
}

// Peers only echo this value back, so the clocks of the devices need not agree.
uint32_t Session::ClockMs() { return uint32_t(Ms(env_.now() - start_)); }

// heldThrough is the last frame up to which a player's input has no gap, and it serves as the
// acknowledgement. If frame 5 arrives before 4, it stays at 3 and moves to 5 once 4 is in.
void Session::AdvanceHeld(Ring& ring) {
  while (true) {
    const int32_t next = ring.heldThrough + 1;
    if (ring.tags[uint32_t(next) % kRing] != next) break;
    ring.heldThrough = next;
  }
}

// Overwrites whatever frame shares the index, so the caller has to check first that the frame
// belongs in the ring's window.
void Session::StoreLocked(uint32_t player, uint32_t frame, const Record& r) {
  Ring& ring = rings_[player];
  ring.records[frame % kRing] = r;
  ring.tags[frame % kRing] = int32_t(frame);
  AdvanceHeld(ring);
}

// A guest sends only its own input. The host sends a guest everyone's input but the guest's own:
// with three players, guest 1 gets players 0 and 2.
bool Session::SendsPlayerTo(uint32_t player, int peer) const {
  if (player >= config_.players) return false;
  if (!IsHost()) return player == config_.slot;
  return int(player) != peer;
}

// Builds a datagram from the current state: acknowledgements for all rings, one block per player
// with frames the peer lacks, then hash and clocks. Nothing is marked as sent, so the next
// datagram makes up for a lost one by starting again after the last acknowledged frame.
std::vector<uint8_t> Session::BuildInputsLocked(int peer) {
  using namespace NetplayWire;
  const Peer& dest = peers_[peer];
  std::vector<uint8_t> out;
  out.reserve(kMaxDatagram);
  AppendHeader(out, kTypeInputs, config_.slot, config_.id);
  for (const Ring& ring : rings_) PutU32(out, uint32_t(ring.heldThrough));
  // The number of blocks is known only after the size checks below, so a zero holds its place;
  // framesAt does the same for the frames of a block.
  const size_t countAt = out.size();
  out.push_back(0);

  struct Range {
    uint32_t player, first, last;
  };
  std::vector<Range> ranges;
  for (uint32_t p = 0; p < config_.players; ++p) {
    if (!SendsPlayerTo(p, peer) || rings_[p].heldThrough == -1) continue;
    // With a delay of 3 and frame 9 acknowledged, the block starts at 10. It ends at the last
    // frame held without a gap, or after kMaxBlockFrames frames.
    const int64_t first = std::max<int64_t>(config_.delay, int64_t(dest.acked[p]) + 1);
    const int64_t last = std::min<int64_t>(rings_[p].heldThrough, first + kMaxBlockFrames - 1);
    if (first > last) continue;
    ranges.push_back({p, uint32_t(first), uint32_t(last)});
  }
  // The room is shared among the players with unacknowledged input, so that a
  // long backlog of large frames cannot starve the others; each gets at least
  // one frame.
  const size_t room = kMaxDatagram - kClosingSize - out.size();
  const size_t share = ranges.empty() ? room : room / ranges.size();
  uint8_t blocks = 0;
  for (const Range& range : ranges) {
    const Ring& ring = rings_[range.player];
    const size_t blockAt = out.size();
    // The 6 bytes are the block's head: player, first frame in four bytes, frame count. Each size
    // check leaves room for the closing part, which is appended without a check of its own.
    if (out.size() + 6 + EncodedSize(ring.records[range.first % kRing]) + kClosingSize > kMaxDatagram) break;
    out.push_back(uint8_t(range.player));
    PutU32(out, range.first);
    const size_t framesAt = out.size();
    out.push_back(0);
    uint32_t count = 0;
    for (uint32_t f = range.first; f <= range.last; ++f) {
      const Record& r = ring.records[f % kRing];
      // A record equal to the one before shrinks to a single byte. The first of a block is written
      // in full, so the receiver needs no earlier frame to read it.
      const bool repeat = count > 0 && SameRecord(r, ring.records[(f - 1) % kRing]);
      const size_t bytes = repeat ? 1 : EncodedSize(r);
      if (count > 0 && (out.size() + bytes - blockAt > share || out.size() + bytes + kClosingSize > kMaxDatagram))
        break;
      if (repeat)
        out.push_back(kRepeat);
      else
        AppendRecord(out, r);
      ++count;
    }
    out[framesAt] = uint8_t(count);
    ++blocks;
  }
  out[countAt] = blocks;

  const bool hashed = lastHashed_ != -1 && hashTags_[uint32_t(lastHashed_) % kRing] == lastHashed_;
  PutU32(out, uint32_t(hashed ? lastHashed_ : -1));
  PutU64(out, hashed ? hashes_[uint32_t(lastHashed_) % kRing] : 0);
  const auto now = env_.now();
  PutU32(out, ClockMs());
  // The peer's last clock and how long it was held here let the peer work out its round trip. A
  // clock of 0 says that none has arrived yet.
  PutU32(out, dest.peerClock);
  PutU32(out, dest.peerClock ? uint32_t(Ms(now - dest.peerClockAt)) : 0);
  PutU32(out, desync_);
  return out;
}

std::vector<uint8_t> Session::BuildInputsForPeer(int peer) {
  std::lock_guard lock(mutex_);
  return BuildInputsLocked(peer);
}

void Session::SendInputLocked(int peer) {
  Peer& dest = peers_[peer];
  // The host learns a guest's address from its first datagram, and a guest fills in the host's
  // with its first hello; until then there is nowhere to send.
  if (dest.address.ip == 0 || dest.address.port == 0) return;
  const std::vector<uint8_t> datagram = BuildInputsLocked(peer);
  transport_.SendTo(dest.address, datagram.data(), datagram.size());
  dest.lastSend = env_.now();
}

void Session::SendAllLocked() {
  if (!IsHost()) {
    SendInputLocked(0);
    return;
  }
  for (int n = 1; n < config_.players; ++n) SendInputLocked(n);
}

void Session::NoteHash(uint32_t frame, uint64_t hash, int player) {
  std::lock_guard lock(mutex_);
  NoteHashLocked(frame, hash, player);
}

// Compares a peer's hash with ours for the same frame and keeps the earliest frame that differs.
// Nothing happens while our own hash for that frame is not in the ring. As 0 in desync_ means no
// difference, one at frame 0 is recorded as 1.
void Session::NoteHashLocked(uint32_t frame, uint64_t hash, int player) {
  // The peer has no hash to report. Without this test the -1 would match an empty entry, which
  // carries the same tag.
  if (int32_t(frame) == -1) return;
  if (hashTags_[frame % kRing] != int32_t(frame) || hashes_[frame % kRing] == hash) return;
  const uint32_t recorded = frame == 0 ? 1 : frame;
  if (desync_ != 0 && recorded >= desync_) return;
  desync_ = recorded;
  std::fprintf(stderr, "[runtime] netplay: DESYNC - player %d's memory differs from ours at frame %u\n", player + 1,
               frame);
}

void Session::HandleDatagram(const Netplay::Address& from, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  HandleLocked(from, data, length);
}

// Rejects first, then notes the sender's address and time, and only then touches the rings. The
// order matters: peer.heard feeds the loss test in Frame, so a datagram of another session or from
// a foreign address must not refresh it.
void Session::HandleLocked(const Netplay::Address& from, const uint8_t* data, size_t length) {
  using namespace NetplayWire;
  Header h;
  if (!ReadHeader(data, length, h)) return;
  if (h.version != kVersion) {
    if (!warnedVersion_) {
      warnedVersion_ = true;
      std::fprintf(stderr, "[runtime] netplay: ignoring datagrams of version %u from %s\n", h.version,
                   Netplay::ToString(from).c_str());
    }
    return;
  }
  if (h.session != config_.id || h.sender >= config_.players || h.sender == config_.slot) return;
  if (!IsHost() && h.sender != 0) return;
  // The host indexes its peers by slot; a guest keeps its only peer, the host, in entry 0.
  const int entry = IsHost() ? h.sender : 0;
  Peer& peer = peers_[entry];
  // A guest knows where its host is; the host pins each guest to its first
  // datagram's address. Nobody else can take an entry over.
  if (!IsHost() ? !(from == host_) : peer.known && !(peer.address == from)) {
    if (!peer.warnedForeign) {
      peer.warnedForeign = true;
      std::fprintf(stderr, "[runtime] netplay: ignoring player %u from %s\n", unsigned(h.sender) + 1,
                   Netplay::ToString(from).c_str());
    }
    return;
  }
  if (!peer.known)
    std::fprintf(stderr, "[runtime] netplay: player %u is at %s\n", unsigned(h.sender) + 1,
                 Netplay::ToString(from).c_str());
  peer.address = from;
  peer.known = true;
  peer.heard = env_.now();

  if (h.type == kTypeHello) {
    // The address was stored above, so the answer can go out at once. Once accepted, it marks the
    // host as known to the guest, which ends the hellos.
    if (IsHost()) SendInputLocked(entry);
    return;
  }
  if (h.type == kTypeLeft) {
    // This only logs. Whether a player counts as lost is decided in Frame, by silence.
    std::fprintf(stderr, "[runtime] netplay: player %u left\n", unsigned(h.sender) + 1);
    return;
  }
  if (h.type != kTypeInputs) return;

  const Inputs in = ParseInputs(data, length);
  // Taken over even if lower than before, as in a datagram overtaken by a newer one. That costs
  // some frames sent twice but leaves no gap.
  if (in.heldRead)
    for (int p = 0; p < 4; ++p) peer.acked[p] = in.held[p];
  bool stored = false;
  for (const Block& block : in.blocks) {
    if (block.player >= config_.players || block.player == config_.slot) continue;
    // The host takes from a guest only that guest's own input; a guest gets the other players'
    // input from the host.
    if (IsHost() && block.player != h.sender) continue;
    Ring& ring = rings_[block.player];
    for (size_t i = 0; i < block.frames.size(); ++i) {
      const uint32_t frame = block.first + uint32_t(i);
      // The first copy of a frame stays. Resent ones are skipped, so a record the game may already
      // have used does not change.
      if (ring.tags[frame % kRing] == int32_t(frame)) continue;
      // Far older frames are dropped, and so are frames too far ahead: either
      // would overwrite a ring entry still in play.
      if (frame + kRing <= current_ + 256 || frame > current_ + 256 || frame < config_.delay) continue;
      StoreLocked(block.player, frame, block.frames[i]);
      stored = true;
    }
  }
  if (in.closingRead) {
    const Closing& c = in.closing;
    NoteHashLocked(uint32_t(c.hashedFrame), c.hash, h.sender);
    if (c.hashedFrame >= 0) {
      // Kept for the case that this device reaches that frame later.
      peer.hashes[uint32_t(c.hashedFrame) % kRing] = c.hash;
      peer.hashTags[uint32_t(c.hashedFrame) % kRing] = c.hashedFrame;
    }
    if (!IsHost() && c.desync != 0 && desync_ == 0) {
      desync_ = c.desync;
      std::fprintf(stderr, "[runtime] netplay: DESYNC reported by the host at frame %u\n", c.desync);
    }
    peer.peerClock = c.clock;
    peer.peerClockAt = env_.now();
    const uint32_t own = ClockMs();
    // The time the peer held our clock is taken off: a clock of 1000 that returns at 1060 with a
    // hold of 15 gives 45 ms. The comparison keeps the unsigned subtraction from wrapping.
    if (c.echo != 0 && uint64_t(own) >= uint64_t(c.echo) + c.hold) peer.rtt = own - c.echo - c.hold;
  }
  // Frame may be waiting for just this input. The host also passes it on right away, which spares
  // the other guests the wait for its next frame or timer.
  if (stored) {
    cv_.notify_all();
    if (IsHost()) SendAllLocked();
  }
}

void Session::TimersLocked() {
  const auto now = env_.now();
  if (!IsHost() && !peers_[0].known && (!helloSent_ || now - lastHello_ > 100ms)) {
    std::vector<uint8_t> hello;
    NetplayWire::AppendHeader(hello, NetplayWire::kTypeHello, config_.slot, config_.id);
    transport_.SendTo(host_, hello.data(), hello.size());
    helloSent_ = true;
    lastHello_ = now;
    // From here on SendInputLocked has an address, so a guest's input goes out even before the
    // host has answered.
    peers_[0].address = host_;
  }
  if (now - lastResendCheck_ <= 20ms) return;
  lastResendCheck_ = now;
  const int firstPeer = IsHost() ? 1 : 0;
  const int lastPeer = IsHost() ? config_.players - 1 : 0;
  for (int n = firstPeer; n <= lastPeer; ++n) {
    Peer& peer = peers_[n];
    if (!peer.known) continue;
    // A datagram is due after 250 ms even if everything is acknowledged; it keeps peer.heard fresh
    // on the other side.
    bool behind = now - peer.lastSend > 250ms;
    for (uint32_t p = 0; p < config_.players && !behind; ++p) {
      const int32_t held = rings_[p].heldThrough;
      if (!SendsPlayerTo(p, n) || held == -1 || held < int32_t(config_.delay)) continue;
      behind = held != peer.acked[p];
    }
    if (behind) SendInputLocked(n);
  }
}

// Receives before taking the mutex, so that Frame is not held up while this thread waits for a
// datagram. The timers run on each pass, whether or not one came.
void Session::NetworkPass() {
  uint8_t buffer[2048];
  Netplay::Address from;
  const int length = transport_.ReceiveFrom(from, buffer, sizeof buffer, 2);
  std::lock_guard lock(mutex_);
  if (length > 0) HandleLocked(from, buffer, size_t(length));
  TimersLocked();
}

void Session::RunNetworkThread() {
  while (true) NetworkPass();
}

// Runs one lockstep frame: hash memory, store and send local input, wait for the others, hand out
// the result. The local player's input comes from the ring as well, so this device sees it as late
// as the others do. With a delay of 3, what is sampled at frame 100 takes effect at 103.
void Session::Frame(uint32_t frame, FrameInput::Remotes& remotes, FrameInput::Pads& pads) {
  // Work that still changes guest memory has to end before the hash is taken; ProcessEnvironment
  // joins the mix worker here.
  if (env_.beforeHash) env_.beforeHash();
  const uint64_t hash = env_.sliceHash ? env_.sliceHash(frame % kSlices) : 0;

  const FrameInput::Remote local = env_.sampleLocal()[0];
  Record own;
  if (local.present) {
    own.valid = 1;
    // Kinds 2 and 3 travel as 1 and 2, and anything else as 0; the loop at the end adds the one
    // back.
    own.kindCode = local.kind == 2 ? 1 : local.kind == 3 ? 2 : 0;
    own.sample = local.sample;
    // Cleared before the record is stored, so that no device sees this bit, the local one
    // included.
    own.sample.buttons &= ~0x8000u;
  } else {
    own = NeutralRecord();
  }
  own.pad = env_.sampleLocalPad ? env_.sampleLocalPad() : FrameInput::Pad{};

  std::unique_lock lock(mutex_);
  // current_ moves the window in which HandleLocked accepts frames. The hash has to be in place
  // before SendAllLocked, which puts it into the datagrams.
  current_ = frame;
  lastHashed_ = int32_t(frame);
  hashes_[frame % kRing] = hash;
  hashTags_[frame % kRing] = int32_t(frame);
  // A peer that ran ahead reported this frame's hash before this device had one.
  for (int n = 0; n < 4; ++n) {
    const Peer& peer = peers_[n];
    if (peer.known && peer.hashTags[frame % kRing] == int32_t(frame))
      NoteHashLocked(frame, peer.hashes[frame % kRing], IsHost() ? n : 0);
  }

  StoreLocked(config_.slot, frame + config_.delay, own);
  SendAllLocked();

  bool waited = false;
  if (frame >= config_.delay) {
    // Looks through the rings again after every wake, since the wait ends on new input as well as
    // after 50 ms. That time limit lets the checks below run even when nothing arrives.
    while (true) {
      int32_t missing = -1;
      for (uint32_t p = 0; p < config_.players; ++p)
        if (rings_[p].tags[frame % kRing] != int32_t(frame)) {
          missing = int32_t(p);
          break;
        }
      if (missing < 0) break;
      if (!waited) {
        waited = true;
        waitBegan_ = env_.now();
      }
      waitingFor_ = missing;
      env_.wait(cv_, lock, 50ms);
      const auto now = env_.now();
      const int64_t waitedMs = Ms(now - waitBegan_);
      // A guest receives everyone's input through the host, so for it the host's silence counts,
      // whoever is missing.
      const Peer& relevant = peers_[IsHost() ? missing : 0];
      // A long wait alone is not enough; the peer must also have been silent for 12 seconds. The
      // loop goes on afterwards, so input that still comes completes the frame.
      if (lost_ == -1 && waitedMs > 12000 && now - relevant.heard > 12s) {
        lost_ = missing;
        std::fprintf(stderr, "[runtime] netplay: lost player %d\n", missing + 1);
      }
      if (waitedMs > 1000 && stallHandler_) {
        // The handler runs without the mutex: the network thread can keep storing input meanwhile,
        // and a handler that calls GetStatus does not deadlock.
        lock.unlock();
        stallHandler_();
        lock.lock();
      }
      if (waitedMs > 2000 && now - lastWaitLog_ > 2s) {
        lastWaitLog_ = now;
        std::fprintf(stderr, "[runtime] netplay: frame %u waiting for player %d (%lld ms)\n", frame, missing + 1,
                     static_cast<long long>(waitedMs));
      }
    }
  }
  waitingFor_ = -1;

  for (uint32_t p = 0; p < 4; ++p) {
    FrameInput::Remote& out = remotes[p];
    FrameInput::Pad& pad = pads[p];
    out = FrameInput::Remote{};
    pad = FrameInput::Pad{};
    if (p >= config_.players) continue;
    const Record r = frame < config_.delay ? NeutralRecord() : rings_[p].records[frame % kRing];
    out.present = r.valid;
    out.kind = uint8_t(r.kindCode + 1);
    out.sample = r.sample;
    out.sample.nunchukPresent = r.valid && r.kindCode == 1;
    out.sample.classicPresent = r.valid && r.kindCode == 2;
    pad = r.pad;
  }
  if (autopilot_.enabled) Autopilot(frame, remotes);
  lock.unlock();
  if (waited && env_.afterWait) env_.afterWait();
}

// Steers the menus for all players until the player count is picked. It replaces the exchanged
// input on each device separately, so the devices stay equal only if autopilot and file are set
// alike on all of them. Frame calls it with the mutex held.
void Session::Autopilot(uint32_t frame, FrameInput::Remotes& remotes) {
  // Without a known game menu it would press 2 for ever and hide every
  // player's input, so it gives up at once.
  if (GameMenus::CurrentScene() == GameMenus::kNoScene) {
    autopilot_.enabled = false;
    std::fprintf(stderr, "[runtime] netplay: autopilot off: no known game menu\n");
    return;
  }
  const int state = GameMenus::SelectPlayersState();
  // After the pick, and once the menu has reached state 3 or 0, thirty frames pass without a
  // button. Noticed at frame 1000, this hands the remotes back to the players at 1030.
  if (autopilot_.picked && autopilot_.endFrame < 0 && (state == 3 || state == 0))
    autopilot_.endFrame = int64_t(frame) + 30;
  if (autopilot_.endFrame >= 0) {
    if (int64_t(frame) >= autopilot_.endFrame) {
      autopilot_.enabled = false;
      std::fprintf(stderr, "[runtime] netplay: player count picked; everyone has their remote now\n");
      return;
    }
    autopilot_.button = 0;
  } else if (frame % 20 == 0) {
    // A button is chosen every 20 frames and held for the first four of them, so the game sees
    // separate presses.
    uint32_t button = 0;
    if (state == 0 && GameMenus::FileSelectWaiting()) {
      const int cursor = GameMenus::FileSelectCursor();
      button = cursor == autopilot_.file ? 0x100 : cursor < autopilot_.file ? 4 : 8;
    } else if (state == 0) {
      button = GameMenus::CurrentScene() == 10 ? 0 : 0x100;
    } else if (state == 2 && GameMenus::SelectPlayersSettled()) {
      const int cursor = GameMenus::SelectPlayersCursor();
      const int target = config_.players - 1;
      if (cursor == target) {
        button = 0x100;
        autopilot_.picked = true;
      } else {
        // For three players the target is 2: cursor 0 gives button 1, cursor 1 gives 4 and cursor
        // 3 gives 8.
        button = cursor == 0 ? 1 : cursor >= target ? 8 : 4;
      }
    }
    autopilot_.button = button;
  }
  for (uint32_t p = 0; p < 4; ++p) {
    if (p >= config_.players) continue;
    FrameInput::Remote& r = remotes[p];
    r = FrameInput::Remote{};
    r.present = 1;
    r.kind = 1;
    r.sample.accelY = -1.0f;
  }
  if (frame % 20 < 4) remotes[0].sample.buttons = autopilot_.button;
}

Status Session::GetStatus() {
  std::lock_guard lock(mutex_);
  Status s;
  s.active = true;
  s.slot = config_.slot;
  s.players = config_.players;
  s.frame = current_;
  s.waitingFor = waitingFor_;
  // waitingFor_ is -1 outside a wait, and waitBegan_ then belongs to an earlier one.
  s.waitedMs = waitingFor_ >= 0 ? uint32_t(Ms(env_.now() - waitBegan_)) : 0;
  s.desyncFrame = desync_;
  s.lostPlayer = lost_;
  for (int i = 0; i < 4; ++i) s.rttMs[i] = peers_[i].rtt;
  return s;
}

// Returns false when the ring has no such frame, either because it has not arrived or because a
// later one took its entry.
bool Session::StoredRecord(uint32_t player, uint32_t frame, Record& out) {
  std::lock_guard lock(mutex_);
  if (player >= 4 || rings_[player].tags[frame % kRing] != int32_t(frame)) return false;
  out = rings_[player].records[frame % kRing];
  return true;
}

int32_t Session::HeldThrough(uint32_t player) {
  std::lock_guard lock(mutex_);
  return player < 4 ? rings_[player].heldThrough : -1;
}

// ---- settings -------------------------------------------------------------

namespace {

// Finds the value of a key in text such as `id=7;slot=1`, where `slot` gives `1`. The first match
// wins. A missing key and an empty value both give an empty view; the result points into the text
// and must not outlive it.
std::string_view Field(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = text.find(';', at);
    const std::string_view item = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=')
      return item.substr(key.size() + 1);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

// The whole text has to be a number that fits T: `3x` fails because the parse stops early, and a
// value too large for the type fails as well.
template <typename T>
bool Number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Only the id is required, and a guest also needs a host; the other fields keep their defaults
// when absent. The caller's config is written only on success.
bool ParseConfig(std::string_view value, Config& config) {
  Config c;
  uint64_t id = 0;
  // Parsed wide and narrowed only after the range checks; as a uint8_t, a slot of 256 would turn
  // into 0 and pass.
  uint32_t slot = 0, players = 2, delay = 3, port = 0;
  int32_t file = 0;
  bool ok = Number(Field(value, "id"), id);
  const std::string_view slotText = Field(value, "slot");
  if (!slotText.empty()) ok = ok && Number(slotText, slot);
  const std::string_view playersText = Field(value, "players");
  if (!playersText.empty()) ok = ok && Number(playersText, players);
  const std::string_view delayText = Field(value, "delay");
  if (!delayText.empty()) ok = ok && Number(delayText, delay);
  const std::string_view portText = Field(value, "port");
  if (!portText.empty()) ok = ok && Number(portText, port) && port <= 65535;
  const std::string_view fileText = Field(value, "file");
  if (!fileText.empty()) ok = ok && Number(fileText, file);
  c.host = std::string(Field(value, "host"));
  c.autopilot = Field(value, "autopilot") == "1";
  ok = ok && players >= 2 && players <= 4 && id != 0 && slot < players && delay >= 1 && delay <= kMaxDelay &&
       (slot == 0 || !c.host.empty());
  if (!ok) {
    std::fprintf(stderr, "[runtime] netplay: ignoring malformed session settings '%.*s'\n", int(value.size()),
                 value.data());
    return false;
  }
  c.id = id;
  c.slot = uint8_t(slot);
  c.players = uint8_t(players);
  c.delay = delay;
  c.port = uint16_t(port);
  c.file = file;
  config = c;
  return true;
}

// False both when the variable is unset or empty and when it is malformed; only the latter is
// logged.
bool LoadConfigFromEnvironment(Config& config) {
  const char* value = std::getenv("PIRROW_NETPLAY");
  if (!value || !*value) return false;
  return ParseConfig(value, config);
}

// ---- the process-wide session ----------------------------------------------

namespace {

class SocketTransport final : public Transport {
 public:
  bool SendTo(const Netplay::Address& to, const void* data, size_t length) override {
    return socket.SendTo(to, data, length);
  }
  int ReceiveFrom(Netplay::Address& from, void* buffer, size_t capacity, int timeoutMs) override {
    return socket.ReceiveFrom(from, buffer, capacity, timeoutMs);
  }
  Netplay::UdpSocket socket;
};

// Never freed: the network thread is never stopped and must outlive every
// static destructor.
Session* g_session = nullptr;
bool g_active = false;
// Kept apart from the session so that a handler set before Start is still passed on to it.
void (*g_stallHandler)() = nullptr;

void FrameSource(uint32_t frame, FrameInput::Remotes& remotes, FrameInput::Pads& pads) {
  g_session->Frame(frame, remotes, pads);
}

}  // namespace

bool Start(const Config& config) { return Start(config, ProcessEnvironment()); }

Session* ProcessSession() { return g_session; }

// Opens the socket, creates the session and starts its thread. Once a session exists, later calls
// return true and ignore their config. The ranges are checked here too, since a config need not
// come from ParseConfig.
bool Start(const Config& config, Environment environment) {
  if (g_session) return true;
  if (config.players < 2 || config.players > 4 || config.slot >= config.players || config.id == 0 ||
      config.delay < 1 || config.delay > kMaxDelay) {
    std::fprintf(stderr, "[runtime] netplay: refusing a session of %u players, slot %u, input delay %u\n",
                 unsigned(config.players), unsigned(config.slot) + 1, config.delay);
    return false;
  }
  Netplay::Address host;
  if (config.slot != 0 && !Netplay::ResolveAddress(config.host, kDefaultPort, host)) {
    std::fprintf(stderr, "[runtime] netplay: cannot resolve the host '%s'\n", config.host.c_str());
    return false;
  }
  auto* transport = new SocketTransport;
  // The host needs a port the guests can know in advance. A guest can take any free one, as the
  // host learns it from the first datagram.
  uint16_t port = config.port != 0 ? config.port : config.slot == 0 ? kDefaultPort : 0;
  bool open = transport->socket.Open(port);
  // A port still in use gets up to 30 more tries 100 ms apart, so this can block for about three
  // seconds.
  for (int retry = 0; !open && port != 0 && retry < 30; ++retry) {
    std::this_thread::sleep_for(100ms);
    open = transport->socket.Open(port);
  }
  // A guest whose fixed port stays taken falls back to any free one; the host does not, because
  // guests could not find it.
  if (!open && config.slot != 0 && port != 0) {
    port = 0;
    open = transport->socket.Open(0);
  }
  if (!open) {
    std::fprintf(stderr, "[runtime] netplay: cannot open UDP port %u\n", unsigned(port));
    delete transport;
    return false;
  }
  // The session keeps a reference to the transport, which is why it is deleted only on the failure
  // path above. g_session has to be set before SetSource, as FrameSource uses it without a check.
  g_session = new Session(config, *transport, std::move(environment), host);
  g_session->SetStallHandler(g_stallHandler);
  DetClock::Enable();
  FrameInput::SetSource(&FrameSource);
  Session* session = g_session;
  std::thread([session] { session->RunNetworkThread(); }).detach();
  g_active = true;
  const std::string hostText = config.slot != 0 ? Netplay::ToString(host) : std::string();
  std::fprintf(stderr, "[runtime] netplay: session %llu, player %u of %u, input delay %u frames, UDP port %u%s%s\n",
               static_cast<unsigned long long>(config.id), unsigned(config.slot) + 1, unsigned(config.players),
               config.delay, unsigned(transport->socket.LocalPort()), config.slot != 0 ? ", host " : "",
               hostText.c_str());
  return true;
}

bool Active() { return g_active; }

void SetStallHandler(void (*handler)()) {
  g_stallHandler = handler;
  if (g_session) g_session->SetStallHandler(handler);
}

Status GetStatus() { return g_session ? g_session->GetStatus() : Status{}; }

}  // namespace NetplaySession
