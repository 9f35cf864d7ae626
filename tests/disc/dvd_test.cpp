/*
 * Runs the DVD read replacements against a small disc folder made for this program, with guest
 * memory set up. DvdEnvironment builds the folder, registers native functions as guest callbacks
 * and calls DVDInit_8015EA1C once; the tests then share that state. A test typically puts a file's
 * disc address into kFileInfo, reads into kBuffer and compares the guest bytes with the host file.
 * Completions of asynchronous and absolute reads wait in a queue until a drive status poll or
 * DvdProcessPendingCallbacks, while low-level reads call back at once. The callbacks log to
 * g_deliveries.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/contract.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/system_bridge.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/disc_index.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/disc/dvd_replacements.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

// This test is its own guest program: no game image is loaded.
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

namespace {

const std::string kTool = std::string(CORVATH_TEST_SOURCE_ROOT) + "/disc/fst_tool.py";
constexpr uint32_t kRecorder = 0x80400000;   // guest callback that records its arguments
constexpr uint32_t kRequeuer = 0x80400010;   // queues another completion from inside a drain
constexpr uint32_t kNester = 0x80400020;     // tries to drain from inside a drain
constexpr uint32_t kFaulter = 0x80400030;    // faults as a guest callback can
// Offsets used in this block: 48 is the file's disc address, 32 the byte count moved, and 12 the
// state, 0 after success and 0xFFFFFFFF after a failed read.
constexpr uint32_t kFileInfo = 0x80300000;
constexpr uint32_t kBuffer = 0x80310000;

struct Delivery {
  uint32_t callback, r3, r4;
  bool nestedDrain;
};
// Shared by all the callbacks, so a test clears it before it counts deliveries.
std::vector<Delivery> g_deliveries;

// By the PowerPC calling convention the first two arguments arrive in r3 and r4.
void Recorder(CpuContext* ctx) { g_deliveries.push_back({kRecorder, ctx->r[3], ctx->r[4], false}); }
void Requeuer(CpuContext* ctx) {
  g_deliveries.push_back({kRequeuer, ctx->r[3], ctx->r[4], false});
  QueueDvdCallback(kRecorder, 77, 0x1234);
  QueueDvdCallback(kRecorder, 78, 0x1235);
}
// The inner drain runs before push_back, so anything it delivered would be logged ahead of this
// entry.
void Nester(CpuContext* ctx) { g_deliveries.push_back({kNester, ctx->r[3], ctx->r[4], DvdProcessPendingCallbacks(ctx)}); }
void Faulter(CpuContext* ctx) {
  g_deliveries.push_back({kFaulter, ctx->r[3], ctx->r[4], false});
  throw Memory::AccessViolation(0x00000010, 4, "read of unmapped memory");
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The i >> 5 term moves the pattern on every 32 bytes; without it i * 7 would repeat every 256.
  // With seed 1, byte 0 is 1 and byte 256 is 9, so a read from a wrong block shows.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed + (i >> 5)) & 0xFF);
  return s;
}


std::string GuestBytes(uint32_t address, uint32_t n) {
  std::string s(n, '\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = char(MemoryInline::ReadResolvedFallback<uint8_t>(address + i));
  return s;
}

// `dd` is the oracle for what a slice of a host file holds.
std::string DdSlice(const fs::path& file, uint64_t offset, uint64_t count) {
  // A block size of 1 makes skip and count plain byte numbers, and status=none keeps dd's
  // statistics off stderr.
  auto r = corvath::testing::RunProcess({"dd", "if=" + file.string(), "bs=1", "skip=" + std::to_string(offset),
                                         "count=" + std::to_string(count), "status=none"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

struct DvdEnvironment : ::testing::Environment {
  fs::path disc;
  // Runs once, before the first test. The files, table, guest memory, reserved area, disc root and
  // callbacks all have to be in place before DVDInit_8015EA1C at the end, which publishes the
  // table.
  void SetUp() override {
    char tmpl[] = "/tmp/corvath-dvd-XXXXXX";
    disc = mkdtemp(tmpl);
    WriteFile(disc / "files/a.bin", Pattern(1000, 1));
    WriteFile(disc / "files/dir/b.bin", Pattern(300, 2));
    WriteFile(disc / "files/empty.bin", "");
    std::string bik = "BIK" + std::string(61, '\x05');
    WriteFile(disc / "files/movie/LEGAL.BIK", bik);
    WriteFile(disc / "files/other/legal.bik", bik);
    WriteFile(disc / "sys/main.dol", std::string(256, 'D'));
    // Only these two files are in the disc's own table. The movies and main.dol exist just as host
    // files, so the runtime has to give them disc addresses itself.
    WriteFile(disc / "spec.txt", "/a.bin 0x10000 1000\n/dir/b.bin 0x20000 300\n");
    auto r = corvath::testing::RunProcess(
        {"python3", kTool, "write", (disc / "sys/fst.bin").string(), (disc / "spec.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Memory::Init(Memory::Config::WiiDefaults());
    // 0x90000000 + 0x08000000 is 0x98000000; less 0x240000 that gives 0x97DC0000, the table
    // address the first test expects. The area is 2 MiB long.
    g_dvdFstReservedBase = 0x90000000u + 0x08000000u - 0x240000u;
    g_dvdFstReservedSize = 0x200000;
    Memory::Write32(0x80000000, 0x475A3945);  // GZ9E
    SystemBridge::SetDiscRoot(disc);
    TranslatedFunctionRegistry::Register({kRecorder, "Recorder", 0, 0, 0, reinterpret_cast<const void*>(&Recorder),
                                          &Recorder, 1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Register({kRequeuer, "Requeuer", 0, 0, 0, reinterpret_cast<const void*>(&Requeuer),
                                          &Requeuer, 1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Register({kNester, "Nester", 0, 0, 0, reinterpret_cast<const void*>(&Nester), &Nester,
                                          1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Register({kFaulter, "Faulter", 0, 0, 0, reinterpret_cast<const void*>(&Faulter),
                                          &Faulter, 1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Finalize();
    GetPersistentCpuContext()->r[1] = 0x81700000;
    DVDInit_8015EA1C();
  }
  void TearDown() override { fs::remove_all(disc); }
};
// Googletest takes ownership and deletes the environment, so this pointer is for access only.
DvdEnvironment* g_env = static_cast<DvdEnvironment*>(::testing::AddGlobalTestEnvironment(new DvdEnvironment));

// The disc start address the guest library would copy from the table into a file info.
uint32_t OpenInGuest(const std::string& discPath) {
  const auto it = g_pathToEntry.find(DvdFstContract::LowerAscii(discPath));
  EXPECT_NE(it, g_pathToEntry.end()) << discPath;
  // Entries count in 4-byte words: /a.bin has 16384, which is byte 65536 or 0x10000.
  const uint32_t start = g_fileEntries[size_t(it->second)].wordOffset * 4;
  Memory::Write32(kFileInfo + 48, start);
  return start;
}

}  // namespace

TEST(Dvd, PublishedTableWalksFromLowMemory) {
  const uint32_t base = Memory::Read32(0x80000038);
  const uint32_t size = Memory::Read32(0x8000003C);
  EXPECT_EQ(base, 0x97DC0000u);
  const fs::path dump = g_env->disc / "published.bin";
  WriteFile(dump, GuestBytes(base, size));
  auto r = corvath::testing::RunProcess({"python3", kTool, "read", dump.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(" file /a.bin 65536 1000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" file /dir/b.bin 131072 300\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" file /sys/main.dol "), std::string::npos) << r.out;
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(0x80279D30), 1);
  EXPECT_EQ(Memory::Read32(0x8025BBE0), 0x8025BBE0u);  // queue heads point at themselves
  // SetUp stores only the four characters at 0x80000000; the two after them, 0x34 and 0x57, must
  // come from the runtime.
  EXPECT_EQ(Memory::Read32(0x80000004) >> 16, uint32_t('4') << 8 | 'W');
}

TEST(Dvd, ReadsMatchTheHostFileAndClampAtItsEnd) {
  OpenInGuest("/a.bin");
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 100, 10), 100);
  EXPECT_EQ(GuestBytes(kBuffer, 100), DdSlice(g_env->disc / "files/a.bin", 10, 100));
  EXPECT_EQ(Memory::Read32(kFileInfo + 32), 100u);
  EXPECT_EQ(Memory::Read32(kFileInfo + 12), 0u);
  // Past the end: the bytes up to the end.
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 64, 980), 20);
  EXPECT_EQ(GuestBytes(kBuffer, 20), DdSlice(g_env->disc / "files/a.bin", 980, 20));
  // The end itself, 1000, is a valid offset with nothing to read; one byte further is an error
  // even for length 0.
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 0, 1000), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 0, 1001), -3);
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 0, 1001), -3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Memory::Read32(kFileInfo + 12), 0xFFFFFFFFu);
  // Reported once per path and offset.
  const std::string line = "offset=1001 (0x3e9) length=0: read offset is outside the indexed DVD file";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, -1, 0), -3);
  Memory::Write32(kFileInfo + 48, 0x7FFFFFF0);
  EXPECT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 4, 0), -3);
}

TEST(Dvd, AsyncCompletionsArriveAtTheDriveStatusPollInOrder) {
  g_deliveries.clear();
  OpenInGuest("/dir/b.bin");
  EXPECT_EQ(DVD__ReadAsyncPrio_HLE_8015e74c(kFileInfo, kBuffer, 50, 0, kRecorder, 2), 1u);
  // 400 lies beyond the file's 300 bytes, so the call returns 0, yet its completion is still
  // queued and carries -3.
  EXPECT_EQ(DVD__ReadAsyncPrio_HLE_8015e74c(kFileInfo, kBuffer, 50, 400, kRecorder, 2), 0u);
  EXPECT_EQ(DVD__ReadAsyncPrio_HLE_8015e74c(kFileInfo, kBuffer, 50, 0, 0, 2), 1u);  // no callback, none queued
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(DVDGetDriveStatus_Gc(), 0u);
  ASSERT_EQ(g_deliveries.size(), 2u);
  EXPECT_EQ(g_deliveries[0].r3, 50u);
  EXPECT_EQ(g_deliveries[0].r4, kFileInfo);
  EXPECT_EQ(int32_t(g_deliveries[1].r3), -3);
  EXPECT_EQ(DVDGetDriveStatus_Gc(), 0u);  // nothing pending still answers idle
}

TEST(Dvd, CallbacksQueuedDuringADrainAreDeliveredInTheSameDrain) {
  g_deliveries.clear();
  // Expected order: kRequeuer, kNester, then 77 and 78, which joined the queue behind them. The
  // unregistered address is skipped without ending the drain.
  QueueDvdCallback(kRequeuer, 1, 2);
  QueueDvdCallback(kNester, 3, 4);
  QueueDvdCallback(0x80499990, 5, 6);  // nothing registered there: dropped
  EXPECT_TRUE(DvdProcessPendingCallbacks(nullptr));
  ASSERT_EQ(g_deliveries.size(), 4u);
  EXPECT_EQ(g_deliveries[0].callback, kRequeuer);
  EXPECT_EQ(g_deliveries[1].callback, kNester);
  // A drain started inside a drain delivers nothing and returns false, which is why 77 and 78 come
  // after kNester.
  EXPECT_FALSE(g_deliveries[1].nestedDrain);
  EXPECT_EQ(g_deliveries[2].r3, 77u);
  EXPECT_EQ(g_deliveries[3].r3, 78u);
  EXPECT_FALSE(DvdProcessPendingCallbacks(nullptr));
}

TEST(Dvd, ACallbackThatFaultsDoesNotStopLaterCompletions) {
  g_deliveries.clear();
  QueueDvdCallback(kFaulter, 1, 2);
  QueueDvdCallback(kRecorder, 3, 4);
  // Caught and gone past, as the alarm pass does with a handler's fault.
  EXPECT_THROW(DvdProcessPendingCallbacks(nullptr), Memory::AccessViolation);
  ASSERT_EQ(g_deliveries.size(), 1u);
  // Two things have to hold here: the faulting entry has left the queue, or it would throw again,
  // and the drain no longer counts as running, or this call would be refused as nested.
  EXPECT_TRUE(DvdProcessPendingCallbacks(nullptr));  // the one behind it
  QueueDvdCallback(kRecorder, 5, 6);                 // and a completion queued after the fault
  EXPECT_TRUE(DvdProcessPendingCallbacks(nullptr));
  ASSERT_EQ(g_deliveries.size(), 3u);
  EXPECT_EQ(g_deliveries[1].r3, 3u);
  EXPECT_EQ(g_deliveries[2].r3, 5u);
  EXPECT_EQ(g_deliveries[2].r4, 6u);
}

TEST(Dvd, AbsoluteAndLowLevelReads) {
  g_deliveries.clear();
  const uint32_t block = 0x80320000;
  // 0x4000 is not mapped as a byte offset, but 0x4000 * 4 = 0x10000 is a.bin.
  EXPECT_EQ(DVD__ReadAbsAsyncPrio_HLE_801628cc(block, kBuffer, 16, 0x4000, kRecorder, 0), 1u);
  EXPECT_EQ(GuestBytes(kBuffer, 16), DdSlice(g_env->disc / "files/a.bin", 0, 16));
  // Unlike DVDReadPrio_8015E834, an absolute read is not clamped: 2000 bytes from a 1000-byte file
  // fail as a whole, and the callback gets -3.
  EXPECT_EQ(DVD__ReadAbsAsyncPrio_HLE_801628cc(block, kBuffer, 2000, 0x10000, kRecorder, 0), 0u);
  EXPECT_EQ(Memory::Read32(block + 12), 0xFFFFFFFFu);
  DvdProcessPendingCallbacks(nullptr);
  ASSERT_EQ(g_deliveries.size(), 2u);
  EXPECT_EQ(g_deliveries[0].r3, 16u);
  EXPECT_EQ(int32_t(g_deliveries[1].r3), -3);

  // The fill value shows which bytes the read writes: of the 32 asked for at disc address 0, only
  // the six ID characters GZ9E01 change.
  for (uint32_t i = 0; i < 32; ++i) Memory::Write8(kBuffer + i, 0xEE);
  g_deliveries.clear();
  EXPECT_EQ(DVDLowRead_80166330(kBuffer, 32, 0, kRecorder), 1u);
  EXPECT_EQ(Memory::Read32(kBuffer), 0x475A3945u);
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(kBuffer + 4), '0');
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(kBuffer + 5), '1');
  for (uint32_t i = 6; i < 32; ++i) EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(kBuffer + i), 0xEE) << i;
  ASSERT_EQ(g_deliveries.size(), 1u);  // called back at once, with "complete"
  EXPECT_EQ(g_deliveries[0].r3, 1u);
  EXPECT_EQ(DVDLowRead_80166330(kBuffer, 8, 0x20000 + 4, kRecorder), 1u);
  EXPECT_EQ(GuestBytes(kBuffer, 8), DdSlice(g_env->disc / "files/dir/b.bin", 4, 8));
  // No file covers this address. The callback gets status 2, without any drain being run.
  EXPECT_EQ(DVDLowRead_80166330(kBuffer, 8, 0x7FFFFF00, kRecorder), 0u);
  EXPECT_EQ(g_deliveries.back().r3, 2u);
  // The unregistered forms forward: the unencrypted read is the low-level read.
  EXPECT_EQ(DVDLowInit_80164848(), 1u);
  EXPECT_EQ(DVDLowUnencryptedRead_80165708(kBuffer, 8, 0x20000 + 12, kRecorder), 1u);
  EXPECT_EQ(GuestBytes(kBuffer, 8), DdSlice(g_env->disc / "files/dir/b.bin", 12, 8));
  EXPECT_EQ(DVDCheckDevice_801643FC(), 1u);
}

// Reads the drive refuses, on each read path: the result, what the callback is
// told, and the line naming the path, offset and length.
TEST(Dvd, RefusedReadsReportWhyOnEveryPath) {
  constexpr uint32_t kOutside = 0x70000000;  // no region maps it
  const uint32_t block = 0x80320000;
  const std::string b = (g_env->disc / "files/dir/b.bin").string();
  struct Case {
    const char* path;
    std::function<int64_t()> read;
    int64_t result;
    uint32_t callbackStatus;  // 0: no callback
    std::string line;
  };
  // Each case uses an offset of its own, because a failure is reported once per path and offset
  // and a repeat would print nothing. For the range cases, 280 + 64 = 344 and 284 + 64 = 348 both
  // pass the end at 300.
  const Case cases[] = {
      {"absolute, past the end", [&] { return DVD__ReadAbsAsyncPrio_HLE_801628cc(block, kBuffer, 64, 0x20000 + 280, kRecorder, 0); },
       0, uint32_t(-3), "offset=280 (0x118) length=64: requested range extends beyond the indexed DVD file"},
      {"absolute, outside guest memory", [&] { return DVD__ReadAbsAsyncPrio_HLE_801628cc(block, kOutside, 16, 0x20000 + 16, kRecorder, 0); },
       0, uint32_t(-3), "offset=16 (0x10) length=16: DVD read destination is outside guest memory"},
      {"low-level, past the end", [&] { return DVDLowRead_80166330(kBuffer, 64, 0x20000 + 284, kRecorder); },
       0, 2, "offset=284 (0x11c) length=64: requested range extends beyond the indexed DVD file"},
      {"low-level, outside guest memory", [&] { return DVDLowRead_80166330(kOutside, 16, 0x20000 + 20, kRecorder); },
       0, 2, "offset=20 (0x14) length=16: DVD read destination is outside guest memory"},
      {"file, outside guest memory", [&] { OpenInGuest("/dir/b.bin"); return DVDReadPrio_8015E834(kFileInfo, kOutside, 16, 24); },
       -3, 0, "offset=24 (0x18) length=16: DVD read destination is outside guest memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_deliveries.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(), c.result);
    // Delivers the absolute reads' completions; low-level reads have called back by now.
    DvdProcessPendingCallbacks(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dvd] ERROR: DVD read failed: host=\"" + b + "\" " + c.line + "\n"), std::string::npos) << err;
    if (c.callbackStatus == 0) {
      EXPECT_TRUE(g_deliveries.empty());
    } else {
      ASSERT_EQ(g_deliveries.size(), 1u);
      EXPECT_EQ(g_deliveries[0].r3, c.callbackStatus);
    }
  }
}

TEST(Dvd, IntroMoviesEndAfterTheirFirstFrameOnce) {
  g_dvdSkipIntro = true;
  auto frameWord = [] { return Memory::Read32(kBuffer + 8); };
  OpenInGuest("/movie/LEGAL.BIK");
  // The first read of this movie gets 1 in the words at 8 and 16 in place of the file's 0x05
  // bytes. The second read shows the file as it is, so the change is made once.
  ASSERT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 32, 0), 32);
  EXPECT_EQ(frameWord(), 0x01000000u);  // little-endian 1 as guest bytes
  EXPECT_EQ(Memory::Read32(kBuffer + 16), 0x01000000u);
  ASSERT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 32, 0), 32);
  EXPECT_EQ(frameWord(), 0x05050505u);
  // The same contents under another folder are left alone, so the match is on the path.
  OpenInGuest("/other/legal.bik");
  ASSERT_EQ(DVDReadPrio_8015E834(kFileInfo, kBuffer, 32, 0), 32);
  EXPECT_EQ(frameWord(), 0x05050505u);
  g_dvdSkipIntro = false;
}

TEST(DvdReadCache, LoadsEachFileOnceWithinTheBudget) {
  const fs::path dir = g_env->disc / "cache";
  WriteFile(dir / "small1", Pattern(100, 3));
  WriteFile(dir / "big", Pattern(5000, 4));
  WriteFile(dir / "small2", Pattern(200, 5));
  testing::internal::CaptureStderr();
  // The budget is 1000 bytes. small1 counts once although listed twice, big does not fit and is
  // passed over, and small2 still loads after it: 100 + 200 = 300 bytes, logged as 0 MiB.
  EXPECT_EQ(PreloadReadCache({dir / "small1", dir / "small1", dir / "big", dir / "small2"}, 1000), 2u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[dvd] read cache: 2 file(s), 0 MiB in "), std::string::npos) << log;
  ASSERT_TRUE(LookupReadCache(dir / "small2"));
  EXPECT_EQ(LookupReadCache(dir / "small2")->size(), 200u);
  EXPECT_FALSE(LookupReadCache(dir / "big"));
  // A cached file serves reads; ranges are checked against the cached bytes.
  std::vector<uint8_t> bytes;
  DvdReadContract::HostReadFailure failure;
  // 90 + 10 ends exactly at the 100 cached bytes; 95 + 10 = 105 does not, and fails rather than
  // returning a shorter read.
  EXPECT_TRUE(ReadHostFile(dir / "small1", 90, 10, bytes, failure));
  EXPECT_FALSE(ReadHostFile(dir / "small1", 95, 10, bytes, failure));
  EXPECT_EQ(failure, DvdReadContract::HostReadFailure::Incomplete);
  EXPECT_FALSE(ReadHostFile(dir / "missing", 0, 1, bytes, failure));
  EXPECT_EQ(failure, DvdReadContract::HostReadFailure::Unopenable);
}
