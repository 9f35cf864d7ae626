// The lobby against KXPL peers written from the packet format
// (tests/netplay/kxpl.py): python-encoded members fed to our host, and a
// python-encoded host fed to our member, every packet we send decoded by the
// same oracle. Runs in a network namespace of its own, since Host binds the
// lobby port and the host announces by broadcast.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <fstream>
#include <thread>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/known_devices.h"
#include "tests/netplay/lobby_peer_support.h"
#include "tests/support/files.h"

using namespace lobby_test;
using NetplayLobby::Phase;
using NetplayLobby::Type;
using corvath::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Relative to the NAND root. The same string serves as the place on disk and as the save's name in
// the bundle, so the file lists checked below are compared against it.
constexpr char kSave[] = "title/00010000/4b4c5a50/data/plorvik.sav";

// Gives the inside of a request object without its braces. The name is pasted in as it is, so a
// caller that wants control bytes or a backslash in it writes the JSON escapes itself.
std::string Join(const std::string& name, uint32_t token, uint64_t room) {
  return "\"type\":\"JoinRequest\",\"value\":" + std::to_string(room) + ",\"name\":\"" + name +
         "\",\"token\":" + std::to_string(token);
}

// A hosted room with a NAND root holding a save of the given size.
struct HostRoom : TestLobby {
  // Hosts as part of construction. A test that needs a card folder sets it afterwards, which is
  // early enough because the bundle is put together at Start.
  explicit HostRoom(uint8_t players, size_t saveSize = 1000) {
    fs::create_directories((nand.path / kSave).parent_path());
    std::ofstream(nand.path / kSave, std::ios::binary) << std::string(saveSize, 's');
    // Captures this, so a HostRoom must stay where it was built; a copy or a move would leave the
    // callback pointing at the old object.
    state.nandRoot = [this] { return nand.path; };
    state.Host(players, 1);
  }
  // Runs before the members go: nand is destroyed ahead of the TestLobby base that holds the
  // state, so the room is stopped while its NAND folder still exists.
  ~HostRoom() { state.Stop(); }
  // Empties sent first, so afterwards it holds just what this one join caused, and tests go on to
  // read the RoomState from it. Unless exactly one JoinReply came back the result is empty, and
  // at() on it throws.
  Fields Reply(const Netplay::Address& from, const std::string& name, uint32_t token) {
    sent.clear();
    Feed(from, Encode(Join(name, token, state.roomId)));
    const auto replies = Decode(Of(Type::JoinReply));
    return replies.size() == 1 ? replies[0] : Fields{};
  }
  TempDir nand{"corvath-lobby-nand"};
};

TEST(LobbyHeader, BrokenHeadersAreIgnoredAndTheReservedFieldIsNot) {
  HostRoom room(2);
  ASSERT_EQ(room.state.phase, Phase::Hosting);
  // shape is appended to the Probe's fields and either damages the header or changes a field in
  // it; answered tells whether one RoomInfo must come back.
  struct Case {
    const char* shape;
    bool answered;
  } cases[] = {
      {"\"cut\":15", false},
      {"\"magic\":\"KXPN\"", false},
      {"\"version\":2", false},
      {"\"reserved\":48879", true},
      {"\"value\":12345", true},  // a Probe's value is not looked at
  };
  uint32_t sender = 0x7F000010;
  for (const Case& c : cases) {
    room.sent.clear();
    room.Feed({sender++, 4000}, Encode(std::string("\"type\":\"Probe\",") + c.shape));
    const auto answers = Decode(room.Of(Type::RoomInfo));
    EXPECT_EQ(answers.size(), c.answered ? 1u : 0u) << c.shape;
    if (!answers.empty()) {
      // The answer carries the room's own id, also when the Probe came with 12345 in that field.
      EXPECT_EQ(answers[0].at("value"), std::to_string(room.state.roomId));
      EXPECT_EQ(answers[0].at("max"), "2");
      EXPECT_EQ(answers[0].at("players"), "1");
      EXPECT_EQ(answers[0].at("open"), "1");
      EXPECT_EQ(answers[0].at("complete"), "1");
    }
  }
}

TEST(LobbyHost, RoomSizesAndABusyPort) {
  // A room has 2 to 4 places, the host's included: 0 and 1 are raised to 2, 3 stays, 7 is lowered
  // to 4. Each room is gone at the end of its turn, which frees the lobby port for the next one.
  for (const auto& [asked, size] : {std::pair<uint8_t, uint8_t>{0, 2}, {1, 2}, {3, 3}, {7, 4}}) {
    HostRoom room(asked);
    EXPECT_EQ(room.state.maxPlayers, size) << int(asked);
    EXPECT_EQ(room.state.roomName, Netplay::DeviceName() + "'s room");
  }
  // Takes the lobby port after the loop has given it up and keeps it to the end of the test, so
  // the next room cannot bind it.
  Netplay::UdpSocket other;
  ASSERT_TRUE(other.Open(NetplayLobby::kLobbyPort));
  HostRoom room(2);
  EXPECT_EQ(room.state.phase, Phase::Failed);
  EXPECT_EQ(room.state.message, "Another program is using the LAN play port (UDP 52130).");
  // A room that could not open has no id, so 0 stands for no room.
  EXPECT_EQ(room.state.roomId, 0u);
}

