// The IPv4 layer: literal addresses, look-ups that stay on this machine, the
// UDP socket, interfaces against `ip -j addr` in private network namespaces,
// the settings text, slices of guest memory against xxhsum, the menu dumps.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/netplay/game_menus.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_transport.h"
#include "tests/os/guest_memory_fixture.h"
#include "tests/support/files.h"
#include "tests/support/namespace_required.h"
#include "tests/support/process.h"

namespace {

using corvath::testing::RunInChild;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;

TEST(NetplayTransport, ParseAddressTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip = 0;
    uint16_t port = 0;
  } cases[] = {
      {"192.168.1.20", true, 0xC0A80114, 52130}, {"192.168.1.20:7000", true, 0xC0A80114, 7000},
      {"010.000.000.001", true, 0x0A000001, 52130}, {"1.2.3.4:65535", true, 0x01020304, 65535},
      {"192.168.1.256", false}, {"1.2.3", false}, {"1.2.3.4:", false}, {"1.2.3.4:70000", false},
      {"1.2.3.4x", false}, {"0.0.0.0", false}, {"1.2.3.4:0", false}, {"", false}, {"a.b.c.d", false},
      {"1..2.3", false}, {"1.2.3.4:12a", false}, {"1.2.3.4.5", false}, {" 1.2.3.4", false},
  };
  for (const Case& c : cases) {
    Netplay::Address a;
    EXPECT_EQ(Netplay::ParseAddress(c.text, 52130, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.ip, c.ip) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }
  EXPECT_EQ(Netplay::ToString({0xC0A80114, 7000}), "192.168.1.20:7000");
  EXPECT_TRUE(Netplay::IsTailscaleIp(0x64400001));   // 100.64.0.1
  EXPECT_TRUE(Netplay::IsTailscaleIp(0x647FFFFF));   // 100.127.255.255
  EXPECT_FALSE(Netplay::IsTailscaleIp(0x64800001));  // 100.128.0.1
}

// Enters a user and network namespace of its own (in a forked child).
bool EnterPrivateNetwork() {
  // Read before unshare: inside the new user namespace these calls return the overflow id until
  // the maps are written.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // A new user namespace is refused to a process with several threads, which is why this belongs
  // in a freshly forked child.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The kernel lets an unprivileged process write gid_map only after setgroups has been denied, so
  // this line must come first. Each temporary stream closes at its semicolon, which puts the
  // writes in this order.
  std::ofstream("/proc/self/setgroups") << "deny";
  // Maps root inside to the caller outside: uid 1000 writes "0 1000 1".
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  // A new network namespace starts with its loopback down. This also returns false when the ip
  // tool is missing or refused.
  return std::system("ip link set lo up") == 0;
}

TEST(NetplayTransport, ResolveStaysOnThisMachine) {
  Netplay::Address a;
  ASSERT_TRUE(Netplay::ResolveAddress("localhost:7000", 52130, a));
  EXPECT_EQ(a.ip, 0x7F000001u);
  EXPECT_EQ(a.port, 7000);
  // The port after a name follows the same rules as after a literal address: above 65535 or with
  // trailing letters, the whole text fails.
  EXPECT_FALSE(Netplay::ResolveAddress("localhost:70000", 52130, a));
  EXPECT_FALSE(Netplay::ResolveAddress("localhost:7x", 52130, a));
  // A name that is no host fails in a namespace with no way out (no query leaves).
  auto child = RunInChild([] {
    // Exit code 2 means that the namespace could not be had, apart from 1, which means that the
    // name resolved when it should not have.
    if (!EnterPrivateNetwork()) return 2;
    Netplay::Address b;
    return Netplay::ResolveAddress("laptop.invalid:7000", 52130, b) ? 1 : 0;
  });
  if (child.exitCode == 2) CORVATH_NAMESPACE_UNAVAILABLE("no private network namespaces here");
  EXPECT_EQ(child.exitCode, 0) << child.err;
}

// The results of ReceiveFrom as checked here: the length of a datagram, 0 when there is nothing
// usable to hand over, and -1 once the socket is closed.
TEST(NetplayTransport, PortZeroKnowsItsPortOnlyAfterSending) {
  Netplay::UdpSocket a, b;
  ASSERT_TRUE(a.Open(0));
  // Opened with port 0, the socket gets its port from the system at the first send, so until then
  // there is no number to tell.
  EXPECT_FALSE(a.LocalPortKnown());
  Netplay::Address from;
  char buffer[64];
  EXPECT_EQ(a.ReceiveFrom(from, buffer, sizeof buffer, 5), 0) << "an unbound socket only sleeps";
  ASSERT_TRUE(b.Open(0));
  // b sends to a port nobody listens on: the reply is ICMP port unreachable.
  Netplay::UdpSocket probe;
  ASSERT_TRUE(probe.Open(0));
  ASSERT_TRUE(probe.SendTo({0x7F000001u, 9}, "x", 1));
  // The send has bound probe, even though nobody listens at the other end.
  ASSERT_TRUE(probe.LocalPortKnown());
  EXPECT_NE(probe.LocalPort(), 0);
  EXPECT_EQ(probe.ReceiveFrom(from, buffer, sizeof buffer, 20), 0) << "port unreachable is not an error";
  // Two sockets talk; an oversized datagram is dropped, not cut.
  ASSERT_TRUE(a.SendTo({0x7F000001u, probe.LocalPort()}, "hello", 5));
  EXPECT_EQ(probe.ReceiveFrom(from, buffer, sizeof buffer, 500), 5);
  EXPECT_EQ(from.port, a.LocalPort());
  // Ten bytes into room for four give 0, not 4, so a caller cannot mistake the front of a datagram
  // for a whole one.
  ASSERT_TRUE(a.SendTo({0x7F000001u, probe.LocalPort()}, "0123456789", 10));
  EXPECT_EQ(probe.ReceiveFrom(from, buffer, 4, 500), 0);
  a.Close();
  EXPECT_EQ(a.ReceiveFrom(from, buffer, sizeof buffer, 0), -1);
  EXPECT_FALSE(a.SendTo({0x7F000001u, 9}, "x", 1));
}

TEST(NetplayTransport, InterfacesMatchIpInPrivateNamespaces) {
  // A bridge link with /24, /31, /32 and Tailscale addresses; lo is left out.
  auto child = RunInChild([] {
    // The child's standard output carries our list and its standard error carries ip's JSON, so
    // the parent can check the two apart.
    if (!EnterPrivateNetwork()) return 2;
    if (std::system("ip link add d0 type bridge && ip link set d0 up && ip addr add 192.168.1.20/24 dev d0 && "
                    "ip addr add 10.1.1.1/31 dev d0 && ip addr add 10.2.2.2/32 dev d0 && "
                    "ip addr add 100.64.0.7/10 dev d0 && ip -j addr >&2") != 0)
      return 3;
    // The namespace holds just lo and d0, so the parent can compare the complete list.
    for (const Netplay::LocalInterface& i : Netplay::LocalInterfaces())
      std::printf("%s %s\n", Netplay::IpToString(i.ip).c_str(), Netplay::IpToString(i.broadcast).c_str());
    return 0;
  });
  if (child.exitCode == 2 || child.exitCode == 3)
    CORVATH_NAMESPACE_UNAVAILABLE("no private network namespaces here: " << child.err);
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out,
            "192.168.1.20 192.168.1.255\n"
            "10.1.1.1 0.0.0.0\n"
            "10.2.2.2 0.0.0.0\n"
            "100.64.0.7 0.0.0.0\n");
  // ip's own view of the namespace: the same addresses, lo's among them.
  for (const char* local : {"\"local\":\"192.168.1.20\",\"prefixlen\":24", "\"local\":\"10.1.1.1\",\"prefixlen\":31",
                            "\"local\":\"10.2.2.2\",\"prefixlen\":32", "\"local\":\"100.64.0.7\",\"prefixlen\":10",
                            "\"local\":\"127.0.0.1\""})
    EXPECT_NE(child.err.find(local), std::string::npos) << local << " in " << child.err;
}

