// Collects the renderer's log lines for the duration of a test.
#pragma once
#include <string>
#include <vector>

#include "halden/log.h"

namespace corvath::testing {

// Redirects the process-wide log callback into a vector for as long as an instance lives. The
// callback captures nothing, so it finds the instance through the static pointer that the
// constructor sets.
class LogCapture {
 public:
  LogCapture() {
    // Read before the level drops to debug, because the destructor restores it.
    savedLevel_ = halden::log_level();
    current() = this;
    halden::set_log_level(HALDEN_LOG_DEBUG);
    halden::set_log_callback([](HaldenLogLevel level, const char* module, const char* text, size_t n) {
      if (current()) current()->lines.push_back({level, module, std::string(text, n)});
    });
  }
  ~LogCapture() {
    // Detached before the pointer is cleared, so logging stops reaching this object first.
    halden::set_log_callback(nullptr);
    halden::set_log_level(savedLevel_);
    current() = nullptr;
  }

  struct Line {
    HaldenLogLevel level;
    std::string module;
    std::string text;
  };
  std::vector<Line> lines;

  // The texts of the warnings, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level == HALDEN_LOG_WARNING) out.push_back(l.text);
    return out;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  HaldenLogLevel savedLevel_;
};

}  // namespace corvath::testing
