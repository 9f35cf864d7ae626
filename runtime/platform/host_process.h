// Running a helper program the Linux way: found on PATH without the planted-
// executable risk, started with posix_spawn (no shell), its output read from a
// pipe under one deadline, and always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HostProcess {

// The first absolute PATH entry holding an executable `name`; empty, "." and
// relative entries are skipped, so a program in the working folder never runs.
std::optional<std::string> FindOnPath(std::string_view name, const char* pathVariable);
std::optional<std::string> FindOnPath(std::string_view name);

struct Captured {
  bool started = false;
  bool killed = false;  // the deadline passed: SIGKILL, then reaped
  int exitCode = -1;
  std::string output;  // standard output and standard error, at most the cap
};

// Standard input is /dev/null; standard output and error share one pipe.
Captured RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds deadline, size_t cap);

}  // namespace HostProcess
