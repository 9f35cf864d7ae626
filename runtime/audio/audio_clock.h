// The host clock the audio pacing and the output's retry run against; tests
// put a manual clock here.
#pragma once

#include <cstdint>

namespace AudioClock {

struct HostClock {
  int64_t (*nowNs)();  // steady-clock nanoseconds
};

void SetHostClock(const HostClock& clock);
HostClock SteadyHostClock();
int64_t NowNs();

}  // namespace AudioClock
