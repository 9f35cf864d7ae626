// Lowering the game's music while another application plays media. Only the
// detection is live: the volume setters do nothing and the game's
// sound-player volume hook is not bound to any address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct CpuContext;

namespace MusicAttenuation {

extern std::atomic<bool> g_enabled;
extern std::atomic<bool> g_externalMediaPlaying;
extern std::atomic<bool> g_mediaControlAvailable;
extern std::atomic<bool> g_mediaControlInitializationComplete;
extern std::once_flag g_monitorStart;

// From the settings overlay; enabling starts the media-session monitor once.
void SetEnabled(bool enabled);
bool IsExternalMediaPlaying();
bool IsMediaControlAvailable();
bool IsMediaControlInitializationComplete();

void SetMusicVolume(float volume);
void SetSoundEffectsVolume(float volume);
void SetUiVolume(float volume);
void SetVoicesVolume(float volume);

// Once per audio poll: whether the music should be lowered now.
bool TickGuest();
// Stores the volume, clamped to 0..1 (NaN as 0), at player + 44.
void SetSoundPlayerVolume(uint32_t player, float volume);

}  // namespace MusicAttenuation

// The game's sound-player volume setter (r3 player, f1 volume); not registered.
void SoundPlayerSetVolume_800a35e0(CpuContext* ctx);
