// The DSP and its AX microcode replaced on the host: one process-wide AX
// instance holds the mailbox state, the command-list buffer and the
// resampler's coefficient table. A command list announced by mail is
// interpreted at once, inside the guest's mail call; the mails the AX library
// waits for are queued immediately; the resume callbacks the DSP owes the
// guest are run by the audio tick after each DMA callback.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

struct CpuContext;

namespace AXWii {

inline constexpr uint32_t kCommandListWords = 512;
inline constexpr uint32_t kCoefficientWords = 2048;
inline constexpr uint32_t kCoefficientBytes = kCoefficientWords * 2;
inline constexpr uint32_t kMixSamples = 160;  // one 5 ms frame at 32 kHz
inline constexpr uint32_t kMixBufferCount = 9;
inline constexpr uint32_t kOlderMicrocodeHash = 0x4E8A8B21;  // older voice layout and mixer mapping

// Mix buffers, in the order the command list names them.
enum MixBuffer : uint32_t {
  kMainLeft, kMainRight, kMainSurround,
  kAuxALeft, kAuxARight, kAuxASurround,
  kAuxBLeft, kAuxBRight, kAuxBSurround,
};

// Mail states.
inline constexpr uint32_t kMailIdle = 0;
inline constexpr uint32_t kMailAwaitingList = 1;
inline constexpr uint32_t kMailListDone = 2;

struct AxInstance {
  std::mutex mutex;  // guards every field
  uint32_t mailState = kMailIdle;
  bool mailToDspPending = false;  // always false: a mail is taken at once
  uint32_t commandListLength = 0;  // in 16-bit words
  uint16_t commandList[kCommandListWords] = {};
  std::deque<uint32_t> mailFromDsp;
  uint32_t lastMailRead = 0;
  uint32_t compressorPosition = 0;
  uint32_t pendingResumeCallbacks = 0;
  uint32_t microcodeHash = 0;
  bool coefficientsAttempted = false;
  bool coefficientsLoaded = false;
  alignas(8) int16_t coefficients[kCoefficientWords] = {};  // 4 sets x 128 phases x 4 taps
  // No coefficient is -32768: a pair of products then sums within 32 bits.
  bool coefficientsAboveMin = false;
  bool workerEnabled = true;  // the `mix_worker` setting; no mix worker runs in this build
  // Kept from one command list to the next; only command 0 initialises them.
  alignas(32) int32_t mix[kMixBufferCount][kMixSamples] = {};
  uint32_t runningVoices = 0;  // in the list being interpreted
  uint32_t peakVoices = 0;     // since the last statistics line
  uint32_t commandListsEnded = 0;
  bool unknownCommandLogged = false;
  bool oversizeListLogged = false;
};

AxInstance& Instance();

// Hashes the task's microcode image when it has one.
void ConfigureFromTask(uint32_t task);
// Waits for a mix worker; there is none, so there is nothing to wait for.
void JoinMix();

// The command-list interpreter; called with the AX mutex held.
void CopyCmdList(uint32_t address, uint32_t count);
void ExecuteGcCommandList();
// The AUX exchange of commands 4 and 5: aux 0 is AUX A, any other AUX B.
void GcMixAUXSamples(uint32_t aux, uint32_t upload, uint32_t download);
// Command 3: the voice list starting at `address`.
void ProcessVoiceList(uint32_t address);
// A voice's decoder reads the whole list's input at once where nothing between
// its sub-frames can change it (off: sub-frame by sub-frame).
extern bool g_decodeWholeLists;

}  // namespace AXWii

namespace AxDspHle {

inline constexpr uint32_t kAxTask = 0x80263C00;

void Init();
void Stop();
void InitAram();
uint32_t CheckInit();
uint32_t AddTask(uint32_t task);
uint32_t AssertTask(uint32_t task);
void InitForAXOut(CpuContext* ctx);
void SendMailToDSP(uint32_t mail);
uint32_t CheckMailToDSP();
uint32_t CheckMailFromDSP();
uint32_t ReadMailFromDSP();
// Runs the resume callbacks the DSP owes the guest.
void ServiceDeferredCallbacks();
void JoinMixWorker();
void ShutdownMixWorker();
void SetMixWorkerEnabled(bool enabled);

// The coefficient file dsp_coef.bin in `folder` (the executable's); throws
// std::runtime_error naming where it looked when the file or the folder is missing.
std::filesystem::path FindCoefficientFile(const std::optional<std::filesystem::path>& folder);
// The file's 4096 bytes; throws std::runtime_error when they cannot be had.
void ReadCoefficientFile(const std::filesystem::path& path, uint8_t (&bytes)[AXWii::kCoefficientBytes]);

}  // namespace AxDspHle
