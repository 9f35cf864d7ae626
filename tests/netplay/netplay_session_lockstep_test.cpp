// Sessions in one process over a lossy in-memory network: every device must
// feed the same input to its game on every frame, whatever the network does.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netplay/netplay_session.h"
#include "tests/netplay/fault_transport.h"

namespace {

using NetplaySession::Config;
using NetplaySession::Session;
using netplay_test::Faults;
using netplay_test::Hub;
using netplay_test::ManualClock;

// Pure function of its two arguments, so a test can work out again what any player pressed at any
// frame instead of recording it. The multiplication binds tighter than the xor, so a is scaled
// first and then combined with b.
uint32_t Mix(uint32_t a, uint32_t b) {
  uint32_t x = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u);
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

// The local input a player produces at a frame; its kind is fixed per player
// (or all Classic when asked).
struct LocalInput {
  uint32_t player;
  bool classic = false;
  // Without classic, players 0, 1, 2 and 3 give kinds 1, 2, 3 and 0, so a four-player run covers
  // every kind, including no remote at all. With classic set, player 3 has a remote too.
  uint32_t Kind() const { return classic ? 3 : player == 3 ? 0 : player + 1; }
  FrameInput::Remote Remote(uint32_t frame) const {
    FrameInput::Remote r;
    const uint32_t kind = Kind();
    // Leaves the default Remote, whose present flag the lossy test reads as "no remote".
    if (kind == 0) return r;
    r.present = 1;
    r.kind = uint8_t(kind);
    const uint32_t v = Mix(player, frame / 7);  // held for a few frames, so repeats occur
    r.sample.buttons = v & 0x9F1F;              // bit 15 included: it must never arrive
    r.sample.accelX = float(v & 0xFF) / 64.0f;
    r.sample.accelY = -1.0f;
    if (kind == 2) r.sample.nunchukStickX = float((v >> 8) & 0xFF) / 255.0f;
    if (kind == 3) {
      // The shift leaves 16 bits, so the value stays within 0 to 0xFFFF.
      r.sample.classicButtons = v >> 16;
      r.sample.classicRightX = float(v >> 24) / 255.0f;
      r.sample.classicRawLeftY = int16_t(v >> 20);
      r.sample.classicTriggerR = uint8_t(v >> 3);
    }
    return r;
  }
  // Player + 10 gives the pad a different Mix sequence from the same player's remote. The buttons
  // hold for five frames, but stickX changes on every frame (0 to 63, then wraps), so input that
  // lands one frame off is noticed.
  FrameInput::Pad Pad(uint32_t frame) const {
    FrameInput::Pad p;
    p.valid = 1;
    p.status.button = uint16_t(Mix(player + 10, frame / 5) & 0x1F7F);
    p.status.stickX = int8_t(frame & 0x3F);
    return p;
  }
};

struct Device {
  std::unique_ptr<Session> session;
  LocalInput input;
  // Set by the game thread before each Session::Frame call and read by the input callbacks, which
  // turn it into that frame's input. Atomic, so the callbacks may run on another thread.
  std::atomic<uint32_t> frame{0};
  // One entry per frame, as in outputs and pads, so the index is the frame number. The game thread
  // alone appends; the tests read them after it has been joined.
  std::vector<uint64_t> digests;
  std::vector<std::array<FrameInput::Remote, 4>> outputs;
  std::vector<FrameInput::Pads> pads;
};

// Hashes chosen runs of members rather than whole structs, so padding outside those runs can't
// make equal inputs look different. Several lengths run past the named member, such as 12 bytes
// from accelX, so reordering the FrameInput structs changes what is covered.
uint64_t Digest(const FrameInput::Remotes& r, const FrameInput::Pads& p) {
  XXH3_state_t* s = XXH3_createState();
  XXH3_64bits_reset(s);
  for (const auto& x : r) {
    XXH3_64bits_update(s, &x.present, 2);
    const auto& k = x.sample;
    XXH3_64bits_update(s, &k.buttons, sizeof k.buttons);
    XXH3_64bits_update(s, &k.accelX, 12);
    XXH3_64bits_update(s, &k.nunchukPresent, 1);
    XXH3_64bits_update(s, &k.nunchukStickX, 20);
    XXH3_64bits_update(s, &k.classicPresent, 1);
    XXH3_64bits_update(s, &k.classicButtons, sizeof k.classicButtons);
    XXH3_64bits_update(s, &k.classicLeftX, 16);
    XXH3_64bits_update(s, &k.classicRawLeftX, 8);
    XXH3_64bits_update(s, &k.classicTriggerL, 2);
  }
  for (const auto& x : p) {
    XXH3_64bits_update(s, &x.valid, 1);
    XXH3_64bits_update(s, &x.status.button, 2);
    XXH3_64bits_update(s, &x.status.stickX, 8);
    XXH3_64bits_update(s, &x.status.err, 1);
  }
  const uint64_t h = XXH3_64bits_digest(s);
  XXH3_freeState(s);
  return h;
}

// Runs `players` devices for `frames` frames, each on a game thread and a
// network thread of its own, and returns them with their outputs.
std::vector<std::unique_ptr<Device>> RunLockstep(uint32_t players, uint32_t frames, uint32_t delay, Faults faults,
                                                 uint32_t seed, bool classic, Hub** hubOut = nullptr) {
  // Static because the caller goes on using the returned sessions and hubOut after this function
  // ends. The unique_ptr keeps each Hub at its address when a later run makes the vector grow.
  static std::vector<std::unique_ptr<Hub>> hubs;  // outlives the detached network threads
  static std::vector<std::unique_ptr<ManualClock>> clocks;
  hubs.push_back(std::make_unique<Hub>(seed, faults));
  clocks.push_back(std::make_unique<ManualClock>());
  Hub& hub = *hubs.back();
  ManualClock& clock = *clocks.back();
  if (hubOut) *hubOut = &hub;
  std::vector<Hub::Endpoint*> ends;
  // All endpoints exist before the first session is built, since every guest needs the address of
  // endpoint 0.
  for (uint32_t p = 0; p < players; ++p) ends.push_back(&hub.Add(uint16_t(4000 + p)));

  std::vector<std::unique_ptr<Device>> devices;
  std::atomic<bool> stop{false};
  for (uint32_t p = 0; p < players; ++p) {
    auto d = std::make_unique<Device>();
    d->input = LocalInput{p, classic};
    Config c;
    c.id = 77;
    c.slot = uint8_t(p);
    c.players = uint8_t(players);
    c.delay = delay;
    // The callbacks capture the plain pointer because d is moved into devices below. The Device
    // itself stays where it is, so raw remains valid.
    Device* raw = d.get();
    auto env = clock.Environment([raw] {
      FrameInput::Remotes r{};
      // A device hands over its own input in slot 0 whatever its player number; the session moves
      // it to the player's slot.
      r[0] = raw->input.Remote(raw->frame);
      return r;
    },
                                 [raw] { return raw->input.Pad(raw->frame); },
                                 [](uint32_t slice) { return uint64_t(slice) * 0x100000001B3ull; });
    // Player 0 is the host and gets an empty address; the others are pointed at the host's
    // endpoint.
    d->session = std::make_unique<Session>(c, *ends[p], env, p == 0 ? Netplay::Address{} : ends[0]->address());
    devices.push_back(std::move(d));
  }
  std::vector<std::thread> net, game;
  for (auto& d : devices)
    net.emplace_back([&stop, s = d.get()] {
      while (!stop) s->session->NetworkPass();
    });
  for (auto& d : devices)
    game.emplace_back([frames, s = d.get()] {
      for (uint32_t f = 0; f < frames; ++f) {
        s->frame = f;
        FrameInput::Remotes r;
        FrameInput::Pads p;
        s->session->Frame(f, r, p);
        s->digests.push_back(Digest(r, p));
        s->outputs.push_back(r);
        s->pads.push_back(p);
      }
    });
  // The game threads must finish while every network thread still runs: a device that is done may
  // still have to resend what a slower one lost. Setting stop first could leave a Frame call
  // waiting for good. Both joins come before the return because the threads hold references to
  // stop and to the devices.
  for (auto& t : game) t.join();
  stop = true;
  for (auto& t : net) t.join();
  return devices;
}

TEST(NetplaySessionLockstep, EveryDeviceFeedsTheSameInputOverALossyNetwork) {
  const Faults faults{0.10, 0.05, 0.10};
  for (uint32_t players : {2u, 3u, 4u}) {
    SCOPED_TRACE("players " + std::to_string(players));
    Hub* hub = nullptr;
    auto devices = RunLockstep(players, 2000, 3, faults, 1234 + players, false, &hub);
    // Compares whole vectors, so a missing frame fails as well as a different one. Equal digests
    // only prove that the devices agree; the checks below prove that they agree on the right
    // input.
    for (uint32_t p = 1; p < players; ++p) ASSERT_EQ(devices[p]->digests, devices[0]->digests) << "device " << p;
    EXPECT_LE(hub->largest(), NetplayWire::kMaxDatagram);
    // Each player's input arrives as its device produced it, delay frames late.
    const auto& out = devices[1]->outputs;
    const auto& pads = devices[1]->pads;
    // 37 shares no factor with 7, 5 or 64, so the samples drift through the held stretches of the
    // buttons and the stick's cycle instead of hitting the same point each time.
    for (uint32_t f = 0; f < 2000; f += 37) {
      for (uint32_t p = 0; p < players; ++p) {
        const FrameInput::Remote& r = out[f][p];
        // With a delay of 3 no player's input can reach frames 0 to 2, so the session fills them
        // with a neutral remote and an invalid pad.
        if (f < 3) {
          EXPECT_EQ(r.present, 1);
          EXPECT_EQ(r.kind, 1);
          EXPECT_EQ(r.sample.buttons, 0u);
          EXPECT_EQ(r.sample.accelY, -1.0f);
          EXPECT_EQ(pads[f][p].valid, 0);
          continue;
        }
        const LocalInput in{p};
        // At f = 37 the expected input is that of frame 34: remote step 34 / 7 = 4, pad step 34 /
        // 5 = 6 and stickX 34.
        const FrameInput::Remote want = in.Remote(f - 3);
        if (!want.present) {  // no remote: a neutral Wii Remote
          EXPECT_EQ(r.kind, 1);
          EXPECT_EQ(r.sample.buttons, 0u);
        } else {
          EXPECT_EQ(r.kind, want.kind);
          // LocalInput can set bit 15 but the session drops it, so it is masked off the expected
          // value.
          EXPECT_EQ(r.sample.buttons, want.sample.buttons & 0x7FFF) << "frame " << f << " player " << p;
          // Both sides come from the same expression, so exact equality holds as long as the float
          // crosses the network without rounding.
          EXPECT_EQ(r.sample.accelX, want.sample.accelX);
          EXPECT_EQ(r.sample.nunchukPresent, want.kind == 2);
          EXPECT_EQ(r.sample.nunchukStickX, want.sample.nunchukStickX);
          EXPECT_EQ(r.sample.classicPresent, want.kind == 3);
        }
        // Checked for player 3 as well, who has no remote but does have a pad.
        EXPECT_EQ(pads[f][p].status.button, in.Pad(f - 3).status.button);
        EXPECT_EQ(pads[f][p].status.stickX, in.Pad(f - 3).status.stickX);
      }
      for (uint32_t p = players; p < 4; ++p) EXPECT_EQ(out[f][p].present, 0);
    }
  }
}

TEST(NetplaySessionLockstep, LongClassicBacklogsOfFourPlayersGetThrough) {
  // 48 frames of Classic input and a pad per player are far more than one
  // datagram holds; the room is shared so every player's input keeps moving.
  Hub* hub = nullptr;
  auto devices = RunLockstep(4, 300, 48, Faults{0.2, 0.0, 0.1}, 99, true, &hub);
  for (uint32_t p = 1; p < 4; ++p) EXPECT_EQ(devices[p]->digests, devices[0]->digests);
  EXPECT_LE(hub->largest(), NetplayWire::kMaxDatagram);
  const LocalInput last{3, true};
  // Frame 299 shows what was produced at 299 - 48 = 251. This looks at the last player's slot, the
  // one that would suffer if earlier players used up the room in each datagram.
  EXPECT_EQ(devices[2]->outputs[299][3].sample.classicButtons, last.Remote(299 - 48).sample.classicButtons & 0xFFFF);
}

// One session whose peers never answer; what it sends is captured.
struct Capture final : NetplaySession::Transport {
  // Guards sent: one Capture can serve several sessions, and a session may be driven from a second
  // thread, as in the silent player test.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> sent;
  bool SendTo(const Netplay::Address&, const void* data, size_t length) override {
    std::lock_guard lock(mutex);
    // Copies the bytes, since the caller's buffer need not outlive the call.
    sent.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return true;
  }
  int ReceiveFrom(Netplay::Address&, void*, size_t, int) override { return 0; }
};

// An inputs datagram from player 0: one block of its own input from `first`.
std::vector<uint8_t> HostInputs(uint64_t session, uint32_t first, const std::vector<uint16_t>& buttons) {
  std::vector<uint8_t> datagram;
  NetplayWire::AppendHeader(datagram, NetplayWire::kTypeInputs, 0, session);
  // The last frame covered: first 3 with 8 entries gives 10. The other three players get -1,
  // meaning nothing held, which goes out as 0xFFFFFFFF.
  const int32_t held = int32_t(first + buttons.size()) - 1;
  for (int32_t h : {held, -1, -1, -1}) NetplayWire::PutU32(datagram, uint32_t(h));
  datagram.push_back(1);
  datagram.push_back(0);
  NetplayWire::PutU32(datagram, first);
  // The count is a single byte, so a block can describe at most 255 frames.
  datagram.push_back(uint8_t(buttons.size()));
  for (uint16_t b : buttons) {
    NetplayWire::Record r;
    r.valid = 1;
    r.sample.buttons = b;
    NetplayWire::AppendRecord(datagram, r);
  }
  return datagram;
}

TEST(NetplaySessionLockstep, OwnInputIsStoredDelayFramesLateWithoutBit15) {
  Capture capture;
  ManualClock clock;
  auto env = clock.Environment([] {
    FrameInput::Remotes r{};
    r[0].present = 1;
    r[0].kind = 1;
    // Bit 15 is set on purpose; 0x0801 is what should remain.
    r[0].sample.buttons = 0x8801;
    return r;
  },
                               [] { return FrameInput::Pad{}; }, [](uint32_t) { return 5ull; });
  Config c;
  c.id = 9;
  c.slot = 1;
  c.delay = 30;  // no frame below 30 waits
  Session guest(c, capture, env, Netplay::Address{0x7F000001u, 5000});
  for (uint32_t f = 0; f <= 10; ++f) {
    FrameInput::Remotes out;
    FrameInput::Pads pads;
    guest.Frame(f, out, pads);
    EXPECT_EQ(out[0].present, 1);
    EXPECT_EQ(out[1].sample.buttons, 0u) << "frames below the delay are neutral";
  }
  NetplayWire::Record r;
  // Input taken at frame 10 is stored at 10 + 30 = 40.
  EXPECT_TRUE(guest.StoredRecord(1, 40, r));
  // The failed lookup must leave r alone, because the next check still reads the record of frame
  // 40.
  EXPECT_FALSE(guest.StoredRecord(1, 10, r));
  EXPECT_EQ(r.sample.buttons, 0x0801u);
  EXPECT_EQ(guest.HeldThrough(1), 40);
  // The neutral frames 0 to 29 count as held although the host has sent nothing.
  EXPECT_EQ(guest.HeldThrough(0), 29);

  Config d = c;
  d.delay = 3;
  Session other(d, capture, env, Netplay::Address{0x7F000001u, 5000});
  // The host's input for frames 3 to 10, in a hand-made datagram.
  std::vector<uint16_t> hostButtons;
  // The low bits carry the frame number, so frame 10 must come out as 0x040A.
  for (uint16_t f = 3; f <= 10; ++f) hostButtons.push_back(0x0400 | f);
  const std::vector<uint8_t> datagram = HostInputs(9, 3, hostButtons);
  // Has to come before the Frame calls: from frame 3 on they need the host's input, and Capture
  // never delivers any.
  other.HandleDatagram(Netplay::Address{0x7F000001u, 5000}, datagram.data(), datagram.size());
  EXPECT_EQ(other.HeldThrough(0), 10);
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  // Stops at 9, whose input goes in as 12, so 13 must still be missing.
  for (uint32_t f = 0; f <= 9; ++f) other.Frame(f, out, pads);
  EXPECT_FALSE(other.StoredRecord(1, 13, r));
  other.Frame(10, out, pads);
  EXPECT_TRUE(other.StoredRecord(1, 13, r)) << "frame 10 of a delay-3 session goes in as 13";
  EXPECT_EQ(out[0].sample.buttons, 0x040Au);
  EXPECT_EQ(out[1].sample.buttons, 0x0801u);
  EXPECT_EQ(other.GetStatus().frame, 10u);

  // Nothing that left carries bit 15.
  std::lock_guard lock(capture.mutex);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(capture.sent.empty());
  for (const auto& bytes : capture.sent) {
    const NetplayWire::Inputs in = NetplayWire::ParseInputs(bytes.data(), bytes.size());
    for (const auto& b : in.blocks)
      for (const auto& f : b.frames) EXPECT_EQ(f.sample.buttons & 0x8000u, 0u);
  }
}

TEST(NetplaySessionLockstep, AGuestTakesPlayerOneOnlyFromItsHost) {
  Hub hub(5);
  Hub::Endpoint& hostEnd = hub.Add(4000);
  Hub::Endpoint& guestEnd = hub.Add(4001);
  Hub::Endpoint& stranger = hub.Add(Netplay::Address{0x0A000009u, 4000});  // 10.0.0.9, the host's port
  Hub::Endpoint& otherPort = hub.Add(4002);                                   // the host's IP, another port
  ManualClock clock;
  const auto env = [&](uint32_t buttons) {
    // buttons is captured by value because the callback outlives this call.
    return clock.Environment([buttons] {
      FrameInput::Remotes r{};
      r[0].present = 1;
      r[0].kind = 1;
      r[0].sample.buttons = buttons;
      return r;
    },
                             [] { return FrameInput::Pad{}; }, [](uint32_t) { return 1ull; });
  };
  Config c;
  c.id = 21;
  c.delay = 3;
  Session host(c, hostEnd, env(0x0010));
  Config g = c;
  g.slot = 1;
  g.host = "127.0.0.1:4000";
  Session guest(g, guestEnd, env(0x0020), hostEnd.address());

  // Both claim to be player 1 of this session before the host is heard from.
  const std::vector<uint8_t> forged = HostInputs(21, 3, {0x0404, 0x0404, 0x0404});
  // One sender shares only the host's port and the other only its IP, so a guest that compared
  // just one of the two would accept a forgery.
  for (Hub::Endpoint* e : {&stranger, &otherPort}) e->SendTo(guestEnd.address(), forged.data(), forged.size());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) guest.NetworkPass();
  const std::string log = testing::internal::GetCapturedStderr();
  // Only the neutral frames 0 to 2 are held.
  EXPECT_EQ(guest.HeldThrough(0), 2) << "nothing stored";
  NetplayWire::Record r;
  EXPECT_FALSE(guest.StoredRecord(0, 3, r));
  // Players are numbered from 1 in the log, so slot 0 appears as player 1. The exact match also
  // shows that the second sender adds no line of its own.
  EXPECT_EQ(log, "[runtime] netplay: ignoring player 1 from 10.0.0.9:4000\n") << "said once";

