// The example guest's audio demo (guest 0x80017000-0x80017FFF), run when
// EXAMPLE_AUDIO=pcm: the audio start-up calls the game makes, the DSP's first
// mails, a round trip through ARAM by ARQ, then EXAMPLE_AUDIO_BLOCKS (40)
// blocks of a two-tone PCM stream by audio DMA, each block written by the DMA
// callback, which also mails the DSP a command list; the AX resume callback
// reads the DSP's answer. Some calls are made by the translated functions'
// names, as translated code makes direct calls.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/guest/example_guest_audio.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;
using namespace ExampleAudio;

void func_80148C0C(CpuContext* ctx);  // AIInit
void func_8015C70C(CpuContext* ctx);  // __AXOutInitDSP
void func_801488DC(CpuContext* ctx);  // AIStartDMA

namespace {

constexpr uint32_t kOsInitAudioSystem = 0x8014A724;
constexpr uint32_t kArInit = 0x801596B4;
constexpr uint32_t kArqInit = 0x8015B1F4;
constexpr uint32_t kDspReadMail = 0x801618F4;
constexpr uint32_t kOsGetTime = 0x80150C44;
constexpr uint32_t kOsWakeupThread = 0x80150A94;

constexpr uint32_t kDmaCallback = 0x80017100;
constexpr uint32_t kArqCallback = 0x80017200;
constexpr uint32_t kAudioReport = 0x80017F00;  // native: prints the results

constexpr uint32_t kBlockBytes = 640;
constexpr uint32_t kFramesPerBlock = kBlockBytes / 4;
constexpr uint32_t kDmaBuffers = 0x80340000;  // two blocks, played by their physical addresses
constexpr uint32_t kAramSource = 0x80341000;
constexpr uint32_t kAramBack = 0x80342000;
constexpr uint32_t kAramBytes = 0x1000;
constexpr uint32_t kAramAddress = 0x4000;
constexpr uint32_t kArqRequests = 0x80343000;  // two records of 32 bytes
constexpr uint32_t kCommandList = 0x80343100;  // {15}: end of list
constexpr uint32_t kCallbackStack = 0x80345000;

// Guest words of the demo's state.
constexpr uint32_t kBlocks = 0x80343200;       // DMA callbacks counted
using ExampleAudio::kResumes;                   // resume callbacks counted
constexpr uint32_t kBadResumeMails = 0x80343208;
constexpr uint32_t kArqDone = 0x8034320C;
constexpr uint32_t kFirstTime = 0x80343210;    // 8 bytes
constexpr uint32_t kLastTime = 0x80343218;     // 8 bytes
using ExampleAudio::kTarget;                    // blocks to play
using ExampleAudio::kWaitQueue;

uint32_t Physical(uint32_t address) { return address & 0x1FFFFFFF; }
uint32_t Buffer(uint32_t block) { return kDmaBuffers + (block & 1) * kBlockBytes; }

void StoreHalf(uint32_t a, uint16_t v) {
  StoreByte(a, uint8_t(v >> 8));
  StoreByte(a + 1, uint8_t(v));
}

// Left 1 kHz at half scale, right 1.5 kHz at quarter scale; guest frames right first.
void WriteToneBlock(uint32_t address, uint32_t block) {
  const double pi = 3.14159265358979323846;
  for (uint32_t f = 0; f < kFramesPerBlock; ++f) {
    const double i = double(block * kFramesPerBlock + f);
    const long left = std::lround(16384.0 * std::sin(2 * pi * 1000.0 * i / 32000.0));
    const long right = std::lround(8192.0 * std::sin(2 * pi * 1500.0 * i / 32000.0));
    StoreHalf(address + 4 * f, uint16_t(int16_t(right)));
    StoreHalf(address + 4 * f + 2, uint16_t(int16_t(left)));
  }
}

uint32_t ReadMail(CpuContext* ctx) {
  InvokeDirectCpu<kDspReadMail>(ctx);  // bl DSPReadMailFromDSP
  return ctx->r[3];
}

void SendMail(CpuContext* ctx, uint32_t mail) {
  ctx->r[3] = mail;
  InvokeDirectCpu<kDspSendMail>(ctx);  // bl DSPSendMailToDSP
}

void StoreTime(CpuContext* ctx, uint32_t at) {
  InvokeDirectCpu<kOsGetTime>(ctx);  // bl OSGetTime
  StoreWord(at, ctx->r[3]);
  StoreWord(at + 4, ctx->r[4]);
}

uint64_t LoadTime(uint32_t at) { return (uint64_t(LoadWord(at)) << 32) | LoadWord(at + 4); }

void PostRequest(CpuContext* ctx, uint32_t request, uint32_t type, uint32_t source, uint32_t destination) {
  ctx->r[3] = request;
  ctx->r[4] = 0x41554449;  // owner
  ctx->r[5] = type;
  ctx->r[6] = 1;  // priority
  ctx->r[7] = source;
  ctx->r[8] = destination;
  ctx->r[9] = kAramBytes;
  ctx->r[10] = kArqCallback;
  InvokeDirectCpu<kArqPostRequest>(ctx);  // bl ARQPostRequest
}

}  // namespace

// ArqCallback(r3 = request): counts completions.
void func_80017200(CpuContext*) { StoreWord(kArqDone, LoadWord(kArqDone) + 1); }

// DmaCallback: the block playing now was written before; write the next one,
// program it and have the DSP mix a frame. Past the target it does nothing
// (the last block repeats until the demo stops audio).
void func_80017100(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  const uint32_t blocks = LoadWord(kBlocks);
  if (blocks >= LoadWord(kTarget)) return;
  StoreWord(kBlocks, blocks + 1);
  if (blocks == 0) StoreTime(ctx, kFirstTime);
  StoreTime(ctx, kLastTime);
  const uint32_t next = Buffer(blocks + 1);
  WriteToneBlock(next, blocks + 1);
  ctx->r[3] = Physical(next);
  ctx->r[4] = kBlockBytes;
  InvokeDirectCpu<kAiInitDma>(ctx);  // bl AIInitDMA
  SendMail(ctx, 0xBABE0001);
  SendMail(ctx, kCommandList);
  ctx->lr = savedLr;
}

