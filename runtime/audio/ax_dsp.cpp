/*
 * Stands in for the guest's DSP: it keeps the task list in guest memory, answers the mailbox and
 * mixes command lists on the calling thread. The guest entry points at the end pass r3 to the
 * AxDspHle functions, which share one AxInstance under its mutex. Initialisation queues a first
 * mail for the guest. After that a list takes two mails, its length and then its address, and the
 * second runs the interpreter before returning. That leaves a reply mail and a counted resume
 * callback, which ServiceDeferredCallbacks runs later.
 */
#include "runtime/audio/ax_dsp.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "runtime/app/runtime_config_file.h"
#include "runtime/audio/audio_interface.h"
#include "runtime/audio/audio_replacements.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"

namespace fs = std::filesystem;

namespace {

// The AX library's DSP task and the words its own start-up would set (this game's addresses).
constexpr uint32_t kAxMicrocode = 0x801ADBE0;
// The address of a halfword holding the microcode length, not the length itself.
constexpr uint32_t kAxMicrocodeLengthHalf = 0x802775E0;
constexpr uint32_t kAxDramImage = 0x8025FC00;
constexpr uint32_t kAxInitCallback = 0x8015C67C;
constexpr uint32_t kAxResumeCallback = 0x8015C688;
constexpr uint32_t kAxDoneCallback = 0x8015C6E0;
constexpr uint32_t kAxDspStarted = 0x80279E9C;
constexpr uint32_t kAxDspBusy = 0x80279EA0;

// Mails from the DSP to the guest: the first is queued by Init, the second after each command
// list.
constexpr uint32_t kMailDspInit = 0xDCD10000;
constexpr uint32_t kMailListDone = 0xDCD10002;

void Store(uint32_t address, uint32_t value) { Memory::TryWrite32(address, value); }

// Drops the write when the address is not accessible, so a bad task pointer does not end the call
// with an exception.
void StoreHalf(uint32_t address, uint16_t value) {
  try {
    Memory::Write16(address, value);
  } catch (const Memory::AccessViolation&) {
  }
}

uint16_t ReadHalfOrZero(uint32_t address) {
  const uint32_t word = AxDspHle::ReadGuestU32OrZero(address & ~3u);
  // Guest words are big-endian: an address ending in 0 takes the upper half of the word, one
  // ending in 2 the lower.
  return uint16_t((address & 2) ? word : word >> 16);
}

bool IsRegularFile(const fs::path& path) {
  // The error_code form reports a missing or unreadable path as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void LoadCoefficientsOnce(AXWii::AxInstance& ax) {
  if (ax.coefficientsAttempted) return;
  // Set before the file is read: if that throws, later calls return at once and coefficientsLoaded
  // stays false.
  ax.coefficientsAttempted = true;
  uint8_t bytes[AXWii::kCoefficientBytes];
  AxDspHle::ReadCoefficientFile(AxDspHle::FindCoefficientFile(RuntimeConfigFile::ExecutableDirectory()), bytes);
  // The file is big-endian, so bytes 0x80 0x00 become -32768.
  for (uint32_t i = 0; i < AXWii::kCoefficientWords; ++i)
    ax.coefficients[i] = int16_t(uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]));
  ax.coefficientsLoaded = true;
  ax.coefficientsAboveMin = true;
  // Stays true only if no coefficient is -32768, the one value whose negation does not fit in 16
  // bits.
  for (int16_t c : ax.coefficients) ax.coefficientsAboveMin &= c != -32768;
}

}  // namespace

namespace AXWii {

AxInstance& Instance() {
  static AxInstance ax;
  return ax;
}

// Nothing to wait for: a list is mixed entirely inside SendMailToDSP. The calls mark the points
// where a mix has to be finished.
void JoinMix() {}

// Reads the image address and length from the task in guest memory, so both must be stored there
// first. A hash of 0 keeps the previous one.
void ConfigureFromTask(uint32_t task) {
  JoinMix();
  AxInstance& ax = Instance();
  std::lock_guard lock(ax.mutex);
  if (task == 0) return;
  const uint32_t image = AxDspHle::ReadGuestU32OrZero(task + AxDspHle::DspTask::kIramImage);
  const uint32_t length = AxDspHle::ReadGuestU32OrZero(task + AxDspHle::DspTask::kIramLength);
  if (const uint32_t hash = AxDspHle::HashImageGuest(image, length)) ax.microcodeHash = hash;
}

}  // namespace AXWii

