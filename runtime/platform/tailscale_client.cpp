/*
 * Runs the client programs in turn until one prints a usable status. The mutex guards only the
 * test list, not the runs.
 */
#include "runtime/platform/tailscale_client.h"

#include <mutex>

#include "runtime/platform/host_process.h"

namespace TailscaleClient {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_testCandidates;
}  // namespace

std::vector<std::string> Candidates() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_testCandidates.empty()) return g_testCandidates;
  }
  std::vector<std::string> list = {"/usr/bin/tailscale"};
  // Skips a PATH hit equal to the fixed entry, which would otherwise run twice.
  if (auto onPath = HostProcess::FindOnPath("tailscale"); onPath && *onPath != list[0]) list.push_back(*onPath);
  return list;
}

void SetCandidatesForTesting(std::vector<std::string> programs) {
  std::lock_guard lock(g_mutex);
  g_testCandidates = std::move(programs);
}

Status QueryStatus() {
  using namespace std::chrono_literals;
  Status status;
  for (const std::string& program : Candidates()) {
    HostProcess::Captured run = HostProcess::RunCaptured({program, "status", "--json"}, 10s, size_t(1) << 20);
    if (!run.started) continue;
    status.found = true;
    // Each started run replaces the previous output, so an error text from the first candidate
    // gives way to the second's reply.
    status.json = std::move(run.output);
    if (status.json.find("\"Self\"") != std::string::npos) break;
  }
  return status;
}

}  // namespace TailscaleClient
