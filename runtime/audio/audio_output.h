// The end of the audio path: guest DMA blocks converted into little-endian
// stereo and queued on the host's playback device (SDL plays them on its own
// thread), with the master volume and mute, a queue bounded to about 120 ms
// that drops whole blocks, a peak meter for the first minute and an optional
// raw dump (AUDIO_RAW_DUMP).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform/audio_device.h"

// Guest frames (big-endian, right sample first) into host frames
// (little-endian, left first), scaled by `gain`; 1.0 copies bit for bit.
void ConvertGuestFrames(const uint8_t* guest, int16_t* out, uint32_t frames, float gain);

class AudioBackend {
 public:
  static AudioBackend& Instance();

  // Opens the stream, or keeps it when it is open at this rate and channel
  // count. After a failure the open is tried again 2 s later, then after
  // twice the last wait each time, up to 32 s. One line is logged when the
  // open fails, when it fails for another reason, and when it succeeds after
  // failing; ALSA's own messages are shown for the first failure only.
  bool Init(uint32_t rate, uint32_t channels);
  void Shutdown();

  void SetMasterVolume(float volume);
  // Muting also drops what is queued.
  void SetMuted(bool muted);
  float MasterVolume();
  bool Muted();

  bool PushWiiAiSamplesBE16(const uint8_t* data, uint32_t length);
  bool PushSamplesLE16(const int16_t* samples, uint32_t count);

  // Bytes queued on the device; 0 without one.
  uint32_t QueuedBytes();
  static constexpr int64_t kFirstRetryNs = 2'000'000'000;
  static constexpr int64_t kLongestRetryNs = 32'000'000'000;

 private:
  bool EnsureInitializedLocked(uint32_t rate, uint32_t channels);
  bool OpenFailedLocked(const char* what, int64_t now);
  void ForgetFailuresLocked();
  void CloseLocked();
  float EffectiveGainLocked() const;
  uint32_t QueueLimitBytesLocked() const;
  bool QueueHasCapacityLocked(int64_t bytes);
  bool PutLocked(const void* data, uint32_t bytes);

  std::mutex mutex_;
  HostAudio::Device device_ = 0;
  bool subsystemUp_ = false;
  uint32_t requestedRate_ = 0;
  uint32_t requestedChannels_ = 0;
  bool initialised_ = false;
  float masterVolume_ = 1.0f;
  bool muted_ = false;
  bool queueFullLogged_ = false;
  std::optional<int64_t> lastFailedOpenNs_;  // throttles the retries
  int64_t retryWaitNs_ = 0;
  uint32_t failedOpens_ = 0;  // since the last success
  std::string failure_;       // the last reason logged, empty until an open fails
  std::vector<int16_t> conversion_;
};

// Plays one DMA block of `length` bytes at guest `start`; false when nothing
// could be read.
bool PushAudioBlock(uint32_t start, uint32_t length);
