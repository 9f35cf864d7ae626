// The programs' texts name only what exists here: no launcher, no .exe, no
// Windows debugging advice. Read from the built programs by strings(1).
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "tests/shell/sandbox.h"

using namespace shell_test;
using corvath::testing::RunProcess;

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// ".exe" as a word ending, not ".executable" nor "main.exec".
bool NamesAnExe(const std::string& lower) {
  for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
    const size_t end = at + 4;
    if (end == lower.size() || !std::isalnum(static_cast<unsigned char>(lower[end]))) return true;
  }
  return false;
}

}  // namespace

TEST(Messages, NoTextNamesWhatOnlyWindowsHas) {
  for (const char* program : {OSTREVAN_PATH, OSTREVAN_EXAMPLE_PATH}) {
    SCOPED_TRACE(program);
    auto r = RunProcess({"strings", "-a", "-n", "6", program});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The scan sees the runtime's own texts.
    ASSERT_TRUE(Has(r.out, "\nNo game disc is set up. ")) << "no runtime texts in the strings of " << program;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string lower = Lower(line);
      const bool windowsOnly = Has(lower, "launcher") || NamesAnExe(lower) || Has(line, "/DEBUG") ||
                               Has(line, "Windows exception") || Has(line, "timeBeginPeriod") ||
                               Has(line, "SetPriorityClass") || Has(line, "installed host");
      EXPECT_FALSE(windowsOnly) << line;
    }
  }
}
