// The example guest's GX bridge demo (guest 0x8001F000-0x8001FFFF, data
// 0x802E0000): a texture object loaded three times around a disc read of new
// texels, a display list read from the disc and called twice through the
// registered replacement, an immediate-mode triangle inside a bounding-box
// clear, the camera's view window set and read back, and a code module of the
// disc handed to the module allocator the way the game's loader calls it.
#include <bit>
#include <cstdio>
#include <cstring>

#include "example_guest/disc_identity.h"
#include "halden/gx/command_processor.h"
#include "halden/gfx/gx_state.h"
#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/video/game_hooks.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_immediate_mode.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

// The disc's code modules whose translation the example builds in.
#define EXAMPLE_LOGIC_ROW(digest, base, size) {digest, base, size},
const LogicModule kLogicModules[] = {EXAMPLE_DISC_LOGIC_MODULES(EXAMPLE_LOGIC_ROW)};
const uint32_t kLogicModuleCount = sizeof kLogicModules / sizeof kLogicModules[0];

namespace {

// Registered addresses of the SDK and game functions the demo calls.
constexpr uint32_t kGxInitTexObj = 0x8016D0A4;
constexpr uint32_t kGxLoadTexObj = 0x8016D48C;
constexpr uint32_t kGxSetArray = 0x8016AFD0;
constexpr uint32_t kGxCallDisplayList = 0x8016EC0C;
constexpr uint32_t kGxDrawDone = 0x8016B6F4;
constexpr uint32_t kGxClearVtxDesc = 0x8016AA20;
constexpr uint32_t kGxSetVtxDesc = 0x8016A5D4;
constexpr uint32_t kGxSetVtxAttrFmt = 0x8016AA58;
constexpr uint32_t kGxBegin = 0x8016BB40;
constexpr uint32_t kGxClearBoundingBox = 0x8016CAA4;
constexpr uint32_t kGxSetViewport = 0x8016F00C;
constexpr uint32_t kGxSetProjection = 0x8016EC7C;
constexpr uint32_t kGxLoadPosMtxImm = 0x8016EDF4;
constexpr uint32_t kCameraSetViewWindow = 0x80058860;
constexpr uint32_t kCameraGetViewWindow = 0x8005884C;
constexpr uint32_t kLogicAlloc = 0x81800000;

// The demo's own routines.
constexpr uint32_t kReadDone = 0x8001F100;
constexpr uint32_t kSnapshot = 0x8001F800;  // native: records the host's state
constexpr uint32_t kReport = 0x8001F810;    // native: prints the lines

// Data.
constexpr uint32_t kTexObj = 0x802E0000;
constexpr uint32_t kDoneResult = 0x802E0040;
constexpr uint32_t kFileInfo = 0x802E0060;
constexpr uint32_t kPathTexels = 0x802E0100;
constexpr uint32_t kPathList = 0x802E0120;
constexpr uint32_t kPathModule = 0x802E0140;
constexpr uint32_t kImage = 0x802E0200;      // 8x8 RGBA8, 256 bytes
constexpr uint32_t kList = 0x802E0400;       // the display list read from the disc
constexpr uint32_t kPositions = 0x802E0480;  // three f32 XYZ, stride 12
constexpr uint32_t kPosMtx = 0x802E0500;     // 3x4 identity
constexpr uint32_t kProjMtx = 0x802E0540;    // 4x4 identity
constexpr uint32_t kCamera = 0x802E0600;     // the view window at +228 and +232
constexpr uint32_t kWindowOut = 0x802E0700;  // width, height read back
constexpr uint32_t kState = 0x802E0800;      // words the snapshots fill
constexpr uint32_t kModuleFile = 0x802E1000;

// kState words.
enum : uint32_t { kVersion1, kVersion2, kVersion3, kCallsBefore, kDrawsBefore, kCalls, kDraws, kListSize };

inline void StoreFloat(uint32_t a, float f) { StoreWord(a, std::bit_cast<uint32_t>(f)); }
inline float LoadFloat(uint32_t a) { return std::bit_cast<float>(LoadWord(a)); }
inline uint16_t LoadHalf(uint32_t a) { return uint16_t(LoadByte(a) << 8 | LoadByte(a + 1)); }

void StoreString(uint32_t a, const char* s) {
  do StoreByte(a++, uint8_t(*s));
  while (*s++);
}

// After draw-done the host's command processor holds what was sent.
void Snapshot(CpuContext* ctx, uint32_t what) {
  InvokeIndirectCpu(kGxDrawDone, ctx);
  ctx->r[3] = what;
  InvokeDirectCpu<kSnapshot>(ctx);
}

uint32_t ReadFile(CpuContext* ctx, uint32_t path, uint32_t buffer) {
  return ReadDiscFile(ctx, path, kFileInfo, kDoneResult, kReadDone, buffer);
}

void TextureDemo(CpuContext* ctx) {
  for (uint32_t i = 0; i < 256; i += 4) StoreWord(kImage + i, 0xFF0000FF);
  // GXInitTexObj(obj, image, 8, 8, GX_TF_RGBA8, clamp, clamp, no mipmap), then map 0 twice.
  CallGuest(ctx, kGxInitTexObj, {kTexObj, kImage, 8, 8, 6, 0, 0, 0});
  CallGuest(ctx, kGxLoadTexObj, {kTexObj, 0});
  Snapshot(ctx, kVersion1);
  CallGuest(ctx, kGxLoadTexObj, {kTexObj, 0});
  Snapshot(ctx, kVersion2);
  ReadFile(ctx, kPathTexels, kImage);
  CallGuest(ctx, kGxLoadTexObj, {kTexObj, 0});
  Snapshot(ctx, kVersion3);
}

void DisplayListDemo(CpuContext* ctx) {
  const float positions[9] = {-0.5f, -0.5f, 0.0f, 0.5f, -0.5f, 0.0f, 0.0f, 0.5f, 0.0f};
  for (uint32_t i = 0; i < 9; ++i) StoreFloat(kPositions + 4 * i, positions[i]);
  StoreWord(kState + 4 * kListSize, ReadFile(ctx, kPathList, kList));
  CallGuest(ctx, kGxSetArray, {9, kPositions, 12});
  Snapshot(ctx, kCallsBefore);
  for (int i = 0; i < 2; ++i) CallGuest(ctx, kGxCallDisplayList, {kList, LoadWord(kState + 4 * kListSize)});
  Snapshot(ctx, kCalls);
}

void ImmediateDemo(CpuContext* ctx) {
  static constexpr float kPos[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  for (uint32_t i = 0; i < 12; ++i) StoreFloat(kPosMtx + 4 * i, kPos[i]);
  for (uint32_t i = 0; i < 16; ++i) StoreFloat(kProjMtx + 4 * i, i % 5 == 0 ? 1.0f : 0.0f);
  CallGuest(ctx, kGxLoadPosMtxImm, {kPosMtx, 0});
  CallGuest(ctx, kGxSetProjection, {kProjMtx, 1});  // orthographic
  const double viewport[6] = {0, 0, 640, 480, 0, 1};
  for (int i = 0; i < 6; ++i) ctx->f[1 + i] = viewport[i];
  InvokeIndirectCpu(kGxSetViewport, ctx);
  CallGuest(ctx, kGxClearVtxDesc, {});
  CallGuest(ctx, kGxSetVtxDesc, {9, 1});              // GX_VA_POS, GX_DIRECT
  CallGuest(ctx, kGxSetVtxAttrFmt, {0, 9, 1, 4, 0});  // XYZ, F32
  InvokeIndirectCpu(kGxClearBoundingBox, ctx);
  CallGuest(ctx, kGxBegin, {0x90, 0, 3});             // triangles, format 0
  for (uint32_t i = 0; i < 9; ++i) guest::PipeWriteFloat(LoadFloat(kPositions + 4 * i));
  InvokeIndirectCpu(kGxDrawDone, ctx);
}

void CameraDemo(CpuContext* ctx) {
  ctx->r[3] = kCamera;
  ctx->f[1] = 1.0;
  ctx->f[2] = 0.75;
  InvokeIndirectCpu(kCameraSetViewWindow, ctx);
  CallGuest(ctx, kCameraGetViewWindow, {kCamera, kWindowOut, kWindowOut + 4});
}

// The loader's registers at the allocator call: r25 the text section's header,
// r31 the section header table, r26 the relocation section's index, r28 the file.
void ModuleDemo(CpuContext* ctx) {
  ReadFile(ctx, kPathModule, kModuleFile);
  const uint32_t file = kModuleFile + 64;  // after the container's header
  const uint32_t headers = file + LoadWord(file + 32);
  const uint32_t count = LoadHalf(file + 48);
  const uint32_t names = file + LoadWord(headers + 40 * LoadHalf(file + 50) + 16);
  uint32_t text = 0, rela = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = reinterpret_cast<const char*>(Bytes(names + LoadWord(headers + 40 * i)));
    if (std::strcmp(name, ".text") == 0) text = i;
    if (std::strcmp(name, ".rela.text") == 0) rela = i;
  }
  const uint32_t saved[4] = {ctx->r[25], ctx->r[26], ctx->r[28], ctx->r[31]};
  ctx->r[25] = headers + 40 * text;
  ctx->r[26] = rela;
  ctx->r[28] = file;
  ctx->r[31] = headers;
  CallGuest(ctx, kLogicAlloc, {LoadWord(headers + 40 * text + 20)});
  ctx->r[25] = saved[0], ctx->r[26] = saved[1], ctx->r[28] = saved[2], ctx->r[31] = saved[3];
}

}  // namespace

