// A guest display list of 600 indexed triangles called again and again under
// the same vertex state: through the scan cache, against a fresh scan of every
// call. The host records instead of drawing, so both also copy the list once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/guest_memory_fixture.h"
#include "halden/gx_api.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

namespace {

constexpr uint32_t kList = 0x80600000, kArray = 0x80610000;

uint32_t PutList() {
  EnsureGuestMemory();
  GXInit(nullptr, 0);
  g_haldenFrameActive = true;
  g_alphaCompareValid = true;
  GxCpDecode::ApplyCpRegWrite(0x50, 3u << 9);  // positions by 16-bit index
  GxCpDecode::ApplyCpRegWrite(0x70, 1 | 4u << 1);
  GxCpDecode::ApplyCpRegWrite(0xA0, kArray & 0x1FFFFFFF);
  GxCpDecode::ApplyCpRegWrite(0xB0, 12);
  std::vector<uint8_t> list = {0x90, 0x07, 0x08};  // 1800 vertices
  for (uint32_t v = 0; v < 1800; ++v) list.insert(list.end(), {uint8_t((v % 512) >> 8), uint8_t(v % 512)});
  while (list.size() % 32) list.push_back(0);
  std::memcpy(Memory::GetPointer(kList, list.size()), list.data(), list.size());
  return uint32_t(list.size());
}

void Run(benchmark::State& state, bool cached) {
  const uint32_t size = PutList();
  static std::vector<uint8_t> recording(1 << 20);
  ResetDisplayListCalls();
  for (auto _ : state) {
    if (!cached) ResetDisplayListCalls();
    GXBeginDisplayList(recording.data(), uint32_t(recording.size()));
    GX__CallDisplayList_80172f64(kList, size);
    benchmark::DoNotOptimize(GXEndDisplayList());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_DisplayListCallCached(benchmark::State& state) { Run(state, true); }
void BM_DisplayListCallScanned(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_DisplayListCallCached);
BENCHMARK(BM_DisplayListCallScanned);

}  // namespace
