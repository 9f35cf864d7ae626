/*
 * Carries guest audio blocks to the host device. PushAudioBlock finds the samples in guest memory;
 * AudioBackend then puts them in little-endian left/right order, applies the volume and queues
 * them, dropping a block that would overfill the queue. Init opens the device, reopens it on a
 * change of rate or channel count, and spaces out retries after a failure; the pushes do not open
 * it and fail while there is none. Methods ending in Locked expect the caller to hold mutex_.
 */
#include "runtime/audio/audio_output.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/audio/audio_clock.h"
#include "runtime/core/memory.h"

namespace {

// Peak meter: four reports of 15 s each (at 32 kHz stereo), then nothing.
constexpr uint32_t kMeterWindowBytes = 1920000;
constexpr uint32_t kMeterReports = 4;
struct Meter {
  uint32_t bytes = 0;
  int32_t peak = 0;
  uint32_t reports = 0;
};
Meter g_meter;

void MeterBlock(const uint8_t* data, uint32_t length) {
  if (g_meter.reports >= kMeterReports) return;
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    // Guest samples are big-endian: bytes FF 38 give -200. Holding the value in 32 bits lets
    // -32768 be negated without overflow.
    const int32_t s = int16_t(uint16_t(data[i] << 8 | data[i + 1]));
    g_meter.peak = std::max(g_meter.peak, s < 0 ? -s : s);
  }
  g_meter.bytes += length;
  if (g_meter.bytes >= kMeterWindowBytes) {
    std::fprintf(stderr, "[audio] [meter] output peak %d of 32767 over the last ~15 s\n", g_meter.peak);
    ++g_meter.reports;
    g_meter.bytes = 0;
    g_meter.peak = 0;
  }
}

// The raw dump of AUDIO_RAW_DUMP, in guest byte order; opened at the first block.
std::FILE* RawDump() {
  // Resolved once: a path that fails to open leaves the dump off for the rest of the run.
  static std::FILE* const file = [] {
    const char* path = std::getenv("AUDIO_RAW_DUMP");
    return path && *path ? std::fopen(path, "wb") : nullptr;
  }();
  return file;
}

void DumpRaw(const void* data, size_t bytes) {
  if (std::FILE* f = RawDump()) {
    std::fwrite(data, 1, bytes, f);
    std::fflush(f);
  }
}

// Rounds to nearest: 1003 at gain 0.25 is 250.75 and becomes 251. The clamp matters only for a
// gain above 1, which SetMasterVolume does not let through but ConvertGuestFrames accepts.
int16_t Scale(int16_t sample, float gain) {
  const long v = std::lrintf(float(sample) * gain);
  return int16_t(std::clamp(v, -32768L, 32767L));
}

}  // namespace

// Guest frames hold the right sample first, host frames the left. Guest bytes 12 34 56 78 become
// 78 56 34 12, which a little-endian host reads as left 0x5678, right 0x1234. Both paths give that
// order; at gain 1 no sample needs arithmetic, so moving bytes is enough. The caller provides room
// for 2 * frames samples in out.
void ConvertGuestFrames(const uint8_t* guest, int16_t* out, uint32_t frames, float gain) {
  if (gain == 1.0f) {
    // A frame's four bytes reversed: both samples swapped to little-endian
    // and the channels exchanged at once; eight frames a step.
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // The shuffle works within each 16-byte half, which is why the index pattern appears twice.
    // With 20 frames the wide loop takes 16 and the loop after it the last 4.
    uint32_t i = 0;
#pragma GCC unroll 4
    for (; i + 8 <= frames; i += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(guest + 4 * i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_shuffle_epi8(v, reverse));
    }
    for (; i < frames; ++i) {
      uint32_t w;
      std::memcpy(&w, guest + 4 * i, 4);
      w = __builtin_bswap32(w);
      std::memcpy(out + 2 * i, &w, 4);
    }
    return;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t right = int16_t(uint16_t(guest[4 * i] << 8 | guest[4 * i + 1]));
    const int16_t left = int16_t(uint16_t(guest[4 * i + 2] << 8 | guest[4 * i + 3]));
    out[2 * i] = Scale(left, gain);
    out[2 * i + 1] = Scale(right, gain);
  }
}

AudioBackend& AudioBackend::Instance() {
  static AudioBackend backend;
  return backend;
}

