// The example guest's GX stream demo (guest 0x8001A000-0x8001AFFF): GX start-up
// and a vertex format through the registered replacements, then command bytes
// through the gather pipe as translated code stores them (one ordinary store to
// 0xCC008000, single pipe stores and one burst): two BP writes of a TEV colour,
// an XF load of a position matrix row, a direct draw, a display-list call and a
// draw with 8-bit indexed positions; then draw-done and two rejected TEV calls.
#include <bit>
#include <cmath>
#include <cstdio>

#include "halden/gx/command_processor.h"
#include "halden/gfx/gx_state.h"
#include "runtime/core/contract.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kGxInit = 0x80168DCC;
constexpr uint32_t kGxClearVtxDesc = 0x8016AA20;
constexpr uint32_t kGxSetVtxDesc = 0x8016A5D4;
constexpr uint32_t kGxSetVtxAttrFmt = 0x8016AA58;
constexpr uint32_t kGxSetArray = 0x8016AFD0;
constexpr uint32_t kGxSetTevColor = 0x8016E044;
constexpr uint32_t kGxDrawDone = 0x8016B6F4;
constexpr uint32_t kGxSetTevOrder = 0x8016E400;
constexpr uint32_t kGxSetNumTevStages = 0x8016E59C;
constexpr uint32_t kStreamReport = 0x8001A100;  // native: prints what the host GX holds

constexpr uint32_t kColor = 0x8026A000;      // GXColor FF 80 00 FF
constexpr uint32_t kPositions = 0x8026A020;  // three f32 positions, stride 12
constexpr uint32_t kList = 0x8026A060;       // a display list holding one direct draw
constexpr uint32_t kListSize = 64;
constexpr uint32_t kDrawsBefore = 0x8026A0A0;
constexpr uint32_t kFifo = 0x8026C000;
constexpr uint32_t kFifoSize = 0x4000;

void Call(CpuContext* ctx, uint32_t target, std::initializer_list<uint32_t> args) {
  uint32_t r = 3;
  for (uint32_t a : args) ctx->r[r++] = a;
  InvokeIndirectCpu(target, ctx);
}

inline void StoreFloat(uint32_t a, float f) { StoreWord(a, std::bit_cast<uint32_t>(f)); }

void PipeTriangle(float z) {
  guest::PipeWrite8(0x90);  // triangles, format 0
  guest::PipeWrite16(3);
  for (int v = 0; v < 3; ++v) {
    guest::PipeWriteFloat(float(v));
    guest::PipeWriteFloat(float(v * 2));
    guest::PipeWriteFloat(z);
  }
}

}  // namespace

void func_8001A000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  StoreWord(kDrawsBefore, halden::gx::fifo::g_qxmAudit.draws);
  Call(ctx, kGxInit, {kFifo, kFifoSize});
  Call(ctx, kGxClearVtxDesc, {});
  Call(ctx, kGxSetVtxDesc, {9, 1});               // GX_VA_POS, GX_DIRECT
  Call(ctx, kGxSetVtxAttrFmt, {0, 9, 1, 4, 0});   // format 0: XYZ, F32
  Call(ctx, kGxSetArray, {9, kPositions, 12});
  StoreWord(kColor, 0xFF8000FF);
  Call(ctx, kGxSetTevColor, {1, kColor});
  for (uint32_t i = 0; i < 9; ++i) StoreFloat(kPositions + 4 * i, float(i) * 0.5f);

  // The list: one direct draw of three vertices, padded with no-operations.
  uint8_t* list = Bytes(kList);
  for (uint32_t i = 0; i < kListSize; ++i) list[i] = 0;
  list[0] = 0x90;
  list[2] = 3;
  for (uint32_t i = 0; i < 9; ++i) StoreFloat(kList + 3 + 4 * i, float(i));

  // TEV register 2 = 20 40 60 80: red and alpha, then blue and green.
  guest::Store<uint8_t>(kGatherPipeAddress, 0x61);
  guest::PipeWrite32(0xE4u << 24 | 0x80u << 12 | 0x20u);
  guest::PipeWrite8(0x61);
  guest::PipeWrite32(0xE5u << 24 | 0x40u << 12 | 0x60u);
  // Position matrix 0, a move by 5 along x (the host takes whole matrices).
  guest::PipeWrite8(0x10);
  guest::PipeWrite32(0x000B0000);
  for (float f : {1.0f, 0.0f, 0.0f, 5.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}) guest::PipeWriteFloat(f);
  PipeTriangle(-1.0f);

  guest::PipeBurst<32> burst;
  burst.Put8(0x40);  // call the list
  burst.Put32(kList);
  burst.Put32(kListSize);
  burst.Put8(0x08);  // CP: positions become 8-bit indices
  burst.Put8(0x50);
  burst.Put32(2u << 9);
  burst.Put8(0x90);
  burst.Put16(3);
  for (uint8_t i : {0, 1, 2}) burst.Put8(i);
  burst.Send();

  Call(ctx, kGxDrawDone, {});
  Call(ctx, kGxSetTevOrder, {16, 0, 0, 4});
  Call(ctx, kGxSetNumTevStages, {17});
  InvokeDirectCpu<kStreamReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

uint32_t ColorHex(const halden::gx::Vec4& c) {
  uint32_t v = 0;
  for (float f : c) v = v << 8 | uint32_t(std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f));
  return v;
}

void StreamReport(CpuContext*) {
  const auto& s = halden::gx::g_gxState;
  const auto& row = s.pnMtx[0].pos[0];
  std::printf("[guest] gx stream: %u draws, tev reg1 %08x reg2 %08x, pos mtx 0 row 0 %g %g %g %g, draw-done %u, "
              "GX record 0x%08X\n",
              halden::gx::fifo::g_qxmAudit.draws - LoadWord(kDrawsBefore), ColorHex(s.colorRegs[1]),
              ColorHex(s.colorRegs[2]), row[0], row[1], row[2], row[3], LoadByte(0x80279F78), LoadWord(0x8027D028));
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kStreamReport, "ExampleGxStreamReport", StreamReport);

}  // namespace
