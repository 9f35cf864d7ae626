// The Discord client's side of the presence socket for tests: discord_peer.py
// in a child process, its report lines read as they come.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvath::testing {

class DiscordPeer {
 public:
  static constexpr const char* kTimeout = "<no line>";

  // Starts the peer on `dir` with the script's options and waits until it listens.
  DiscordPeer(const std::filesystem::path& dir, const std::vector<std::string>& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("DiscordPeer: pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/overlay/discord_peer.py",
                                  dir.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("DiscordPeer: spawn failed");
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string first = Next();
    if (first != "listening") throw std::runtime_error("DiscordPeer: did not start: " + first);
  }

  ~DiscordPeer() {
    if (toPeer_ >= 0) close(toPeer_);  // end of input stops the peer
    if (pid_ > 0) {
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(5000);
      }
    }
    if (fromPeer_ >= 0) close(fromPeer_);
  }

  DiscordPeer(const DiscordPeer&) = delete;
  DiscordPeer& operator=(const DiscordPeer&) = delete;

  // The next report line, or kTimeout when none comes within the time.
  std::string Next(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kTimeout;
      pollfd p{fromPeer_, POLLIN, 0};
      const int n = poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kTimeout;
      char chunk[65536];
      const ssize_t got = read(fromPeer_, chunk, sizeof chunk);
      if (got <= 0) return kTimeout;
      buffer_.append(chunk, size_t(got));
    }
  }

  // True when no line comes for a while: the client, which works synchronously,
  // has already done everything it was going to do.
  bool Quiet() { return Next(std::chrono::milliseconds(250)) == kTimeout; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(toPeer_, text.data(), text.size()) != ssize_t(text.size()))
      throw std::runtime_error("DiscordPeer: write failed");
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffer_;
};

}  // namespace corvath::testing
