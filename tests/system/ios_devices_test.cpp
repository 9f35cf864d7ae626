// The I/O device layer on a NAND root of the test's own: the descriptor space,
// "/dev/fs" commands and folder listings, NAND files through IOS, the ES, SHA
// (against python3's hashlib) and emulator devices, and the asynchronous forms
// drained through the real registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/guest/guest_support.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::WriteFile;
using RuntimeHle::IoVector;

namespace {

// Scratch areas 0x1000 bytes apart, enough for a path, a 128-byte rename record or a vector table
// without touching the next one. kData has much more room behind it because the SHA test puts
// chunks of up to 4999 bytes there. The tests share these areas, so a test must fill whatever it
// reads.
constexpr uint32_t kPath = 0x80300000;
constexpr uint32_t kIn = 0x80301000;
constexpr uint32_t kOut = 0x80302000;
constexpr uint32_t kOut2 = 0x80303000;
constexpr uint32_t kTable = 0x80304000;
constexpr uint32_t kData = 0x80310000;

// Empty until the environment's SetUp runs. The root and the outside folder are siblings under
// g_tmp, so a path that climbs or links out of the root has a real file to hit.
fs::path g_tmp, g_root, g_outside;
// A function rather than a constant because g_root is not set during static initialization.
// 475a3945 is the hex of the ASCII bytes "GZ9E", the first four of the ID that SetUp writes at
// 0x80000000.
fs::path DataDir() { return g_root / "title/00010000/475a3945/data"; }

// Copies the terminator as well, so a short path written over a longer one does not keep the old
// tail.
void Put(uint32_t address, const std::string& s) {
  std::memcpy(Memory::GetPointer(address, s.size() + 1), s.c_str(), s.size() + 1);
}
// Adds no terminator, which lets a test place text that is not zero-terminated or that has zero
// bytes inside. An empty string touches no memory.
void PutBytes(uint32_t address, const std::string& s) {
  if (!s.empty()) std::memcpy(Memory::GetPointer(address, s.size()), s.data(), s.size());
}
// Built from an explicit length, so zero bytes in guest memory stay in the result and can be
// compared.
std::string GetBytes(uint32_t address, size_t n) {
  return std::string(reinterpret_cast<const char*>(Memory::GetPointer(address, n)), n);
}
// Fills with 0xEE instead of zero: a byte the device left alone then differs from one it set to 0,
// and an untouched word reads 0xEEEEEEEE.
void Clear(uint32_t address, size_t n) { std::memset(Memory::GetPointer(address, n), 0xEE, n); }
uint32_t Word(uint32_t address) { return Memory::Read32(address); }

// Overwrites kPath on each call, so a test that passes kPath itself must put its path there again
// afterwards.
int32_t Open(const std::string& path, uint32_t mode) {
  Put(kPath, path);
  return NAND_IOS_Open_HLE(kPath, mode);
}
// Writes 8 bytes per vector, address first and size at +4; the third entry starts at 0x80304010.
// There is one table, so a later call replaces it, and entries past the new count keep their old
// content.
uint32_t Table(const std::vector<IoVector>& vectors) {
  for (size_t i = 0; i < vectors.size(); ++i) {
    Memory::Write32(kTable + 8 * uint32_t(i), vectors[i].address);
    Memory::Write32(kTable + 8 * uint32_t(i) + 4, vectors[i].size);
  }
  return kTable;
}
// An attribute record naming `path` (at +6), as commands 3 and 9 take it.
void Attributes(const std::string& path) {
  // Zeroes the whole 76-byte record first, so nothing from an earlier use of kIn is taken for a
  // field. From +6 there are 70 bytes left, room for a path of 69 characters and its terminator.
  std::memset(Memory::GetPointer(kIn, 76), 0, 76);
  Put(kIn + 6, path);
}

// Feeds the bytes through stdin, so binary data needs no quoting, and cuts the printed line to its
// 40 hex digits, which drops the newline.
std::string PythonSha1(const std::string& bytes) {
  auto r = RunProcess({"python3", "-c", "import hashlib,sys; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())"},
                      bytes);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, 40);
}
// The loop variable is unsigned so that a byte such as 0xA9 gives indexes 10 and 9, "a9", and not
// a negative index.
std::string HexOf(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Runs once around the whole suite: one NAND root and one guest memory serve every test here.
// Files left by one test are still there for the next, which is why the tests use names and
// folders of their own.
class IosEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvath-ios-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    g_root = g_tmp / "nand";
    g_outside = g_tmp / "outside";
    fs::create_directories(g_root);
    // The escape test reads this file back to prove that nothing outside the root was changed.
    WriteFile(g_outside / "victim", "keep");
    setenv("RUNTIME_NO_POPUP", "1", 1);
    RuntimeConfigFile::Get().paths.nand_root = g_root.string();
    Memory::Init(Memory::Config::WiiDefaults());
    PutBytes(0x80000000, "GZ9E4W");
    // Stops here if the configured root did not take effect. A fatal failure in a global
    // environment keeps the tests from running, so they cannot write into some other NAND folder.
    ASSERT_EQ(RuntimeNand::GetNandBasePath(), g_root);
    fs::create_directories(DataDir());
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
  }
};

// Registered during static initialization, before RUN_ALL_TESTS. GoogleTest takes ownership of the
// object and deletes it, so it must not be freed here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IosEnvironment);

}  // namespace

