#include "runtime/platform/audio_device.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

namespace HostAudio {

namespace {

void DropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool InitSubsystem() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
void QuitSubsystem() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

Device OpenPlayback(uint32_t rate, uint32_t channels) {
  SDL_AudioSpec want{};
  want.freq = int(rate);
  want.format = AUDIO_S16LSB;
  want.channels = Uint8(channels);
  want.samples = 512;
  want.callback = nullptr;  // queued, not pulled
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts to whatever the device plays.
  return SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
}

void Resume(Device device) { SDL_PauseAudioDevice(device, 0); }
void Close(Device device) { SDL_CloseAudioDevice(device); }
uint32_t Queued(Device device) { return SDL_GetQueuedAudioSize(device); }
bool Put(Device device, const void* data, uint32_t bytes) { return SDL_QueueAudio(device, data, bytes) == 0; }
void Clear(Device device) { SDL_ClearQueuedAudio(device); }
const char* Error() { return SDL_GetError(); }
// SDL plays through the same libasound, so its handler is this process's one; null restores ALSA's default.
void QuietDriverMessages(bool quiet) { snd_lib_error_set_handler(quiet ? DropAlsaMessage : nullptr); }

}  // namespace HostAudio
