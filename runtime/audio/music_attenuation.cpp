/*
 * Detects other applications' media playback in the background and answers whether the game's
 * music should be lowered. The first SetEnabled(true) starts one detached thread, which publishes
 * its findings through the atomics; TickGuest and the getters only read them, so they never wait
 * on the media sessions.
 */
#include "runtime/audio/music_attenuation.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/platform/media_sessions.h"

namespace MusicAttenuation {

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_externalMediaPlaying{false};
std::atomic<bool> g_mediaControlAvailable{false};
std::atomic<bool> g_mediaControlInitializationComplete{false};
std::once_flag g_monitorStart;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

// Runs for the rest of the process once the session bus answers.
void MonitorMediaSessions() {
  HostMedia::Sessions sessions;
  std::string error;
  if (!sessions.Open(error)) {
    g_mediaControlAvailable.store(false);
    g_externalMediaPlaying.store(false);
    // The completion flag is stored last on both paths, so a reader that sees it set also sees the
    // final availability.
    g_mediaControlInitializationComplete.store(true);
    std::fprintf(stderr, "[audio] media-session monitoring unavailable: %s\n", error.c_str());
    std::fflush(stderr);
    return;
  }
  g_mediaControlAvailable.store(true);
  g_mediaControlInitializationComplete.store(true);
  for (;;) {
    g_externalMediaPlaying.store(sessions.AnyPlaying());
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

void SetEnabled(bool enabled) {
  // Disabling clears only the flag: the thread keeps polling, and enabling again finds it already
  // running or, if opening the sessions failed, does not retry.
  if (enabled) std::call_once(g_monitorStart, [] { std::thread(MonitorMediaSessions).detach(); });
  g_enabled.store(enabled);
}

bool IsExternalMediaPlaying() { return g_externalMediaPlaying.load(); }
bool IsMediaControlAvailable() { return g_mediaControlAvailable.load(); }
bool IsMediaControlInitializationComplete() { return g_mediaControlInitializationComplete.load(); }

// Nothing lowers the game's sound in this build.
void SetMusicVolume(float) {}
void SetSoundEffectsVolume(float) {}
void SetUiVolume(float) {}
void SetVoicesVolume(float) {}

bool TickGuest() { return g_enabled.load(std::memory_order_relaxed) && g_externalMediaPlaying.load(std::memory_order_relaxed); }

void SetSoundPlayerVolume(uint32_t player, float volume) {
  // A volume of 1.5 becomes 1.0 and is stored as the word 0x3F800000.
  const float v = std::isnan(volume) ? 0.0f : std::fmin(std::fmax(volume, 0.0f), 1.0f);
  Memory::Write32(player + 44, std::bit_cast<uint32_t>(v));
}

}  // namespace MusicAttenuation

void SoundPlayerSetVolume_800a35e0(CpuContext* ctx) {
  MusicAttenuation::SetSoundPlayerVolume(ctx->r[3], float(ctx->f[1]));
}