// The file system, ES and emulator devices have the fixed descriptors 1, 3 and 4, the same on a
// repeated open, while each open of "/dev/sha" gives a new handle with a state of its own.
TEST(IosDevices, DeviceDescriptors) {
  EXPECT_EQ(Open("/dev/fs", 0), 1);
  EXPECT_EQ(Open("/dev/fs", 0), 1);
  EXPECT_EQ(Open("/dev/es", 0), 3);
  EXPECT_EQ(Open("/dev/dolphin", 0), 4);
  EXPECT_EQ(Open("/dev/nothing", 0), -106);
  EXPECT_EQ(NAND_IOS_Open_HLE(0, 0), -101);
  for (int fd : {1, 3, 4, 1}) EXPECT_EQ(NAND_IOS_Close_HLE(fd), 0) << fd;
  // 99 and 2000 lie just outside the range 100 to 1999 that NAND files get, and match no device.
  EXPECT_EQ(NAND_IOS_Close_HLE(99), -101);
  EXPECT_EQ(NAND_IOS_Close_HLE(2000), -101);
  const int32_t a = Open("/dev/sha", 0), b = Open("/dev/sha", 0);
  // SHA handles start at 65537, far above the file descriptors, so the number alone tells the two
  // apart. They count upwards: the second open gives the next number.
  EXPECT_GE(a, 65537);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(NAND_IOS_Close_HLE(a), 0);
  // Unlike a fixed descriptor, a closed SHA handle is gone, and a second close fails.
  EXPECT_EQ(NAND_IOS_Close_HLE(a), -101);
  EXPECT_EQ(NAND_IOS_Close_HLE(b), 0);
  // Scalar ioctls on the vector-only devices.
  const int32_t sha = Open("/dev/sha", 0);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(sha, 0, 0, 0, 0, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(4, 1, 0, 0, 0, 0), -101);
  // ES differs from the other two: a plain ioctl on it answers 0.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(3, 7, 0, 0, kOut, 4), 0);
  EXPECT_EQ(NAND_IOS_Close_HLE(sha), 0);
  EXPECT_EQ(NAND_IOS_Read_HLE(1, kOut, 4), -101);
  EXPECT_EQ(NAND_IOS_Seek_HLE(77, 0, 0), -101);
}

TEST(IosDevices, NandFilesThroughIos) {
  const std::string path = "/title/00010000/475a3945/data/ios.bin";
  const fs::path host = DataDir() / "ios.bin";
  // Opening does not create: modes 2 and 3 both report a missing file and leave nothing on the
  // host. Creation is the job of command 9 on "/dev/fs".
  EXPECT_EQ(Open(path, 2), -106);
  EXPECT_EQ(Open(path, 3), -106);
  EXPECT_FALSE(fs::exists(host));

  Attributes(path);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 9, kIn, 76, 0, 0), 0);
  ASSERT_TRUE(fs::is_regular_file(host));
  const int32_t fd = Open(path, 3);
  ASSERT_GE(fd, 100);
  ASSERT_LE(fd, 1999);
  PutBytes(kData, "hello, nand");
  EXPECT_EQ(NAND_IOS_Write_HLE(fd, kData, 11), 11);
  EXPECT_EQ(ReadFile(host), "hello, nand");  // in place, at once
  EXPECT_FALSE(fs::exists(host.string() + ".nandsafe.tmp"));
  // A null buffer writes nothing and answers 0 instead of an error; the length read below is still
  // 11.
  EXPECT_EQ(NAND_IOS_Write_HLE(fd, 0, 5), 0);
  EXPECT_EQ(NAND_IOS_Seek_HLE(fd, 7, 0), 7);
  // Command 11 on a file answers two words, the length and then the position, here 11 and 7. One
  // byte less than 8 is refused.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(fd, 11, 0, 0, kOut, 8), 0);
  EXPECT_EQ(Word(kOut), 11u);
  EXPECT_EQ(Word(kOut + 4), 7u);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(fd, 11, 0, 0, kOut, 7), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(fd, 5, 0, 0, 0, 0), 0);
  Clear(kData, 16);
  // Asks for 16 bytes from position 7 of an 11-byte file, so the read is cut to 11 - 7 = 4 bytes.
  EXPECT_EQ(NAND_IOS_Read_HLE(fd, kData, 16), 4);
  EXPECT_EQ(GetBytes(kData, 4), "nand");
  // The position is 11 after the read, so -100 from there would land at -89 and is refused. The
  // next seek counts from the end: 11 - 3 = 8.
  EXPECT_EQ(NAND_IOS_Seek_HLE(fd, -100, 1), -114);
  EXPECT_EQ(NAND_IOS_Seek_HLE(fd, -3, 2), 8);
  EXPECT_EQ(NAND_IOS_Close_HLE(fd), 0);
  EXPECT_EQ(NAND_IOS_Close_HLE(fd), -101);

  // Read-only open, then command 9 empties the file.
  const int32_t ro = Open(path, 1);
  ASSERT_GE(ro, 100);
  // A write through a read-only descriptor answers 0 bytes written, not an error code, so a caller
  // has to compare the count.
  EXPECT_EQ(NAND_IOS_Write_HLE(ro, kData, 4), 0);
  EXPECT_EQ(NAND_IOS_Close_HLE(ro), 0);
  // kIn still holds the record from Attributes above. On an existing file the command succeeds and
  // cuts it to zero length.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 9, kIn, 76, 0, 0), 0);
  EXPECT_EQ(fs::file_size(host), 0u);
  // The record must be the full 76 bytes; a length of 75 or a null address is refused before the
  // path matters.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 9, kIn, 75, 0, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 9, 0, 76, 0, 0), -101);
}

