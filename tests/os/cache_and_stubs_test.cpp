// Cache range operations and locked-cache copies with the guest-RAM
// notifications they send, the hardware and special-register stubs, and the
// registrations of the OS replacements.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "runtime/core/translated_function_registry.h"
#include "runtime/os/cache_ops.h"
#include "runtime/os/hardware_stubs.h"
#include "runtime/os/os_hooks.h"
#include "runtime/os/os_registration.h"
#include "tests/os/guest_memory_fixture.h"

namespace {

// The guest-RAM notice the video layer would install: every call lands here.
std::vector<std::pair<uint32_t, uint32_t>> g_notified;

// The hook is a plain function pointer with no user data, so the calls have to be collected in a
// global.
void Notified(uint32_t address, uint32_t length) { g_notified.emplace_back(address, length); }

using Notes = std::vector<std::pair<uint32_t, uint32_t>>;

class CacheTest : public GuestMemoryTest {
 protected:
  void SetUp() override {
    GuestMemoryTest::SetUp();
    // Value-initialised, so the hooks other than guestRamWritten start out empty. The list is
    // cleared after installation so that a test sees its own notices alone.
    OsHooks::Hooks hooks{};
    hooks.guestRamWritten = &Notified;
    OsHooks::Install(hooks);
    g_notified.clear();
  }
};

}  // namespace

TEST_F(CacheTest, RangeOperationsNotifyWholeLines) {
  DCFlushRange_801a162c(0x80001010, 0x20);
  DCFlushRange_801a162c(0x80001000, 0);
  DCStoreRange_801a165c(0xFFFFFFF0, 0x20);
  DCInvalidateRange_801a1600(0x80002000, 1);
  // The flush covers 0x80001010 up to 0x80001030, which touches two 32-byte lines and is reported
  // as 0x40 bytes from 0x80001000. One byte at 0x80002000 widens to a full line. The zero-length
  // flush and the store that runs past the top of the address space send nothing.
  EXPECT_EQ(g_notified, (Notes{{0x80001000, 0x40}, {0x80002000, 0x20}}));
  testing::internal::CaptureStderr();
  DCInvalidateRange_801a1600(0xCC000000, 0x100);
  DCStoreRange_801a165c(0xFFFFFFF0, 0x20);
  // The exact match also shows that the wrapping store range is dropped without a message, unlike
  // the range outside guest memory.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[os] DCInvalidateRange_801a1600: range 0xcc000000 len=0x100 outside guest memory; skipping\n");
  EXPECT_EQ(g_notified.size(), 2u);
}

TEST_F(CacheTest, ZeroRangeAndLockedCacheCopies) {
  for (uint32_t i = 0; i < 64; ++i) Memory::Write8(0x80003000 + i, 0xAA);
  ctx.r[3] = 0x80003010;
  ctx.r[4] = 1;
  DCZeroRange_HLE_801a16e4(&ctx);
  // One byte at 0x80003010 clears the whole line from 0x80003000 to 0x8000301F, including bytes
  // before the requested address. The next line keeps its fill.
  EXPECT_EQ(Memory::Read32(0x80003000), 0u);
  EXPECT_EQ(Memory::Read32(0x8000301C), 0u);
  EXPECT_EQ(Memory::Read32(0x80003020), 0xAAAAAAAAu);
  EXPECT_EQ(g_notified, (Notes{{0x80003000, 0x20}}));

  // Block counts: 0 and 128 move 4096 bytes, 129 moves 32.
  for (uint32_t i = 0; i < 4096; ++i) Memory::Write8(0x80010000 + i, uint8_t(i));
  // The count behaves as if taken modulo 128, with 0 standing for 128 blocks of 32 bytes: 129
  // leaves 1 block, hence 32 bytes.
  for (auto [blocks, bytes] : {std::pair{0u, 4096u}, {128u, 4096u}, {129u, 32u}}) {
    g_notified.clear();
    // Clears one word beyond the largest copy, because the check below reads the byte just after
    // the copied range.
    for (uint32_t i = 0; i < 4100; i += 4) Memory::Write32(0xE0000000 + i, 0);
    ctx.r[3] = 0xE0000000;
    ctx.r[4] = 0x80010000;
    ctx.r[5] = blocks;
    LCLoadBlocks_HLE_801a1894(&ctx);
    // Source byte i holds i modulo 256, so the last copied byte must be 31 or 255, and a zero
    // right after it shows that the copy stopped in time.
    EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(0xE0000000 + bytes - 1), uint8_t(bytes - 1)) << blocks;
    EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(0xE0000000 + bytes), 0) << blocks;
    EXPECT_EQ(g_notified, (Notes{{0xE0000000, bytes}}));
  }
  g_notified.clear();
  ctx.r[3] = 0x80020000;
  ctx.r[4] = 0x80010000;
  ctx.r[5] = 4097;
  // The result counts transfers of up to 4096 bytes, rounded up: 4097 bytes need 2. It is also
  // returned in r3, which is why the destination is loaded again before the next call.
  EXPECT_EQ(LCStoreData_HLE_801a18dc(&ctx), 2u);
  EXPECT_EQ(ctx.r[3], 2u);
  ctx.r[3] = 0x80020000;
  ctx.r[5] = 0;
  EXPECT_EQ(LCStoreData_HLE_801a18dc(&ctx), 0u);
  // The notice carries the exact length of 4097, not one rounded to lines, and the zero-length
  // store adds none.
  EXPECT_EQ(g_notified, (Notes{{0x80020000, 4097}}));
  // A copy from outside guest memory fails, notifies nothing and still counts.
  testing::internal::CaptureStderr();
  ctx.r[3] = 0x80020000;
  ctx.r[4] = 0x60000000;
  ctx.r[5] = 64;
  EXPECT_EQ(LCStoreData_HLE_801a18dc(&ctx), 1u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[os] LCStoreData: memory access failed @0x60000000 len=0x40 ("),
            std::string::npos);
  EXPECT_EQ(g_notified.size(), 1u);
}

