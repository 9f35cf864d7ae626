// The store-single rule against real PowerPC stfs under qemu-ppc.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "tests/support/process.h"

TEST(StoreSingle, MatchesPowerPcStfs) {
  Memory::Init(Memory::Config::WiiDefaults());
  // Exponents below 874 are left out: the architecture leaves those results
  // undefined, and qemu writes zero where the guest rule keeps bit selection.
  const std::vector<uint64_t> patterns = {
      0x3FF0000000000000ull,  // 1.0
      0x3730000000000000ull,  // 2^-140
      0xB6A0000000000000ull,  // -2^-149
      0x36A0000000000001ull,  // 2^-149 and a trailing bit that truncates away
      0x36AFFFFFFFFFFFFFull,  // just below 2^-148
      0x380FFFFFE0000000ull,  // largest single denormal
      0x380FFFFFFFFFFFFFull,  // above it, still exponent 896
      0x3810000000000000ull,  // smallest normal
      0x400921FB54442D18ull,  // pi: truncated, not rounded
      0xC7EFFFFFE0000000ull,  // -FLT_MAX
      0x47F0000000000000ull,  // 2^128: out of range
      0x7FF0000000000000ull,  // infinity
      0xFFF0000000000000ull,
      0x7FF0000000000001ull,  // signalling NaN whose payload sits below bit 29
      0x7FF4000020000000ull,  // signalling NaN
      0x7FF8000000000000ull,  // quiet NaN
      0x0000000000000000ull, 0x8000000000000000ull,
      0x3726A5A5A5A5A5A5ull, 0x36F123456789ABCDull, 0xB7FDEADBEEF01234ull,
  };
  std::vector<std::string> args;
  for (uint64_t p : patterns) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(p));
    args.push_back(b);
  }
  const auto r = corvath::testing::RunPpc(PPC_PPC_STFS_PATH, args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (uint64_t p : patterns) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const uint32_t expected = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
    double d;
    std::memcpy(&d, &p, sizeof d);
    Memory::WriteFloat32(0x80001000, d);
    const uint8_t* bytes = Memory::GetPointer(0x80001000, 4);
    const uint32_t stored = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    EXPECT_EQ(stored, expected) << std::hex << p;
  }
}