TEST(NetplayTransport, SettingsText) {
  NetplaySession::Config c;
  ASSERT_TRUE(NetplaySession::ParseConfig("id=77;slot=1;host=127.0.0.1:9;delay=5;port=40000;autopilot=1;file=2", c));
  EXPECT_EQ(c.id, 77u);
  EXPECT_EQ(c.slot, 1);
  // Not in the text, so this is the default.
  EXPECT_EQ(c.players, 2);
  EXPECT_EQ(c.delay, 5u);
  EXPECT_EQ(c.port, 40000);
  EXPECT_EQ(c.host, "127.0.0.1:9");
  EXPECT_TRUE(c.autopilot);
  EXPECT_EQ(c.file, 2);
  // An unknown key is skipped, and "xid=5" must not be read as an id because it ends in one.
  // "true" is no "1", so autopilot comes out off, even though c still had it on from the parse
  // before.
  ASSERT_TRUE(NetplaySession::ParseConfig("xid=5;id=9;players=4;slot=3;host=h;autopilot=true", c));
  EXPECT_EQ(c.id, 9u);
  EXPECT_FALSE(c.autopilot);
  // The limits from both sides: an id that is a number other than 0, 2 to 4 players, a delay above
  // 0 and below 31, a slot below the number of players (2 by default), a host for any slot but 0,
  // and a port that fits 16 bits.
  for (const char* bad : {"id=0", "slot=0", "id=1;players=5", "id=1;players=1", "id=1;slot=2;host=h",
                          "id=1;slot=1", "id=1;delay=31", "id=1;delay=0", "id=1;port=70000", "id=x"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NetplaySession::ParseConfig(bad, c)) << bad;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[runtime] netplay: ignoring malformed session settings '" + std::string(bad) + "'\n");
  }
  // Start checks a Config built in code too: the delay of 31 that the parser refuses is refused
  // here as well.
  EXPECT_FALSE(NetplaySession::Start([] {
    NetplaySession::Config d;
    d.id = 1;
    d.delay = 31;
    return d;
  }()));
  const NetplaySession::Status s = NetplaySession::GetStatus();
  EXPECT_FALSE(s.active);
  // -1 stands for nobody, since 0 is a real slot.
  EXPECT_EQ(s.waitingFor, -1);
  EXPECT_EQ(s.lostPlayer, -1);
}