  // The host's own input still gets through.
  for (int i = 0; i < 4; ++i) host.NetworkPass();  // the guest's hello
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  // Frames 0 to 2 lie below the delay, so none of them waits; they store the host's input for
  // frames 3 to 5.
  for (uint32_t f = 0; f < 3; ++f) host.Frame(f, out, pads);
  // The pass limit makes a lost input fail the check below instead of looping forever.
  for (int i = 0; i < 6 && guest.HeldThrough(0) < 5; ++i) guest.NetworkPass();
  EXPECT_EQ(guest.HeldThrough(0), 5);
  ASSERT_TRUE(guest.StoredRecord(0, 3, r));
  // 0x0010 is the host's own button; the forged datagrams carried 0x0404.
  EXPECT_EQ(r.sample.buttons, 0x0010u);
}

TEST(NetplaySessionLockstep, DesyncFrameOnlyMovesEarlier) {
  Capture capture;
  ManualClock clock;
  auto env = clock.Environment([] { return FrameInput::Remotes{}; }, [] { return FrameInput::Pad{}; },
                               [](uint32_t slice) { return uint64_t(slice) + 100; });
  Config c;
  c.id = 3;
  c.delay = 30;
  Session host(c, capture, env);
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  // This device's hash for frame f is f + 100, and the delay of 30 lets 20 frames run without a
  // peer.
  for (uint32_t f = 0; f < 20; ++f) host.Frame(f, out, pads);
  host.NoteHash(5, 105, 1);  // equal: nothing
  EXPECT_EQ(host.GetStatus().desyncFrame, 0u);
  // The status uses 0 for "no desync", so a mismatch at frame 0 has to be reported as 1.
  host.NoteHash(0, 1, 1);
  EXPECT_EQ(host.GetStatus().desyncFrame, 1u) << "frame 0 is recorded as 1";
  host.NoteHash(9, 1, 1);
  EXPECT_EQ(host.GetStatus().desyncFrame, 1u);
  host.NoteHash(25, 1, 1);  // a frame this device never hashed
  EXPECT_EQ(host.GetStatus().desyncFrame, 1u);

  // A new session, because the first already sits at 1 and could not show a move from 12 to 8.
  Session other(c, capture, env);
  for (uint32_t f = 0; f < 20; ++f) other.Frame(f, out, pads);
  other.NoteHash(12, 1, 2);
  other.NoteHash(15, 1, 2);
  EXPECT_EQ(other.GetStatus().desyncFrame, 12u);
  other.NoteHash(8, 1, 2);
  EXPECT_EQ(other.GetStatus().desyncFrame, 8u);
}

