// The audio interface without hardware: the DMA set-up the game programs
// (which guest block plays next, at what rate, which callback mixes the next
// one), read by the pacing of audio_tick.cpp.
#pragma once

#include <cstdint>
#include <mutex>

struct AiState {
  std::mutex lock;  // never held while the output, the DSP or guest code runs
  uint32_t dmaStart = 0;       // as passed to AIInitDMA; the block is read from here
  uint32_t reportedStart = 0;  // what AIGetDMAStartAddr returns
  uint32_t dmaLength = 0;      // bytes per block, a multiple of 32
  uint32_t dmaCallback = 0;
  bool dmaRunning = false;
  uint32_t sampleRate = 32000;
  uint32_t bytesLeft = 0;
  double accumulatedTime = 0;  // seconds of real time not yet turned into blocks
  uint64_t nextEventTick = 0;  // deterministic tick of the next block, 0 = not scheduled
  bool tickActive = false;
  bool backendUnavailableLogged = false;
  bool callbackMissingLogged = false;
  bool readFailureLogged = false;
};

extern AiState g_ai;

// The SDK's AI library words in guest memory (this game's addresses).
inline constexpr uint32_t kAiDmaCallbackWord = 0x80279B6C;
inline constexpr uint32_t kAiCallbackStackWord = 0x80279B70;
inline constexpr uint32_t kAiInitializedWord = 0x80279B78;
inline constexpr uint32_t kAiInCallbackWord = 0x80279B7C;

// Opens the output at `rate`, stereo; on failure "[audio] <caller>: audio
// backend init failed".
bool OpenOutput(uint32_t rate, const char* caller);

// Opens the output at the current AI rate, 2 channels.
void AIClockInit_801A1138();

// The SDK's getters, not registered for this game.
uint32_t AICheckInit_80124094();
uint32_t AIGetDMABytesLeft_8012405c();
uint32_t AIGetDMAStartAddr_8012406c();
uint32_t AIGetDMALength_80124084();
uint32_t AIGetDSPSampleRate_8012409c();