// The AX library's resume callback: takes the DSP's "list done" mail; the
// target's last one wakes the demo.
void func_8015C688(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  if (ReadMail(ctx) != 0xDCD10002) StoreWord(kBadResumeMails, LoadWord(kBadResumeMails) + 1);
  const uint32_t resumes = LoadWord(kResumes) + 1;
  StoreWord(kResumes, resumes);
  if (resumes == LoadWord(kTarget)) {
    ctx->r[3] = kWaitQueue;
    InvokeIndirectCpu(kOsWakeupThread, ctx);  // bl OSWakeupThread
  }
  ctx->lr = savedLr;
}

void ExampleAudio::ResetCounts(uint32_t target) {
  for (uint32_t a = kBlocks; a < kWaitQueue + 8; a += 4) StoreWord(a, 0);
  StoreWord(kTarget, target);
}

void ExampleAudio::StartUp(CpuContext* ctx, uint32_t& firstMail, uint32_t& secondMail) {
  InvokeDirectCpu<kOsInitAudioSystem>(ctx);  // bl OSInitAudioSystem
  ctx->r[3] = kCallbackStack;
  func_80148C0C(ctx);  // bl AIInit
  ctx->r[3] = 0;
  ctx->r[4] = 0;
  InvokeDirectCpu<kArInit>(ctx);  // bl ARInit
  InvokeDirectCpu<kArqInit>(ctx);  // bl ARQInit
  DispatchKnownTranslatedCpuTargetStatic<0x8015C70C, kFprMaskUsableBits, func_8015C70C>(ctx);  // bl __AXOutInitDSP
  firstMail = ReadMail(ctx);
  secondMail = ReadMail(ctx);
}

// AudioDemo; EXAMPLE_AUDIO=ax and ax-src are the AX demo's (example_guest_ax.cpp).
void func_80017000(CpuContext* ctx) {
  const char* mode = std::getenv("EXAMPLE_AUDIO");
  if (mode && std::strncmp(mode, "ax", 2) == 0) {
    const uint32_t savedLr = ctx->lr;
    InvokeDirectCpu<0x80019000>(ctx);  // bl ax_demo
    ctx->lr = savedLr;
    return;
  }
  if (!mode || std::strcmp(mode, "pcm") != 0) return;
  const char* count = std::getenv("EXAMPLE_AUDIO_BLOCKS");
  const uint32_t target = count ? uint32_t(std::strtoul(count, nullptr, 10)) : 40;
  const uint32_t savedLr = ctx->lr;
  ExampleAudio::ResetCounts(target);
  uint32_t firstMail, secondMail;
  ExampleAudio::StartUp(ctx, firstMail, secondMail);

  // 4 KiB to ARAM and back; the completions arrive at safe points.
  for (uint32_t i = 0; i < kAramBytes; ++i) {
    StoreByte(kAramSource + i, uint8_t(i * 7 + (i >> 8)));
    StoreByte(kAramBack + i, 0);
  }
  PostRequest(ctx, kArqRequests, 0, kAramSource, kAramAddress);
  PostRequest(ctx, kArqRequests + 32, 1, kAramAddress, Physical(kAramBack));
  while (LoadWord(kArqDone) < 2) InvokeDirectCpu<kPpcMtdec>(ctx);  // each decrementer write is a safe point
  const bool aramSame = std::memcmp(Bytes(kAramSource), Bytes(kAramBack), kAramBytes) == 0;

  WriteToneBlock(Buffer(0), 0);
  ctx->r[3] = kDmaCallback;
  InvokeDirectCpu<kAiRegisterDmaCallback>(ctx);  // bl AIRegisterDMACallback
  ctx->r[3] = Physical(Buffer(0));
  ctx->r[4] = kBlockBytes;
  InvokeDirectCpu<kAiInitDma>(ctx);  // bl AIInitDMA
  func_801488DC(ctx);  // bl AIStartDMA
  while (LoadWord(kResumes) < target) {
    ctx->r[3] = kWaitQueue;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread
  }
  InvokeDirectCpu<kOsStopAudioSystem>(ctx);  // bl OSStopAudioSystem

  ctx->r[3] = firstMail;
  ctx->r[4] = secondMail;
  ctx->r[5] = aramSame;
  ctx->r[6] = LoadWord(kArqDone);
  InvokeDirectCpu<kAudioReport>(ctx);
  ctx->lr = savedLr;
}

namespace {
void AudioReport(CpuContext* ctx) {
  std::printf("[guest] audio: mails 0x%08X 0x%08X\n", ctx->r[3], ctx->r[4]);
  std::printf("[guest] audio: ARAM round trip of %u bytes %s, %u ARQ callbacks\n", kAramBytes,
              ctx->r[5] ? "matches" : "DIFFERS", ctx->r[6]);
  if (const uint32_t bad = LoadWord(kBadResumeMails)) std::printf("[guest] audio: %u unexpected resume mails\n", bad);
  std::printf("[guest] audio: %u blocks, %u resume callbacks, first to last %llu ticks\n", LoadWord(kBlocks),
              LoadWord(kResumes), static_cast<unsigned long long>(LoadTime(kLastTime) - LoadTime(kFirstTime)));
  std::fflush(stdout);
}
const bool kRegistered = RegisterNative(kAudioReport, "ExampleAudioReport", AudioReport);
}  // namespace