// A save made up of zero bytes must not be opened as if it held data. Which error comes back
// depends on the ".nandsafe.tmp" file beside it, and the check must leave that file as it was.
TEST(IosDevices, SystemSaveGuardAnswersWithDeviceCodes) {
  const fs::path save = DataDir() / "guard/tvqsv.dat";
  const std::string guest = "/title/00010000/475a3945/data/guard/tvqsv.dat";
  WriteFile(save, std::string(64, '\0'));
  EXPECT_EQ(Open(guest, 1), -106);  // blank: as if missing
  WriteFile(save.string() + ".nandsafe.tmp", "unsaved progress");
  EXPECT_EQ(Open(guest, 1), -114);  // blank, but its scratch file holds data
  EXPECT_EQ(ReadFile(save.string() + ".nandsafe.tmp"), "unsaved progress");
  // With the scratch file gone, the last open is decided by the content of the save itself.
  fs::remove(save.string() + ".nandsafe.tmp");
  WriteFile(save, "real save");
  const int32_t fd = Open(guest, 1);
  EXPECT_GE(fd, 100);
  EXPECT_EQ(NAND_IOS_Close_HLE(fd), 0);
}

TEST(IosDevices, FileSystemCommands) {
  const std::string folder = "/title/00010000/475a3945/data/cmds/a/b";
  // Neither "cmds" nor "cmds/a" exists yet, so this also shows that command 3 makes the missing
  // parents.
  Attributes(folder);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 3, kIn, 76, 0, 0), 0);
  EXPECT_TRUE(fs::is_directory(DataDir() / "cmds/a/b"));
  WriteFile(DataDir() / "cmds/file", "x");

  // Attributes of a file, a folder and a missing entry.
  const struct {
    const char* path;
    int32_t result;
    // Expected byte 72 of the answer, the one that tells a file (1) from a folder (2).
    uint8_t other;
  } attrs[] = {{"/title/00010000/475a3945/data/cmds/file", 0, 1},
               {"/title/00010000/475a3945/data/cmds/a", 0, 2},
               {"/title/00010000/475a3945/data/cmds/none", -106, 0}};
  for (const auto& c : attrs) {
    // Command 6 takes a bare path at the start of its input, not the record with the path at +6
    // that commands 3 and 9 use.
    Put(kIn, c.path);
    // Clears 80 bytes for a 76-byte answer, so a write past the record shows up at byte 76.
    Clear(kOut, 80);
    EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 6, kIn, 64, kOut, 76), c.result) << c.path;
    if (c.result) continue;
    const std::string record = GetBytes(kOut, 76);
    EXPECT_EQ(record.substr(0, 70), std::string(70, '\0'));
    // The last six bytes are 3, 3, the kind, 3, 0, 0; for a folder that is 3, 3, 2, 3, 0, 0. The
    // list constructor keeps the two zeros, where a C string would end at them.
    EXPECT_EQ(record.substr(70), std::string({3, 3, char(c.other), 3, 0, 0}).substr(0, 6).substr(0, 6)) << c.path;
    EXPECT_EQ(uint8_t(GetBytes(kOut + 76, 1)[0]), 0xEE);
  }
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 6, 0, 64, kOut, 76), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 6, kIn, 64, 0, 76), -101);

  // Rename, then delete.
  Put(kIn, "/title/00010000/475a3945/data/cmds/file");
  // A rename takes two 64-byte slots, the old path at +0 and the new one at +64, so 128 bytes is
  // the least it accepts.
  Put(kIn + 64, "/title/00010000/475a3945/data/cmds/renamed");
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 8, kIn, 128, 0, 0), 0);
  EXPECT_EQ(ReadFile(DataDir() / "cmds/renamed"), "x");
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 8, kIn, 127, 0, 0), -101);
  // Repeats the same rename: now the old name is gone and the new one is taken. The answer is
  // -114, while deleting a missing name below gives -106.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 8, kIn, 128, 0, 0), -114);
  Put(kIn, "/title/00010000/475a3945/data/cmds/renamed");
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 7, kIn, 64, 0, 0), 0);
  EXPECT_FALSE(fs::exists(DataDir() / "cmds/renamed"));
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 7, kIn, 64, 0, 0), -106);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 7, kIn, 63, 0, 0), -101);

  // Fixed answers.
  Clear(kOut, 32);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 2, 0, 0, kOut, 28), 0);
  const uint32_t stats[7] = {0x00200000, 0x00100000, 0, 0, 0, 32, 0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Word(kOut + 4 * i), stats[i]);
  Clear(kOut, 32);
  // Too small a buffer here still answers 0 but writes nothing, so the result alone does not tell
  // a caller that the figures are there.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 2, 0, 0, kOut, 27), 0);
  EXPECT_EQ(Word(kOut), 0xEEEEEEEEu);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 12, 0, 0, kOut, 8), 0);
  EXPECT_EQ(Word(kOut), 100u);
  EXPECT_EQ(Word(kOut + 4), 10000u);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 4, 0, 0, kOut, 4), 0);
  EXPECT_EQ(Word(kOut), 0u);
  // Command 11 belongs to open files; on the device's own descriptor it is refused. An unknown
  // command such as 99 answers 0 instead.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 11, 0, 0, kOut, 8), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 99, 0, 0, 0, 0), 0);
}

