// The example guest's AX demo (guest 0x80019000-0x80019FFF), run when
// EXAMPLE_AUDIO=ax or ax-src, on the audio demo's start-up: the sample file
// read from the disc, posted to ARAM by ARQ, voices set up in guest memory
// as the AX library lays them out, and every audio DMA callback mailing the
// DSP a command list that mixes the voices into the next DMA block.
//   ax      a 16-bit PCM 1 kHz loop on main left, a DSP-ADPCM 1.5 kHz loop
//           on main right, both direct
//   ax-src  a 16-bit PCM 2 kHz loop on main left through the polyphase
//           converter (coefficient set 2) at ratio 0x8000
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/guest/example_guest_audio.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;
using namespace ExampleAudio;

void func_801488DC(CpuContext* ctx);  // AIStartDMA

namespace {

constexpr uint32_t kDmaCallback = 0x80019100;
constexpr uint32_t kArqCallback = 0x80019200;
constexpr uint32_t kDvdCallback = 0x80019300;
constexpr uint32_t kAxReport = 0x80019F00;  // native: prints the results

constexpr uint32_t kFileInfo = 0x80362000;
constexpr uint32_t kPath = 0x80362100;
constexpr uint32_t kDvdResult = 0x80362200;
constexpr uint32_t kArqDone = 0x80362204;
constexpr uint32_t kBlocks = 0x80362208;  // DMA callbacks that mixed a list
constexpr uint32_t kLists = 0x8036220C;   // lists to mix in all
constexpr uint32_t kArqRequests = 0x80362300;  // three records of 32 bytes
constexpr uint32_t kZeroTable = 0x80363400;
constexpr uint32_t kList = 0x80363500;
constexpr uint32_t kDmaBuffers = 0x80364000;  // two blocks

constexpr uint32_t kBlockBytes = 640;
constexpr uint32_t kListWords = 13;

uint32_t Physical(uint32_t address) { return address & 0x1FFFFFFF; }
uint32_t Buffer(uint32_t block) { return kDmaBuffers + (block & 1) * kBlockBytes; }

void StoreHalf(uint32_t a, uint16_t v) {
  StoreByte(a, uint8_t(v >> 8));
  StoreByte(a + 1, uint8_t(v));
}
uint16_t LoadHalf(uint32_t a) { return uint16_t(LoadByte(a) << 8 | LoadByte(a + 1)); }

void SendMail(CpuContext* ctx, uint32_t mail) {
  ctx->r[3] = mail;
  InvokeDirectCpu<kDspSendMail>(ctx);  // bl DSPSendMailToDSP
}

void PostToAram(CpuContext* ctx, uint32_t request, uint32_t source, uint32_t aram, uint32_t bytes) {
  ctx->r[3] = request;
  ctx->r[4] = 0x41584445;  // owner
  ctx->r[5] = 0;           // main memory to ARAM
  ctx->r[6] = 1;
  ctx->r[7] = source;
  ctx->r[8] = aram;
  ctx->r[9] = (bytes + 31) & ~31u;
  ctx->r[10] = kArqCallback;
  InvokeDirectCpu<kArqPostRequest>(ctx);  // bl ARQPostRequest
}

}  // namespace

void ExampleAudio::SetVoiceWord(uint32_t voice, uint32_t word, uint16_t v) { StoreHalf(voice + 2 * word, v); }
void ExampleAudio::SetVoiceLong(uint32_t voice, uint32_t word, uint32_t v) {
  SetVoiceWord(voice, word, uint16_t(v >> 16));
  SetVoiceWord(voice, word + 1, uint16_t(v));
}

// {0 zero table, 2 voices, 3, 14 into `output`, 15}, then its mails.
void ExampleAudio::MixVoicesInto(CpuContext* ctx, uint32_t output) {
  const uint32_t zero = Physical(kZeroTable), voices = Physical(kVoices), out = Physical(output);
  const uint16_t words[kListWords] = {0,  uint16_t(zero >> 16), uint16_t(zero), 2, uint16_t(voices >> 16),
                                      uint16_t(voices), 3, 14, 0, 0, uint16_t(out >> 16), uint16_t(out), 15};
  for (uint32_t i = 0; i < kListWords; ++i) StoreHalf(kList + 2 * i, words[i]);
  SendMail(ctx, 0xBABE0000 | kListWords);
  SendMail(ctx, Physical(kList));
}

