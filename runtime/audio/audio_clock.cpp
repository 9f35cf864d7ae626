/*
 * Answers time queries through one replaceable function pointer, which starts out as the steady
 * clock.
 */
#include "runtime/audio/audio_clock.h"

#include <chrono>

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AudioClock::HostClock g_clock{SteadyNowNs};

}  // namespace

void AudioClock::SetHostClock(const HostClock& clock) { g_clock = clock; }
// Passing this back to SetHostClock undoes a replacement.
AudioClock::HostClock AudioClock::SteadyHostClock() { return {SteadyNowNs}; }
int64_t AudioClock::NowNs() { return g_clock.nowNs(); }