TEST(IosDevices, PathsThatEscapeTheRootAreRefused) {
  // ".." steps stop at the NAND root; a link out of it is an escape.
  EXPECT_EQ(Open("/../../outside/victim", 1), -106);
  // The path was resolved to "outside/victim" inside the root, which does not exist, so the answer
  // is "missing" (-106) and not "refused" (-101). The failed open must not have created it either.
  EXPECT_FALSE(fs::exists(g_root / "outside"));
  // The link sits inside the root but points out of it, so a check of the path text alone would
  // let it through.
  fs::create_symlink(g_outside, DataDir() / "link");
  const std::string escape = "/title/00010000/475a3945/data/link/victim";
  EXPECT_EQ(Open(escape, 1), -101);
  EXPECT_EQ(Open(escape, 3), -101);
  Put(kIn, escape);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 7, kIn, 64, 0, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 6, kIn, 64, kOut, 76), -101);
  Put(kIn + 64, "/title/00010000/475a3945/data/stolen");
  // The old path in kIn is still the escaping one; a destination inside the root does not make the
  // rename acceptable.
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 8, kIn, 128, 0, 0), -101);
  Attributes(escape);
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 9, kIn, 76, 0, 0), -101);
  Attributes("/title/00010000/475a3945/data/link/made");
  EXPECT_EQ(NAND_IOS_Ioctl_HLE(1, 3, kIn, 76, 0, 0), -101);
  // An error code does not prove that nothing happened, so the host files are checked as well.
  EXPECT_EQ(ReadFile(g_outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(g_outside / "made"));
  Put(kPath, "/title/00010000/475a3945/data/link");
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{kPath, 64}, {kOut, 4}})), -101);
  // Removes the link itself and not the folder it points to, so later tests find a data folder
  // without a way out.
  fs::remove(DataDir() / "link");
}