void ExampleAudio::PlayNextBlock(CpuContext* ctx, uint32_t block) {
  ctx->r[3] = Physical(block);
  ctx->r[4] = kBlockBytes;
  InvokeDirectCpu<kAiInitDma>(ctx);  // bl AIInitDMA
  MixVoicesInto(ctx, block);
}

void ExampleAudio::PcmVoice(uint32_t v, uint32_t aram, uint32_t samples, uint16_t mixer, uint32_t volumeWord,
                            uint16_t volume) {
  SetVoiceWord(v, kMixerCtrl, mixer);
  SetVoiceWord(v, kRunning, 1);
  SetVoiceWord(v, volumeWord, volume);
  SetVoiceWord(v, kEnvVolume, 0x7FFF);
  SetVoiceWord(v, kLooping, 1);
  SetVoiceWord(v, kFormat, 0x000A);
  SetVoiceWord(v, kGain, 0x0800);
  SetVoiceLong(v, kLoopAddress, aram / 2);
  SetVoiceLong(v, kEndAddress, aram / 2 + samples - 1);
  SetVoiceLong(v, kCurrentAddress, aram / 2);
}

ExampleAudio::Tones ExampleAudio::LoadTones(CpuContext* ctx) {
  const char path[] = "audio/tones.bin";
  for (uint32_t i = 0; i < sizeof path; ++i) StoreByte(kPath + i, uint8_t(path[i]));
  ReadDiscFile(ctx, kPath, kFileInfo, kDvdResult, kDvdCallback, kToneFile);
  Tones t;
  t.read = LoadWord(kToneFile) == 0x4158544E;  // "AXTN"
  const uint32_t pcm = LoadWord(kToneFile + 4), adpcm = LoadWord(kToneFile + 12), tone2k = LoadWord(kToneFile + 24);
  t.pcmSamples = LoadWord(kToneFile + 8);
  t.adpcm = adpcm;
  t.adpcmSamples = LoadWord(kToneFile + 16);
  t.adpcmBytes = LoadWord(kToneFile + 20);
  t.tone2kSamples = LoadWord(kToneFile + 28);

  // To ARAM; the completions arrive at safe points.
  StoreWord(kArqDone, 0);
  PostToAram(ctx, kArqRequests, kToneFile + pcm, kAramPcm, t.pcmSamples * 2);
  PostToAram(ctx, kArqRequests + 32, kToneFile + adpcm, kAramAdpcm, t.adpcmBytes);
  PostToAram(ctx, kArqRequests + 64, kToneFile + tone2k, kAramSrc, t.tone2kSamples * 2);
  while (LoadWord(kArqDone) < 3) InvokeDirectCpu<kPpcMtdec>(ctx);  // each decrementer write is a safe point
  t.arqCallbacks = LoadWord(kArqDone);
  for (uint32_t i = 0; i < 512; ++i) StoreByte(kVoices + i, 0);
  for (uint32_t i = 0; i < 64; ++i) StoreByte(kZeroTable + i, 0);
  return t;
}

namespace {

void SetWord(uint32_t voice, uint32_t word, uint16_t v) { ExampleAudio::SetVoiceWord(voice, word, v); }
void SetLong(uint32_t voice, uint32_t word, uint32_t v) { ExampleAudio::SetVoiceLong(voice, word, v); }
}  // namespace

// DVD read callback (r3 = result).
void func_80019300(CpuContext* ctx) { StoreWord(kDvdResult, ctx->r[3]); }

// ARQ callback: counts completions.
void func_80019200(CpuContext*) { StoreWord(kArqDone, LoadWord(kArqDone) + 1); }

// DMA callback: program the next block and have the DSP mix into it.
void func_80019100(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  const uint32_t blocks = LoadWord(kBlocks);
  if (blocks + 1 >= LoadWord(kLists)) return;  // past the target the last block repeats
  StoreWord(kBlocks, blocks + 1);
  PlayNextBlock(ctx, Buffer(blocks + 1));
  ctx->lr = savedLr;
}