TEST(LobbyHost, LeavingMembersAndStopping) {
  {
    // Everyone leaving during the transfer still launches (as specified).
    HostRoom room(2);
    room.Reply(At("127.0.0.1:4001"), "A", 1);
    // With one member in the room Start goes to Transfer and waits for that member's save. Its
    // Leave takes away the last one to wait for, and the next Tick moves on to Launching.
    room.state.Start();
    EXPECT_TRUE(room.state.plan.host.empty()) << "the host's plan has no host";
    room.Feed(At("127.0.0.1:4001"), Encode("\"type\":\"Leave\",\"value\":" + std::to_string(room.state.roomId)));
    room.Tick();
    EXPECT_EQ(room.state.phase, Phase::Launching);
    // Ten RestartNow rounds, 60 ms apart, then the plan is ready.
    for (int i = 0; i < 10; ++i) {
      room.Advance(60ms);
      room.Tick();
    }
    NetplayLobby::Plan plan;
    EXPECT_TRUE(room.state.TakePlan(plan));
  }
  // leave tells whether Stop must send the member a Leave in that phase. Once the room is
  // launching, Stop sends none.
  struct Case {
    Phase phase;
    bool leave;
  } cases[] = {{Phase::Hosting, true}, {Phase::Transfer, true}, {Phase::Launching, false}};
  for (const Case& c : cases) {
    HostRoom room(2);
    room.Reply(At("127.0.0.1:4001"), "A", 1);
    // Set by hand, so that just Stop's own choice is tested and not the way into the phase. The
    // join before it is needed, since a Leave has to have a receiver.
    room.state.phase = c.phase;
    room.sent.clear();
    room.state.Stop();
    EXPECT_EQ(room.Of(Type::Leave).size(), c.leave ? 1u : 0u) << int(c.phase);
    EXPECT_EQ(room.state.phase, Phase::Idle);
  }
  // The member's side of the same question: it says goodbye from InRoom, but not once the transfer
  // has begun.
  for (Phase phase : {Phase::InRoom, Phase::Transfer}) {
    TestLobby member;
    member.state.socket.Open(0);
    member.state.phase = phase;
    member.state.joinedRoom = 5;
    member.state.hostAddress = At("127.0.0.1:52130");
    member.state.Stop();
    EXPECT_EQ(member.Of(Type::Leave).size(), phase == Phase::InRoom ? 1u : 0u);
  }
}

TEST(LobbyHost, JoinResultsAndSlots) {
  HostRoom room(2);
  const Netplay::Address ana = At("127.0.0.1:4001"), bo = At("127.0.0.1:4002"), cy = At("127.0.0.1:4003");
  // The steps share one room and depend on their order. Of its two places the host has one, so Ana
  // takes slot 1 and Bo finds it full. A refusal carries slot 0, which is the host's and so no
  // member's.
  struct Step {
    Netplay::Address from;
    const char* name;
    uint32_t token;
    bool start;  // Start the room before this step
    const char* result;
    const char* slot;
  } steps[] = {
      {ana, "Ana", 11, false, "0", "1"},
      {bo, "Bo", 12, false, "1", "0"},   // full
      {ana, "Ana", 13, false, "0", "1"},  // a rejoin keeps its slot
      {cy, "Cy", 14, true, "2", "0"},     // started
      {ana, "Ana", 15, false, "0", "1"},
  };
  for (const Step& s : steps) {
    // Starting here and not before the loop lets the earlier steps meet an open room. Ana's last
    // step then shows that a member may still rejoin during Transfer, though its token has changed
    // from 13 to 15.
    if (s.start) {
      room.state.Start();
      ASSERT_EQ(room.state.phase, Phase::Transfer) << room.state.message;
    }
    const Fields reply = room.Reply(s.from, s.name, s.token);
    // A missing reply gives an empty map; the count() guard turns that into a readable "none"
    // mismatch where at() would throw and end the test.
    EXPECT_EQ(reply.count("result") ? reply.at("result") : "none", s.result) << s.name << s.token;
    EXPECT_EQ(reply.count("slot") ? reply.at("slot") : "none", s.slot) << s.name << s.token;
    // The token comes back in refusals too, so a member can match the answer to its request.
    EXPECT_EQ(reply.count("token") ? reply.at("token") : "none", std::to_string(s.token));
    // An accepting answer is followed by the room's state; a refusal by nothing.
    EXPECT_EQ(room.Of(Type::RoomState).empty(), std::string(s.result) != "0");
  }
  const auto states = Decode(room.Of(Type::RoomState));
  ASSERT_FALSE(states.empty());
  // Entries are slot:name, joined by commas. substr(1) drops the host's slot digit, so the
  // comparison starts at the colon.
  EXPECT_EQ(states[0].at("members").substr(1), ":" + Netplay::DeviceName() + ",1:Ana");
}

TEST(LobbyHost, ThisGamesCardFilesGoAlongInRoundsOf128) {
  TempDir cards("corvath-lobby-cards");
  // 6 + 299994 = 300000 bytes, the size listed in the bundle below. The other two files must stay
  // out: one has another game's id in name and content, the other has the right id but is no .gci
  // file.
  std::ofstream(cards.path / "01-GZ9E-a.gci", std::ios::binary) << "GZ9E4W" << std::string(299994, 'c');
  std::ofstream(cards.path / "02-GXXE-b.gci", std::ios::binary) << "GXXE4W other game";
  std::ofstream(cards.path / "notes.txt", std::ios::binary) << "GZ9E but no card file";
  HostRoom room(2);
  room.state.cardFolder = [&] { return cards.path; };
  const Netplay::Address a = At("127.0.0.1:4001");
  room.Reply(a, "A", 1);
  room.state.Start();
  ASSERT_EQ(room.state.phase, Phase::Transfer) << room.state.message;
  EXPECT_EQ(room.state.bundleFiles, (std::vector<std::pair<std::string, uint32_t>>{{kSave, 1000}, {"card/01-GZ9E-a.gci", 300000}}));
  // One flag per 1024-byte chunk of the whole bundle: 1000 + 300000 = 301000 bytes fill 293 chunks
  // and leave 968 bytes for a 294th.
  EXPECT_EQ(room.state.members[0].acked.size(), 294u);
  // Phase 5 is Transfer as a member reports it, 4 is InRoom. The text ends at "words": so that
  // each use can add a bitmap of its own.
  const std::string status = "\"type\":\"MemberStatus\",\"value\":" + std::to_string(room.state.roomId) +
                             ",\"echo\":0,\"held\":0,\"phase\":5,\"words\":";
  // The host sends chunks to a member after that member has reported Transfer. The bitmap of one
  // zero word says that nothing has arrived yet.
  room.Feed(a, Encode(status + "[0]"));
  room.sent.clear();
  room.Tick();
  EXPECT_EQ(room.Of(Type::SaveChunk).size(), 128u);
  // The first 128 acknowledged: the next round goes on from there.
  room.Feed(a, Encode(status + "[4294967295,4294967295,4294967295,4294967295]"));
  room.sent.clear();
  room.Advance(120ms);
  room.Tick();
  const auto next = Decode(room.Of(Type::SaveChunk));
  ASSERT_EQ(next.size(), 128u);
  // Four words of 32 set bits acknowledge chunks 0 to 127, so the first missing one is chunk 128,
  // at byte 131072.
  EXPECT_EQ(next[0].at("offset"), std::to_string(128 * 1024));

  // Frees the lobby port. room is still in scope, so without this the second room could not bind
  // it and would end up Failed.
  room.state.Stop();
  // 6 + 4194304 - 5 = 4194305 bytes, one more than the 4 MiB allowed for cards. Start refuses it
  // and the room stays in Hosting, still open to members.
  std::ofstream(cards.path / "01-GZ9E-a.gci", std::ios::binary) << "GZ9E4W" << std::string((4 << 20) - 5, 'c');
  HostRoom big(2);
  big.state.cardFolder = [&] { return cards.path; };
  big.Reply(a, "A", 1);
  big.state.Start();
  EXPECT_EQ(big.state.phase, Phase::Hosting);
  EXPECT_EQ(big.state.message, "The save is too big to send.") << "the card part is at most 4 MiB";
}

