// Each fatal stop in a child process: what it writes, the fatal report and
// the exit code.
#include <gtest/gtest.h>

#include <string>

#include "runtime/os/fatal_stops.h"
#include "tests/os/guest_memory_fixture.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;

namespace {

// Places the guest strings that the fatal stops print. The stops end the process, so they run
// inside RunInChild and the parent inspects the exit code and the captured stderr.
class FatalStopTest : public GuestMemoryTest {
 protected:
  // Strings are placed before the fork: the child may share the backing store.
  void SetUp() override {
    GuestMemoryTest::SetUp();
    PutString(kFile, "game/src/main.c");
    PutString(kMessage, "heap exhausted");
    PutString(kArg, "arena");
    PutString(kEmpty, "");
    // The terminator lies 5000 characters in, beyond the 4096 that ReadGuestCStringLimited reads,
    // so the cut-off marker can be tested.
    for (uint32_t i = 0; i < 5000; ++i) Memory::Write8(kLong + i, 'L');
    Memory::Write8(kLong + 5000, 0);
  }
  static bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
  static constexpr uint32_t kFile = 0x80600000, kMessage = 0x80600100, kArg = 0x80600200, kEmpty = 0x80600300,
                            kLong = 0x80610000;
};

}  // namespace

TEST_F(FatalStopTest, PanicReportsLocationMessageAndArguments) {
  // r3 is the file, r4 the line and r5 the message; further arguments start at r6 and are printed
  // as strings when they point at text.
  ctx.r[3] = kFile;
  ctx.r[4] = 42;
  ctx.r[5] = kMessage;
  ctx.r[6] = kArg;
  ctx.r[7] = 0;
  // The lambda promises an int but has no return, because the panic never comes back to it.
  auto r = RunInChild([this]() -> int { OS__Panic_801A2660_Cpu(&ctx); });
  EXPECT_EQ(r.exitCode, 1);
  const std::string rule(40, '=');
  EXPECT_TRUE(Has(r.err, "\n\n" + rule + "\n[os] OS::Panic called!\n" + rule + "\n[os] Location: game/src/main.c:42\n"
                     "[os] Message: heap exhausted\n[os] Args: r6=\"arena\" r7=\"\"\n" + rule + "\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "  r3: 0x80600000  r4: 0x0000002A  r5: 0x80600100\n"));
  EXPECT_TRUE(Has(r.err, "the guest operating system reported a panic"));
  EXPECT_TRUE(Has(r.err, "Tarvik! Velquor reported an OS panic at game/src/main.c:42"));
  EXPECT_TRUE(Has(r.err, "heap exhausted"));

  // The line number stays 42 in r4. Without a file the log prints a placeholder, while the closing
  // report drops the location altogether instead of naming a line with no file.
  ctx.r[3] = 0;
  ctx.r[5] = 0;
  auto bare = RunInChild([this]() -> int { OS__Panic_801A2660_Cpu(&ctx); });
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_TRUE(Has(bare.err, "[os] Location: <null>:42\n"));
  EXPECT_FALSE(Has(bare.err, "[os] Message:"));
  EXPECT_TRUE(Has(bare.err, "Tarvik! Velquor reported an OS panic"));
  EXPECT_FALSE(Has(bare.err, "OS panic at"));
  // Even without a context the panic must get as far as its report, with a note in place of the
  // register dump.
  auto none = RunInChild([]() -> int { OS__Panic_801A2660_Cpu(nullptr); });
  EXPECT_TRUE(Has(none.err, "  (CPU context is NULL)\n"));
}

TEST_F(FatalStopTest, FatalErrorScreen) {
  ctx.r[3] = 0xFFFFFF;
  ctx.r[4] = 0;
  ctx.r[5] = kMessage;
  auto r = RunInChild([this]() -> int { OSFatal_HLE_801a4ec4(&ctx); });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[os] OS::Fatal called fg=0xffffff bg=0x0 message=0x80600100 'heap exhausted'\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "the guest operating system reported a fatal error"));
  ctx.r[5] = kEmpty;
  auto empty = RunInChild([this]() -> int { OSFatal_HLE_801a4ec4(&ctx); });
  EXPECT_TRUE(Has(empty.err, "OS::Fatal was called without a message."));
  // The limit counts characters before the marker is appended, so the result is longer than 4096.
  EXPECT_EQ(ReadGuestCStringLimited(kLong), std::string(4096, 'L') + "<unterminated>");
  EXPECT_EQ(ReadGuestCStringLimited(0), "<null>");
}

TEST_F(FatalStopTest, HaltResetAndExit) {
  auto halt = RunInChild([]() -> int { PPCHalt_8012E5A4(); });
  EXPECT_EQ(halt.exitCode, 1);
  EXPECT_TRUE(Has(halt.err, "[os] PPCHalt called, exiting process\n"));
  EXPECT_TRUE(Has(halt.err, "the guest operating system halted the console"));

  auto reset = RunInChild([]() -> int { OSResetSystem(); });
  // A reset counts as a normal end: exit code 0 and no fatal report, in contrast to the halt
  // above.
  EXPECT_EQ(reset.exitCode, 0);
  EXPECT_TRUE(Has(reset.err, "[os] OSResetSystem: simulating console reset\n"));
  EXPECT_FALSE(Has(reset.err, "Fatal Error"));

  struct Case {
    int32_t status;
    int code;
  };
  // The operating system keeps the low eight bits of an exit status, so -1 arrives as 255. The log
  // line appears for any of these statuses, but the fatal report is written for the non-zero ones
  // alone.
  for (const Case& c : {Case{0, 0}, Case{-1, 255}, Case{7, 7}}) {
    auto r = RunInChild([&]() -> int { Exit_801AE58C(c.status); });
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_TRUE(Has(r.err, "[os] exit(status=" + std::to_string(c.status) + ") called via 0x801398C0\n"));
    EXPECT_EQ(Has(r.err, "Tarvik! Velquor called exit(" + std::to_string(c.status) + ")."), c.status != 0) << r.err;
  }
}
