// Any bytes as a binding expression: parsing never throws or overflows the
// stack, a failed parse leaves the expression empty with a message, and
// evaluation over lookups fed from the input (non-numbers included) ends.
// The first 8 bytes pick the values the lookup returns; the rest is the text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/input/input_expr.h"

namespace {

int64_t g_now = 0;
int64_t Clock() { return g_now; }

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "input_expr fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const double kValues[8] = {0.0, 1.0, 0.5, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(), 1e300, 0.25};
  uint8_t picks[8] = {};
  const size_t head = size < 8 ? size : 8;
  std::memcpy(picks, data, head);
  const std::string_view text(reinterpret_cast<const char*>(data) + head, size - head);

  InputExpr::SetClockForTesting(Clock);
  g_now = 0;
  InputExpr::Expression e;
  std::string error;
  if (!InputExpr::Expression::Parse(text, e, error)) {
    Require(e.Empty(), "a failed parse left a tree");
    Require(!error.empty(), "a failed parse without a message");
    Require(e.Evaluate([](const std::string&) { return 1.0; }) == 0.0, "the empty expression is not 0");
    return 0;
  }
  const auto names = e.ReferencedInputs();
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j) Require(names[i] != names[j], "a name listed twice");
  for (int round = 0; round < 8; ++round) {
    g_now += int64_t(picks[round] & 0x0F) * 100'000'000 - (picks[round] & 0x10 ? 50'000'000 : 0);
    auto lookup = [&](const std::string& name) {
      const size_t h = std::hash<std::string>{}(name);
      return kValues[(picks[(h + size_t(round)) % 8] + h) % 8];
    };
    (void)e.Evaluate(lookup);
  }
  InputExpr::SetClockForTesting(nullptr);
  return 0;
}