bool AudioBackend::Init(uint32_t rate, uint32_t channels) {
  std::lock_guard lock(mutex_);
  return EnsureInitializedLocked(rate, channels);
}

// Works from a half-open state too, as each step checks its own mark. The device goes before the
// subsystem it belongs to.
void AudioBackend::CloseLocked() {
  if (device_) HostAudio::Close(device_);
  device_ = 0;
  if (subsystemUp_) HostAudio::QuitSubsystem();
  subsystemUp_ = false;
  initialised_ = false;
}

// Prints a reason only when it differs from the last one, and lengthens the wait before the next
// try: kFirstRetryNs after the first failure, then two times that, four times, and so on up to
// kLongestRetryNs.
bool AudioBackend::OpenFailedLocked(const char* what, int64_t now) {
  const std::string reason = std::string(what) + HostAudio::Error();
  if (reason != failure_) std::fprintf(stderr, "[audio] %s\n", reason.c_str());
  failure_ = reason;
  // ALSA writes its block of messages at every open without a sound card: once is enough.
  HostAudio::QuietDriverMessages(true);
  retryWaitNs_ = failedOpens_ ? std::min(2 * retryWaitNs_, kLongestRetryNs) : kFirstRetryNs;
  ++failedOpens_;
  lastFailedOpenNs_ = now;
  return false;
}

void AudioBackend::ForgetFailuresLocked() {
  // A stored reason is the sign that a failure has silenced the driver messages.
  if (!failure_.empty()) HostAudio::QuietDriverMessages(false);
  failure_.clear();
  failedOpens_ = 0;
  lastFailedOpenNs_.reset();
}

bool AudioBackend::EnsureInitializedLocked(uint32_t rate, uint32_t channels) {
  if (initialised_ && device_ && requestedRate_ == rate && requestedChannels_ == channels) return true;
  // Without a device every due block would probe the drivers again.
  const int64_t now = AudioClock::NowNs();
  // A set lastFailedOpenNs_ means there is no device, so waiting interrupts no playback. The wait
  // holds even when another rate is asked for.
  if (lastFailedOpenNs_ && now - *lastFailedOpenNs_ < retryWaitNs_) return false;
  CloseLocked();
  if (!HostAudio::InitSubsystem()) return OpenFailedLocked("SDL_InitSubSystem(SDL_INIT_AUDIO) failed: ", now);
  subsystemUp_ = true;
  device_ = HostAudio::OpenPlayback(rate, channels);
  if (!device_) {
    // Comes before CloseLocked so that the error text is read before closing can change it.
    const bool result = OpenFailedLocked("SDL_OpenAudioDeviceStream failed: ", now);
    CloseLocked();
    return result;
  }
  HostAudio::Resume(device_);
  requestedRate_ = rate;
  requestedChannels_ = channels;
  initialised_ = true;
  if (failedOpens_) std::fprintf(stderr, "[audio] playback device open after %u failed attempts\n", failedOpens_);
  ForgetFailuresLocked();
  return true;
}

void AudioBackend::Shutdown() {
  std::lock_guard lock(mutex_);
  CloseLocked();
  queueFullLogged_ = false;
  requestedRate_ = 0;
  requestedChannels_ = 0;
  // Lets the next Init try at once instead of sitting out a wait.
  ForgetFailuresLocked();
  conversion_.clear();
  conversion_.shrink_to_fit();
}

// Takes effect from the next block: gain is applied as a block is pushed, so what is already
// queued keeps its old volume.
void AudioBackend::SetMasterVolume(float volume) {
  std::lock_guard lock(mutex_);
  // A NaN fails both tests and becomes 1.
  masterVolume_ = volume < 0.0f ? 0.0f : volume < 1.0f ? volume : 1.0f;
}

void AudioBackend::SetMuted(bool muted) {
  std::lock_guard lock(mutex_);
  muted_ = muted;
  // The device has no gain to drop to zero: what is queued goes instead.
  if (muted && device_) HostAudio::Clear(device_);
}

float AudioBackend::MasterVolume() {
  std::lock_guard lock(mutex_);
  return masterVolume_;
}

bool AudioBackend::Muted() {
  std::lock_guard lock(mutex_);
  return muted_;
}

