// The flat guest space checked against the kernel's own view of the process:
// /proc/self/maps and the bytes seen through every mirror.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/platform/guest_flat.h"
#include "tests/core/guest_child.h"
#include "tests/support/guest_base_text.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;
using namespace guest_child;

// The link wraps the flat space's host-pointer look-up (memory.cmake), so a
// test can make the mapping lose one region after it mapped.
namespace {
uint32_t g_lostRegion = 0;  // 0: nothing lost
}  // namespace
extern "C" const void* __real__ZN9GuestFlat11HostPointerEj(uint32_t address);
extern "C" const void* __wrap__ZN9GuestFlat11HostPointerEj(uint32_t address) {
  if (g_lostRegion != 0 && address == g_lostRegion) return nullptr;
  return __real__ZN9GuestFlat11HostPointerEj(address);
}

TEST(GuestFlat, MirrorsShareOneStoreAndOwnRegionsDoNot) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    FlatStore<uint8_t>(0x80001000, 0xAB);
    CHILD_CHECK(FlatLoad<uint8_t>(0x00001000) == 0xAB);
    CHILD_CHECK(FlatLoad<uint8_t>(0xC0001000) == 0xAB);
    CHILD_CHECK(*Memory::GetPointer(0x80001000) == 0xAB);
    FlatStore<uint32_t>(0xD0000010, 0x11223344);
    CHILD_CHECK(FlatLoad<uint32_t>(0x10000010) == 0x11223344);
    CHILD_CHECK(FlatLoad<uint32_t>(0x90000010) == 0x11223344);

    // The overlay right behind cached MEM1 has a store of its own.
    for (uint32_t i = 0; i < 0x100; ++i) FlatStore<uint8_t>(0x81800000 + i, 0xEE);
    const uint8_t* mem1 = Memory::GetPointer(0x80000000, 0x1800000);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 0x1800000; ++i) sum += mem1[i];
    CHILD_CHECK(sum == 0xAB);
    CHILD_CHECK(*Memory::GetPointer(0x81800000) == 0xEE);

    // Every MEM1 mirror and the alias are views of one shared memfd.
    const Mapping cached = FlatMappingAt(0x80001000);
    CHILD_CHECK(cached.perms == "rw-s");
    CHILD_CHECK(cached.path.find("/memfd:corvath-guest-1") == 0);
    CHILD_CHECK(cached.begin == kGuestFlatBase + 0x80000000 && cached.end == kGuestFlatBase + 0x81800000);
    CHILD_CHECK(FlatMappingAt(0x00001000).inode == cached.inode);
    CHILD_CHECK(FlatMappingAt(0xC0001000).inode == cached.inode);
    // The accessors hand out alias pointers, never flat-range addresses.
    CHILD_CHECK(reinterpret_cast<uint64_t>(mem1) - kGuestFlatBase >= kGuestFlatReservationSize);
    const Mapping alias = MappingAt(reinterpret_cast<uint64_t>(mem1));
    CHILD_CHECK(alias.inode == cached.inode && alias.perms == "rw-s");
    CHILD_CHECK(FlatMappingAt(0x81800000).inode != cached.inode);
    CHILD_CHECK(FlatMappingAt(0x90000000).inode == FlatMappingAt(0x10000000).inode);
    CHILD_CHECK(FlatMappingAt(0x90000000).inode != cached.inode);

    // The locked cache's store is rounded up to 64 KiB and mapped whole.
    const Mapping locked = FlatMappingAt(0xE0000000);
    CHILD_CHECK(locked.end - locked.begin == 0x110000);
    CHILD_CHECK(FlatLoad<uint8_t>(0xE010FFFF) == 0);

    // The hardware window and unbacked addresses cannot be touched.
    CHILD_CHECK(FlatMappingAt(0xCC000000).perms == "---p");
    CHILD_CHECK(FlatMappingAt(0xCDFFFFFF).perms == "---p");
    CHILD_CHECK(FlatMappingAt(0x70000000).perms == "---p");
    CHILD_CHECK(FlatMappingAt(0xFFFFFFFF).perms == "---p");
    CHILD_CHECK(MappingAt(kGuestFlatBase + 0x100000000ull + 0xFFFF).perms == "---p");
    CHILD_CHECK(GuestFlat::Counters().unmapped == 0);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find(corvath::testing::GuestReservedLine()), std::string::npos)
      << r.err;
}

