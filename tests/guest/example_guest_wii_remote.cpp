// The example guest's Wii Remote demo: PADInit, then once per retrace the four
// GameCube records through PADRead and the four Wii Remote channels through
// the WPAD probe and a KPAD read, printed whenever the pads, a channel's held
// buttons or its probe change. It ends when port 0 has pressed and let go of
// START, or after EXAMPLE_REMOTE_FRAMES retraces. This game registers no Wii
// Remote library, so the rig (test code, not guest) makes the WPAD and KPAD
// calls into the host replacements; it attaches the gamepads EXAMPLE_PADS
// describes (example_guest_pad.h) and pumps the renderer's events.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "halden/halden.h"
#include "runtime/app/window_events.h"
#include "runtime/input/wii_remote_replacements.h"
#include "tests/guest/example_guest_pad.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kPadInit = 0x80158698;
constexpr uint32_t kPadRead = 0x801587E8;
constexpr uint32_t kOsSleepThread = 0x801509A8;
constexpr uint32_t kRetraceQueue = 0x80279D5C;
constexpr uint32_t kRigAttach = 0x80020F00;  // native: attaches the pads, r3 = frames to read
constexpr uint32_t kRigPump = 0x80020F10;    // native: the renderer's event pump
constexpr uint32_t kRigRemote = 0x80020F20;  // native: channel r3 probed into r5 and read into r4; r3 = probe
constexpr uint32_t kRigReport = 0x80020F30;  // native: prints frame r3

constexpr uint32_t kPadRecords = 0x80020800;  // PADStatus[4], 48 bytes
constexpr uint32_t kKpad = 0x80020840;        // KPADStatus[4], 132 bytes each
constexpr uint32_t kProbes = 0x80020A50;      // per channel: probe result, device type
constexpr uint32_t kSeen = 0x80020A70;        // pads, held words and probes as last printed
constexpr uint32_t kKpadStride = 132;
constexpr uint32_t kPadStart = 0x1000;

// What a change is judged by: the pad records, each channel's held word and its probe.
void Summarise(uint32_t out) {
  std::memcpy(Bytes(out), Bytes(kPadRecords), 48);
  for (uint32_t ch = 0; ch < 4; ++ch) StoreWord(out + 48 + 4 * ch, LoadWord(kKpad + kKpadStride * ch));
  std::memcpy(Bytes(out + 64), Bytes(kProbes), 32);
}

}  // namespace

// WiiRemoteDemo.
void func_80020000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  InvokeDirectCpu<kRigAttach>(ctx);
  const uint32_t frames = ctx->r[3];
  if (frames == 0) {
    ctx->lr = savedLr;
    return;
  }
  ctx->lr = 0x80020010;
  InvokeIndirectCpu(kPadInit, ctx);  // bl PADInit
  bool started = false;
  for (uint32_t n = 0; n < frames; ++n) {
    ctx->r[3] = kRetraceQueue;
    ctx->lr = 0x80020020;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread: VIWaitForRetrace
    InvokeDirectCpu<kRigPump>(ctx);
    ctx->r[3] = kPadRecords;
    ctx->lr = 0x80020030;
    InvokeIndirectCpu(kPadRead, ctx);  // bl PADRead
    for (uint32_t ch = 0; ch < 4; ++ch) {
      ctx->r[3] = ch;
      ctx->r[4] = kKpad + kKpadStride * ch;
      ctx->r[5] = kProbes + 8 * ch + 4;
      InvokeDirectCpu<kRigRemote>(ctx);
      StoreWord(kProbes + 8 * ch, ctx->r[3]);
    }
    uint8_t now[96];
    const uint32_t scratch = kSeen + 96;
    Summarise(scratch);
    std::memcpy(now, Bytes(scratch), sizeof now);
    if (n == 0 || std::memcmp(now, Bytes(kSeen), sizeof now) != 0) {
      std::memcpy(Bytes(kSeen), now, sizeof now);
      ctx->r[3] = n;
      InvokeDirectCpu<kRigReport>(ctx);
    }
    const bool start = (LoadWord(kPadRecords) >> 16) & kPadStart;  // lhz: port 0's buttons
    if (start) started = true;
    if (started && !start) break;
  }
  ctx->lr = savedLr;
}

namespace {

void RigAttach(CpuContext* ctx) {
  const char* frames = std::getenv("EXAMPLE_REMOTE_FRAMES");
  ctx->r[3] = frames ? uint32_t(std::strtoul(frames, nullptr, 10)) : 0;
  if (ctx->r[3] == 0) return;
  ExamplePads::AttachFromEnvironment();
  WPADInit_HLE();
  std::printf("[guest] remote demo ready\n");
  std::fflush(stdout);
}

void RigPump(CpuContext*) { ProcessHaldenEvents(halden_update()); }

void RigRemote(CpuContext* ctx) {
  const uint32_t channel = ctx->r[3];
  const int32_t probe = WPADProbe_HLE(channel, ctx->r[5]);
  KPAD__Read_HLE(channel, ctx->r[4], 1);
  ctx->r[3] = uint32_t(probe);
}

std::string Hex(uint32_t address, uint32_t size) {
  std::string out(2 * size, '0');
  for (uint32_t i = 0; i < size; ++i) std::snprintf(&out[2 * i], 3, "%02x", LoadByte(address + i));
  return out;
}

void RigReport(CpuContext* ctx) {
  const uint32_t n = ctx->r[3];
  std::printf("[guest] remote frame %u pads %s\n", n, Hex(kPadRecords, 48).c_str());
  for (uint32_t ch = 0; ch < 4; ++ch)
    std::printf("[guest] remote frame %u channel %u probe %d type %u K %s\n", n, ch,
                int32_t(LoadWord(kProbes + 8 * ch)), LoadWord(kProbes + 8 * ch + 4),
                Hex(kKpad + kKpadStride * ch, kKpadStride).c_str());
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kRigAttach, "ExampleRemoteRigAttach", RigAttach) &&
                         RegisterNative(kRigPump, "ExampleRemoteRigPump", RigPump) &&
                         RegisterNative(kRigRemote, "ExampleRemoteRigRemote", RigRemote) &&
                         RegisterNative(kRigReport, "ExampleRemoteRigReport", RigReport);

}  // namespace
