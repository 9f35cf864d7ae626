/*
 * Compiles input expressions into a tree of nodes and evaluates that tree again and again against
 * a lookup of input names. Parser reads one token ahead and builds the tree by operator level;
 * Eval then walks it, choosing the work by each node's kind number. Functions that depend on time
 * or on earlier presses keep their state in their own node, so evaluating changes the tree and a
 * new parse starts afresh. Now supplies the time for all of them. ReadDolphinConfig is separate:
 * it only collects the raw key and value texts of one section.
 */
#include "runtime/input/input_expr.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

namespace InputExpr {
namespace {

// Null selects the steady clock in Now.
ClockFn g_clock = nullptr;

// Byte classes of the C locale, for every byte value (no isspace on signed chars).
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result points into the argument, which must outlive it.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

enum class Tok { End, Name, Quoted, Number, Comma, LParen, RParen, Op };

// Infix level of an operator character; 0 for one that is not infix.
int Level(char op) {
  switch (op) {
    // A higher level binds tighter: "a | b & c > d" groups as a | (b & (c > d)).
    case '|': return 1;
    case '^': return 2;
    case '&': return 3;
    case '<': case '=': case '>': return 4;
    case '+': case '-': return 5;
    case '*': case '/': return 6;
    default: return 0;
  }
}

// These numbers are the cases of Eval, shared with FunctionTable, so the three must change
// together. ParseBinary lets only infix operators through, which leaves '=' for the default.
int32_t KindOf(char op) {
  switch (op) {
    case '+': return 3;
    case '-': return 4;
    case '*': return 5;
    case '/': return 6;
    case '&': return 7;
    case '|': return 8;
    case '^': return 9;
    case '>': return 10;
    case '<': return 11;
    default: return 12;  // '='
  }
}

std::unique_ptr<Node> MakeNode(int32_t kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->stamp = Now();
  return n;
}

// Tree depth beyond which an operator chain is refused: evaluation and
// destruction recurse once per level.
constexpr int kMaxTreeDepth = 4 * kMaxNesting;
const char* const kTooDeep = "expression nested too deeply";

// The depth is the height of the tree, with a single leaf counting 1.
struct Parsed {
  std::unique_ptr<Node> node;
  int depth = 0;
};

// The public token fields describe the token just read. Advance has to be called once before the
// first ParseBinary, and each parse method leaves the token after its own part. The parser keeps
// only a view, so the source text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Overwrites the token fields, so callers save the operator or the name before they move on.
  void Advance() {
    while (pos_ < text_.size() && IsSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    text.clear();
    if (pos_ >= text_.size()) {
      tok = Tok::End;
      return;
    }
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '`') {
      // There is no escape inside backquotes. They are needed for names holding an operator
      // character, such as Axis X-, which would otherwise be read as a name and a minus.
      const size_t close = text_.find('`', pos_ + 1);
      if (close == std::string_view::npos) {
        Fail("unterminated ` in expression");
        return;
      }
      text.assign(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      tok = Tok::Quoted;
      return;
    }
    // Exponents are not part of a number: "2e3" gives the number 2 and then the name "e3", which
    // Parse refuses as trailing input.
    if (IsDigit(c) || c == '.') {
      const size_t start = pos_;
      while (pos_ < text_.size() && (IsDigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) ++pos_;
      // Locale-free; the longest valid prefix stands ("1.2.3" is 1.2, "." is 0).
      number = 0;
      const char* first = text_.data() + start;
      const auto [end, ec] = std::from_chars(first, text_.data() + pos_, number, std::chars_format::fixed);
      if (ec == std::errc::result_out_of_range) {
        // As C's conversion: past the double range is infinity, below it 0.
        const char* digit = first;
        while (digit < end && *digit == '0') ++digit;
        // Out of range, from_chars leaves its target unchanged, so the value is chosen here. Once
        // leading zeros are skipped, a digit before the point means the number was too large, and
        // a point means it was too small.
        number = digit < end && *digit != '.' ? std::numeric_limits<double>::infinity() : 0.0;
      }
      tok = Tok::Number;
      return;
    }
    if (IsAlpha(c) || c == '_') {
      const size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char d = static_cast<unsigned char>(text_[pos_]);
        // Blanks and digits belong to a name, so "Button A & Button B" needs no quotes. The
        // trailing blanks are cut below, which also lets "if (" find the function "if".
        if (!(IsAlpha(d) || IsDigit(d) || d == '_' || d == ' ')) break;
        ++pos_;
      }
      std::string_view name = text_.substr(start, pos_ - start);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      text.assign(name);
      tok = Tok::Name;
      return;
    }
    ++pos_;
    if (c == ',') tok = Tok::Comma;
    else if (c == '(') tok = Tok::LParen;
    else if (c == ')') tok = Tok::RParen;
    else if (std::string_view("!&|^+-*/><=").find(char(c)) != std::string_view::npos) {
      tok = Tok::Op;
      op = char(c);
    } else {
      Fail(std::string("unexpected character '") + char(c) + "' in expression");
    }
  }

  // Climbs by operator level: an operator below the minimum is left for the caller, which holds
  // the looser one.
  bool ParseBinary(int minimum, Parsed& out) {
    if (!ParseUnary(out)) return false;
    while (tok == Tok::Op && Level(op) != 0 && Level(op) >= minimum) {
      const char o = op;
      Advance();
      Parsed right;
      // One level higher on the right makes equal operators group to the left: in "8 - 3 - 2" the
      // right side takes only the 3, and the loop then forms (8 - 3) - 2 = 3.
      if (!ParseBinary(Level(o) + 1, right)) return false;
      auto node = MakeNode(KindOf(o));
      const int depth = std::max(out.depth, right.depth) + 1;
      // A long chain such as "a + a + a" deepens the tree by one level per operator without any
      // nested parse, so the nesting count alone would not stop it.
      if (depth > kMaxTreeDepth) return Error(kTooDeep);
      node->children.push_back(std::move(out.node));
      node->children.push_back(std::move(right.node));
      out.node = std::move(node);
      out.depth = depth;
    }
    return true;
  }

  // Parentheses, calls and signs all recurse through here, so this one counter bounds the parser's
  // own recursion. A token error is reported first, as its message says more than "expected start
  // of expression".
  bool ParseUnary(Parsed& out) {
    if (tokError) return Error(tokMessage);
    if (++nesting_ > kMaxNesting) return Error(kTooDeep);
    const bool ok = ParseUnaryInner(out);
    --nesting_;
    return ok;
  }

  std::string error;
  Tok tok = Tok::End;
  std::string text;
  double number = 0;
  char op = 0;
  bool tokError = false;
  std::string tokMessage;

 private:
  bool Error(std::string message) {
    error = std::move(message);
    return false;
  }

  // Setting End stops the parse loops. The message surfaces at the next operand or, if the tree
  // was already complete, in Parse.
  void Fail(std::string message) {
    tokError = true;
    tokMessage = std::move(message);
    tok = Tok::End;
  }

  bool ParseUnaryInner(Parsed& out) {
    switch (tok) {
      case Tok::Quoted: {
        out.node = MakeNode(1);
        out.node->name = std::move(text);
        out.depth = 1;
        Advance();
        return true;
      }
      case Tok::Number: {
        out.node = MakeNode(0);
        out.node->value = number;
        out.depth = 1;
        Advance();
        return true;
      }
      case Tok::Name: {
        std::string name = std::move(text);
        Advance();
        // Only an opening parenthesis makes a name a call. Any other name becomes an input and is
        // not checked here; the lookup decides what it reads.
        if (tok != Tok::LParen) {
          out.node = MakeNode(1);
          out.node->name = std::move(name);
          out.depth = 1;
          return true;
        }
        return ParseCall(name, out);
      }
      case Tok::Op: {
        const char o = op;
        if (o != '+' && o != '!' && o != '-') break;
        Advance();
        Parsed operand;
        // The operand is a single unary term, so "-a + b" is (-a) + b.
        if (!ParseUnary(operand)) return false;
        if (o == '+') {
          out = std::move(operand);
          return true;
        }
        if (o == '!') {
          out.node = MakeNode(2);
        } else {
          // Negation has no kind of its own: it is a subtraction with a fresh constant node on the
          // left.
          out.node = MakeNode(4);
          out.node->children.push_back(MakeNode(0));
        }
        out.node->children.push_back(std::move(operand.node));
        out.depth = operand.depth + 1;
        return true;
      }
      case Tok::LParen: {
        Advance();
        // Parentheses leave no node behind; they only steer the grouping.
        if (!ParseBinary(0, out)) return false;
        if (tok != Tok::RParen) return Error("expected closing paren");
        Advance();
        return true;
      }
      default: break;
    }
    return Error("expected start of expression");
  }

  // Entered with the opening parenthesis as the current token.
  bool ParseCall(const std::string& name, Parsed& out) {
    const auto& table = FunctionTable();
    const auto it = table.find(name);
    if (it == table.end()) return Error("unknown function '" + name + "'");
    const FnInfo info = it->second;
    auto node = MakeNode(info.kind);
    int depth = 0;
    Advance();  // past "("
    if (tok == Tok::RParen) {
      Advance();
    } else {
      for (;;) {
        Parsed arg;
        if (!ParseBinary(0, arg)) return false;
        depth = std::max(depth, arg.depth);
        node->children.push_back(std::move(arg.node));
        if (tok == Tok::Comma) {
          Advance();
          continue;
        }
        if (tok == Tok::RParen) {
          Advance();
          break;
        }
        return Error("expected closing paren after " + name + " arguments");
      }
    }
    const int count = int(node->children.size());
    // Checked after the arguments are parsed, so a syntax error inside them is reported first.
    // "if(a, b)" fails here with 2 arguments instead of 3.
    if (count < info.minArgs || count > info.maxArgs)
      return Error(name + " takes " + std::to_string(info.minArgs) + " to " + std::to_string(info.maxArgs) +
                   " arguments");
    out.node = std::move(node);
    out.depth = depth + 1;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int nesting_ = 0;
};

constexpr double kNs = 1e-9;

// Exactly 0.5 counts as pressed here, while the condition of if() and the reset of toggle() need
// more than 0.5.
bool Pressed(double v) { return v >= 0.5; }

double Eval(Node& n, const Lookup& lookup);

// Each call evaluates the whole subtree, so Eval fetches an argument at most once per pass; a
// second fetch would also move the state inside it twice.
double Arg(Node& n, size_t i, const Lookup& lookup) {
  return i < n.children.size() ? Eval(*n.children[i], lookup) : 0.0;
}

// Time runs from the first evaluation, not from the parse.
void StartStamp(Node& n, int64_t now) {
  if (!n.stampValid) {
    n.stamp = now;
    n.stampValid = 1;
  }
}

double Eval(Node& n, const Lookup& lookup) {
  switch (n.kind) {
    case 0: return n.value;
    case 1: return lookup ? lookup(n.name) : 0.0;
    case 2: return 1.0 - Arg(n, 0, lookup);
    case 3: return Arg(n, 0, lookup) + Arg(n, 1, lookup);
    case 4: return Arg(n, 0, lookup) - Arg(n, 1, lookup);
    case 5: return Arg(n, 0, lookup) * Arg(n, 1, lookup);
    case 6: {
      const double a = Arg(n, 0, lookup), b = Arg(n, 1, lookup);
      // Dividing by zero gives 0, so no infinity reaches the controls.
      return (b == 0 || std::isnan(b)) ? 0.0 : a / b;
    }
    // And and or work on analog values as minimum and maximum: 1 & 0.4 is 0.4. Both sides are
    // evaluated, with no short cut, so state on either side keeps moving.
    case 7: return std::min(Arg(n, 0, lookup), Arg(n, 1, lookup));
    case 8: return std::max(Arg(n, 0, lookup), Arg(n, 1, lookup));
    case 9: {
      const double a = Arg(n, 0, lookup), b = Arg(n, 1, lookup);
      // The analog form of exclusive or: 1 and 1 give 0, 1 and 0.3 give 0.7.
      return std::max(std::min(1 - a, b), std::min(1 - b, a));
    }
    case 10: return Arg(n, 0, lookup) > Arg(n, 1, lookup) ? 1.0 : 0.0;
    case 11: return Arg(n, 0, lookup) < Arg(n, 1, lookup) ? 1.0 : 0.0;
    case 12: return Arg(n, 0, lookup) == Arg(n, 1, lookup) ? 1.0 : 0.0;
    // Only the chosen branch is evaluated; timers and toggles in the other one stand still.
    case 13: return Arg(n, 0, lookup) > 0.5 ? Arg(n, 1, lookup) : Arg(n, 2, lookup);
    case 14: return std::min(Arg(n, 0, lookup), Arg(n, 1, lookup));
    case 15: return std::max(Arg(n, 0, lookup), Arg(n, 1, lookup));
    case 16: {
      const double x = Arg(n, 0, lookup), a = Arg(n, 1, lookup), b = Arg(n, 2, lookup);
      // The bounds may come in either order: clamp(5, 3, 1) is 3.
      const double lo = std::min(a, b), hi = std::max(a, b);
      return x < lo ? lo : std::min(hi, x);
    }
    case 17: return std::fabs(Arg(n, 0, lookup));
    case 18: return std::sqrt(Arg(n, 0, lookup));
    case 19: {
      const double x = Arg(n, 0, lookup);
      return std::pow(x, Arg(n, 1, lookup));
    }
    case 20: return std::sin(Arg(n, 0, lookup));
    case 21: return std::cos(Arg(n, 0, lookup));
    case 22: return std::tan(Arg(n, 0, lookup));
    case 23: {
      const double x = Arg(n, 0, lookup), d = Arg(n, 1, lookup);
      // The cap of 0.999 keeps the divisor above zero. What lies past the zone is stretched back
      // to full range: deadzone(0.6, 0.2) is 0.4 / 0.8 = 0.5.
      const double g = d < 0 ? 0.0 : std::min(d, 0.999);
      return std::copysign(std::max(std::fabs(x) - g, 0.0) / (1 - g), x);
    }
    case 24: {  // timer(p)
      const int64_t now = Now();
      StartStamp(n, now);
      const double p = Arg(n, 0, lookup);
      // A period that is not positive has no sawtooth.
      if (!(p > 0)) {
        n.stamp = now;
        return 0.0;
      }
      double t = double(now - n.stamp) * kNs / p;
      // A clock that went backwards starts the period over.
      if (t < 0 || std::isnan(t)) {
        n.stamp = now;
        return 0.0;
      }
      if (t >= 1) {
        const double whole = std::floor(t);
        const double advance = p * 1e9 * whole;
        // The stamp moves on by whole periods to keep the phase: with p = 2 and 5 seconds gone, t
        // is 2.5, the stamp advances 4 seconds and the result is 0.5. The limit avoids a
        // conversion that would not fit 64 bits.
        n.stamp += advance < 9.2e18 ? int64_t(advance) : now - n.stamp;
        t -= whole;
      }
      return t;
    }
    case 25: {  // toggle(x [, r])
      const bool pressed = Pressed(Arg(n, 0, lookup));
      // Flips once per press: armed drops here and returns only when the input has been released.
      if (pressed && n.armed) {
        n.armed = 0;
        n.latch = !n.latch;
      }
      if (!pressed) n.armed = 1;
      // Comes after the flip, so the reset wins when both happen in one pass.
      if (n.children.size() >= 2 && Arg(n, 1, lookup) > 0.5) n.latch = 0;
      return n.latch ? 1.0 : 0.0;
    }
    case 26: {  // hold(x, s)
      const int64_t now = Now();
      StartStamp(n, now);
      const bool pressed = Pressed(Arg(n, 0, lookup));
      const double s = Arg(n, 1, lookup);
      if (!pressed) {
        n.latch = 0;
        // While released, the stamp follows the clock, so the wait counts from the last released
        // pass.
        n.stamp = now;
        return 0.0;
      }
      if (n.latch) return 1.0;
      if (double(now - n.stamp) * kNs >= s) {
        n.latch = 1;
        return 1.0;
      }
      return 0.0;
    }
    case 27: {  // tap(x, w [, n])
      const int64_t now = Now();
      const int64_t s0 = n.stampValid ? n.stamp : now;
      const bool pressed = Pressed(Arg(n, 0, lookup));
      const double w = Arg(n, 1, lookup);
      int wanted = 2;
      if (n.children.size() >= 3) {
        const double c = Arg(n, 2, lookup) + 0.5;
        // The 0.5 added above makes the cast round to nearest: 3 becomes 3.5 and then 3. A count
        // that is not finite leaves the default of 2.
        if (std::isfinite(c)) wanted = int(std::clamp(c, 1.0, 64.0));
      }
      if (pressed) {
        if (n.armed) {
          if (n.tapCount == 0) {
            n.stamp = now;
            n.stampValid = 1;
          }
          if (n.tapCount < 1000000) ++n.tapCount;
          n.armed = 0;
        }
        // True for as long as the wanted press is held. With tap(x, 0.3), presses at 0 and 0.2
        // seconds make the second one count 2; a third in the same window makes it 3 and reads 0.
        return n.tapCount == wanted ? 1.0 : 0.0;
      }
      n.armed = 1;
      // The window runs from the first press and is tested only while released.
      if (n.tapCount != 0 && double(now - s0) * kNs > w) n.tapCount = 0;
      return 0.0;
    }
    case 28: {  // pulse(x, s)
      const int64_t now = Now();
      const bool pressed = Pressed(Arg(n, 0, lookup));
      const double s = Arg(n, 1, lookup);
      if (pressed && n.armed) {
        n.armed = 0;
        const int64_t d = std::isfinite(s) ? int64_t(std::clamp(s, 0.0, 3600.0) * 1e9) : 0;
        if (n.latch) {
          // In this function the stamp is the end of the pulse. A new press during a pulse
          // lengthens it: with pulse(x, 1), presses at 0 and 0.4 seconds end it at 2.
          n.stamp += d;
        } else {
          n.latch = 1;
          n.stamp = now + d;
        }
        n.stampValid = 1;
      }
      if (!pressed) n.armed = 1;
      if (n.latch) {
        if (now < n.stamp) return 1.0;
        n.latch = 0;
      }
      return 0.0;
    }
    case 29: {  // smooth(x, rise [, fall])
      const int64_t now = Now();
      const int64_t previous = n.stampValid ? n.stamp : now;
      n.stamp = now;
      n.stampValid = 1;
      const double x = Arg(n, 0, lookup);
      const double rise = Arg(n, 1, lookup);
      const double fall = n.children.size() >= 3 ? Arg(n, 2, lookup) : rise;
      const double constant = x < n.smoothed ? fall : rise;
      // A time constant that is not positive follows the input at once.
      if (!(constant > 0) || std::isnan(n.smoothed)) {
        n.smoothed = x;
        return n.smoothed;
      }
      // The constant is the time for a travel of 1.0 at an even speed: with 0.5 seconds, a pass
      // after 0.1 seconds moves by at most 0.2. Taking the smaller of step and distance below
      // prevents overshoot.
      const double step = double(now - previous) * kNs / constant;
      const double distance = std::fabs(x - n.smoothed);
      const double move = std::min(distance, step);
      n.smoothed += x < n.smoothed ? -move : move;
      return n.smoothed;
    }
    case 30: return 1.0 - Arg(n, 0, lookup);
    default: return 0.0;
  }
}

// Walks children left to right, so names come out once each, in order of first appearance.
void Collect(const Node& n, std::vector<std::string>& out) {
  if (n.kind == 1 && std::find(out.begin(), out.end(), n.name) == out.end()) out.push_back(n.name);
  for (const auto& c : n.children) Collect(*c, out);
}

}  // namespace

// Each row holds the kind for Eval, then the fewest and the most arguments. Names are matched
// exactly, including case.
const std::unordered_map<std::string, FnInfo>& FunctionTable() {
  static const std::unordered_map<std::string, FnInfo> table = {
      {"not", {30, 1, 1}},      {"if", {13, 3, 3}},     {"min", {14, 2, 2}},    {"max", {15, 2, 2}},
      {"clamp", {16, 3, 3}},    {"abs", {17, 1, 1}},    {"sqrt", {18, 1, 1}},   {"pow", {19, 2, 2}},
      {"sin", {20, 1, 1}},      {"cos", {21, 1, 1}},    {"tan", {22, 1, 1}},    {"deadzone", {23, 2, 2}},
      {"timer", {24, 1, 1}},    {"toggle", {25, 1, 2}}, {"hold", {26, 2, 2}},   {"tap", {27, 2, 3}},
      {"pulse", {28, 2, 2}},    {"smooth", {29, 2, 3}},
  };
  return table;
}

void SetClockForTesting(ClockFn clock) { g_clock = clock; }

int64_t Now() {
  if (g_clock) return g_clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The old tree goes first, so a failed parse leaves the expression empty. Blank text is a success
// without a tree.
bool Expression::Parse(std::string_view text, Expression& expression, std::string& error) {
  expression.root_.reset();
  if (Trim(text).empty()) return true;
  Parser p(text);
  p.Advance();
  Parsed tree;
  if (!p.ParseBinary(0, tree)) {
    error = p.error;
    return false;
  }
  // Catches a bad token after a complete expression, as in "a $", where ParseBinary itself
  // succeeds.
  if (p.tokError) {
    error = p.tokMessage;
    return false;
  }
  if (p.tok != Tok::End) {
    error = "unexpected trailing input in expression";
    return false;
  }
  expression.root_ = std::move(tree.node);
  return true;
}

// Without a tree the result is 0 and the lookup is not called.
double Expression::Evaluate(Lookup lookup) { return root_ ? Eval(*root_, lookup) : 0.0; }

std::vector<std::string> Expression::ReferencedInputs() const {
  std::vector<std::string> out;
  if (root_) Collect(*root_, out);
  return out;
}

bool ReadDolphinConfig(const std::string& path, int n, std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string& device, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "could not open " + path;
    return false;
  }
  const std::string header = "[GCPad" + std::to_string(n) + "]";
  // Cleared only once the file is open; a path that cannot be opened leaves both outputs as they
  // were.
  pairs.clear();
  device.clear();
  bool inside = false, seen = false;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inside = line == header;
      seen = seen || inside;
      continue;
    }
    if (!inside) continue;
    // Splits at the first equals sign only, so a value that itself compares with '=' stays whole.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "Device") device.assign(value);
    else if (!value.empty()) pairs.emplace_back(std::string(key), std::string(value));
  }
  // A section that is there but holds no values is a success with no pairs.
  if (!seen) {
    error = header + " not found in " + path;
    return false;
  }
  return true;
}

}  // namespace InputExpr