// State ids are read as hex and padded to three digits. Reading stops at the first thing that is
// no id: "10x" still gives 010, but the empty entry in "1,,2" hides the 2.
TEST(NetplayTransport, MenuDumps) {
  EXPECT_EQ(GameMenus::detail::FormatStates("2BB,10x"), "[2BB 00000000][010 00000000]");
  EXPECT_EQ(GameMenus::detail::FormatStates(""), "");
  EXPECT_EQ(GameMenus::detail::FormatStates("1,,2"), "[001 00000000]");
  EXPECT_EQ(GameMenus::CurrentScene(), 0xFFFF);
  EXPECT_EQ(GameMenus::FileSelectRawCursor(), -1);
}

class SliceHashTest : public GuestMemoryTest {};

TEST_F(SliceHashTest, SlicesMatchXxhsum) {
  // Patterned MEM1 and MEM2; slice 17 spans the end of MEM1 and the start of MEM2.
  for (uint32_t a = 0x80000000u; a < 0x81800000u; a += 4) Memory::Write32(a, a * 2654435761u);
  // Both patterns give each word of their region a different value, so a block hashed from the
  // wrong place or in the wrong order shows up.
  for (uint32_t a = 0x90000000u; a < 0x94000000u; a += 4) Memory::Write32(a, a ^ 0x5A5A5A5Au);
  TempDir dir("corvath-slices");
  // The 24 MiB of MEM1 and 64 MiB of MEM2 make 64 slices of 0x160000 bytes, so 63 is the last.
  // Slice 17 starts at 0x1760000 and takes 0xA0000 bytes from MEM1 and 0xC0000 from MEM2.
  for (uint32_t slice : {0u, 17u, 63u}) {
    const uint64_t begin = uint64_t(slice) * 0x160000;
    std::ofstream out(dir.path / "slice.bin", std::ios::binary | std::ios::trunc);
    // The slice size and the size of MEM1 are both multiples of 0x10000, so no chunk straddles the
    // gap between the two regions.
    for (uint64_t o = begin; o < begin + 0x160000; o += 0x10000) {
      const uint32_t address = o < 0x1800000 ? uint32_t(0x80000000u + o) : uint32_t(0x90000000u + (o - 0x1800000));
      out.write(reinterpret_cast<const char*>(Memory::GetPointer(address, 0x10000)), 0x10000);
    }
    // Flushes the tail of the file before xxhsum opens it.
    out.close();
    auto x = RunProcess({"xxhsum", "-H3", (dir.path / "slice.bin").string()});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    // Sixteen digits and the terminator. Leading zeros are kept because xxhsum prints them too.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(NetplaySession::SliceHash(slice)));
    EXPECT_NE(x.out.find(hex), std::string::npos) << "slice " << slice << ": " << x.out << " vs " << hex;
  }
}

}  // namespace
