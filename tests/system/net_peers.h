// Loopback peers for the network device tests: a python3 script that prints
// its port on the first line, or an `openssl s_server` on a port picked here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace corvath::testing {

class LoopbackPeer {
 public:
  LoopbackPeer() = default;
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer() { Stop(); }

  // Runs python3 -c script; the script prints its listening port first.
  bool StartPython(const std::string& script) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      execlp("python3", "python3", "-u", "-c", script.c_str(), nullptr);
      _exit(127);
    }
    close(pipeFds[1]);
    output_ = fdopen(pipeFds[0], "r");
    char line[64] = {};
    if (!output_ || !fgets(line, sizeof line, output_)) return false;
    port_ = uint16_t(std::stoi(line));
    return port_ != 0;
  }

  // Runs argv with "{port}" replaced by a free loopback port; waits until it accepts.
  bool StartListening(std::vector<std::string> argv) {
    port_ = FreePort();
    for (std::string& a : argv)
      if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      freopen("/dev/null", "r", stdin);
      freopen("/dev/null", "w", stdout);
      execvp(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (Reachable(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The next line the python peer prints (its report), empty at its end.
  std::string ReadLine() {
    char line[4096] = {};
    if (!output_ || !fgets(line, sizeof line, output_)) return {};
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (output_) fclose(output_), output_ = nullptr;
  }

  uint16_t port() const { return port_; }

  static uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
  }

  static bool Reachable(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

 private:
  pid_t pid_ = 0;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
};

// A TCP echo server on loopback; each connection echoes until closed.
inline const char* kPythonEcho = R"PY(
import socket, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

}  // namespace corvath::testing