TEST(LobbyHost, AnnouncementsAndSilentMembers) {
  HostRoom room(3);
  // Two different device addresses. The first target below has A's address with another port and
  // is still left out, so members are matched by address alone.
  const Netplay::Address a = At("127.0.0.1:4001"), b = At("127.0.0.2:4002");
  room.Reply(a, "A", 1);
  room.Reply(b, "B", 2);
  // The second target names no port and gets the lobby port, as the expected list shows.
  room.state.targets = {At("127.0.0.1:52130"), At("100.64.0.7")};
  room.sent.clear();
  room.Advance(1001ms);
  room.Tick();
  // Not to a member's device, and no broadcast here (no interface in this namespace has one).
  std::vector<std::string> to;
  for (const Sent& s : room.Of(Type::RoomInfo)) to.push_back(Netplay::ToString(s.to));
  EXPECT_EQ(to, (std::vector<std::string>{"100.64.0.7:52130"}));
  // One copy for each of the two members.
  EXPECT_EQ(room.Of(Type::RoomState).size(), 2u) << "the half-second state round";
  // B keeps talking, A falls silent for more than 6 s and is dropped.
  room.Advance(5000ms);
  // No Tick may come between the Advance above and this status. The clock stands at 6001 ms, and a
  // Tick now would drop B along with A. B is heard here, so at 7001 ms A has been silent for 7001
  // ms and B for 1000.
  room.Feed(b, Encode("\"type\":\"MemberStatus\",\"value\":" + std::to_string(room.state.roomId) +
                      ",\"echo\":0,\"held\":0,\"phase\":4"));
  room.Advance(1000ms);
  room.sent.clear();
  room.Tick();
  ASSERT_EQ(room.state.members.size(), 1u);
  EXPECT_EQ(room.state.members[0].name, "B");
  const auto states = Decode(room.Of(Type::RoomState));
  ASSERT_FALSE(states.empty());
  // B keeps slot 2 after A has left slot 1; slots do not move up in the lobby.
  EXPECT_EQ(states[0].at("members"), "0:" + Netplay::DeviceName() + ",2:B");
}

TEST(LobbyHost, NamesFromPacketsAreLoggedPrintable) {
  HostRoom room(3);
  testing::internal::CaptureStderr();
  // The name that arrives is the bytes 01, FF, a newline, and then a backslash followed by the
  // plain text x41. The backslash is itself written as \x5C, so a name cannot pass off its own
  // text as an escape made by the log.
  room.Reply(At("127.0.0.1:4001"), "A\\u0001\\u00ff\\n\\\\x41", 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[runtime] netplay: A\\x01\\xFF\\x0A\\x5Cx41 joined the room as player 2 (127.0.0.1:4001)\n"),
            std::string::npos)
      << log;
  // Input and expected output. Well-formed UTF-8 passes unchanged; in the broken sequences each
  // byte becomes \xNN. The last input is built with its length, 4, because its zero byte would
  // otherwise end it after the a.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},  // kept
      {"\xC0\x80", "\\xC0\\x80"},                      // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},              // a surrogate
      {"\xE2\x82", "\\xE2\\x82"},                      // cut short
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},      // past U+10FFFF
      {std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NetplayLobby::Printable(in), out);
}

TEST(LobbyHost, AGapIsFilledAndAGapMemberStaysInTheRoomThroughStart) {
  HostRoom room(4);
  const Netplay::Address a = At("127.0.0.1:4001"), b = At("127.0.0.1:4002"), c = At("127.0.0.1:4003"),
                         d = At("127.0.0.1:4004");
  EXPECT_EQ(room.Reply(a, "A", 1).at("slot"), "1");
  EXPECT_EQ(room.Reply(b, "B", 2).at("slot"), "2");
  EXPECT_EQ(room.Reply(c, "C", 3).at("slot"), "3");
  // Opens slot 2 between A and C. D takes it below, where going on from the highest slot would
  // have given 4, and then leaves again, so the room starts with slots 1 and 3 taken.
  room.Feed(b, Encode("\"type\":\"Leave\",\"value\":" + std::to_string(room.state.roomId)));
  ASSERT_EQ(room.state.members.size(), 2u);
  EXPECT_EQ(room.Reply(d, "D", 4).at("slot"), "2") << "the lowest free slot";
  room.Feed(d, Encode("\"type\":\"Leave\",\"value\":" + std::to_string(room.state.roomId)));

  // Member C (lobby slot 3) as our own member lobby.
  TestLobby member;
  member.state.phase = Phase::InRoom;
  member.state.joinedRoom = room.state.roomId;
  member.state.hostAddress = At("127.0.0.1:52130");
  member.state.slot = 3;
  // Counts as having just heard the host; the member gives up on a host that has been silent for
  // more than 6 s.
  member.state.lastHostHeard = member.now;
  // Cleared before Start, so that the order of everything sent from then on can be checked.
  room.sent.clear();
  room.state.Start();
  ASSERT_EQ(room.state.phase, Phase::Transfer);
  // Past the half-second state round, so both the RoomState and the SessionStart are due.
  room.Advance(600ms);
  room.Tick();
  std::vector<Sent> toC;
  // Only the packets for C, since the SessionStart tells each member its own slot. They are fed to
  // the member below in the order they were sent.
  for (const Sent& s : room.sent)
    if (s.to == c) toC.push_back(s);
  const auto decoded = Decode(toC);
  ASSERT_GE(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].at("type"), "RoomState") << "the state goes out before the plan";
  for (const Sent& s : toC) member.Feed(member.state.hostAddress, s.bytes);
  EXPECT_EQ(member.state.phase, Phase::Transfer) << member.state.message;
  // The session numbers its players without gaps: the host is 0, A is 1, and C, in lobby slot 3,
  // becomes 2.
  EXPECT_EQ(member.state.plan.slot, 2) << "session slots are 1, 2, 3 in slot order";
  EXPECT_EQ(member.state.slot, 3) << "the lobby slot stays";
  for (const Fields& f : decoded)
    if (f.at("type") == "SessionStart") {
      EXPECT_EQ(f.at("slot"), "2");
      EXPECT_EQ(f.at("names"), Netplay::DeviceName() + ",A,C");
      EXPECT_EQ(f.at("files"), std::string(kSave) + ":1000");
    }
}

