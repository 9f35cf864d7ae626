// The gather pipe: immediate-mode vertices stored one attribute at a time, read
// against the host GX calls they stand for, and the vertex-format CP writes of
// each draw, read against a copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/guest_memory_fixture.h"
#include "halden/gx_api.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

namespace {

// BM_GXImmediateVertices' layout: position XYZ s16 with 4 fraction bits, colour RGBA8, ST f32.
void BM_GatherPipeImmediateVertices(benchmark::State& state) {
  GXInit(nullptr, 0);
  g_haldenFrameActive = true;
  g_alphaCompareValid = true;
  GX__ClearVtxDesc_8016dc34();
  GX__SetVtxDesc_8016d3a4(GX_VA_POS, GX_DIRECT);
  GX__SetVtxDesc_8016d3a4(GX_VA_CLR0, GX_DIRECT);
  GX__SetVtxDesc_8016d3a4(GX_VA_TEX0, GX_DIRECT);
  GX__SetVtxAttrFmt_8016dc68(0, GX_VA_POS, GX_POS_XYZ, GX_S16, 4);
  GX__SetVtxAttrFmt_8016dc68(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GX__SetVtxAttrFmt_8016dc68(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  constexpr int kVerts = 3000;
  alignas(32) static std::uint8_t list[kVerts * 18 + 1024];
  for (auto _ : state) {
    GXBeginDisplayList(list, sizeof list);
    GX__Begin_8016f0f0(GX_TRIANGLES, 0, kVerts);
    for (int i = 0; i < kVerts; ++i) {
      const float f = float(i) * 0.25f;
      GX_HLE_FIFO_Write16(uint16_t(int16_t(f * 16.0f)));
      GX_HLE_FIFO_Write16(uint16_t(int16_t(-f * 16.0f)));
      GX_HLE_FIFO_Write16(24);
      GX_HLE_FIFO_Write32(uint32_t(i & 0xFF) << 24 | 128u << 16 | 64u << 8 | 255u);
      GX_HLE_FIFO_WriteFloat(f);
      GX_HLE_FIFO_WriteFloat(0.5f);
    }
    benchmark::DoNotOptimize(GXEndDisplayList());
  }
  state.SetItemsProcessed(state.iterations() * kVerts);
}
BENCHMARK(BM_GatherPipeImmediateVertices);

// The CP writes the SDK sends before each of 64 draws: descriptor, three format
// words, an array base and its stride; one draw in eight changes the format.
std::vector<uint8_t> CpWriteStream() {
  std::vector<uint8_t> bytes;
  const auto cp = [&](uint8_t reg, uint32_t value) {
    const uint8_t packet[6] = {0x08, reg, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                               uint8_t(value)};
    bytes.insert(bytes.end(), packet, packet + 6);
  };
  for (uint32_t draw = 0; draw < 64; ++draw) {
    cp(0x50, 1u << 9 | 1u << 13);
    cp(0x60, 1);
    cp(0x70, draw % 8 == 0 ? 0x0E00000Bu + draw : 0x0E00000Bu);
    cp(0x80, 0);
    cp(0x90, 0);
    cp(0xA0, 0x00300000);
    cp(0xB0, 12);
  }
  return bytes;
}

void BM_GatherPipeCpWrites(benchmark::State& state) {
  EnsureGuestMemory();
  const std::vector<uint8_t> bytes = CpWriteStream();
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += 6) {
      GX_HLE_FIFO_Write8(bytes[at]);
      GX_HLE_FIFO_Write8(bytes[at + 1]);
      GX_HLE_FIFO_Write32(uint32_t(bytes[at + 2]) << 24 | uint32_t(bytes[at + 3]) << 16 |
                          uint32_t(bytes[at + 4]) << 8 | bytes[at + 5]);
    }
    benchmark::DoNotOptimize(g_hleGxState.vtxStateGeneration);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_GatherPipeCpWrites);

void BM_MemcpyGatherPipeStream(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CpWriteStream();
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyGatherPipeStream);

}  // namespace
