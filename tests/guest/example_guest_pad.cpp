// The example guest's pad demo: PADInit, then one PADRead per retrace for
// EXAMPLE_PAD_FRAMES retraces, printing the 48 record bytes whenever they
// change, then a rumble and a stop on port 0. Its rig (test code, not guest)
// attaches the SDL2 virtual gamepads EXAMPLE_PADS describes (example_guest_pad.h)
// and pumps the renderer's events where the display copy would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "runtime/app/window_events.h"
#include "tests/guest/example_guest_pad.h"
#include "tests/guest/guest_support.h"
#include "tests/input/virtual_pads.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kPadInit = 0x80158698;
constexpr uint32_t kPadRead = 0x801587E8;
constexpr uint32_t kPadControlMotor = 0x80158AE8;
constexpr uint32_t kOsSleepThread = 0x801509A8;
constexpr uint32_t kRetraceQueue = 0x80279D5C;
constexpr uint32_t kRigAttach = 0x80011DA0;  // native: attaches the pads, r3 = frames to read
constexpr uint32_t kRigPump = 0x80011DA4;    // native: the renderer's event pump
constexpr uint32_t kRigReport = 0x80011DA8;  // native: prints frame r3's records, mask r4

constexpr uint32_t kRecords = 0x80269000;   // PADStatus[4], 48 bytes
constexpr uint32_t kPrevious = 0x80269040;  // the last bytes printed

}  // namespace

// PadDemo.
void func_80015400(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  InvokeDirectCpu<kRigAttach>(ctx);
  const uint32_t frames = ctx->r[3];
  if (frames == 0) {
    ctx->lr = savedLr;
    return;
  }
  ctx->lr = 0x80015410;
  InvokeIndirectCpu(kPadInit, ctx);  // bl PADInit
  for (uint32_t n = 0; n < frames; ++n) {
    ctx->r[3] = kRetraceQueue;
    ctx->lr = 0x80015420;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread: VIWaitForRetrace
    InvokeDirectCpu<kRigPump>(ctx);
    ctx->r[3] = kRecords;
    ctx->lr = 0x80015430;
    InvokeIndirectCpu(kPadRead, ctx);  // bl PADRead
    const uint32_t mask = ctx->r[3];
    if (n == 0 || std::memcmp(Bytes(kRecords), Bytes(kPrevious), 48) != 0) {
      std::memcpy(Bytes(kPrevious), Bytes(kRecords), 48);
      ctx->r[3] = n;
      ctx->r[4] = mask;
      InvokeDirectCpu<kRigReport>(ctx);
    }
  }
  for (uint32_t command : {1u, 0u}) {
    ctx->r[3] = 0;
    ctx->r[4] = command;
    ctx->lr = 0x80015440;
    InvokeIndirectCpu(kPadControlMotor, ctx);  // bl PADControlMotor
  }
  ctx->lr = savedLr;
}

namespace {

corvath::testing::VirtualPads* g_pads = nullptr;

void PrintRumble(int slot, uint16_t low, uint16_t high) {
  std::printf("[guest] pad rumble %d: %u %u\n", slot, low, high);
  std::fflush(stdout);
}

void AttachPads(const std::string& spec) {
  std::istringstream pads(spec);
  for (std::string pad; std::getline(pads, pad, ';');) {
    std::istringstream items(pad);
    std::string ids;
    std::getline(items, ids, ',');
    const uint16_t vendor = uint16_t(std::strtoul(ids.c_str(), nullptr, 16));
    const uint16_t product = uint16_t(std::strtoul(ids.substr(ids.find(':') + 1).c_str(), nullptr, 16));
    std::vector<std::string> list;
    bool wii = false;
    for (std::string item; std::getline(items, item, ',');) {
      if (item == "wii")
        wii = true;
      else if (!item.empty())
        list.push_back(item);
    }
    // SDL keeps the name pointer for the pad's life: the names live as long as the process.
    static std::deque<std::string> names;
    const std::string& name =
        names.emplace_back((wii ? "Example Wii Remote " : "Example Pad ") + std::to_string(g_pads->size()));
    const int slot = wii ? g_pads->Attach(vendor, product, name.c_str(), false, 26)
                         : g_pads->Attach(vendor, product, name.c_str());
    if (slot < 0) {
      std::fprintf(stderr, "[example] cannot attach pad %s: %s\n", ids.c_str(), SDL_GetError());
      continue;
    }
    for (const std::string& item : list) {
      if (item[0] == 'b') g_pads->SetButton(slot, std::atoi(item.c_str() + 1), true);
      if (item[0] == 'a') g_pads->SetAxis(slot, std::atoi(item.c_str() + 1), int16_t(std::atoi(item.c_str() + item.find('=') + 1)));
    }
  }
}

void RigAttach(CpuContext* ctx) {
  const char* frames = std::getenv("EXAMPLE_PAD_FRAMES");
  ctx->r[3] = frames ? uint32_t(std::strtoul(frames, nullptr, 10)) : 0;
  if (ctx->r[3] == 0) return;
  ExamplePads::AttachFromEnvironment();
}

void RigPump(CpuContext*) { ProcessHaldenEvents(halden_update()); }

void RigReport(CpuContext* ctx) {
  char hex[97];
  for (int i = 0; i < 48; ++i) std::snprintf(hex + 2 * i, 3, "%02x", LoadByte(kRecords + uint32_t(i)));
  std::printf("[guest] pad frame %u: %s mask=0x%08X\n", ctx->r[3], hex, ctx->r[4]);
  std::fflush(stdout);
}

}  // namespace

void ExamplePads::AttachFromEnvironment() {
  if (g_pads) return;
  ProcessHaldenEvents(halden_update());  // the first update starts the input module
  g_pads = new corvath::testing::VirtualPads;  // lives to the end, as the gamepads do
  g_pads->onRumble = PrintRumble;
  if (const char* spec = std::getenv("EXAMPLE_PADS")) AttachPads(spec);
}

namespace {

const bool kRegistered = RegisterNative(kRigAttach, "ExamplePadRigAttach", RigAttach) &&
                         RegisterNative(kRigPump, "ExamplePadRigPump", RigPump) &&
                         RegisterNative(kRigReport, "ExamplePadRigReport", RigReport);

}  // namespace
