/*
 * Calls the `_Gc` card functions as translated code would, with names, records and buffers in
 * emulated memory and callbacks given as emulated addresses. The environment prepares memory, the
 * function registry and a stack once, before the first test. Completions are queued and run only
 * when Drain pumps the DVD callback queue, after which the recorded address and result pairs are
 * compared. Both tests use the same card and memory, and the first one must make the program's
 * first card call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/contract.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/card/card_interface.h"
#include "runtime/disc/card_replacements.h"
#include "runtime/disc/dvd_read_cache.h"

namespace fs = std::filesystem;

const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

namespace {

constexpr uint32_t kCallback = 0x80400100;
constexpr uint32_t kOther = 0x80400110;
// Scratch areas that must not overlap: kName has 0x100 bytes before kInfo, and kInfo has 0xF00
// before kBuffer.
constexpr uint32_t kName = 0x80300000;
constexpr uint32_t kInfo = 0x80300100;
constexpr uint32_t kBuffer = 0x80301000;
std::vector<std::pair<uint32_t, int32_t>> g_calls;  // (callback, r4)
// A card callback takes the channel and then the result, which the PowerPC calling convention
// passes in r3 and r4.
void Callback(CpuContext* ctx) { g_calls.push_back({kCallback, int32_t(ctx->r[4])}); }
void Other(CpuContext* ctx) { g_calls.push_back({kOther, int32_t(ctx->r[4])}); }

void PutName(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) Memory::Write8(kName + uint32_t(i), uint8_t(name[i]));
  Memory::Write8(kName + uint32_t(name.size()), 0);
}

struct CardEnvironment : ::testing::Environment {
  void SetUp() override {
    std::error_code ec;
    // A save left by an earlier run would make the create below report an existing file. The
    // error_code form keeps a failed removal from throwing.
    fs::remove_all(RuntimeConfigFile::ApplicationDataDirectory() / "Saves", ec);  // a fresh card every run
    Memory::Init(Memory::Config::WiiDefaults());
    TranslatedFunctionRegistry::Register(
        {kCallback, "Callback", 0, 0, 0, reinterpret_cast<const void*>(&Callback), &Callback, 1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Register(
        {kOther, "Other", 0, 0, 0, reinterpret_cast<const void*>(&Other), &Other, 1, kTranslatedKindNative});
    TranslatedFunctionRegistry::Finalize();
    // r1 is the PowerPC stack pointer; it is set before any callback runs on this context.
    GetPersistentCpuContext()->r[1] = 0x81700000;
  }
};
// Registered during static initialisation, so it is in place before the tests start; GoogleTest
// owns and deletes the object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new CardEnvironment);

std::vector<std::pair<uint32_t, int32_t>> Drain() {
  // Cleared first, so the returned list holds only what this one pump delivered, in order.
  g_calls.clear();
  DvdProcessPendingCallbacks(nullptr);
  return g_calls;
}

}  // namespace

TEST(CardReplacements, FirstCallInitialisesBothSlotsUnderTheUserDataFolder) {
  // The folder is logged once, during the lazy set-up, so the capture has to surround the first
  // card call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CARDGetResultCode_Gc(0), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const fs::path base = RuntimeConfigFile::ApplicationDataDirectory() / "Saves" / "MemoryCard";
  EXPECT_NE(err.find("[os] [card] memory card folder: " + base.string() + "\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(base / "USA" / "Card A"));
  EXPECT_EQ(halden::card::CardPath(1), base / "USA" / "Card B");
}

TEST(CardReplacements, ResultsAndCompletions) {
  // Missing save: -4 on the present card A, -3 on card B, which has no folder.
  PutName("missing");
  EXPECT_EQ(CARDOpen_Gc(0, kName, kInfo), -4);
  EXPECT_EQ(CARDOpen_Gc(1, kName, kInfo), -3);
  // The attach callback (fourth argument) completes a mount.
  EXPECT_EQ(CARDMountAsync_Gc(0, 0, kOther, kCallback), 0);
  // Comparing the whole list also proves that kOther, the third argument, was not called.
  EXPECT_EQ(Drain(), (std::vector<std::pair<uint32_t, int32_t>>{{kCallback, 0}}));
  // A fatal result returns at once and queues nothing.
  EXPECT_EQ(CARDCheckAsync_Gc(2, kCallback), -128);
  EXPECT_TRUE(Drain().empty());

  // A 40-byte name without a terminator is cut to 32 bytes.
  const std::string longName(40, 'q');
  // These writes also cover the terminator PutName left at byte 7, after "missing".
  for (size_t i = 0; i < longName.size(); ++i) Memory::Write8(kName + uint32_t(i), 'q');
  EXPECT_EQ(CARDCreateAsync_Gc(0, kName, 100, kInfo, kCallback), 0);
  EXPECT_EQ(Drain(), (std::vector<std::pair<uint32_t, int32_t>>{{kCallback, 0}}));
  PutName(std::string(32, 'q'));
  EXPECT_EQ(CARDOpen_Gc(0, kName, kInfo), 0);
  EXPECT_EQ(Memory::Read32(kInfo), 0u);  // channel

  // Length 0: -128, nothing queued, the record written back as it was.
  const uint32_t fileNo = Memory::Read32(kInfo + 4);
  EXPECT_EQ(CARDReadAsync_Gc(kInfo, kBuffer, 0, 0, kCallback), -128);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Memory::Read32(kInfo + 4), fileNo);
  for (uint32_t i = 0; i < 16; ++i) Memory::Write8(kBuffer + i, uint8_t(0xA0 + i));
  EXPECT_EQ(CARDWriteAsync_Gc(kInfo, kBuffer, 16, 0, kCallback), 0);
  // Wiped before anything is drained: the write must have taken its bytes during the call, or the
  // read would bring back zeros.
  for (uint32_t i = 0; i < 16; ++i) Memory::Write8(kBuffer + i, 0);
  EXPECT_EQ(CARDReadAsync_Gc(kInfo, kBuffer, 16, 0, kCallback), 0);
  EXPECT_EQ(Drain().size(), 2u);
  // Emulated memory is big-endian, so the bytes A0 A1 A2 A3 read as this word.
  EXPECT_EQ(Memory::Read32(kBuffer), 0xA0A1A2A3u);

  const uint32_t stat = 0x80302000;
  ASSERT_EQ(CARDGetStatus_Gc(0, int32_t(fileNo), stat), 0);
  // The 100 bytes asked for at creation are rounded up to one 8192-byte block.
  EXPECT_EQ(Memory::Read32(stat + 32), 8192u);
  EXPECT_EQ(Memory::Read32(stat + 40), 0x475A3945u);  // GZ9E
  EXPECT_EQ(CARDClose_Gc(kInfo), 0);
}