TEST(LobbyHost, DelayFollowsTheWorstRoundTrip) {
  // Round trip in milliseconds and the input delay in frames it must give. 0, 11 and 12 ms all
  // stay at 2 frames; a longer trip raises the delay, up to 8 at 300 ms.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 2}, {11, 2}, {12, 2}, {46, 3}, {80, 4}, {300, 8}};
  for (const auto& [rtt, delay] : cases) {
    HostRoom room(2);
    const Netplay::Address a = At("127.0.0.1:4001");
    room.Reply(a, "A", 1);
    const auto states = Decode(room.Of(Type::RoomState));
    ASSERT_EQ(states.size(), 1u);
    const uint32_t clock = uint32_t(std::stoul(states[0].at("clock")));
    // The echo below is clock - rtt in unsigned numbers. A clock smaller than rtt would wrap
    // around to a huge value.
    ASSERT_GT(clock, rtt);
    // The member echoes the clock as if it had been sent rtt ms earlier and held for none of it.
    room.Feed(a, Encode("\"type\":\"MemberStatus\",\"value\":" + std::to_string(room.state.roomId) +
                        ",\"echo\":" + std::to_string(clock - rtt) + ",\"held\":0,\"phase\":4"));
    // The test clock has not moved since the RoomState, so the host finds its present clock less
    // the echo less the time held: for 46 that is clock - (clock - 46) - 0.
    EXPECT_EQ(room.state.members[0].rttMs, rtt);
    room.state.Start();
    EXPECT_EQ(room.state.plan.delay, delay) << rtt;
  }
}