// The reads' completion callback (r3 = result).
void func_8001F100(CpuContext* ctx) { StoreWord(kDoneResult, ctx->r[3]); }

void func_8001F000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  StoreString(kPathTexels, "gx/texels.bin");
  StoreString(kPathList, "gx/triangle.dl");
  StoreString(kPathModule, "logic/scale.ghr");
  TextureDemo(ctx);
  DisplayListDemo(ctx);
  ImmediateDemo(ctx);
  CameraDemo(ctx);
  InvokeDirectCpu<kReport>(ctx);
  ModuleDemo(ctx);
  ctx->lr = savedLr;
}

namespace {

void SnapshotNative(CpuContext* ctx) {
  const uint32_t what = ctx->r[3];
  const auto& s = halden::gx::g_gxState;
  switch (what) {
    case kVersion1:
    case kVersion2:
    case kVersion3: StoreWord(kState + 4 * what, s.loadedTextures[0].dataVersion); break;
    case kCallsBefore:
      StoreWord(kState + 4 * kCallsBefore, uint32_t(g_dlCallStats.calls));
      StoreWord(kState + 4 * kDrawsBefore, halden::gx::fifo::g_qxmAudit.draws);
      break;
    default:
      StoreWord(kState + 4 * kCalls, uint32_t(g_dlCallStats.calls) - LoadWord(kState + 4 * kCallsBefore));
      StoreWord(kState + 4 * kDraws, halden::gx::fifo::g_qxmAudit.draws - LoadWord(kState + 4 * kDrawsBefore));
      break;
  }
}

void Report(CpuContext*) {
  const auto& s = halden::gx::g_gxState;
  const auto& tex = s.loadedTextures[0];
  const auto word = [](uint32_t i) { return LoadWord(kState + 4 * i); };
  std::printf("[guest] textures: object %08X %08X %08X, map 0 %ux%u fmt %u, version %s after reload, %s after disc "
              "read\n",
              LoadWord(kTexObj), LoadWord(kTexObj + 4), LoadWord(kTexObj + 8), tex.width, tex.height, tex.format,
              word(kVersion2) == word(kVersion1) ? "same" : "new", word(kVersion3) != word(kVersion2) ? "new" : "same");
  // The host array is a pointer into guest RAM: its guest address.
  const auto& pos = s.arrays[9];
  const uint8_t* base = Memory::GetPointer(kPositions, 36);
  const uint32_t bound = pos.data ? kPositions + uint32_t(static_cast<const uint8_t*>(pos.data) - base) : 0;
  std::printf("[guest] display list: %u calls, %u draws, position array bound at 0x%08X stride %u\n", word(kCalls),
              word(kDraws), bound, unsigned(pos.stride));
  uint16_t l, t, r, b;
  QxmBBoxRead(l, t, r, b);
  std::printf("[guest] bounding box: left %u top %u right %u bottom %u\n", l, t, r, b);
  std::printf("[guest] camera: stored %.4f x %.4f, read back %.4f x %.4f\n", LoadFloat(kCamera + 228),
              LoadFloat(kCamera + 232), LoadFloat(kWindowOut), LoadFloat(kWindowOut + 4));
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kSnapshot, "ExampleGxBridgeSnapshot", SnapshotNative) &&
                         RegisterNative(kReport, "ExampleGxBridgeReport", Report);

}  // namespace
