// ostrevan-example starts GX, sets a vertex format and a TEV colour through the
// registered replacements and sends command bytes through the gather pipe; the
// host GX then holds what those bytes mean.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::RunProcess;

TEST(ExampleGuestGxStream, PipeBytesReachTheHostGx) {
  corvath::testing::TempDir home("corvath-gx-stream");
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");
  env.push_back("PIRROW_DETERMINISTIC=1");
  const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[guest] gx stream: 3 draws, tev reg1 ff8000ff reg2 20406080, pos mtx 0 row 0 1 0 0 5, "
                       "draw-done 1, GX record 0x802757A0\n"),
            std::string::npos)
      << r.out << r.err;
  for (const char* line : {"[gx] GX initialized, FIFO at 0x80275720 (base=0x8026C000 size=0x00004000)\n",
                           "[gx] TEV stage out of range: 16 (max 15), ignoring\n",
                           "[gx] GXSetNumTevStages: invalid count 17, ignoring\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}