// Command 4 has two shapes: one input and one output gives just the number of entries, two of each
// also gives the names. Names come back sorted, each followed by a zero byte.
TEST(IosDevices, FolderListing) {
  const fs::path dir = DataDir() / "list";
  const std::string guest = "/title/00010000/475a3945/data/list";
  // Rebuilds the folder, so it holds exactly the names given and nothing from the step before.
  const auto fill = [&](std::vector<std::string> names) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& n : names) WriteFile(dir / n, "");
  };
  // Runs the four-vector shape: path and maximum in, name buffer and count out. The count is
  // preset to 0xFFFF, so a call that fails to write it cannot pass as a count of 0, 1 or 2.
  const auto names = [&](uint32_t maximum, uint32_t bufferSize, uint32_t& count) {
    Put(kPath, guest);
    Memory::Write32(kIn, maximum);
    Clear(kOut, 64);
    Memory::Write32(kOut2, 0xFFFF);
    const int32_t r = NAND_IOS_Ioctlv_HLE(1, 4, 2, 2, Table({{kPath, 64}, {kIn, 4}, {kOut, bufferSize}, {kOut2, 4}}));
    count = Word(kOut2);
    return r;
  };
  uint32_t count = 0;

  // Twelve characters is the longest name listed. The 13-character one is left out of both the
  // count and the names instead of being cut.
  fill({"twelve_bytes", "thirteen_byte"});
  Put(kPath, guest);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{kPath, 64}, {kOut2, 4}})), 0);
  EXPECT_EQ(Word(kOut2), 1u);
  EXPECT_EQ(names(10, 64, count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(GetBytes(kOut, 14), std::string("twelve_bytes\0", 13) + "\xEE");

  // Written out of order, with the maximum below the number of files: the answer is "a" and "b",
  // so sorting comes before the cut.
  fill({"c", "a", "b"});
  EXPECT_EQ(names(2, 64, count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(GetBytes(kOut, 4), std::string("a\0b\0", 4));

  // Both names take 9 bytes with their zero, 18 together, yet 20 bytes hold just one. The sizes
  // fit a rule that 13 bytes, the longest name plus its zero, must be free before each entry: the
  // second starts at 9 and needs 9 + 13 = 22.
  fill({"second_8", "first_88"});
  EXPECT_EQ(names(10, 20, count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(GetBytes(kOut, 9), std::string("first_88\0", 9));
  EXPECT_EQ(names(10, 22, count), 0);
  EXPECT_EQ(count, 2u);
  // A buffer of size 0 is no error: the call succeeds with a count of 0.
  EXPECT_EQ(names(10, 0, count), 0);
  EXPECT_EQ(count, 0u);

  // Shapes, paths and buffers that are refused.
  Put(kPath, guest);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 2, Table({{kPath, 64}, {kOut, 4}, {kOut2, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{kPath, 64}, {kOut2, 3}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{0, 64}, {kOut2, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 2, 2, Table({{kPath, 64}, {kIn, 3}, {kOut, 64}, {kOut2, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 2, 2, Table({{kPath, 64}, {kIn, 4}, {0, 64}, {kOut2, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, 0x70000000), -101);
  Put(kPath, "");
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{kPath, 64}, {kOut2, 4}})), -101);
  Put(kPath, guest + "/a");
  // The last fill left no "a" in the folder, so this is a missing path (-106), as opposed to the
  // malformed requests above (-101).
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 4, 1, 1, Table({{kPath, 64}, {kOut2, 4}})), -106);
  // An unknown vector command on "/dev/fs" answers 0, even with a path that does not exist.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(1, 5, 1, 1, Table({{kPath, 64}, {kOut2, 4}})), 0);
}

TEST(IosDevices, ShaMatchesHashlib) {
  const int32_t fd = Open("/dev/sha", 0);
  const int32_t other = Open("/dev/sha", 0);
  // Sends one chunk and collects both outputs: the 28-byte context in kOut and the 20-byte digest
  // in kOut2. Both are cleared first, so a digest from an earlier call cannot pass. Empty data
  // goes in as address 0 with size 0, which the device accepts.
  const auto command = [&](int32_t handle, uint32_t cmd, const std::string& data) {
    PutBytes(kData, data);
    Clear(kOut, 28);
    Clear(kOut2, 20);
    return NAND_IOS_Ioctlv_HLE(handle, cmd, 1, 2,
                               Table({{data.empty() ? 0u : kData, uint32_t(data.size())}, {kOut, 28}, {kOut2, 20}}));
  };
  ASSERT_EQ(command(fd, 0, "abc"), 0);
  // Command 0 starts afresh and already answers with the digest of what it was given, without a
  // finish.
  EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The standard SHA-1 starting values. SHA-1 works in 64-byte blocks, so three bytes leave them
  // unchanged in the context.
  const uint32_t start[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Word(kOut + 4 * i), start[i]);
  EXPECT_EQ(Word(kOut + 20), 0u);
  // The last two words of the context are the message length in bits, high word first: 3 bytes
  // make 24.
  EXPECT_EQ(Word(kOut + 24), 24u);
  ASSERT_EQ(command(fd, 2, ""), 0);
  EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(command(fd, 1, ""), 0);  // finish reset the handle
  // The SHA-1 of an empty message, so nothing of "abc" is left in the handle.
  EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Word(kOut + 24), 0u);

  // Start, updates and finish over random chunks, interleaved with a second handle.
  std::mt19937 rng(7);
  std::string all;
  // Stays open through the whole loop and is finished after `fd` is closed; if handles shared
  // state, "other!" would come out wrong.
  ASSERT_EQ(command(other, 0, "other"), 0);
  for (int i = 0; i < 6; ++i) {
    // Lengths from 0 to 4999 let chunks end at arbitrary points within a 64-byte block. The fixed
    // seed makes each run use the same data.
    std::string chunk(rng() % 5000, '\0');
    for (char& c : chunk) c = char(rng());
    all += chunk;
    // Command 0 for the first chunk drops what the handle held before; command 1 adds to it.
    ASSERT_EQ(command(fd, i == 0 ? 0 : 1, chunk), 0);
    EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), PythonSha1(all)) << i;
    const uint64_t bits = uint64_t(all.size()) * 8;
    EXPECT_EQ(Word(kOut + 20), uint32_t(bits >> 32));
    EXPECT_EQ(Word(kOut + 24), uint32_t(bits));
  }
  ASSERT_EQ(command(fd, 2, "tail"), 0);
  EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), PythonSha1(all + "tail"));
  EXPECT_EQ(NAND_IOS_Close_HLE(fd), 0);
  ASSERT_EQ(command(other, 2, "!"), 0);
  EXPECT_EQ(HexOf(GetBytes(kOut2, 20)), PythonSha1("other!"));

  // Shapes, buffers and commands that are refused.
  PutBytes(kData, "x");
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 1, Table({{kData, 1}, {kOut, 28}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 2, Table({{kData, 1}, {kOut, 27}, {kOut2, 20}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 2, Table({{kData, 1}, {kOut, 28}, {kOut2, 19}})), -101);
  // Address 0 is refused once the size is not 0, unlike the empty input that the lambda sends.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 2, Table({{0, 1}, {kOut, 28}, {kOut2, 20}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 2, Table({{0x70000000, 1}, {kOut, 28}, {kOut2, 20}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 3, 1, 2, Table({{kData, 1}, {kOut, 28}, {kOut2, 20}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(other, 0, 1, 2, 0), -101);
  EXPECT_EQ(NAND_IOS_Close_HLE(other), 0);
}

TEST(IosDevices, EsCommands) {
  // The expected values come from the identity in use, not from literals, so the test does not
  // depend on a particular console.
  const auto& id = WiiEsCrypto::CurrentIdentity();
  Clear(kOut, 8);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 7, 0, 1, Table({{kOut, 4}})), 0);
  EXPECT_EQ(Word(kOut), id.deviceId);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 7, 0, 1, Table({{kOut, 3}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 7, 1, 1, Table({{kOut, 4}, {kOut, 4}})), -101);

  // The title ID is 64 bits, returned as two words that match the two folder names in DataDir,
  // 00010000 and 475a3945.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 32, 0, 1, Table({{kOut, 8}})), 0);
  EXPECT_EQ(Word(kOut), 0x00010000u);
  EXPECT_EQ(Word(kOut + 4), 0x475A3945u);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 32, 0, 1, Table({{kOut, 4}})), -101);

  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 30, 0, 1, Table({{kOut, 384}})), 0);
  const auto cert = WiiEsCrypto::GetDeviceCertificate(id);
  EXPECT_EQ(GetBytes(kOut, 384), std::string(reinterpret_cast<const char*>(cert.data()), 384));
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 30, 0, 1, Table({{kOut, 383}})), -101);

  PutBytes(kData, std::string(64, 's'));
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 48, 1, 2, Table({{kData, 64}, {kOut, 60}, {kOut2, 384}})), 0);
  // The name in the returned certificate is "AP" and the 16 hex digits of the title ID, 18
  // characters; the 19th byte compared is its zero.
  EXPECT_EQ(GetBytes(kOut2 + 0xC4, 19), "AP00010000475a3945" + std::string(1, '\0'));
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 48, 1, 2, Table({{kData, 64}, {kOut, 59}, {kOut2, 384}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 48, 1, 2, Table({{kData, 64}, {kOut, 60}, {kOut2, 383}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 48, 1, 2, Table({{0, 64}, {kOut, 60}, {kOut2, 384}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 48, 0, 2, Table({{kOut, 60}, {kOut2, 384}})), -101);
  // Here an unknown command is an error, where "/dev/fs" answers 0.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 99, 0, 0, kTable), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(3, 7, 0, 1, 0), -101);
}

namespace {

// Running totals that nothing sets back; the presence test compares them before and after its
// refused calls.
int g_clients = 0, g_activities = 0, g_resets = 0;
std::string g_client;
RuntimeHle::DolphinActivity g_activity;

// Puts counting hooks in place of a real presence client, so the test sees which commands get
// through and with what. They stay installed after the test.
void InstallRecorder() {
  RuntimeHle::InstallPresenceHooks({[](const std::string& id) { ++g_clients, g_client = id; },
                                    [](const RuntimeHle::DolphinActivity& a) { ++g_activities, g_activity = a; },
                                    [] { ++g_resets; }});
}

}  // namespace

TEST(IosDevices, EmulatorDeviceQueries) {
  Clear(kOut, 32);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 2, 0, 1, Table({{kOut, 26}})), 0);
  // The text takes 21 characters and a zero, and the 23rd byte stays 0xEE. The device still
  // insists on 26 bytes of room: 25 is refused below.
  EXPECT_EQ(GetBytes(kOut, 23), std::string("Corvath-DolphinDevice\0", 22) + "\xEE");
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 2, 0, 1, Table({{kOut, 25}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 3, 0, 1, Table({{kOut, 4}})), 0);
  EXPECT_EQ(Word(kOut), 100u);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 5, 2, 1, Table({{0, 0}, {0, 0}, {kOut, 4}})), 0);  // output after the inputs
  EXPECT_EQ(Word(kOut), 729000000u);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 6, 0, 1, Table({{kOut, 8}})), 0);
  // Memory holds "GZ9E4W" but the answer ends in "01", so these last two characters are not those
  // of the ID in memory.
  EXPECT_EQ(GetBytes(kOut, 8), std::string("GZ9E01\0\0", 8));
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 6, 0, 1, Table({{kOut, 7}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 1, 0, 1, Table({{kOut, 4}})), 0);
  EXPECT_LT(Word(kOut), 3600u * 1000);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 10, 0, 1, Table({{kOut, 8}})), 0);
  // Read after the command, so the device's stamp cannot be later than this one. The check below
  // allows it to be up to a minute older.
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  const uint64_t stamp = Memory::Read64(kOut);
  EXPECT_LE(stamp, now);
  EXPECT_GT(stamp + 60000, now);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 10, 0, 1, Table({{kOut, 7}})), -101);
  // With no vectors at all a null table is accepted; the same null table with one output is
  // refused below.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 4, 0, 0, 0), 0);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 3, 0, 2, Table({{kOut, 4}, {kOut, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 3, 0, 1, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 11, 0, 0, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 0, 0, 0, 0), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 3, 0, 1, 0x70000000), -101);
}