TEST(LobbyHost, AProbeShares16DevicesAndTheBundleLimitHolds) {
  {
  // In a block of its own, so that the room is gone and the lobby port free when the rooms below
  // are hosted.
  HostRoom room(2);
  std::string list;
  for (int i = 1; i <= 40; ++i) list += std::string(i > 1 ? "," : "") + "\"100.64.1." + std::to_string(i) + "\"";
  room.Feed(At("127.0.0.1:4000"), Encode("\"type\":\"Probe\",\"shared\":[" + list + "]"));
  // Of the 40 addresses the first 16 are taken, in the order of the list. This bounds what a
  // single Probe can add.
  ASSERT_EQ(room.state.targets.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(room.state.targets[size_t(i)], At(("100.64.1." + std::to_string(i + 1)).c_str()));
  // A second Probe within 250 ms from the same address gets no answer.
  room.sent.clear();
  room.Feed(At("127.0.0.1:4000"), Encode("\"type\":\"Probe\""));
  EXPECT_TRUE(room.Of(Type::RoomInfo).empty());
  // Exactly 250 ms is enough; the pause ends at that mark and not after it.
  room.Advance(250ms);
  room.Feed(At("127.0.0.1:4000"), Encode("\"type\":\"Probe\""));
  EXPECT_EQ(room.Of(Type::RoomInfo).size(), 1u);
  }

  // 131072 = 128 * 1024, the most the NAND files may come to, and one byte more.
  for (const auto& [size, ok] : {std::pair<size_t, bool>{131072, true}, {131073, false}}) {
    HostRoom sized(2, size);
    sized.Reply(At("127.0.0.1:4001"), "A", 1);
    sized.state.Start();
    EXPECT_EQ(sized.state.phase, ok ? Phase::Transfer : Phase::Hosting) << size;
    EXPECT_EQ(sized.state.message, ok ? "Sending your save to everyone..." : "The save is too big to send.");
    if (!ok) continue;
    // Once the member reports Transfer with an empty bitmap, one round sends all 128 chunks.
    sized.Feed(At("127.0.0.1:4001"), Encode("\"type\":\"MemberStatus\",\"value\":" + std::to_string(sized.state.roomId) +
                                            ",\"echo\":0,\"held\":0,\"phase\":5,\"words\":[0,0,0,0]"));
    sized.sent.clear();
    sized.Tick();
    const auto chunks = Decode(sized.Of(Type::SaveChunk));
    ASSERT_EQ(chunks.size(), 128u);
    // The last chunk starts at 127 * 1024 = 130048 and is full, as 131072 divides evenly by 1024.
    EXPECT_EQ(chunks[127].at("offset"), "130048");
    EXPECT_EQ(chunks[127].at("length"), "1024");
    // A bitmap of 4 words with chunks 0 and 127 set, then one word: the rest counts as missing.
    sized.Feed(At("127.0.0.1:4001"), Encode("\"type\":\"MemberStatus\",\"value\":" + std::to_string(sized.state.roomId) +
                                            ",\"echo\":0,\"held\":0,\"phase\":5,\"words\":[1,0,0,2147483648]"));
    EXPECT_TRUE(sized.state.members[0].acked[0]);
    // 2147483648 is bit 31 of the fourth word: 3 * 32 + 31 = 127.
    EXPECT_TRUE(sized.state.members[0].acked[127]);
    sized.Feed(At("127.0.0.1:4001"), Encode("\"type\":\"MemberStatus\",\"value\":" + std::to_string(sized.state.roomId) +
                                            ",\"echo\":0,\"held\":0,\"phase\":5,\"words\":[1]"));
    EXPECT_TRUE(sized.state.members[0].acked[0]);
    // A status replaces the whole record and is not added to the earlier one. Chunk 127, set a
    // moment ago, is missing again because the one-word bitmap does not reach it.
    EXPECT_FALSE(sized.state.members[0].acked[127]);
  }
}

TEST(LobbyBodies, WritersCutAndReadersKeep) {
  TestLobby host;
  host.state.roomId = 5;
  host.state.phase = Phase::Hosting;
  host.state.maxPlayers = 3;
  host.state.roomName = std::string(80, 'r');
  for (uint32_t i = 0; i < 11; ++i) host.state.ownIps.push_back(0xC0A80100 + i);
  const auto decoded = Decode({{{}, NetplayLobby::Packet(Type::RoomInfo, 5, NetplayLobby::RoomInfoBody(host.state))}});
  ASSERT_EQ(decoded.size(), 1u);
  // The writer cuts the 80 characters to 63. The reader does not apply that limit: further down it
  // takes names of 200 whole.
  EXPECT_EQ(decoded[0].at("room"), std::string(63, 'r'));
  EXPECT_EQ(decoded[0].at("hostIps"),
            "192.168.1.0,192.168.1.1,192.168.1.2,192.168.1.3,192.168.1.4,192.168.1.5,192.168.1.6,192.168.1.7");
  EXPECT_EQ(decoded[0].at("complete"), "1");

  TestLobby member;
  member.state.phase = Phase::InRoom;
  member.state.joinedRoom = 5;
  member.state.hostAddress = At("127.0.0.1:52130");
  member.state.slot = 1;
  const std::string longName(200, 'n');
  member.Feed(member.state.hostAddress,
              Encode("\"type\":\"RoomState\",\"value\":5,\"whole\":true,\"max\":2,\"members\":[[0,\"" + longName +
                     "\"],[1,\"me\"]],\"room\":\"" + longName + "\",\"clock\":7"));
  ASSERT_EQ(member.state.roomMembers.size(), 2u);
  EXPECT_EQ(member.state.roomMembers[0].name, longName);
  EXPECT_EQ(member.state.roomName, longName);
  EXPECT_EQ(member.state.hostClock, 7u);

  NetplayLobby::Plan plan;
  // The bytes are dealt out in list order by size: a gets 1 and 2, b gets 3, then a comes again
  // and gets 4 and 5, which replace its first two.
  NetplayLobby::FillPlanFiles(plan, {1, 2, 3, 4, 5}, {{"a", 2}, {"b", 1}, {"a", 2}});
  EXPECT_EQ(plan.files.at("a"), (std::vector<uint8_t>{4, 5})) << "the later entry of a path wins";
  EXPECT_EQ(plan.files.at("b"), (std::vector<uint8_t>{3}));
}

// Our member against a python-encoded host.
struct Browser : TestLobby {
  Browser() { state.phase = Phase::Browsing; }
  // extra goes on right after a comma, so it must hold at least one more field.
  void Info(const char* from, uint64_t id, const std::string& extra) {
    Feed(At(from), Encode("\"type\":\"RoomInfo\",\"value\":" + std::to_string(id) +
                          ",\"room\":\"R\",\"host\":\"H\",\"max\":2,\"players\":1,\"open\":1," + extra));
  }
};

TEST(LobbyMember, RoomInfosCutOrHeardTwice) {
  Browser b;
  // Cut inside the host list: dropped.
  b.Info("192.168.1.20:52130", 7, "\"hostIps\":[\"100.64.0.20\",\"192.168.1.20\"],\"cut\":30");
  EXPECT_TRUE(b.state.rooms.empty());
  // Cut inside the shared devices: used with the one that fits.
  b.Info("192.168.1.20:52130", 7, "\"hostIps\":[\"192.168.1.20\"],\"shared\":[\"100.64.0.30\",\"100.64.0.31\"],\"cut\":36");
  ASSERT_EQ(b.state.rooms.size(), 1u);
  // Shared devices join the addresses that a browsing member probes.
  EXPECT_EQ(b.state.targets, (std::vector<Netplay::Address>{At("100.64.0.30")}));
  // The same room through Tailscale keeps its LAN route.
  b.Info("100.64.0.9:52130", 7, "\"hostIps\":[]");
  // Rooms are told apart by their id, not by the sender: 7 from a second address is still one
  // entry.
  ASSERT_EQ(b.state.rooms.size(), 1u);
  EXPECT_EQ(b.state.rooms[0].room.address, "192.168.1.20:52130");
  EXPECT_FALSE(b.state.rooms[0].room.tailscale);
  // Heard through Tailscale first, then on the LAN: the LAN route replaces it.
  b.Info("100.64.0.9:52130", 8, "\"hostIps\":[]");
  EXPECT_TRUE(b.state.rooms[1].room.tailscale);
  b.Info("192.168.1.21:52130", 8, "\"hostIps\":[]");
  EXPECT_EQ(b.state.rooms[1].room.address, "192.168.1.21:52130");
  EXPECT_FALSE(b.state.rooms[1].room.tailscale);
  const auto snap = b.state.Get();
  ASSERT_EQ(snap.rooms.size(), 2u);
  // The snapshot turns the order round; the state itself keeps rooms in the order they were found,
  // which is why room 8 is rooms[1] above.
  EXPECT_EQ(snap.rooms[0].id, 8u) << "newest first";
}

struct Member : TestLobby {
  Member() {
    state.phase = Phase::InRoom;
    state.joinedRoom = 99;
    state.hostAddress = At("192.168.1.20:52130");
    state.slot = 1;
    state.lastHostHeard = now;
  }
  void FromHost(const std::string& request) { Feed(state.hostAddress, Encode(request)); }
  // files is a list of [path,size] pairs without the outer brackets, and hash covers the bytes of
  // all files in that order. The default 0 suits tests that do not get as far as checking the
  // bundle.
  void Start(const std::string& files, uint64_t hash = 0) {
    FromHost("\"type\":\"SessionStart\",\"value\":99,\"session\":5,\"players\":2,\"slot\":1,\"delay\":3,\"file\":0,"
             "\"names\":[\"H\",\"M\"],\"files\":[" + files + "],\"hash\":" + std::to_string(hash));
  }
};

TEST(LobbyMember, SessionStartsOutsideTheBundleRulesAreIgnored) {
  const std::string nand = "\"title/00010000/4b4c5a50/data/plorvik.sav\"";
  // Sizes are added up per part: the NAND files may come to 131072 bytes, so 131000 + 73 is one
  // too many, while card files have their own 4194304. Paths that climb out, hidden card names and
  // a NAND file other than the known ones refuse the whole start.
  const struct {
    std::string files;
    bool taken;
  } cases[] = {
      {"[" + nand + ",131073]", false},
      {"[" + nand + ",131072]", true},
      {"[" + nand + ",131000],[\"title/00000001/00000002/data/setting.txt\",73]", false},
      {"[\"../escape\",4]", false},
      {"[\"title/00010000/4b4c5a50/data/other.bin\",4]", false},
      {"[\"card/01-GZ9E-x.gci\",4194304]", true},
      {"[\"card/01-GZ9E-x.gci\",4194305]", false},
      {"[\"card/../x.gci\",4]", false},
      {"[\"card/.hidden\",4]", false},
  };
  for (const auto& c : cases) {
    // A new member for each case, since an accepted start takes it out of InRoom.
    Member m;
    m.Start(c.files);
    EXPECT_EQ(m.state.phase, c.taken ? Phase::Transfer : Phase::InRoom) << c.files;
  }
  // From another port of the host, or for another room: not the host.
  Member m;
  // A Leave from the real host would end in Failed, so staying InRoom shows that each packet was
  // dropped: this one for its port, the next for its room.
  m.Feed(At("192.168.1.20:52131"), Encode("\"type\":\"Leave\",\"value\":99"));
  m.Feed(m.state.hostAddress, Encode("\"type\":\"Leave\",\"value\":98"));
  EXPECT_EQ(m.state.phase, Phase::InRoom);
}

TEST(LobbyMember, SessionStartsNoSessionCouldRunAreIgnored) {
  // Accepted are 2 to 4 players, a slot from 1 to players - 1, a delay from 1 to 30 frames and
  // exactly one name per player. The cases sit on both sides of these bounds.
  struct Case {
    int players, slot, delay;
    std::vector<std::string> names;
    bool taken;
  } cases[] = {
      {2, 0, 3, {"H", "M"}, false},             // a second host
      {2, 2, 3, {"H", "M"}, false},             // slot = players
      {1, 1, 3, {"H"}, false},
      {5, 1, 3, {"H", "M", "A", "B", "C"}, false},
      {2, 1, 0, {"H", "M"}, false},
      {2, 1, 31, {"H", "M"}, false},
      {2, 1, 3, {"H"}, false},                  // names unlike players
      {2, 1, 3, {"H", "M", "X"}, false},
      {4, 3, 3, {"H", "A", "B", "M"}, true},    // the last slot of four
      {2, 1, 1, {"H", "M"}, true},
      {3, 2, 30, {"H", "A", "M"}, true},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const std::string& n : c.names) names += (names.empty() ? "\"" : ",\"") + n + "\"";
    Member m;
    // The hash sent is that of zero bytes, to match the empty file list; with any other the bundle
    // would not verify.
    m.FromHost("\"type\":\"SessionStart\",\"value\":99,\"session\":5,\"players\":" + std::to_string(c.players) +
               ",\"slot\":" + std::to_string(c.slot) + ",\"delay\":" + std::to_string(c.delay) +
               ",\"file\":0,\"names\":[" + names + "],\"files\":[],\"hash\":" +
               std::to_string(XXH3_64bits(nullptr, 0)));
    const std::string what = std::to_string(c.players) + "/" + std::to_string(c.slot) + "/" + std::to_string(c.delay) +
                             "/" + std::to_string(c.names.size());
    EXPECT_EQ(m.state.phase, c.taken ? Phase::Transfer : Phase::InRoom) << what;
    // A refused start leaves the plan untouched, so its session id is still 0.
    EXPECT_EQ(m.state.plan.sessionId, c.taken ? 5u : 0u) << what;
    if (!c.taken) continue;
    EXPECT_EQ(m.state.plan.slot, c.slot) << what;
    // An empty bundle is complete at once; the plan becomes ready on RestartNow.
    m.Advance(150ms);
    // The bundle is checked in Tick, so this has to run before RestartNow can make the plan ready.
    m.Tick();
    m.FromHost("\"type\":\"RestartNow\",\"value\":99");
    NetplayLobby::Plan plan;
    EXPECT_TRUE(m.state.TakePlan(plan)) << what;
    EXPECT_EQ(plan.delay, uint32_t(c.delay));
  }
}

