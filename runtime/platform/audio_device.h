// The host's audio output as one queue of signed 16-bit little-endian frames
// on the default playback device, played by SDL2's own audio thread. SDL2
// stands in for SDL3's device stream: the device is opened without a
// callback and fed by queueing; there is no gain on the device, so callers
// scale samples themselves.
#pragma once

#include <cstdint>

namespace HostAudio {

// Handle of an open playback queue; 0 is none.
using Device = uint32_t;

// SDL's audio subsystem, reference counted like SDL's own. False on failure,
// the reason in Error().
bool InitSubsystem();
void QuitSubsystem();

// Opens the default device at exactly {rate, S16LSB, channels, 512 frames a
// buffer}, paused. 0 on failure, the reason in Error().
Device OpenPlayback(uint32_t rate, uint32_t channels);
// Starts playback (SDL2's unpause cannot fail).
void Resume(Device device);
void Close(Device device);

// Bytes queued and not yet handed to the device.
uint32_t Queued(Device device);
// Appends bytes to the queue; false on failure, the reason in Error().
bool Put(Device device, const void* data, uint32_t bytes);
// Drops everything queued.
void Clear(Device device);

// SDL's message for the last failure on this thread.
const char* Error();

// While quiet, the messages ALSA's library writes to standard error on its
// own (a block of them for every open without a sound card) are dropped.
void QuietDriverMessages(bool quiet);

}  // namespace HostAudio