TEST(IosDevices, EmulatorDevicePresence) {
  InstallRecorder();
  // Ten inputs: six texts (one cut by its length, one by its zero byte), two
  // 64-bit stamps (one too short), two counts (one too short).
  const uint32_t t = kData;
  // The texts start at offsets 0, 10, 24, 28, 37 and 43, which the vectors below repeat. The
  // second claims 64 bytes and ends at its zero byte; the last claims 4 and so yields "tiny".
  PutBytes(t, std::string("Exploring\0Verdant Hills\0big\0Big text\0small\0tiny-cut", 52));
  Memory::Write64(kIn, 1700000000);
  Memory::Write64(kIn + 8, 1700003600);
  Memory::Write32(kIn + 16, 3);
  Memory::Write32(kIn + 20, 4);
  const std::vector<IoVector> ten = {{t, 10},      {t + 10, 64},   {t + 24, 4},   {t + 28, 9}, {t + 37, 6},
                                     {t + 43, 4},  {kIn, 8},       {kIn + 8, 7},  {kIn + 16, 4}, {kIn + 20, 3}};
  // Called directly first, to check how the fields are read apart from the command. A number whose
  // vector is too short becomes 0 and does not spoil the rest.
  const auto activity = RuntimeHle::BuildDolphinActivity(Table(ten));
  EXPECT_EQ(activity.details, "Exploring");
  EXPECT_EQ(activity.state, "Verdant Hills");
  EXPECT_EQ(activity.large_image, "big");
  EXPECT_EQ(activity.large_text, "Big text");
  EXPECT_EQ(activity.small_image, "small");
  EXPECT_EQ(activity.small_text, "tiny");
  EXPECT_EQ(activity.start, 1700000000);
  EXPECT_EQ(activity.end, 0);
  EXPECT_EQ(activity.party_size, 3u);
  EXPECT_EQ(activity.party_max, 0u);

  PutBytes(kOut, std::string("123456789012345678\0", 19));
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 7, 1, 0, Table({{kOut, 64}})), 0);
  EXPECT_EQ(g_client, "123456789012345678");
  // Table is called again because command 7 has just overwritten the first entry.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 8, 10, 0, Table(ten)), 0);
  EXPECT_EQ(g_activity.state, "Verdant Hills");
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 9, 0, 0, 0), 0);
  EXPECT_EQ(std::make_tuple(g_clients, g_activities, g_resets), std::make_tuple(1, 1, 1));

  // Refused vectors, then presence switched off: still 0, nothing reaches the client.
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 7, 1, 0, Table({{0, 4}})), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 7, 1, 1, Table({{kOut, 4}, {kOut, 4}})), -101);
  std::vector<IoVector> bad = ten;
  // One unreadable address refuses the whole request, while the short vectors in `ten` were merely
  // read as 0.
  bad[4] = {0x70000000, 4};
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 8, 10, 0, Table(bad)), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 8, 9, 0, Table(ten)), -101);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 9, 1, 0, Table(ten)), -101);
  RuntimeConfigFile::Get().discord.enabled = false;
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 7, 1, 0, Table({{kOut, 64}})), 0);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 8, 10, 0, Table(ten)), 0);
  EXPECT_EQ(NAND_IOS_Ioctlv_HLE(4, 9, 0, 0, 0), 0);
  EXPECT_EQ(std::make_tuple(g_clients, g_activities, g_resets), std::make_tuple(1, 1, 1));
  // Clears the setting instead of writing true, so later tests get the default again.
  RuntimeConfigFile::Get().discord.enabled.reset();
}