TEST(LobbyHost, OnlyMembersThatGotTheSaveAreRemembered) {
  TempDir data("corvath-lobby-hosts");
  // Known devices are kept in the user data folder. Pointing it at a temporary one keeps the real
  // list out of the test.
  RuntimeConfigFile::UseUserDataFolderForTesting(data.path);
  {
    // Seventy devices join and fall silent, four at a time.
    HostRoom room(4);
    for (uint32_t i = 0; i < 70; ++i) {
      const Netplay::Address from{0x64400100u + i, 4000};
      EXPECT_EQ(room.Reply(from, "J", i).at("result"), "0") << i;
      // Three members and the host fill the room of four. After each third join 6001 ms pass, just
      // over the silence limit, and the Tick empties it for the next three.
      if (i % 3 == 2) {
        room.Advance(6001ms);
        room.Tick();
        ASSERT_TRUE(room.state.members.empty());
      }
    }
  }
  EXPECT_TRUE(NetplayLobby::KnownDevices().empty());
  EXPECT_FALSE(fs::exists(NetplayLobby::HostsFile())) << "joins alone write nothing";
  // An entry made beforehand, to show that the member below is appended and that nothing already
  // listed gets lost.
  EXPECT_TRUE(NetplayLobby::AddKnownDevice("100.64.9.9"));

  // A member that takes the save and reports ready is remembered, once.
  HostRoom room(2);
  const Netplay::Address a = At("100.64.7.7:4001");
  room.Reply(a, "A", 1);
  room.state.Start();
  ASSERT_EQ(room.state.phase, Phase::Transfer);
  // Start on its own adds nobody; the list still holds the one entry made by hand.
  EXPECT_EQ(NetplayLobby::KnownDevices(), (std::vector<std::string>{"100.64.9.9"}));
  const std::string value = "\"value\":" + std::to_string(room.state.roomId);
  // The 1000-byte save is a single chunk, so bit 0 says that all of it arrived.
  room.Feed(a, Encode("\"type\":\"MemberStatus\"," + value + ",\"echo\":0,\"held\":0,\"phase\":5,\"words\":[1]"));
  // Sent twice, as a repeated datagram would be; the device must still be listed once.
  for (int i = 0; i < 2; ++i) room.Feed(a, Encode("\"type\":\"SaveReady\"," + value));
  room.Tick();
  EXPECT_EQ(room.state.phase, Phase::Launching);
  EXPECT_EQ(NetplayLobby::KnownDevices(), (std::vector<std::string>{"100.64.9.9", "100.64.7.7"}));
  // Waits at most 500 * 10 ms = 5 s for the refresh to end, so that it is not still at work when
  // the folder is switched back and the temporary one is deleted.
  for (int i = 0; i < 500 && NetplayLobby::RefreshRunning(); ++i) std::this_thread::sleep_for(10ms);
  RuntimeConfigFile::UseUserDataFolderForTesting({});
}