uint32_t AudioBackend::QueuedBytes() {
  std::lock_guard lock(mutex_);
  return device_ ? HostAudio::Queued(device_) : 0;
}

float AudioBackend::EffectiveGainLocked() const { return muted_ ? 0.0f : masterVolume_; }

// 120 ms of 2-byte samples, hence 240 / 1000: 32000 Hz with 2 channels gives 15360 bytes.
uint32_t AudioBackend::QueueLimitBytesLocked() const { return requestedRate_ * requestedChannels_ * 240 / 1000; }

bool AudioBackend::QueueHasCapacityLocked(int64_t bytes) {
  if (!device_) return false;
  const uint32_t queued = HostAudio::Queued(device_);
  const uint32_t limit = QueueLimitBytesLocked();
  // Summed in 64 bits so that the total cannot wrap to a value below the limit.
  if (uint64_t(queued) + uint64_t(std::max<int64_t>(bytes, 0)) > limit) {
    if (!queueFullLogged_)
      std::fprintf(stderr, "[audio] output queue full (%u/%u bytes); dropping blocks to preserve continuity\n", queued,
                   limit);
    queueFullLogged_ = true;
    return false;
  }
  return true;
}

// A dropped block counts as success; false means that the put itself failed.
bool AudioBackend::PutLocked(const void* data, uint32_t bytes) {
  if (!QueueHasCapacityLocked(bytes)) return true;  // dropped whole; playback stays continuous
  if (!HostAudio::Put(device_, data, bytes)) {
    std::fprintf(stderr, "[audio] SDL_PutAudioStreamData failed: %s\n", HostAudio::Error());
    return false;
  }
  return true;
}

bool AudioBackend::PushWiiAiSamplesBE16(const uint8_t* data, uint32_t length) {
  if (!data || length == 0) return false;
  std::lock_guard lock(mutex_);
  if (!initialised_ || !device_ || length < 2) return false;
  if (conversion_.size() < length / 2) conversion_.resize(length / 2);
  const uint32_t frames = length / 4;  // a trailing partial frame is ignored
  ConvertGuestFrames(data, conversion_.data(), frames, EffectiveGainLocked());
  return PutLocked(conversion_.data(), frames * 4);
}

bool AudioBackend::PushSamplesLE16(const int16_t* samples, uint32_t count) {
  if (!samples || count == 0) return false;
  std::lock_guard lock(mutex_);
  if (!initialised_ || !device_) return false;
  const float gain = EffectiveGainLocked();
  // At full volume the caller's buffer is queued directly, with no pass through conversion_.
  if (gain != 1.0f) {
    if (conversion_.size() < count) conversion_.resize(count);
    for (uint32_t i = 0; i < count; ++i) conversion_[i] = Scale(samples[i], gain);
    samples = conversion_.data();
  }
  return PutLocked(samples, count * 2);
}

bool PushAudioBlock(uint32_t start, uint32_t length) {
  if (start == 0 || length == 0) return false;
  // Asking only for a range that one region holds keeps the access-violation
  // report of GetPointer out of the log.
  if (Memory::Contains(start, length)) {
    const uint8_t* p = Memory::GetPointer(start, length);
    MeterBlock(p, length);
    DumpRaw(p, length);
    return AudioBackend::Instance().PushWiiAiSamplesBE16(p, length);
  }
  // No single region holds the range. Reading sample by sample still works where it crosses from
  // one region into another; an unreadable address ends the attempt before anything is queued.
  std::vector<int16_t> samples(length / 2);
  try {
    for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(Memory::Read16(start + 2 * i));
  } catch (const Memory::AccessViolation&) {
    return false;
  }
  if (std::getenv("AUDIO_RAW_DUMP")) {
    std::vector<uint16_t> guestOrder(samples.size());
    // Read16 gave host order; the dump needs the guest's bytes, as on the direct path.
    for (size_t i = 0; i < samples.size(); ++i) guestOrder[i] = __builtin_bswap16(uint16_t(samples[i]));
    DumpRaw(guestOrder.data(), guestOrder.size() * 2);
  }
  // PushSamplesLE16 does not exchange channels as ConvertGuestFrames does, so right/left is turned
  // into left/right here.
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  return AudioBackend::Instance().PushSamplesLE16(samples.data(), uint32_t(samples.size()));
}