TEST(GuestFlat, SecondInitialize) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    Memory::Write32(0x80001000, 0xFFFFFFFF);
    Memory::Write32(0x90001000, 0xFFFFFFFF);
    Memory::Write32(0x7E001000, 0xFFFFFFFF);
    Memory::Init(Memory::Config::WiiDefaults());
    CHILD_CHECK(Memory::Read32(0x80001000) == 0);
    CHILD_CHECK(Memory::Read32(0x90001000) == 0);
    CHILD_CHECK(Memory::Read32(0x7E001000) == 0);
    CHILD_CHECK(FlatLoad<uint32_t>(0x00001000) == 0);
    Memory::Config changed = Memory::Config::WiiDefaults();
    changed.regions[7].size = 0x00800000;
    try {
      Memory::Init(changed);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      return 0;
    }
    return 2;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("error: The flat guest address space is mapped once per process; a second Memory::Init "
                       "requested a different region layout. Restart the process instead of remapping.\n"),
            std::string::npos)
      << r.err;
}

TEST(GuestFlat, LayoutFailures) {
  struct Case {
    const char* what;
    std::function<void()> before;
    Memory::Config config;
    std::string message;
    bool mapped = false;  // the flat space stays mapped after the failure
  };
  const Case cases[] = {
      {"unaligned base", [] {}, Memory::Config{{{"MEM1", 0x80000000, 0x1800000}, {"ODD", 0x80008000, 0x1000}}},
       "Guest region base 0x80008000 is not 64 KiB aligned; the flat mapping cannot place it."},
      {"base already taken",
       [] {
         mmap(reinterpret_cast<void*>(kGuestFlatBase + 0x40000000), 0x1000, PROT_READ,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
       },
       Memory::Config::WiiDefaults(),
       "Unable to reserve the 4 GiB flat guest address space at " + corvath::testing::GuestBaseHex() +
           " (GetLastError=17). The translated code addresses guest memory through this fixed base, so it cannot "
           "fall back to another one."},
      {"region past the reservation", [] {}, Memory::Config{{{"TOP", 0xFFFF0000, 0x30000}}},
       "Unable to map guest region 0xffff0000 (+0x30000) into the flat reservation (GetLastError=22)"},
      {"region over the hardware window", [] {}, Memory::Config{{{"HW", 0xCC000000, 0x10000}}},
       "committing the no-access MMIO window failed (GetLastError=17)"},
      {"mapping without a region", [] { g_lostRegion = 0x90000000; }, Memory::Config::WiiDefaults(),
       "Flat guest mapping is missing region 'MEM2'", true},
  };
  for (const Case& c : cases) {
    const auto r = RunInChild([&] {
      c.before();
      try {
        Memory::Init(c.config);
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return GuestFlat::IsActive() == c.mapped ? 0 : 3;
      }
      return 2;
    });
    EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(GuestFlat, ExecutableAndDeferredProtection) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    // Starts inside one page, ends inside the page after the next: only the
    // middle page lies wholly inside.
    GuestFlat::RegisterExecutableRange(0x80010800, 0x80012800);
    CHILD_CHECK(FlatMappingAt(0x80010000).perms == "rw-s");
    const Mapping code = FlatMappingAt(0x80011000);
    CHILD_CHECK(code.perms == "r--s");
    CHILD_CHECK(code.begin == kGuestFlatBase + 0x80011000 && code.end == kGuestFlatBase + 0x80012000);
    CHILD_CHECK(FlatMappingAt(0x80012000).perms == "rw-s");
    // Only the flat range is protected; the mirrors and the alias stay writable.
    CHILD_CHECK(FlatMappingAt(0x00011000).perms == "rw-s");
    Memory::Write32(0x80011000, 5);
    GuestFlat::RegisterExecutableRange(0x80010800, 0x80012800);
    CHILD_CHECK(FlatMappingAt(0x80011000).end == kGuestFlatBase + 0x80012000);

    GuestFlat::ProtectDeferredRange(0x80020010, 0x20);
    CHILD_CHECK(FlatMappingAt(0x80020000).perms == "---s");
    CHILD_CHECK(FlatMappingAt(0x80020000).end == kGuestFlatBase + 0x80021000);
    GuestFlat::UnprotectDeferredRange(0x80020010, 0x10);  // not the protected range
    CHILD_CHECK(FlatMappingAt(0x80020000).perms == "---s");
    GuestFlat::UnprotectDeferredRange(0x80020010, 0x20);
    CHILD_CHECK(FlatMappingAt(0x80020000).perms == "rw-s");
    // Unbacked space is never made accessible by a protection change.
    GuestFlat::ProtectDeferredRange(0x70000000, 0x1000);
    GuestFlat::RegisterExecutableRange(0x70000000, 0x70002000);
    CHILD_CHECK(FlatMappingAt(0x70000000).perms == "---p");
    CHILD_CHECK(GuestFlat::HostPointer(0x80011000) == Memory::GetPointer(0x80011000));
    CHILD_CHECK(GuestFlat::HostPointer(0x70000000) == nullptr);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
