#include <gtest/gtest.h>

#include "tests/support/process.h"

using corvath::testing::RunPpc;

// The cross compiler and qemu-ppc work, and the target really is big-endian.
TEST(PpcOracle, RunsBigEndianProgram) {
  auto r = RunPpc(PPC_PPC_HELLO_PATH);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "bytes 11 22 33 44\nsum 10\n");  // 1 + 4 + 9 + 4*(2^32-1) mod 2^32 = 10
}
