// The Tailscale command-line client, asked for its status as JSON. There is no
// library interface: the lobby only reads the client's printed output.
#pragma once

#include <string>
#include <vector>

namespace TailscaleClient {

// Programs tried in order: /usr/bin/tailscale, then `tailscale` found on PATH.
std::vector<std::string> Candidates();
// Tests put their fake clients here; an empty list restores the real ones.
void SetCandidatesForTesting(std::vector<std::string> programs);

struct Status {
  bool found = false;  // some candidate could be started
  std::string json;    // the output of the first run holding "Self", else of the last run
};
// `<client> status --json` per candidate, each under one 10 s deadline
// (SIGKILL and reaped after it), output capped at 1 MiB.
Status QueryStatus();

}  // namespace TailscaleClient
