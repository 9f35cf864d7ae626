#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/host_cpu_check.h"
#include "runtime/platform/address_sanitizer.h"
#include "tests/support/process.h"

using corvath::testing::RunProcess;

namespace {

std::string Report(const std::string& missing) {
  return "[runtime] This build needs a processor that supports AVX2 and the rest of the "
         "x86-64-v3 instruction set.\n\nMissing on this machine: " +
         missing +
         "\n\nx86-64-v3 covers Intel Core processors from Haswell (4th generation, 2013) onward "
         "and AMD processors from Excavator (2015) onward.\n";
}

}  // namespace

// qemu's Nehalem model (no AVX generation, no MOVBE/LZCNT) is an independent
// processor: the features it lacks appear in table order, and the process
// ends before any static constructor.
TEST(CpuCheck, NehalemIsRefusedWithTheMissingFeaturesInTableOrder) {
  auto r = RunProcess({"qemu-x86_64", "-cpu", "Nehalem", CPU_CHECK_PROBE_PATH});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Report("FMA, MOVBE, OSXSAVE, AVX, F16C, BMI1, AVX2, BMI2, LZCNT"));
}

TEST(CpuCheck, WithoutStandardErrorTheExitCodeIsStill1) {
  auto r = RunProcess({"sh", "-c", std::string("exec qemu-x86_64 -cpu Nehalem ") + CPU_CHECK_PROBE_PATH + " 2>&-"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
}

TEST(CpuCheck, HaswellPasses) {
  auto r = RunProcess({"qemu-x86_64", "-cpu", "Haswell", CPU_CHECK_PROBE_PATH});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "baseline ok\n");
}

TEST(CpuCheck, TheRealProgramIsRefusedOnNehalemToo) {
#if CORVATH_ADDRESS_SANITIZER
  // The sanitized program maps AddressSanitizer's shadow before any code of
  // ours, which under qemu runs the machine out of memory; the probe covers the check.
  GTEST_SKIP() << "the sanitizer build's program cannot run under qemu";
#endif
  auto r = RunProcess({"qemu-x86_64", "-cpu", "Nehalem", OSTREVAN_PATH});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Missing on this machine: FMA, MOVBE"), std::string::npos) << r.err;
}

TEST(CpuCheck, LongMessageIsCutAt1023Characters) {
  std::string missing(3000, 'X');
  char out[1024 + 64];
  std::memset(out, 0x55, sizeof out);
  TessaryFormatUnsupportedCpuMessage(missing.c_str(), out);
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_EQ(static_cast<unsigned char>(out[1024]), 0x55);  // nothing written past the buffer
  EXPECT_EQ(std::strncmp(out, Report("").c_str() + 10, 100), 0);  // the report, without its tag
  EXPECT_EQ(out[1022], 'X');
}

// The check's own object must hold nothing beyond base x86-64: no VEX/EVEX
// encoded instruction (they all disassemble with a 'v' mnemonic and/or ymm/xmm
// operands of AVX form).
TEST(CpuCheck, ObjectUsesOnlyBaselineInstructions) {
  auto r = RunProcess({"objdump", "-d", "--no-show-raw-insn", CPU_CHECK_OBJECT_PATH});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_NE(r.out.find("TessaryHostCpuBaselineInit"), std::string::npos);
  for (const char* bad : {"\tv", "ymm", "zmm", "movbe", "lzcnt", "tzcnt", "andn", "shlx", "shrx",
                          "sarx", "rorx", "pdep", "pext", "bzhi", "blsr", "blsi", "popcnt"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad;
}