namespace AxDspHle {

fs::path FindCoefficientFile(const std::optional<fs::path>& folder) {
  // Only beside the program: a file in whatever folder it starts in is not its own.
  if (!folder) throw std::runtime_error("Missing bundled Wii DSP coefficient ROM: the executable's folder is unknown");
  const fs::path candidate = *folder / "dsp_coef.bin";
  if (IsRegularFile(candidate)) return candidate;
  throw std::runtime_error("Missing bundled Wii DSP coefficient ROM: " + RuntimeConfigFile::PathToUtf8(candidate));
}

void ReadCoefficientFile(const fs::path& path, uint8_t (&bytes)[AXWii::kCoefficientBytes]) {
  const std::string name = RuntimeConfigFile::PathToUtf8(path);
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size must match exactly; a file that cannot be opened or measured ends here too.
  if (!in || ec || size != AXWii::kCoefficientBytes)
    throw std::runtime_error("Bundled Wii DSP coefficient ROM has an invalid size: " + name);
  if (!in.read(reinterpret_cast<char*>(bytes), AXWii::kCoefficientBytes))
    throw std::runtime_error("Failed to read bundled Wii DSP coefficient ROM: " + name);
}

void InitAram() {
  RefreshMixMemoryMap();
  g_aramWindowGeneration.fetch_add(1, std::memory_order_relaxed);
}

void Init() {
  InitAram();
  AXWii::JoinMix();
  RefreshMixMemoryMap();
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  ax.workerEnabled = RuntimeConfigFile::Get().audio.mix_worker.value_or(true);
  MarkDspInitialized();
  ResetDspTaskGlobals();
  ax.mailState = AXWii::kMailIdle;
  ax.mailToDspPending = false;
  ax.commandListLength = 0;
  // Mails left from an earlier run would otherwise be read ahead of the init mail.
  ax.mailFromDsp.clear();
  ax.compressorPosition = 0;
  ax.pendingResumeCallbacks = 0;
  ax.microcodeHash = 0;
  LoadCoefficientsOnce(ax);
  // Queued last: if loading the coefficients throws, the guest finds no init mail.
  ax.mailFromDsp.push_back(kMailDspInit);
}

void Stop() {
  AXWii::JoinMix();
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  ax.mailState = AXWii::kMailIdle;
  ax.commandListLength = 0;
  ax.mailToDspPending = false;
  ax.mailFromDsp.clear();
  // Init keeps this value, but after a stop an empty mailbox reads as 0.
  ax.lastMailRead = 0;
  ax.compressorPosition = 0;
  ax.pendingResumeCallbacks = 0;
  ax.microcodeHash = 0;
}

uint32_t CheckInit() { return ReadGuestU32OrZero(kDspInitializedWord); }

uint32_t AddTask(uint32_t task) {
  if (task == 0) return 0;
  MarkDspInitialized();
  AXWii::ConfigureFromTask(task);
  // A non-empty list gets the task linked behind its last entry; an empty one is started with this
  // task alone.
  if (ReadGuestU32OrZero(kDspFirstTaskWord) != 0) {
    const uint32_t last = ReadGuestU32OrZero(kDspLastTaskWord);
    Store(last + DspTask::kNext, task);
    Store(task + DspTask::kNext, 0);
    Store(task + DspTask::kPrevious, last);
    Store(kDspLastTaskWord, task);
  } else {
    LinkSingleDspTask(task);
  }
  Store(task + DspTask::kState, 0);
  Store(task + DspTask::kFlags, 1);
  // Only the head of the list starts at once. This has to follow the store of state 0 above, which
  // would undo the state 1 that AssertTask writes.
  if (ReadGuestU32OrZero(kDspFirstTaskWord) == task) AssertTask(task);
  return task;
}

uint32_t AssertTask(uint32_t task) {
  if (task == 0) return 0;
  g_axTaskPtr = task;
  Store(kDspTaskAssertedWord, 1);
  Store(kDspLastAssertedWord, task);
  Store(kDspCurrentTaskWord, task);
  Store(task + DspTask::kState, 1);
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  // The resume callback is only counted here; it runs at the next ServiceDeferredCallbacks, not
  // inside this call.
  ++ax.pendingResumeCallbacks;
  return task;
}

void InitForAXOut(CpuContext*) {
  // Comes first because it clears the microcode hash and the task globals that the steps below
  // set.
  Init();
  const uint32_t t = kAxTask;
  g_axTaskPtr = t;
  Store(t + DspTask::kState, 1);
  Store(t + DspTask::kPriority, 0);
  Store(t + DspTask::kIramImage, kAxMicrocode);
  Store(t + DspTask::kIramLength, ReadHalfOrZero(kAxMicrocodeLengthHalf));
  Store(t + DspTask::kIramAddress, 0);
  Store(t + DspTask::kDramImage, kAxDramImage);
  Store(t + DspTask::kDramLength, 0x40);
  Store(t + DspTask::kDramAddress, 0xCD2);
  StoreHalf(t + DspTask::kInitVector, 0x0010);
  StoreHalf(t + DspTask::kResumeVector, 0x0030);
  Store(t + DspTask::kInitCallback, kAxInitCallback);
  Store(t + DspTask::kResumeCallback, kAxResumeCallback);
  Store(t + DspTask::kDoneCallback, kAxDoneCallback);
  Store(t + DspTask::kRequestCallback, 0);
  // Needs the image address and length stored above to compute the hash.
  AXWii::ConfigureFromTask(t);
  LinkSingleDspTask(t);
  Store(kAxDspStarted, 1);
  Store(kAxDspBusy, 0);
}

void SendMailToDSP(uint32_t mail) {
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  // The mail is dealt with before this returns, so a guest polling CheckMailToDSP sees it as
  // taken.
  ax.mailToDspPending = false;
  const uint32_t state = ax.mailState;
  // In this state any value is taken as an address, even one that looks like a length mail. The
  // mutex stays held for the whole mix.
  if (state == AXWii::kMailAwaitingList) {
    // The mail is the command list's address: it is mixed before the call returns.
    AXWii::JoinMix();
    AXWii::CopyCmdList(mail, ax.commandListLength);
    AXWii::ExecuteGcCommandList();
    ax.commandListLength = 0;
    ax.mailFromDsp.push_back(kMailListDone);
    ++ax.pendingResumeCallbacks;
    ax.mailState = AXWii::kMailListDone;
    return;
  }
  // In any other state the mail is ignored.
  if (state != AXWii::kMailIdle && state != AXWii::kMailListDone) return;
  // The low half is the list length in 16-bit words: 0xBABE0180 announces 384 words, and the next
  // mail must be their address.
  if ((mail >> 16) == 0xBABE) {
    ax.commandListLength = mail & 0xFFFF;
    ax.mailState = AXWii::kMailAwaitingList;
    return;
  }
  if (mail == 0xCDD10000) ax.mailFromDsp.push_back(0xDCD10001);
  else if (mail == 0xCDD10002) ax.mailFromDsp.push_back(0xDCD10003);
  // Any mail other than a length returns the mailbox to idle, with or without a reply.
  ax.mailState = AXWii::kMailIdle;
}

uint32_t CheckMailToDSP() {
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  return ax.mailToDspPending ? 1 : 0;
}

uint32_t CheckMailFromDSP() {
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  return ax.mailFromDsp.empty() ? 0 : 1;
}

uint32_t ReadMailFromDSP() {
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  // An empty mailbox repeats the last mail with its top bit clear: after 0xDCD10002 it reads
  // 0x5CD10002.
  if (ax.mailFromDsp.empty()) return ax.lastMailRead & 0x7FFFFFFFu;
  ax.lastMailRead = ax.mailFromDsp.front();
  ax.mailFromDsp.pop_front();
  return ax.lastMailRead;
}

// The lock is released before each callback, since the guest code may send mail and take it again.
// The count is read afresh every time, so callbacks added meanwhile run in the same call.
void ServiceDeferredCallbacks() {
  AXWii::AxInstance& ax = AXWii::Instance();
  for (;;) {
    {
      std::lock_guard lock(ax.mutex);
      if (ax.pendingResumeCallbacks == 0) return;
      --ax.pendingResumeCallbacks;
    }
    InvokeAxTaskCallback(DspTask::kResumeCallback, false);
  }
}

void JoinMixWorker() {
  AXWii::Instance();
  AXWii::JoinMix();
}

void ShutdownMixWorker() {}

void SetMixWorkerEnabled(bool enabled) {
  AXWii::AxInstance& ax = AXWii::Instance();
  std::lock_guard lock(ax.mutex);
  ax.workerEnabled = enabled;
}

}  // namespace AxDspHle