TEST(LobbyHost, ACardFileWhoseNameCannotTravelStopsTheStart) {
  TempDir cards("corvath-lobby-names");
  // File names of 255 and 250 bytes, with 4 of them for .gci. The bundle puts card/ in front: 260
  // bytes are past the 255 a path may have, 255 just fit.
  const std::string longest(255 - 4, 'n'), travels(250 - 4, 't');
  const auto card = [&](const std::string& stem) {
    // The folder is emptied first, so the card written last is the only one in it; the long name
    // would otherwise stop the second Start as well.
    fs::remove_all(cards.path);
    fs::create_directories(cards.path);
    std::ofstream(cards.path / (stem + ".gci"), std::ios::binary) << "GZ9E4W" << std::string(100, 'c');
  };
  card(longest);
  HostRoom room(2);
  room.state.cardFolder = [&] { return cards.path; };
  const Netplay::Address a = At("127.0.0.1:4001");
  room.Reply(a, "A", 1);
  room.state.Start();
  EXPECT_EQ(room.state.phase, Phase::Hosting);
  EXPECT_EQ(room.state.message, "Can't send the memory card file " + longest + ".gci: its name is too long.");
  room.sent.clear();
  room.Advance(1000ms);
  room.Tick();
  EXPECT_TRUE(room.Of(Type::SessionStart).empty()) << "nothing sent";

  // 250 bytes make a 255-byte bundle path, the most a reader takes: it goes whole.
  card(travels);
  // The same room starts again. The refusal left it in Hosting with its member, so no new join is
  // needed.
  room.state.Start();
  ASSERT_EQ(room.state.phase, Phase::Transfer) << room.state.message;
  room.sent.clear();
  room.Advance(250ms);
  room.Tick();
  const auto starts = Decode(room.Of(Type::SessionStart));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("complete"), "1");
  // 106 is the size of the card: 6 bytes of id and 100 of filling.
  EXPECT_NE(starts[0].at("files").find("card/" + travels + ".gci:106"), std::string::npos) << starts[0].at("files");
  // And a member of that room takes it.
  Member m;
  // The member takes packets for its own room only, so it must carry this host's id in place of
  // 99.
  m.state.joinedRoom = room.state.roomId;
  for (const Sent& s : room.Of(Type::SessionStart)) m.Feed(m.state.hostAddress, s.bytes);
  EXPECT_EQ(m.state.phase, Phase::Transfer);
}

TEST(LobbyMember, ChunksAreBoundedAndABadBundleIsFetchedAgain) {
  // Both totals make 128 chunks, but with 131071 the last one has 1023 bytes. A chunk must have
  // exactly the size its place calls for, so 1024 bytes are refused there.
  for (const auto& [total, accepted] : {std::pair<int, bool>{131072, true}, {131071, false}}) {
    Member m;
    m.Start("[\"title/00010000/4b4c5a50/data/plorvik.sav\"," + std::to_string(total) + "]");
    ASSERT_EQ(m.state.phase, Phase::Transfer);
    // Hex digits, two to a byte: 2048 of them make 1024 bytes of 0xAA.
    const std::string kilo(2048, 'a');
    m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":1000,\"data\":\"" + kilo + "\"");
    // Offset 1000 is not a multiple of 1024 and belongs to no chunk, so nothing is marked.
    EXPECT_FALSE(m.state.received[0]);
    m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":130048,\"data\":\"" + kilo + "\"");
    EXPECT_EQ(bool(m.state.received[127]), accepted) << total;
    // A datagram shorter than its length field claims is ignored.
    m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":0,\"length\":1024,\"data\":\"00\"");
    EXPECT_FALSE(m.state.received[0]);
  }

  Member m;
  const std::string bytes(2048, 'b');
  // Any hash unlike that of the 2048 bytes of 0xBB received below will do. It has to differ for
  // the member to throw the bundle away.
  m.Start("[\"title/00010000/4b4c5a50/data/plorvik.sav\",1024],[\"card/01-GZ9E-x.gci\",1024]",
          XXH3_64bits(bytes.data(), bytes.size()) + 1);
  for (int offset : {0, 1024})
    m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":" + std::to_string(offset) + ",\"data\":\"" + bytes + "\"");
  // Both chunks count as received until the Tick below compares the hash, so a wrong bundle shows
  // up there and not when its last chunk arrives.
  ASSERT_TRUE(m.state.received[0] && m.state.received[1]);
  m.Advance(150ms);
  m.Tick();
  EXPECT_FALSE(m.state.saveComplete);
  const auto status = Decode(m.Of(Type::MemberStatus));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].at("phase"), "5");
  // An empty bitmap makes the host send all of it again, and no SaveReady goes out, so the host
  // does not launch on a bad copy.
  EXPECT_EQ(status[0].at("words"), "0") << "nothing counts as received after a hash mismatch";
  EXPECT_TRUE(m.Of(Type::SaveReady).empty());
}

