// Shared by the lobby tests: a lobby State without worker whose sends are
// captured, fed datagrams straight into its dispatch, on a manual clock; the
// KXPL codec of tests/netplay/kxpl.py as the independent oracle; and the
// re-exec of a test binary into a network namespace of its own.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/netplay/netplay_lobby.h"
#include "tests/support/process.h"

namespace lobby_test {

using NetplayLobby::Clock;

struct Sent {
  Netplay::Address to;
  std::vector<uint8_t> bytes;
};

// A lobby whose clock moves only when told and whose packets land in `sent`.
struct TestLobby {
  TestLobby() {
    state.runWorker = false;
    state.refreshTargets = false;
    state.clock = [this] { return now; };
    state.sink = [this](const Netplay::Address& to, const std::vector<uint8_t>& bytes) { sent.push_back({to, bytes}); };
  }
  void Advance(std::chrono::milliseconds d) { now += d; }
  void Feed(const Netplay::Address& from, const std::vector<uint8_t>& packet) {
    std::lock_guard lock(state.mutex);
    state.DispatchLocked(from, packet.data(), packet.size());
  }
  void Tick() {
    std::lock_guard lock(state.mutex);
    state.TickLocked();
  }
  // The packets of one type sent so far (then forgotten with Clear).
  std::vector<Sent> Of(NetplayLobby::Type type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.bytes.size() > 5 && s.bytes[5] == uint8_t(type)) out.push_back(s);
    return out;
  }
  Clock::time_point now = Clock::now() + std::chrono::seconds(30);
  std::vector<Sent> sent;
  NetplayLobby::State state;
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

using Fields = std::map<std::string, std::string>;

// kxpl.py --serve, started once; one JSON list per line, answered up to ".".
class KxplServer {
 public:
  static KxplServer& Get() {
    static KxplServer server;
    return server;
  }
  std::string Ask(const std::string& line) {
    std::fputs(line.c_str(), in_);
    std::fputc('\n', in_);
    std::fflush(in_);
    std::string answer;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, out_)) {
      if (std::string_view(buffer) == ".\n") break;
      answer += buffer;
    }
    return answer;
  }

 private:
  KxplServer() {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execlp("python3", "python3", KXPL_PY, "--serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
  }
  ~KxplServer() {
    std::fclose(in_);  // end of input ends the server
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// kxpl.py over a list of requests; one map of fields per request.
inline std::vector<Fields> Kxpl(const std::vector<std::string>& requests) {
  std::string input = "[";
  for (size_t i = 0; i < requests.size(); ++i) input += (i ? "," : "") + requests[i];
  input += "]";
  std::vector<Fields> out;
  std::istringstream lines(KxplServer::Get().Ask(input));
  for (std::string line; std::getline(lines, line);) {
    if (line == "#") {
      out.emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (!out.empty() && eq != std::string::npos) out.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (out.size() != requests.size()) std::fprintf(stderr, "kxpl.py answered %zu of %zu\n", out.size(), requests.size());
  return out;
}

inline std::vector<uint8_t> Encode(const std::string& request) {
  const auto answers = Kxpl({"{\"op\":\"encode\"," + request + "}"});
  return answers.empty() ? std::vector<uint8_t>() : Unhex(answers[0].at("hex"));
}

inline std::vector<Fields> Decode(const std::vector<Sent>& sent) {
  std::vector<std::string> requests;
  for (const Sent& s : sent) requests.push_back("{\"op\":\"decode\",\"hex\":\"" + Hex(s.bytes) + "\"}");
  return requests.empty() ? std::vector<Fields>() : Kxpl(requests);
}

inline Netplay::Address At(const char* text) {
  Netplay::Address a;
  Netplay::ParseAddress(text, NetplayLobby::kLobbyPort, a);
  return a;
}

// Re-executes this binary inside a fresh network namespace (unshare -n) with
// loopback up and an interface holding `dummy` (when given). Returns only
// inside the namespace; a failure to make it ends the test run with an error.
inline void EnterNetworkNamespace(char** argv, const char* dummy) {
  if (std::getenv("CORVATH_IN_NETNS")) {
    std::vector<std::vector<std::string>> steps = {{"ip", "link", "set", "lo", "up"}};
    if (dummy) {
      // A veth pair stands in for the tunnel device (no dummy driver everywhere).
      steps.push_back({"ip", "link", "add", "ts0", "type", "veth", "peer", "name", "ts1"});
      steps.push_back({"ip", "addr", "add", dummy, "dev", "ts0"});
      steps.push_back({"ip", "link", "set", "ts0", "up"});
      steps.push_back({"ip", "link", "set", "ts1", "up"});
    }
    for (const auto& step : steps) {
      const auto r = corvath::testing::RunProcess(step);
      if (r.exitCode != 0) {
        std::fprintf(stderr, "could not set up the namespace (%s): %s\n", step[1].c_str(), r.err.c_str());
        std::exit(1);
      }
    }
    return;
  }
  setenv("CORVATH_IN_NETNS", "1", 1);
  static char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), self};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::perror("unshare");
  std::exit(1);
}

}  // namespace lobby_test
