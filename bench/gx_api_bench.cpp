// Immediate-mode vertex writing through the GX API, recorded into a display
// list so that only the API's own conversion and packing are timed.
#include <benchmark/benchmark.h>

#include <vector>

#include "halden/gx_api.h"

namespace {

void BM_GXImmediateVertices(benchmark::State& state) {
  GXInit(nullptr, 0);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_S16, 4);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  constexpr int kVerts = 3000;
  alignas(32) static std::uint8_t list[kVerts * 18 + 1024];
  for (auto _ : state) {
    GXBeginDisplayList(list, sizeof list);
    GXBegin(GX_TRIANGLES, 0, kVerts);
    for (int i = 0; i < kVerts; ++i) {
      const float f = float(i) * 0.25f;
      GXPosition3f32(f, -f, 1.5f);
      GXColor4u8(std::uint8_t(i), 128, 64, 255);
      GXTexCoord2f32(f, 0.5f);
    }
    GXEnd();
    benchmark::DoNotOptimize(GXEndDisplayList());
  }
  state.SetItemsProcessed(state.iterations() * kVerts);
}
BENCHMARK(BM_GXImmediateVertices);

}  // namespace
