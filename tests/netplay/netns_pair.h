// Two network namespaces joined by a veth pair made inside them (198.18.7.1/24
// "va" and 198.18.7.2/24 "vb", loopback up, no default route), removed again
// when the object goes. Nothing is made in the machine's own namespace.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace netns_test {

struct NamespacePair {
  explicit NamespacePair(const std::string& tag) {
    host = "corvath-" + tag + "-h-" + std::to_string(getpid());
    join = "corvath-" + tag + "-j-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", host},
        {"netns", "add", join},
        {"-n", host, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", join},
        {"-n", host, "addr", "add", "198.18.7.1/24", "dev", "va"},
        {"-n", join, "addr", "add", "198.18.7.2/24", "dev", "vb"},
        {"-n", host, "link", "set", "va", "up"},
        {"-n", join, "link", "set", "vb", "up"},
        {"-n", host, "link", "set", "lo", "up"},
        {"-n", join, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      const auto r = Ip(step);
      ok = r.exitCode == 0;
      error += r.err;
      if (!ok) break;
    }
  }
  ~NamespacePair() {
    Ip({"netns", "del", host});
    Ip({"netns", "del", join});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  static corvath::testing::ProcessResult Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return corvath::testing::RunProcess(argv);
  }
  // argv run inside a namespace, in the given working folder.
  static std::vector<std::string> In(const std::string& ns, const std::string& folder, std::vector<std::string> argv) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns, "env", "-C", folder};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  std::string host, join;
  bool ok = false;
  std::string error;
};

}  // namespace netns_test
