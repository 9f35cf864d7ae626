// Binding expressions in Dolphin's controller-expression syntax: input names,
// numbers, operators and a few functions, some of which keep state (timers,
// toggles, hold, tap, pulse, smoothing) in the parsed tree between evaluations.
// Knows nothing about devices: evaluation asks a lookup for each input's value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace InputExpr {

// A non-owning reference to a callable double(const std::string&): evaluation
// runs once per node on every controller read, so no std::function is built.
class Lookup {
 public:
  Lookup() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Lookup>>>
  Lookup(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const std::string& name) -> double {
          return (*static_cast<std::remove_reference_t<F>*>(o))(name);
        }) {}
  explicit operator bool() const { return call_ != nullptr; }
  double operator()(const std::string& name) const { return call_(object_, name); }

 private:
  void* object_ = nullptr;
  double (*call_)(void*, const std::string&) = nullptr;
};

struct Node {
  int32_t kind = 0;
  double value = 0;
  std::string name;
  std::vector<std::unique_ptr<Node>> children;
  uint8_t armed = 0;
  uint8_t latch = 0;
  int32_t tapCount = 0;
  double smoothed = 0;
  int64_t stamp = 0;
  uint8_t stampValid = 0;
};

struct FnInfo {
  int32_t kind, minArgs, maxArgs;
};

class Expression {
 public:
  Expression() = default;
  Expression(Expression&& other) noexcept : root_(std::move(other.root_)) {}
  Expression& operator=(Expression&& other) noexcept {
    root_ = std::move(other.root_);
    return *this;
  }
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  // On failure the expression is left empty and error holds the message.
  static bool Parse(std::string_view text, Expression& expression, std::string& error);
  double Evaluate(Lookup lookup);
  std::vector<std::string> ReferencedInputs() const;
  bool Empty() const { return root_ == nullptr; }

 private:
  std::unique_ptr<Node> root_;
};

// Reads section [GCPad<n>] of a Dolphin controller file: key/value pairs in file
// order (empty values dropped) and the section's Device text.
bool ReadDolphinConfig(const std::string& path, int n, std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string& device, std::string& error);

// Function names (exact, case-sensitive) and their node kinds and arities.
const std::unordered_map<std::string, FnInfo>& FunctionTable();

// Steady-clock nanoseconds the stateful functions use; tests install their own
// clock (null restores the real one).
using ClockFn = int64_t (*)();
void SetClockForTesting(ClockFn clock);
int64_t Now();

// How deep parentheses, unary operators and calls may nest.
inline constexpr int kMaxNesting = 256;

}  // namespace InputExpr