// ---------------------------------------------------------------------------
// Guest replacements
// ---------------------------------------------------------------------------

void OSInitAudioSystem_801A1358(CpuContext*) {
  AIClockInit_801A1138();
  AxDspHle::InitAram();
  AxDspHle::Init();
  OpenOutput(32000, "__OSInitAudioSystem");
}

void OSStopAudioSystem_801A1520(CpuContext*) {
  {
    // This lock ends with its block, before Stop takes the DSP mutex, so the two are not nested
    // here.
    std::lock_guard lock(g_ai.lock);
    g_ai.dmaRunning = false;
    g_ai.reportedStart = 0;
    g_ai.bytesLeft = 0;
    // Banked time and the old deadline are cleared, so a restarted DMA waits a full period and
    // plays no burst of overdue blocks.
    g_ai.accumulatedTime = 0;
    g_ai.nextEventTick = 0;
  }
  AxDspHle::Stop();
}

void DSPInit_8015d444(CpuContext*) {
  AxDspHle::Init();
  std::fprintf(stderr, "[audio] DSPInit_8015d444 called: DSP hardware boundary initialized (HLE)\n");
}

void DSPCheckInit_8015d504(CpuContext* ctx) { ctx->r[3] = AxDspHle::CheckInit(); }
void DSPAddTask_8015d50c(CpuContext* ctx) { ctx->r[3] = AxDspHle::AddTask(ctx->r[3]); }
void DSPAssertTask_8015d57c(CpuContext* ctx) { ctx->r[3] = AxDspHle::AssertTask(ctx->r[3]); }

// The result of AssertTask is dropped, so r3 still holds the task on return.
void __DSP_boot_task_8015dc60(CpuContext* ctx) {
  const uint32_t task = ctx->r[3];
  AxDspHle::AssertTask(task);
  std::fprintf(stderr, "[audio] __DSP_boot_task called: booted DSP task at 0x%x\n", task);
}

void __AXOutInitDSP_801269bc(CpuContext* ctx) {
  AxDspHle::InitForAXOut(ctx);
  std::fprintf(stderr, "[audio] __AXOutInitDSP called: native AX/DSP HLE initialized.\n");
}

void DSPSendMailToDSP_8015d430(CpuContext* ctx) { AxDspHle::SendMailToDSP(ctx->r[3]); }
void DSPCheckMailToDSP_8015d3fc(CpuContext* ctx) { ctx->r[3] = AxDspHle::CheckMailToDSP(); }
void DSPCheckMailFromDSP_8015d40c(CpuContext* ctx) { ctx->r[3] = AxDspHle::CheckMailFromDSP(); }
void DSPReadMailFromDSP_8015d41c(CpuContext* ctx) { ctx->r[3] = AxDspHle::ReadMailFromDSP(); }
