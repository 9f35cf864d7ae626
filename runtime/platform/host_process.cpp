/*
 * Locates a helper program and runs it while collecting its output. RunCaptured first reads the
 * pipe until end of file, the cap or the deadline, then waits for the child to exit. Both phases
 * count down to the same end time, so a slow reader phase leaves less time for the exit.
 */
#include "runtime/platform/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace HostProcess {

std::optional<std::string> FindOnPath(std::string_view name, const char* pathVariable) {
  // A name with a slash would reach outside the listed folders, so it is refused like an empty
  // one.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = pathVariable ? pathVariable : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Without the npos test, colon + 1 would wrap to 0 and the last entry would be tried forever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindOnPath(std::string_view name) { return FindOnPath(name, std::getenv("PATH")); }

Captured RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds deadline, size_t cap) {
  using Clock = std::chrono::steady_clock;
  Captured run;
  if (argv.empty()) return run;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps only its standard streams and not
  // the original pipe ends.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  // posix_spawn takes non-const char pointers; this copy supplies them and must outlive args.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never report end of file.
  close(pipeEnds[1]);
  if (rc != 0) {
    close(pipeEnds[0]);
    return run;
  }
  run.started = true;
  const Clock::time_point end = Clock::now() + deadline;
  auto left = [&] {
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  char buffer[4096];
  bool open = true;
  while (open && left() > 0) {
    pollfd p{pipeEnds[0], POLLIN, 0};
    const int ready = poll(&p, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // Appends only what still fits: with a cap of 10000 and 8192 bytes held, a 4096-byte read adds
    // 1808.
    run.output.append(buffer, std::min(size_t(n), cap - std::min(cap, run.output.size())));
    if (run.output.size() >= cap) break;
  }
  // A child that keeps writing after this gets SIGPIPE, so a run cut at the cap may end with exit
  // code -1.
  close(pipeEnds[0]);
  // The pipe is closed or the cap reached: the rest of the deadline is the wait for the exit.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (left() <= 0) {
      kill(pid, SIGKILL);
      run.killed = true;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      break;
    }
    usleep(5000);
  }
  // The child may exit by itself just before the kill, so the killed flag overrides whatever
  // status was reaped.
  run.exitCode = !run.killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace HostProcess