// AxDemo.
void func_80019000(CpuContext* ctx) {
  const char* mode = std::getenv("EXAMPLE_AUDIO");
  const bool src = mode && std::strcmp(mode, "ax-src") == 0;
  const char* count = std::getenv("EXAMPLE_AUDIO_BLOCKS");
  const uint32_t blocks = count ? uint32_t(std::strtoul(count, nullptr, 10)) : 40;
  const uint32_t savedLr = ctx->lr;
  uint32_t firstMail, secondMail;
  ExampleAudio::StartUp(ctx, firstMail, secondMail);

  const Tones tones = LoadTones(ctx);
  const uint32_t pcmSamples = tones.pcmSamples, adpcmSamples = tones.adpcmSamples;
  const uint32_t tone2kSamples = tones.tone2kSamples, adpcm = tones.adpcm;

  const uint32_t first = kVoices, second = kVoices + 256;
  if (src) {
    PcmVoice(first, kAramSrc, tone2kSamples, 0x0001, kVolMainLeft, 0x8000);
    SetWord(first, kSrcType, 0);
    SetWord(first, kCoefSelect, 2);
    SetLong(first, kRatio, 0x8000);
  } else {
    PcmVoice(first, kAramPcm, pcmSamples, 0x0001, kVolMainLeft, 0x8000);
    SetWord(first, kSrcType, 2);
    SetLong(first, kNext, Physical(second));
    // The ADPCM voice: nibble addresses, the first sample after frame 0's header.
    const uint16_t header = LoadByte(kToneFile + adpcm);
    const uint32_t frames = adpcmSamples / 14;
    SetWord(second, kSrcType, 2);
    SetWord(second, kMixerCtrl, 0x0002);
    SetWord(second, kRunning, 1);
    SetWord(second, kVolMainRight, 0x8000);
    SetWord(second, kEnvVolume, 0x7FFF);
    SetWord(second, kLooping, 1);
    SetWord(second, kFormat, 0x0000);
    SetLong(second, kLoopAddress, 2 * kAramAdpcm + 2);
    SetLong(second, kEndAddress, 2 * (kAramAdpcm + 8 * (frames - 1)) + 15);
    SetLong(second, kCurrentAddress, 2 * kAramAdpcm + 2);
    for (uint32_t c = 0; c < 16; ++c) SetWord(second, kCoefs + c, LoadHalf(kToneFile + 32 + 2 * c));
    SetWord(second, kPredScale, header);
    SetWord(second, kLoopPredScale, header);
  }

  // One list before the start fills the first block; each DMA callback mixes
  // the next, one past the last block played before the stop.
  const uint32_t lists = blocks + 1;
  ExampleAudio::ResetCounts(lists);
  StoreWord(kBlocks, 0);
  StoreWord(kLists, lists);
  MixVoicesInto(ctx, Buffer(0));
  ctx->r[3] = kDmaCallback;
  InvokeDirectCpu<kAiRegisterDmaCallback>(ctx);  // bl AIRegisterDMACallback
  ctx->r[3] = Physical(Buffer(0));
  ctx->r[4] = kBlockBytes;
  InvokeDirectCpu<kAiInitDma>(ctx);  // bl AIInitDMA
  func_801488DC(ctx);  // bl AIStartDMA
  while (LoadWord(ExampleAudio::kResumes) < lists) {
    ctx->r[3] = ExampleAudio::kWaitQueue;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread
  }
  InvokeDirectCpu<kOsStopAudioSystem>(ctx);  // bl OSStopAudioSystem

  ctx->r[3] = tones.read;
  ctx->r[4] = tones.arqCallbacks;
  ctx->r[5] = LoadWord(ExampleAudio::kResumes);
  ctx->r[6] = LoadHalf(first + 2 * kRunning) + (src ? 0 : LoadHalf(second + 2 * kRunning));
  InvokeDirectCpu<kAxReport>(ctx);
  ctx->lr = savedLr;
}

namespace {
void AxReport(CpuContext* ctx) {
  std::printf("[guest] ax: sample file %s, %u ARQ callbacks\n", ctx->r[3] ? "read" : "MISSING", ctx->r[4]);
  std::printf("[guest] ax: %u command lists mixed, %u voices still running\n", ctx->r[5], ctx->r[6]);
  std::fflush(stdout);
}
const bool kRegistered = RegisterNative(kAxReport, "ExampleAxReport", AxReport);
}  // namespace
