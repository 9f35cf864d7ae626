#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvath::testing {
namespace {

// Feeds `input` and collects both output pipes without deadlocking on either.
void Pump(int inFd, int outFd, int errFd, const std::string& input, ProcessResult& r) {
  size_t written = 0;
  if (inFd >= 0 && input.empty()) { close(inFd); inFd = -1; }
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        // POLLOUT promises room for PIPE_BUF bytes only; a larger write on the
        // blocking pipe would wait for the child, which may wait for us.
        ssize_t w = write(fd, input.data() + written, std::min<size_t>(input.size() - written, PIPE_BUF));
        if (w > 0) written += size_t(w);
        if (w < 0 || written == input.size()) { close(inFd); inFd = -1; }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == outFd ? r.out : r.err).append(buf, size_t(got));
      } else {
        close(fd);
        if (fd == outFd) outFd = -1; else errFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
}

void Decode(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("RunProcess: empty argv");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("RunProcess: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Entries given here replace inherited ones of the same name.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || nameOf(given) == nameOf(entry);
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]); close(out[1]); close(err[1]);
  ProcessResult r;
  if (rc != 0) {
    close(in[1]); close(out[0]); close(err[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  r.pid = int(pid);
  signal(SIGPIPE, SIG_IGN);
  Pump(in[1], out[0], err[0], input, r);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  Decode(status, r);
  return r;
}

ProcessResult RunPpc(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input) {
  std::vector<std::string> argv{CORVATH_QEMU_PPC, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, input);
}

ProcessResult RunInChild(const std::function<int()>& fn) {
  int out[2], err[2];
  if (pipe(out) || pipe(err)) throw std::runtime_error("RunInChild: pipe failed");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]); close(err[0]); close(out[1]); close(err[1]);
    int code = fn();
    fflush(nullptr);
    _exit(code);
  }
  close(out[1]); close(err[1]);
  ProcessResult r;
  Pump(-1, out[0], err[0], {}, r);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  Decode(status, r);
  return r;
}

std::vector<std::string> HomeEnvironment(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string()};
}

bool Eventually(const std::function<bool()>& condition, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace corvath::testing