namespace {

constexpr uint32_t kCallback = 0x80011F00;
// Result and user argument of each completion, in the order of delivery.
std::vector<std::pair<int32_t, uint32_t>> g_completions;
// Stands in for the guest's callback: the result arrives in r3 and the caller's own argument in
// r4.
void Callback(CpuContext* ctx) { g_completions.push_back({int32_t(ctx->r[3]), ctx->r[4]}); }
// Binds the function to the guest address during static initialization, so the address resolves by
// the time a test queues it.
const bool kCallbackRegistered = ExampleGuest::RegisterNative(kCallback, "IosTestCallback", Callback);

}  // namespace

TEST(IosDevices, AsynchronousFormsQueueTheirCallbacks) {
  WriteFile(DataDir() / "async.bin", "async data");
  CpuContext ctx{};
  // Follows the guest calling convention: arguments from r3 upwards, result in r3. For the open
  // below that puts the path in r3, the mode in r4, the callback in r5 and its argument in r6.
  const auto run = [&](void (*fn)(CpuContext*), std::vector<uint32_t> args) {
    for (size_t i = 0; i < args.size(); ++i) ctx.r[3 + i] = args[i];
    fn(&ctx);
    return int32_t(ctx.r[3]);
  };
  g_completions.clear();
  // The queue is shared by the process, so the test counts relative to what was there.
  const size_t before = PendingNandCallbackCount();
  Put(kPath, "/title/00010000/475a3945/data/async.bin");
  EXPECT_EQ(run(IOS_OpenAsync_HLE, {kPath, 1, kCallback, 0x1111}), 0);
  ASSERT_EQ(PendingNandCallbackCount(), before + 1);
  ASSERT_TRUE(NandProcessPendingCallbacks(&ctx, 1));
  ASSERT_EQ(g_completions.size(), 1u);
  // The call itself just answered 0 for "queued"; the descriptor arrives with the callback.
  const int32_t fd = g_completions[0].first;
  EXPECT_GE(fd, 100);
  EXPECT_EQ(g_completions[0].second, 0x1111u);

  Clear(kData, 16);
  EXPECT_EQ(run(IOS_SeekAsync_HLE, {uint32_t(fd), 6, 0, kCallback, 0x2222}), 0);
  // Follows the seek to 6 in a 10-byte file, so it gets 4 bytes, "data", and leaves the position
  // at 10, as the ioctl after it reports.
  EXPECT_EQ(run(IOS_ReadAsync_HLE, {uint32_t(fd), kData, 16, kCallback, 0x3333}), 0);
  EXPECT_EQ(run(IOS_IoctlAsync_80194158, {uint32_t(fd), 11, 0, 0, kOut, 8, kCallback, 0x4444}), 0);
  EXPECT_EQ(run(IOS_WriteAsync_HLE, {uint32_t(fd), kData, 0, kCallback, 0x5555}), 0);
  EXPECT_EQ(run(IOS_IoctlvAsync_HLE, {1, 99, 0, 0, kTable, kCallback, 0x6666}), 0);
  EXPECT_EQ(run(IOS_CloseAsync_HLE, {uint32_t(fd), kCallback, 0x7777}), 0);
  EXPECT_EQ(run(IOS_CloseAsync_HLE, {uint32_t(fd), 0, 0x8888}), 0);  // no callback: nothing queued
  // A failing open also returns 0 at once; its -101 is seen through the callback alone.
  EXPECT_EQ(run(IOS_OpenAsync_HLE, {0, 0, kCallback, 0x9999}), 0);
  // One call delivers the seven waiting completions in the order they were queued. The first
  // expected entry is left over from the open above, since the list is not cleared in between.
  ASSERT_TRUE(NandProcessPendingCallbacks(&ctx, 1));
  const std::vector<std::pair<int32_t, uint32_t>> expected = {
      {fd, 0x1111}, {6, 0x2222}, {4, 0x3333}, {0, 0x4444}, {0, 0x5555}, {0, 0x6666}, {0, 0x7777}, {-101, 0x9999}};
  EXPECT_EQ(g_completions, expected);
  EXPECT_EQ(GetBytes(kData, 4), "data");
  EXPECT_EQ(Word(kOut), 10u);
  EXPECT_EQ(Word(kOut + 4), 10u);
  EXPECT_EQ(PendingNandCallbackCount(), before);
}

