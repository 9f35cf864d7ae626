// What the audio demo shares with the AX demo and the showcase: the audio
// start-up the game makes, the AX resume callback's count, which wakes
// kWaitQueue once it reaches kTarget, and the AX demo's voices over the disc's
// sample file.
#pragma once

#include <cstdint>

struct CpuContext;

namespace ExampleAudio {

// The SDK functions both demos call.
inline constexpr uint32_t kOsStopAudioSystem = 0x8014A8E0;
inline constexpr uint32_t kArqPostRequest = 0x8015B264;
inline constexpr uint32_t kAiInitDma = 0x80148854;
inline constexpr uint32_t kAiRegisterDmaCallback = 0x80148810;
inline constexpr uint32_t kDspSendMail = 0x8016190C;
inline constexpr uint32_t kPpcMtdec = 0x8014910C;
inline constexpr uint32_t kOsSleepThread = 0x801509A8;

inline constexpr uint32_t kResumes = 0x80343204;
inline constexpr uint32_t kTarget = 0x80343220;
inline constexpr uint32_t kWaitQueue = 0x80343240;  // OSThreadQueue: head, tail

// OSInitAudioSystem, AIInit, ARInit, ARQInit, __AXOutInitDSP; returns the DSP's first two mails.
void StartUp(CpuContext* ctx, uint32_t& firstMail, uint32_t& secondMail);
// Clears the demo's counters and sets how many resume callbacks wake the waiter.
void ResetCounts(uint32_t target);

// The AX demo's (example_guest_ax.cpp): the sample file's buffer, two voice
// blocks of 244 bytes 256 apart, and where its three loops go in ARAM.
inline constexpr uint32_t kToneFile = 0x80360000;
inline constexpr uint32_t kVoices = 0x80363000;
inline constexpr uint32_t kAramPcm = 0x10000, kAramAdpcm = 0x20000, kAramSrc = 0x30000;

// Voice block words (the AX library's layout: 16-bit words, addresses high half first).
enum VoiceWord : uint32_t {
  kNext = 0, kSrcType = 4, kCoefSelect = 5, kMixerCtrl = 6, kRunning = 7, kVolMainLeft = 9, kVolMainRight = 11,
  kEnvVolume = 50, kLooping = 55, kFormat = 56, kLoopAddress = 57, kEndAddress = 59, kCurrentAddress = 61,
  kCoefs = 63, kGain = 79, kPredScale = 80, kRatio = 83, kLoopPredScale = 90,
};

// The disc's audio/tones.bin (make_disc.py's ax_tones) read into kToneFile, its
// three loops posted to ARAM, the voice blocks cleared.
struct Tones {
  bool read = false;
  uint32_t arqCallbacks = 0, pcmSamples = 0, adpcm = 0, adpcmSamples = 0, adpcmBytes = 0, tone2kSamples = 0;
};
Tones LoadTones(CpuContext* ctx);
void SetVoiceWord(uint32_t voice, uint32_t word, uint16_t v);
void SetVoiceLong(uint32_t voice, uint32_t word, uint32_t v);
// A looping 16-bit PCM voice at ARAM byte `aram` of `samples` samples, on the
// mixer's outputs, at `volume` in `volumeWord`.
void PcmVoice(uint32_t voice, uint32_t aram, uint32_t samples, uint16_t mixer, uint32_t volumeWord, uint16_t volume);
// Mails the DSP a command list that mixes the voices at kVoices into the block at `output`.
void MixVoicesInto(CpuContext* ctx, uint32_t output);
// From a DMA callback: the block of 640 bytes at `block` plays next, mixed now.
void PlayNextBlock(CpuContext* ctx, uint32_t block);

}  // namespace ExampleAudio
