// The session datagram against a decoder written in Python from its format
// description: it reads what the session sends, and the session's parser takes
// a table of datagrams the decoder's side built.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/netplay/netplay_session.h"
#include "tests/netplay/fault_transport.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using corvath::testing::RunProcess;
using corvath::testing::TempDir;

// Stands in for the network: sends succeed and are copied, because the caller's buffer need not
// outlive the call, and nothing ever arrives.
struct Capture final : NetplaySession::Transport {
  std::vector<std::vector<uint8_t>> sent;
  bool SendTo(const Netplay::Address&, const void* data, size_t length) override {
    sent.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return true;
  }
  int ReceiveFrom(Netplay::Address&, void*, size_t, int) override { return 0; }
};

// A file that cannot be opened gives an empty vector, which feed below turns into a failure.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SessionDatagram, ThePythonDecoderReadsWhatTheSessionSends) {
  Capture capture;
  netplay_test::ManualClock clock;
  uint32_t frameNow = 0;
  // Reads frameNow by reference, so the loop counter further down doubles as the input script:
  // frames 0 and 1 hold 0x0801, frames 2 and 3 hold 0x0004.
  auto env = clock.Environment([&] {
    FrameInput::Remotes r{};
    r[0].present = 1;
    r[0].kind = 1;
    r[0].sample.buttons = frameNow < 2 ? 0x0801 : 0x0004;
    return r;
  },
                               [&] {
                                 FrameInput::Pad p;
                                 // The button is filled in for each frame but valid just for frame
                                 // 1. The decoder prints "-" for the others, so an invalid pad's
                                 // buttons do not come through.
                                 p.valid = frameNow == 1;
                                 p.status.button = 0x0110;
                                 return p;
                               },
                               [](uint32_t slice) { return 0x1111ull * (slice + 1); });
  NetplaySession::Config c;
  // Larger than 32 bits can hold, so a shortened id would show in the decoder's output.
  c.id = 123456789012ull;
  c.slot = 1;
  // Input sampled in frame n is meant for frame n + 20. The four frames below therefore yield
  // records 20 to 23 and finish without a word from player 1, whose input is first needed at frame
  // 20.
  c.delay = 20;
  c.host = "h";
  NetplaySession::Session guest(c, capture, env, Netplay::Address{0x7F000001u, 9});
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  for (frameNow = 0; frameNow < 4; ++frameNow) guest.Frame(frameNow, out, pads);
  TempDir dir("corvath-kxpn");
  // In the decoder's line, "held=19,23,-1,-1" is the last frame held for each slot: player 1
  // through the delay, ourselves through 23, and two slots nobody uses.
  const std::vector<uint8_t> last = guest.BuildInputsForPeer(0);
  std::ofstream(dir.path / "ours.bin", std::ios::binary).write(reinterpret_cast<const char*>(last.data()),
                                                                 std::streamsize(last.size()));
  auto r = RunProcess({"python3", KXPN_CASES_PY, "decode", (dir.path / "ours.bin").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Frames 20 to 23: A+LEFT twice (the second with a pad), then DOWN twice (a repeat).
  EXPECT_EQ(r.out, "type=2 sender=1 session=123456789012 held=19,23,-1,-1 blocks=1@20:801/-,801/110,4/-,4/- hashed=3\n");
}

TEST(SessionDatagram, TheParserTakesTheDecodersTable) {
  TempDir dir("corvath-kxpn-cases");
  auto r = RunProcess({"python3", KXPN_CASES_PY, "make", dir.path.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Capture capture;
  netplay_test::ManualClock clock;
  auto env = clock.Environment([] { return FrameInput::Remotes{}; }, [] { return FrameInput::Pad{}; },
                               [](uint32_t) { return 7ull; });
  NetplaySession::Config c;
  c.id = 55;
  c.players = 3;
  // Lets frames 0 to 2 run on this one thread; frame 3 would wait for the guests' input.
  c.delay = 3;
  NetplaySession::Session host(c, capture, env);
  FrameInput::Remotes out;
  FrameInput::Pads pads;
  for (uint32_t f = 0; f < 3; ++f) host.Frame(f, out, pads);  // hashes frames 0 to 2 as 7
  const Netplay::Address guest1{0x7F000001u, 4001};
  // The host keeps its state from one feed to the next, so the order of the cases matters. A
  // failed ASSERT leaves just this lambda, not the test.
  auto feed = [&](const char* name) {
    const std::vector<uint8_t> bytes = ReadBytes(dir.path / (std::string(name) + ".bin"));
    ASSERT_FALSE(bytes.empty()) << name;
    host.HandleDatagram(guest1, bytes.data(), bytes.size());
  };
  NetplayWire::Record rec;

  feed("version_1");
  EXPECT_FALSE(host.StoredRecord(1, 7, rec));

  testing::internal::CaptureStderr();
  feed("good");
  const std::string log = testing::internal::GetCapturedStderr();
  // The last frame held for slot 1 is now 5, by way of the repeat checked below.
  EXPECT_EQ(host.HeldThrough(1), 5);
  ASSERT_TRUE(host.StoredRecord(1, 4, rec));
  EXPECT_EQ(rec.sample.buttons, 0x0400u);
  EXPECT_EQ(rec.pad.valid, 1);
  EXPECT_EQ(rec.pad.status.button, 0x0100);
  ASSERT_TRUE(host.StoredRecord(1, 5, rec));
  EXPECT_EQ(rec.sample.buttons, 0x0400u) << "a repeat copies the frame before";
  EXPECT_EQ(host.GetStatus().desyncFrame, 2u) << "its hash of frame 2 differs from ours";
  EXPECT_NE(log.find("DESYNC - player 2's memory differs from ours at frame 2"), std::string::npos) << log;

  feed("repeat_first");
  // Frame 6 must still be missing at this point, since the cut_tail case below shows that it is
  // the one to store it.
  EXPECT_FALSE(host.StoredRecord(1, 6, rec));

  feed("foreign_block");
  // Slot 2 is a real player in this session of three, so the block is not refused for a slot out
  // of range; it came from player 2, who has no say over player 3's input.
  EXPECT_FALSE(host.StoredRecord(2, 3, rec));

  feed("cut_tail");
  EXPECT_TRUE(host.StoredRecord(1, 6, rec)) << "records before the cut stay";
  EXPECT_EQ(host.GetStatus().desyncFrame, 2u) << "a cut closing is not used";

  // Another address claiming to be player 2 is ignored and never re-points the entry.
  testing::internal::CaptureStderr();
  std::vector<uint8_t> bytes = ReadBytes(dir.path / "good.bin");
  // Just the IP differs from guest1's, the port being the same, so comparing ports would not be
  // enough. The datagram goes in twice and the log must hold a single line.
  host.HandleDatagram(Netplay::Address{0x0A000001u, 4001}, bytes.data(), bytes.size());
  host.HandleDatagram(Netplay::Address{0x0A000001u, 4001}, bytes.data(), bytes.size());
  const std::string foreign = testing::internal::GetCapturedStderr();
  EXPECT_EQ(foreign, "[runtime] netplay: ignoring player 2 from 10.0.0.1:4001\n");
}

}  // namespace