TEST_F(CacheTest, FontConsoleTypeAndSpecialRegisterStubs) {
  testing::internal::CaptureStderr();
  PutString(0x80004000, "ab");
  // With encoding 0 a character is one byte long and its width is written as 0, so text takes no
  // room. A zero width pointer is accepted, and at the terminator the address comes back
  // unchanged.
  EXPECT_EQ(OSGetFontTexel_HLE(0x80004000, 0, 0, 0, 0x80004100), 0x80004001u);
  EXPECT_EQ(Memory::Read32(0x80004100), 0u);
  EXPECT_EQ(OSGetFontTexel_HLE(0x80004002, 0, 0, 0, 0), 0x80004002u);
  Memory::Write8(0x80004000, 0x82);
  EXPECT_EQ(OSGetFontTexel_HLE(0x80004000, 0, 0, 0, 0), 0x80004001u);
  // The setter returns the previous encoding. Under encoding 1 the lead byte 0x82 takes two bytes,
  // where encoding 0 stepped over one. The value 2 is not adopted, as the getter still answers 1.
  EXPECT_EQ(OSSetFontEncode_HLE_801b00f0(1), 0u);
  EXPECT_EQ(OSGetFontTexel_HLE(0x80004000, 0, 0, 0, 0), 0x80004002u);
  EXPECT_EQ(OSSetFontEncode_HLE_801b00f0(2), 1u);
  EXPECT_EQ(OSGetFontEncode_HLE_801b00a0(), 1u);
  // The encoding outlives the test, so it is put back to 0.
  OSSetFontEncode_HLE_801b00f0(0);

  Memory::Write32(0x80003118, 0x04000000);
  EXPECT_EQ(OS__GetConsoleType_8019f33c(0, 0, 0, 0, 0, 0), 0x12u);
  Memory::Write32(0x80003118, 0x08000000);
  // Doubling the size word at 0x80003118 from 64 MB to 128 MB adds bit 0x10000000 to the console
  // type.
  EXPECT_EQ(OS__GetConsoleType_8019f33c(0, 0, 0, 0, 0, 0), 0x10000012u);

  {
    CpuContextScope current(&ctx);
    // A stored HID2 of zero reads as the default, and the read writes that default back into the
    // context; a non-zero value is returned as it was set.
    ctx.hid2 = 0;
    PPCMfhid2_HLE_8012e630(&ctx);
    EXPECT_EQ(ctx.r[3], 0x10000000u);
    EXPECT_EQ(ctx.hid2, 0x10000000u);
    ctx.r[3] = 0xA0000000;
    PPCMthid2_8012e638(&ctx);
    PPCMfhid2_HLE_8012e630(&ctx);
    EXPECT_EQ(ctx.r[3], 0xA0000000u);
  }
  // Without a current context the read answers the default.
  ASSERT_EQ(g_currentCpuContext, nullptr);
  // ctx still holds 0xA0000000 in hid2, so getting the default shows that the value comes from the
  // current context, not from the one passed in.
  ctx.r[3] = 0;
  PPCMfhid2_HLE_8012e630(&ctx);
  EXPECT_EQ(ctx.r[3], 0x10000000u);

  for (uint32_t i = 0; i < 8; ++i) Memory::Write8(0x80005000 + i, 0x55);
  // With 1 as the fourth argument the buffer is left alone; with 0 the requested 4 bytes are
  // zeroed and the next word stays untouched.
  EXPECT_EQ(EXIImm_80167f68(0, 0x80005000, 4, 1, 0), 1u);
  EXPECT_EQ(Memory::Read32(0x80005000), 0x55555555u);
  EXPECT_EQ(EXIImm_80167f68(0, 0x80005000, 4, 0, 0), 1u);
  EXPECT_EQ(Memory::Read32(0x80005000), 0u);
  EXPECT_EQ(Memory::Read32(0x80005004), 0x55555555u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(EXISelect_801689d0(0, 1, 4), 1u);
  for (int i = 0; i < 4; ++i) EXIImm_80167f68(1, 0x80005000, 0, 1, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t p = 0; (p = err.find(part, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // Twelve calls produce ten lines because the logging stops after ten. EXIImm was called six
  // times in all and stops after five.
  EXPECT_EQ(count("EXISelect_801689d0 called: channel=0 device=1 freq=4 (stubbed success)\n"), 10u);
  EXPECT_EQ(count("EXIImm_80167f68 called:"), 5u);
  EXPECT_EQ(count("OSGetConsoleType: MEM2="), 1u);
  EXPECT_EQ(count("[os] OSGetFontTexel: no console ROM font; characters are skipped\n"), 1u);
  EXPECT_EQ(count("[os] PPCMthid2 set HID2=0xa0000000\n"), 1u);
}

TEST_F(CacheTest, PowerCallbackKeepsTheDefault) {
  testing::internal::CaptureStderr();
  ctx.r[13] = 0x80300000 + 29600;
  // Both words are addressed relative to r13, so the test places r13 such that they fall in
  // writable guest memory.
  const uint32_t slot = ctx.r[13] - 29512, flag = ctx.r[13] - 29520;
  Memory::Write32(slot, 0x80276544);
  Memory::Write32(flag, 0);
  ctx.r[3] = 0x80001234;
  OSSetPowerCallback_801ab75c(&ctx);
  EXPECT_EQ(ctx.r[3], 0u);  // the previous one was the default
  EXPECT_EQ(Memory::Read32(flag), 1u);
  ctx.r[3] = 0;
  OSSetPowerCallback_801ab75c(&ctx);
  // The callback set before is returned even though the slot ends up holding the default: 0 as an
  // argument means no callback, and the default is reported as 0 in turn.
  EXPECT_EQ(ctx.r[3], 0x80001234u);
  EXPECT_EQ(Memory::Read32(slot), 0x80276544u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("OSSetPowerCallback_801ab75c called: newCB=0x80001234\n"),
            std::string::npos);
}

TEST(OsRegistrations, SeventyTwoRowsWithTheirBindings) {
  ASSERT_EQ(kOsRegistrationCount, 72u);
  std::vector<uint32_t> addresses;
  size_t cacheStubs = 0;
  for (size_t i = 0; i < kOsRegistrationCount; ++i) {
    const OsRegistrationRow& r = kOsRegistrations[i];
    addresses.push_back(r.address);
    if (std::string(r.name) == "Cache_Maintenance_Stub") ++cacheStubs;
    // Looks the row up by address, so a row that lost its address to another registration would
    // show up as a different name or invoke pointer.
    const TranslatedFunctionInfo* info = TranslatedFunctionRegistry::FindByAddressPtrSlow(r.address);
    ASSERT_NE(info, nullptr) << std::hex << r.address;
    EXPECT_STREQ(info->name, r.name);
    EXPECT_EQ(info->fprMask, r.fprMask);
    EXPECT_EQ(info->invoke, r.invoke);
    EXPECT_EQ(info->flags, 1);
    // This address is the exception: it is registered as base code whose invoke pointer is the
    // host function itself. The other rows are native replacements with priority 10000.
    if (r.address == 0x801491A8) {
      EXPECT_EQ(info->kind, kTranslatedKindBase);
      EXPECT_EQ(reinterpret_cast<const void*>(info->invoke), info->hostFunction);
    } else {
      EXPECT_EQ(info->kind, kTranslatedKindNative);
      EXPECT_EQ(info->priority, 10000u);
    }
  }
  std::sort(addresses.begin(), addresses.end());
  // After sorting, duplicates would be neighbours, so finding no equal pair proves the addresses
  // unique. Names are not: six rows share the cache stub's name.
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
  EXPECT_EQ(cacheStubs, 6u);
  const TranslatedFunctionInfo* report = TranslatedFunctionRegistry::FindByAddressPtrSlow(0x8014B5D4);
  ASSERT_NE(report, nullptr);
  EXPECT_STREQ(report->name, "OS__Report_801a25d0");
  EXPECT_EQ(report->fprMask, 0xFFFFC000u);
}
