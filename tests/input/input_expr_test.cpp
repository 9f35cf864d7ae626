// Binding expressions: a python evaluator written from the language's grammar
// and value table scores random expressions against ours; error texts; the
// stateful functions on an injected clock; the nesting, byte and number mends.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/input/input_expr.h"
#include "tests/support/process.h"

using InputExpr::Expression;

namespace {

// Time in nanoseconds, moved only by the tests, so timed functions give exact results without
// waiting.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

// The values for a and b lie on either side of one half, the level above which an input counts as
// pressed. Other names read 0. The oracle's answers are compared with results from this lookup, so
// both must use the same values.
double Inputs(const std::string& name) {
  if (name == "a") return 0.25;
  if (name == "b") return 0.75;
  if (name == "Left X+") return 1.0;
  return 0.0;
}

const auto kLookup = [](const std::string& name) { return Inputs(name); };

TEST(InputExpr, AgreesWithAnIndependentEvaluator) {
  const auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/input/input_expr_oracle.py", "1000", "36"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int cases = 0, compared = 0, errors = 0;
  while (std::getline(lines, line)) {
    // Splits at the last tab, since the expression before it may contain tabs as blanks.
    const size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string text = line.substr(0, tab), want = line.substr(tab + 1);
    ++cases;
    Expression e;
    // A marker that shows whether Parse wrote to the message: success must leave it alone, failure
    // must replace it.
    std::string error = "untouched";
    const bool ok = Expression::Parse(text, e, error);
    if (want.rfind("err ", 0) == 0) {
      ++errors;
      EXPECT_FALSE(ok) << text;
      EXPECT_EQ(error, want.substr(4)) << text;
      EXPECT_TRUE(e.Empty());
      continue;
    }
    ASSERT_TRUE(ok) << text << ": " << error;
    EXPECT_EQ(error, "untouched");
    const double got = e.Evaluate(kLookup);
    if (want == "ok nan") continue;  // which operand min and max keep for a non-number is not the language's
    ++compared;
    // Skips the three characters of "ok "; the error branch skips the four of "err " in the same
    // way.
    const double expected = std::stod(want.substr(3));
    // Infinities are compared directly, because the difference of two equal infinities is not a
    // number and would fail EXPECT_NEAR.
    if (std::isinf(expected)) {
      EXPECT_EQ(got, expected) << text;
    } else {
      // The tolerance grows with results above 1 and stays at 1e-9 below that, so rounding in
      // large powers does not count as a difference.
      EXPECT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << text;
    }
  }
  EXPECT_EQ(cases, 3 + 1000);  // the oracle's fixed cases, then the random ones
  // Lower limits that keep the test from passing when nearly every case was skipped or only one
  // kind was generated.
  EXPECT_GT(compared, 600);
  EXPECT_GT(errors, 50);
}

TEST(InputExpr, ValuesOfTheTable) {
  struct Case {
    const char* text;
    double value;
  };
  // A condition of exactly 0.5 is not true, so the if gives 2. The dead zone rescales what is
  // left: (0.6 - 0.2) / (1 - 0.2) = 0.5. The & takes the smaller side and ! is 1 minus its
  // operand, so b & !a is the smaller of 0.75 and 0.75. Division by zero gives 0, also when the
  // divisor is an unknown name.
  const Case cases[] = {
      {"1 + 2 * 3", 7},        {"8 - 2 - 1", 5},          {"-2 * 3", -6},
      {"2 > 1 = 1", 1},        {"1 / 0", 0},              {"if(0.5, 1, 2)", 2},
      {"deadzone(0.6, 0.2)", 0.5}, {"deadzone(1, 5)", 1}, {"clamp(5, 1, 0)", 1},
      {"a&b", 0.25},           {"b & !a", 0.75},          {"0.5", 0.5},
      {"1.2.3", 1.2},          {"not", 0},                {"`Left X+`", 1},
      {"a ^ b", 0.75},         {"sqrt(4) + pow(2, 3)", 10}, {"1 / `zz`", 0},
  };
  for (const Case& c : cases) {
    Expression e;
    std::string error;
    ASSERT_TRUE(Expression::Parse(c.text, e, error)) << c.text << ": " << error;
    EXPECT_NEAR(e.Evaluate(kLookup), c.value, 1e-12) << c.text;
  }
  Expression dz;
  std::string error;
  ASSERT_TRUE(Expression::Parse("deadzone(-0.1, 0.2)", dz, error));
  const double v = dz.Evaluate(kLookup);
  EXPECT_EQ(v, 0.0);
  // -0.0 equals 0.0, so the comparison above cannot tell them apart; only the sign bit shows that
  // the input's sign is kept.
  EXPECT_TRUE(std::signbit(v));
}

TEST(InputExpr, ErrorTexts) {
  struct Case {
    std::string text, error;
  };
  // In "a == b" the first = is the operator and the second stands where an operand must start. In
  // "a ! b" the expression is complete after a, so the rest is trailing input. The last literal is
  // split because a hex escape would otherwise take the following a as one more digit.
  const Case cases[] = {
      {"a == b", "expected start of expression"},
      {"a ! b", "unexpected trailing input in expression"},
      {"max(a, b", "expected closing paren after max arguments"},
      {"abs()", "abs takes 1 to 1 arguments"},
      {"toggle(a, b, a)", "toggle takes 1 to 2 arguments"},
      {"foo(1)", "unknown function 'foo'"},
      {"Foo(1)", "unknown function 'Foo'"},
      {"a $", "unexpected character '$' in expression"},
      {"(a", "expected closing paren"},
      {"`Left X+", "unterminated ` in expression"},
      {")", "expected start of expression"},
      // A byte past ASCII outside backquotes is no letter.
      {"a + \xC3\xA9", std::string("unexpected character '\xC3' in expression")},
      {"\xE2\x80\x83" "a", std::string("unexpected character '\xE2' in expression")},
  };
  for (const Case& c : cases) {
    Expression e;
    std::string error;
    // Fills the expression first, so that the failed parse has a tree to clear.
    ASSERT_TRUE(Expression::Parse("1", e, error));
    EXPECT_FALSE(Expression::Parse(c.text, e, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_TRUE(e.Empty()) << c.text;
    EXPECT_EQ(e.Evaluate(kLookup), 0.0);
  }
  // Backquoted names hold any byte; blanks are the empty expression.
  for (const char* text : {"`Touch \xC3\xA9 1`", " \t\r\n ", ""}) {
    Expression e;
    std::string error = "untouched";
    EXPECT_TRUE(Expression::Parse(text, e, error)) << text;
    EXPECT_EQ(error, "untouched");
  }
  Expression blank;
  std::string error;
  ASSERT_TRUE(Expression::Parse("  ", blank, error));
  EXPECT_TRUE(blank.Empty());
  EXPECT_TRUE(blank.ReferencedInputs().empty());
}

TEST(InputExpr, ReferencedInputsInFirstAppearanceOrder) {
  Expression e;
  std::string error;
  ASSERT_TRUE(Expression::Parse("max(`Left X+`, b) + a * `Left X+` | b", e, error));
  // Names are listed in the order of the text and once each, although Left X+ and b occur twice.
  EXPECT_EQ(e.ReferencedInputs(), (std::vector<std::string>{"Left X+", "b", "a"}));
  Expression moved = std::move(e);
  // Reading e after the move is intended: the class promises an empty expression there, which the
  // language alone does not.
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(moved.ReferencedInputs().size(), 3u);
}

TEST(InputExpr, DeepNestingIsAParseError) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Brackets, signs and function calls nest, so the limit lies between the depths that pass and
  // those that fail. A chain of 1+ has no brackets but is limited too, though 500 additions must
  // pass. The texts of 100000 would exhaust the stack if the parser recursed without a limit.
  const Case cases[] = {
      {repeat("(", 200) + "1" + repeat(")", 200), true},
      {repeat("(", 300) + "1" + repeat(")", 300), false},
      {repeat("-", 250) + "1", true},
      {repeat("!", 300) + "1", false},
      {repeat("abs(", 300) + "1" + repeat(")", 300), false},
      {repeat("(", 100000), false},
      {repeat("1+", 500) + "1", true},
      {repeat("1+", 100000) + "1", false},
      {repeat("(1+", 250) + "1" + repeat(")", 250), true},
      {repeat("(1+", 300) + "1" + repeat(")", 300), false},
  };
  for (const Case& c : cases) {
    Expression e;
    std::string error;
    EXPECT_EQ(Expression::Parse(c.text, e, error), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      // Two messages are accepted, since an unclosed run of brackets may be reported as either.
      EXPECT_TRUE(error == "expression nested too deeply" || error == "expected closing paren") << error;
    }
  }
  Expression e;
  std::string error;
  // An even number of minus signs cancels out, so the value is 1; this shows that a tree near the
  // limit can also be evaluated.
  ASSERT_TRUE(Expression::Parse(repeat("-", 250) + "1", e, error));
  EXPECT_EQ(e.Evaluate(kLookup), 1.0);
}

// Rows of (seconds, input) -> output for one stateful expression over input x.
struct Row {
  // The time is absolute from the start of the table, not a step from the row before.
  double t, x, out;
};

// Evaluates one expression for the whole table, because the state of toggle, hold and the others
// carries over from row to row. Rows must be in time order, and each one counts as a single
// evaluation.
void RunTable(const char* text, const std::vector<Row>& rows) {
  InputExpr::SetClockForTesting(TestClock);
  g_now = 0;
  Expression e;
  std::string error;
  ASSERT_TRUE(Expression::Parse(text, e, error)) << error;
  for (const Row& r : rows) {
    // Rounded, not cut off: a product such as 0.3 * 1e9 may fall just under the whole number, and
    // a missing nanosecond would matter in rows that sit exactly on a limit.
    g_now = int64_t(std::llround(r.t * 1e9));
    const double x = r.x;
    EXPECT_NEAR(e.Evaluate([x](const std::string& name) { return name == "x" ? x : 0.0; }), r.out, 1e-9)
        << text << " at " << r.t << " s, x = " << r.x;
  }
  // Takes the injected clock out again, so later tests do not see time standing still.
  InputExpr::SetClockForTesting(nullptr);
}

TEST(InputExprState, Toggle) {
  // Held from the start: nothing until released and pressed again.
  RunTable("toggle(x)", {{0, 1, 0}, {0.1, 1, 0}, {0.2, 0, 0}, {0.3, 1, 1}, {0.4, 1, 1}, {0.5, 0, 1}, {0.6, 1, 0}});
  // The second argument clears the state and wins over a press: at 0.3 s, x = 2 is both, and the
  // output is 0. The last row shows that 0.6 is enough for a press.
  RunTable("toggle(x, x > 1.5)", {{0, 0, 0}, {0.1, 1, 1}, {0.2, 0, 1}, {0.3, 2, 0}, {0.4, 0, 0}, {0.5, 0.6, 1}});
}

TEST(InputExprState, Hold) {
  // Reaching the time exactly is enough. The second hold counts from 1.2, the last evaluation that
  // saw x released, not from 1.3: at 2.1 only 0.9 s have passed, at 2.2 the full second.
  RunTable("hold(x, 1)", {{0, 1, 0}, {0.5, 1, 0}, {1.0, 1, 1}, {1.2, 0, 0}, {1.3, 1, 0}, {2.1, 1, 0}, {2.2, 1, 1}});
}

TEST(InputExprState, Tap) {
  // Without a third argument two presses are needed. The output is 1 from the second press until
  // its release.
  RunTable("tap(x, 0.3)", {{0, 0, 0},
                           {0.1, 1, 0},
                           {0.15, 0, 0},
                           {0.2, 1, 1},
                           {0.25, 1, 1},
                           {0.3, 0, 0},
                           {0.35, 1, 0},  // a third press
                           {1.0, 0, 0},   // the window ran out: a new sequence
                           {1.1, 1, 0},
                           {1.5, 0, 0},  // released past the window: starts over
                           {1.6, 1, 0},
                           {1.7, 0, 0},
                           {1.8, 1, 1}});
  // With a count of 3 the second press, at 0.3 s, still gives 0 and the third gives 1.
  RunTable("tap(x, 1, 3)", {{0, 0, 0}, {0.1, 1, 0}, {0.2, 0, 0}, {0.3, 1, 0}, {0.4, 0, 0}, {0.5, 1, 1}});
  // A count that is no number falls back to two presses.
  RunTable("tap(x, 1, 0 / 0 + sqrt(-1))", {{0, 0, 0}, {0.1, 1, 0}, {0.2, 0, 0}, {0.3, 1, 1}});
}

TEST(InputExprState, Pulse) {
  // A press during a pulse adds its length to the end instead of starting again: the first press
  // runs to 2, the one at 1.7 moves that to 3, so 2.9 is still on. Counting from 1.7 would have
  // ended it at 2.7.
  RunTable("pulse(x, 1)", {{0, 0, 0}, {1, 1, 1}, {1.5, 1, 1}, {1.6, 0, 1}, {1.7, 1, 1}, {2.9, 0, 1}, {3.0, 0, 0}});
  // The length is capped at 3600 s. The first two rows share time 0 so that the press is a change
  // from released and the pulse starts exactly there.
  RunTable("pulse(x, 5000)", {{0, 0, 0}, {0, 1, 1}, {3599.9, 0, 1}, {3600, 0, 0}});
  // An infinite or non-number length gives no pulse.
  RunTable("pulse(x, pow(10, 400))", {{0, 0, 0}, {1, 1, 0}});
  RunTable("pulse(x, sqrt(-1))", {{0, 0, 0}, {1, 1, 0}});
}

TEST(InputExprState, Smooth) {
  // The second argument is the time for a full rise, the third for a full fall. After 0.25 s the
  // rise reaches 0.25, while 0.25 s of falling takes 0.25 / 0.5 = 0.5 off. The first row has no
  // time behind it, so it gives 0.
  RunTable("smooth(x, 1, 0.5)", {{0, 1, 0}, {0.25, 1, 0.25}, {1.0, 1, 1}, {1.25, 0, 0.5}, {2.0, 0, 0}});
  // A time constant that is not positive follows the input at once.
  RunTable("smooth(x, 0)", {{0, 0.7, 0.7}, {0.1, 0.2, 0.2}});
  RunTable("smooth(x, -1, sqrt(-1))", {{0, 0.7, 0.7}, {0.1, 0.2, 0.2}});
}

TEST(InputExprState, Timer) {
  // The output is the elapsed part of the current period: at 3 s, one second into the second
  // period of two, it is 0.5, and at 4 s it starts again from 0.
  RunTable("timer(2)", {{0, 0, 0}, {1, 0, 0.5}, {3, 0, 0.5}, {4, 0, 0}, {5, 0, 0.5}});
  RunTable("timer(0)", {{0, 0, 0}, {1, 0, 0}});
  // While the period is not positive the start moves along with the clock. At 1.5 s the period
  // becomes 2 and only the 0.5 s since the last row count, giving 0.25 instead of 0.75.
  RunTable("timer(x - 1)", {{0, 0, 0}, {1, 0, 0}, {1.5, 3, 0.25}});
}

}  // namespace