TEST(NetplaySessionLockstep, SilentPlayerIsLostAfter12SecondsOnce) {
  Capture capture;
  ManualClock clock;
  auto env = clock.Environment([] { return FrameInput::Remotes{}; }, [] { return FrameInput::Pad{}; },
                               [](uint32_t) { return 0ull; });
  Config c;
  c.id = 4;
  c.delay = 2;
  Session host(c, capture, env);
  EXPECT_EQ(host.GetStatus().lostPlayer, -1);
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  host.Frame(0, out, pads);
  host.Frame(1, out, pads);
  testing::internal::CaptureStderr();
  const auto start = clock.Now();
  // Set before the thread starts, so the clock can't run past the 12 second limit before the
  // status is read. It stops at 11 seconds, when the host is waiting but has not given up.
  clock.HoldAt(start + std::chrono::seconds(11));
  // Frame 2 is the first that needs the other player's input, so this call blocks. out and pads
  // belong to the thread until it is joined.
  std::thread waiting([&] { host.Frame(2, out, pads); });
  while (clock.Now() - start < std::chrono::seconds(11)) std::this_thread::yield();
  EXPECT_EQ(host.GetStatus().lostPlayer, -1);
  EXPECT_EQ(host.GetStatus().waitingFor, 1);
  // Lets the clock run on past the limit.
  clock.HoldAt({});
  while (clock.Now() - start < std::chrono::seconds(20)) std::this_thread::yield();
  EXPECT_EQ(host.GetStatus().lostPlayer, 1);
  EXPECT_GT(host.GetStatus().waitedMs, 12000u);

  // The guest's input for frame 2 finally arrives.
  Config g = c;
  g.slot = 1;
  g.host = "x";
  Capture guestOut;
  Session guest(g, guestOut, env, Netplay::Address{0x7F000001u, 1});
  FrameInput::Remotes gr;
  FrameInput::Pads gp;
  // With a delay of 2, the guest's frame 0 input is stored for frame 2, exactly what the host is
  // waiting for.
  guest.Frame(0, gr, gp);
  const std::vector<uint8_t> d = guest.BuildInputsForPeer(0);
  // Delivered from this thread while the other is still inside Frame; without it the join would
  // never return.
  host.HandleDatagram(Netplay::Address{0x7F000001u, 7}, d.data(), d.size());
  waiting.join();
  // Read after the join, so everything the waiting thread logged is included.
  const std::string log = testing::internal::GetCapturedStderr();
  size_t count = 0;
  // Searching on from at + 1 finds each later match, so a repeated message would raise the count.
  for (size_t at = log.find("lost player 2"); at != std::string::npos; at = log.find("lost player 2", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(log.find("waiting for player 2"), std::string::npos);
  EXPECT_EQ(host.GetStatus().waitingFor, -1);
}

}  // namespace

namespace {

TEST(NetplaySessionLockstep, AutopilotWithoutAKnownMenuTurnsOffAtOnce) {
  Capture capture;
  ManualClock clock;
  auto env = clock.Environment([] {
    FrameInput::Remotes r{};
    r[0].present = 1;
    r[0].kind = 1;
    r[0].sample.buttons = 0x0010;
    return r;
  },
                               [] { return FrameInput::Pad{}; }, [](uint32_t) { return 0ull; });
  Config c;
  c.id = 8;
  c.delay = 30;
  c.autopilot = true;
  Session host(c, capture, env);
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  testing::internal::CaptureStderr();
  for (uint32_t f = 0; f < 25; ++f) host.Frame(f, out, pads);
  // Comparing the whole log shows that the message appears once in 25 frames, not once per frame.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[runtime] netplay: autopilot off: no known game menu\n");
  NetplayWire::Record r;
  // The last frame run is 24, and 24 + 30 = 54.
  ASSERT_TRUE(host.StoredRecord(0, 54, r));
  EXPECT_EQ(r.sample.buttons, 0x0010u) << "the player's own input still goes out";
}

}  // namespace
