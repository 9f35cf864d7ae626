// What the audio demo shares with the AX demo: the audio start-up the game
// makes and the AX resume callback's count, which wakes kWaitQueue once it
// reaches kTarget.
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

}  // namespace ExampleAudio
