// The gather pipe: immediate-mode vertices stored one attribute at a time, read
// against the host GX calls they stand for, and the vertex-format CP writes of
// each draw, read against a copy of the same bytes and against the same stores
// staging only.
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

// The floor BM_GatherPipeCpWrites stands on: the same three calls a packet,
// each only staging its value as the gather pipe's stores do (the recording
// test, the room test, the store, the length), the whole packet then dropped
// without a decode.
struct FloorStaging {
  uint8_t bytes[kGxStagingBytes];
  uint64_t read, length;
} g_floorStaging;

template <uint32_t kSize>
[[gnu::always_inline]] inline void FloorStage(uint32_t value) {
  if (g_dlRecordState.recording) [[unlikely]]
    return WriteDisplayListData(value, kSize);
  FloorStaging& s = g_floorStaging;
  const uint64_t staged = s.length + kSize;
  if (s.read + staged > kGxStagingBytes) [[unlikely]] {
    s.read = s.length = 0;
    return;
  }
  uint8_t* d = s.bytes + s.read + s.length;
  if constexpr (kSize == 1) {
    d[0] = uint8_t(value);
  } else {
    const uint32_t be = __builtin_bswap32(value);
    std::memcpy(d, &be, 4);
  }
  s.length = staged == 6 ? 0 : staged;
}
// Called as translated code calls the stores: not inlined, nothing known of them.
[[gnu::noipa]] void FloorWrite8(uint8_t value) { FloorStage<1>(value); }
[[gnu::noipa]] void FloorWrite32(uint32_t value) { FloorStage<4>(value); }

void BM_GatherPipeStagingFloor(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CpWriteStream();
  g_floorStaging = {};
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += 6) {
      FloorWrite8(bytes[at]);
      FloorWrite8(bytes[at + 1]);
      FloorWrite32(uint32_t(bytes[at + 2]) << 24 | uint32_t(bytes[at + 3]) << 16 | uint32_t(bytes[at + 4]) << 8 |
                   bytes[at + 5]);
    }
    benchmark::DoNotOptimize(g_floorStaging.length);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_GatherPipeStagingFloor);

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
