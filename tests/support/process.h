// Running child processes from tests: PowerPC oracle programs under qemu-ppc,
// our own executables, or a function in a forked child.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvath::testing {

struct ProcessResult {
  int exitCode = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;       // terminating signal, 0 when it exited
  std::string out;      // standard output
  std::string err;      // standard error
  int pid = 0;          // the child's process ID
};

// Runs argv[0] (searched in PATH when it has no slash) with the given arguments,
// standard input from `input`, environment entries "NAME=value" added or replaced.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& env = {});

// Runs a static PowerPC Linux program under qemu-ppc.
ProcessResult RunPpc(const std::string& program, const std::vector<std::string>& args = {},
                     const std::string& input = {});

// Runs fn in a forked child whose stdout and stderr are captured; the child
// exits with fn's result unless fn ends the process itself.
ProcessResult RunInChild(const std::function<int()>& fn);

// Polls `condition` every 100 ms until it holds (true) or `seconds` pass (false).
bool Eventually(const std::function<bool()>& condition, int seconds);

// Environment entries that give a child process `home` as its HOME and XDG
// folders, so nothing it writes reaches the real user's folders.
std::vector<std::string> HomeEnvironment(const std::filesystem::path& home);

}  // namespace corvath::testing