TEST(IosDevices, WholeContextEntries) {
  CpuContext ctx{};
  Put(kPath, "/dev/es");
  ctx.r[1] = 0x80380000;
  ctx.r[3] = kPath;
  // This entry takes its place inside a function body, so it also gives back that function's
  // 32-byte stack frame: r1 goes from 0x80380000 to 0x80380020.
  NAND_IOS_OpenBody_HLE_801938FC(&ctx);
  EXPECT_EQ(ctx.r[3], 3u);
  EXPECT_EQ(ctx.r[1], 0x80380020u);
  ctx.r[3] = 1, ctx.r[4] = 12, ctx.r[7] = kOut, ctx.r[8] = 8;
  NAND_IOS_Ioctl_Entry_HLE(&ctx);
  EXPECT_EQ(ctx.r[3], 0u);
  EXPECT_EQ(Word(kOut + 4), 10000u);
  ctx.r[3] = 3, ctx.r[4] = 32, ctx.r[5] = 0, ctx.r[6] = 1, ctx.r[7] = Table({{kOut2, 8}});
  NAND_IOS_Ioctlv_Entry_HLE(&ctx);
  EXPECT_EQ(ctx.r[3], 0u);
  EXPECT_EQ(Word(kOut2), 0x00010000u);

  // The wait frame below r1.
  Clear(0x80380000 - 64, 64);
  // The frame takes the 64 bytes below r1: the old r1 in its first word, a zero in the second, and
  // a queue of two zero words 16 bytes below the old r1. The word after the queue must stay 0xEE.
  ctx.r[1] = 0x80380000;
  const auto frame = RuntimeHle::InitializeIosWaitQueueFrame(&ctx);
  ASSERT_TRUE(frame.valid);
  EXPECT_EQ(frame.savedStackPointer, 0x80380000u);
  EXPECT_EQ(frame.frameStackPointer, 0x80380000u - 64);
  EXPECT_EQ(frame.queue, 0x80380000u - 16);
  EXPECT_EQ(Word(frame.frameStackPointer), 0x80380000u);
  EXPECT_EQ(Word(frame.frameStackPointer + 4), 0u);
  EXPECT_EQ(Word(frame.queue), 0u);
  EXPECT_EQ(Word(frame.queue + 4), 0u);
  EXPECT_EQ(Word(frame.queue + 8), 0xEEEEEEEEu);
  // 32 - 64 would wrap below address 0, so no frame is made. The next case gives 0x70000000, which
  // is refused as well.
  ctx.r[1] = 32;
  EXPECT_FALSE(RuntimeHle::InitializeIosWaitQueueFrame(&ctx).valid);
  ctx.r[1] = 0x70000040;
  EXPECT_FALSE(RuntimeHle::InitializeIosWaitQueueFrame(&ctx).valid);
}

TEST(IosDevices, ABoundReplacementCountsAsRegistered) {
  // The callback registered above does not count as a replacement. Both checks must come before
  // the registration below, which nothing takes back.
  EXPECT_FALSE(RuntimeNand::AnyIosReplacementRegistered());
  EXPECT_FALSE(RuntimeNand::AnyReplacementRegistered());
  static const NativeRegistrationRow rows[] = {CORVATH_NATIVE_ROW(0x80011F10, IOS_IoctlvAsync_HLE, 0)};
  RegisterNativeRows(rows);
  EXPECT_TRUE(RuntimeNand::AnyIosReplacementRegistered());
  EXPECT_TRUE(RuntimeNand::AnyReplacementRegistered());
}

TEST(IosDevices, GuestTextAndCopies) {
  // MEM1 ends at 0x81800000: a text running into the end stops there.
  constexpr uint32_t kEnd = 0x81800000;
  // Placed without a terminator in the last three bytes of MEM1, so the reader has to stop at the
  // end of memory although its limit allows 64.
  PutBytes(kEnd - 3, "abc");
  EXPECT_EQ(RuntimeHle::ReadGuestCString(kEnd - 3, 64), "abc");
  Put(kPath, "0123456789");
  EXPECT_EQ(RuntimeHle::ReadGuestCString(kPath, 4), "0123");
  EXPECT_EQ(RuntimeHle::ReadGuestCString(kPath, 0), "");
  EXPECT_EQ(RuntimeHle::ReadGuestCString(0, 64), "");
  EXPECT_EQ(RuntimeHle::ReadGuestCString(kPath, 64), "0123456789");

  const char bytes[] = "copy";
  Clear(kOut, 8);
  // A buffer too small for the data is refused outright and not filled in part. The same goes for
  // a null address and for a copy that would cross the end of MEM1, where just 2 of the 4 bytes
  // fit.
  EXPECT_FALSE(RuntimeHle::WriteGuestBytes(kOut, 3, bytes, 4));
  EXPECT_FALSE(RuntimeHle::WriteGuestBytes(0, 8, bytes, 4));
  EXPECT_FALSE(RuntimeHle::WriteGuestBytes(kEnd - 2, 8, bytes, 4));
  EXPECT_EQ(GetBytes(kOut, 4), std::string(4, '\xEE'));
  EXPECT_TRUE(RuntimeHle::WriteGuestBytes(kOut, 4, bytes, 4));
  EXPECT_EQ(GetBytes(kOut, 5), "copy\xEE");
}