TEST(LobbyMember, AVerifiedBundleBecomesThePlanAndHostSilenceEndsTheRoom) {
  Member m;
  std::vector<uint8_t> bytes(1500);
  // Neighbouring bytes differ, so a file cut from the bundle at a wrong offset would not compare
  // equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  m.Start("[\"title/00010000/4b4c5a50/data/plorvik.sav\",1000],[\"card/01-GZ9E-x.gci\",500]",
          XXH3_64bits(bytes.data(), bytes.size()));
  m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":0,\"data\":\"" +
             Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024)) + "\"");
  // Chunks run across file borders. The card file covers bytes 1000 to 1499, so its first 24 come
  // from the chunk before and the other 476 from this one.
  m.FromHost("\"type\":\"SaveChunk\",\"value\":99,\"offset\":1024,\"data\":\"" +
             Hex(std::vector<uint8_t>(bytes.begin() + 1024, bytes.end())) + "\"");
  m.Advance(150ms);
  m.Tick();
  ASSERT_TRUE(m.state.saveComplete);
  EXPECT_EQ(m.Of(Type::SaveReady).size(), 1u);
  // The member's plan names the host to connect to; in the host's own plan this field is empty.
  EXPECT_EQ(m.state.plan.host, "192.168.1.20:52130");
  EXPECT_EQ(m.state.plan.files.at("card/01-GZ9E-x.gci"), std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));
  m.FromHost("\"type\":\"RestartNow\",\"value\":99");
  NetplayLobby::Plan plan;
  EXPECT_TRUE(m.state.TakePlan(plan));
  EXPECT_EQ(m.state.phase, Phase::Launching);

  Member silent;
  silent.Advance(6000ms);
  silent.Tick();
  // Silence of exactly 6000 ms is still allowed; the one millisecond more below ends it.
  EXPECT_EQ(silent.state.phase, Phase::InRoom);
  silent.Advance(1ms);
  silent.Tick();
  EXPECT_EQ(silent.state.phase, Phase::Failed);
  EXPECT_EQ(silent.state.message, "Lost the connection to the room.");
}

TEST(LobbyMember, BrowsingProbesAndForgets) {
  Browser b;
  b.state.targets = {At("100.64.0.7")};
  b.Tick();
  std::vector<std::string> to;
  for (const Sent& s : b.Of(Type::Probe)) to.push_back(Netplay::ToString(s.to));
  // The first Tick probes at once, by broadcast for the LAN and directly at each target, which a
  // broadcast might not reach.
  EXPECT_EQ(to, (std::vector<std::string>{"255.255.255.255:52130", "100.64.0.7:52130"}));
  b.Info("192.168.1.20:52130", 7, "\"hostIps\":[]");
  b.Advance(4000ms);
  b.Tick();
  EXPECT_EQ(b.state.rooms.size(), 1u);
  b.Advance(1ms);
  b.Tick();
  EXPECT_TRUE(b.state.rooms.empty()) << "forgotten after 4 s";
  // At most 64 rooms are kept.
  for (uint64_t id = 1; id <= 70; ++id) {
    // DispatchLocked is called directly here, so the test takes the lock that it expects its
    // caller to hold.
    std::lock_guard lock(b.state.mutex);
    NetplayLobby::Writer w;
    w.String("R");
    w.String("H");
    // The same numbers that Info sends, followed by two empty address lists.
    for (uint8_t v : {2, 1, 1, 0, 0}) w.U8(v);
    const auto packet = NetplayLobby::Packet(Type::RoomInfo, id, w.bytes);
    b.state.DispatchLocked(At("192.168.1.20:52130"), packet.data(), packet.size());
  }
  // All 70 come from one address but have different ids, so each would be a room of its own
  // without the limit.
  EXPECT_EQ(b.state.rooms.size(), NetplayLobby::kMaxFoundRooms);
}

TEST(LobbyMember, JoiningAndLeavingEndings) {
  // An empty message marks the case that must succeed; the others must end in Failed with that
  // text.
  struct Case {
    const char* name;
    Phase phase;
    std::string packet;  // from the host, empty: only time passes
    std::chrono::milliseconds wait;
    const char* message;
  } cases[] = {
      {"accepted", Phase::Joining, "\"type\":\"JoinReply\",\"value\":99,\"result\":0,\"slot\":2", 0ms, ""},
      {"full", Phase::Joining, "\"type\":\"JoinReply\",\"value\":99,\"result\":1,\"slot\":0", 0ms, "That room is full."},
      {"started", Phase::Joining, "\"type\":\"JoinReply\",\"value\":99,\"result\":2,\"slot\":0", 0ms,
       "That room has already started."},
      {"no answer", Phase::Joining, "", 6001ms, "The room didn't answer."},
      {"left out", Phase::InRoom,
       "\"type\":\"RoomState\",\"value\":99,\"max\":3,\"members\":[[0,\"H\"],[2,\"X\"]],\"room\":\"R\",\"clock\":5", 0ms,
       "You are no longer in the room."},
      {"closed", Phase::InRoom, "\"type\":\"Leave\",\"value\":99", 0ms, "The host closed the room."},
  };
  for (const Case& c : cases) {
    Member m;
    m.state.phase = c.phase;
    // The wait for an answer is counted from here, so 6001 ms later the joining member gives up.
    m.state.phaseStart = m.now;
    if (!c.packet.empty()) m.FromHost(c.packet);
    m.Advance(c.wait);
    m.Tick();
    const bool failed = *c.message != 0;
    EXPECT_EQ(m.state.phase, failed ? Phase::Failed : Phase::InRoom) << c.name;
    EXPECT_EQ(m.state.message, c.message) << c.name;
    // The slot comes from the JoinReply and replaces the 1 that Member starts with.
    if (!failed) EXPECT_EQ(m.state.Get().slot, 2) << c.name;
  }
  // A joining member repeats its request every half second, named and with its token.
  Member j;
  j.state.phase = Phase::Joining;
  j.state.phaseStart = j.now;
  j.state.joinToken = 0xABCD;
  // The Ticks fall at 0, 260, 520 and 780 ms. The first sends at once, the one at 520 is the first
  // past the half second, and 780 is too soon again: two requests.
  for (int i = 0; i < 4; ++i) {
    j.Tick();
    j.Advance(260ms);
  }
  const auto requests = Decode(j.Of(Type::JoinRequest));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("token"), std::to_string(0xABCD));
  // Names go out cut to 63 bytes, like the room name above.
  EXPECT_EQ(requests[0].at("name"), Netplay::DeviceName().substr(0, 63));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because InitGoogleTest takes the flags it knows out of argv, and because the tests
  // bind the lobby port and must already be in the namespace by then.
  lobby_test::EnterNetworkNamespace(argv, "100.64.0.9/32");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
