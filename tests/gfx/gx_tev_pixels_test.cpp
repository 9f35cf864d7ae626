// The generated TEV, alpha test, fog and lighting arithmetic drawn on GL ES
// (Mesa llvmpipe) against tev_reference.py, which computes every cell the way
// the console's 8-bit combiner does. Each case is one cell of flat colour: its
// pipeline comes from populate_pipeline_config, its uniform from build_uniform.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <array>
#include <map>
#include <sstream>

#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gfx/tev_cells.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;

namespace {

using tevcells::base_state;
using tevcells::bytes;
using tevcells::Case;
using tevcells::set_stage;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

// Sets the GX state of one case; returns the vertex colour and depth to draw.
void apply(const Case& c, std::uint8_t color[4], float& depth) {
  base_state();
  GXState& s = g_gxState;
  const auto& v = c.in;
  depth = 0.5f;
  for (int i = 0; i < 4; ++i) color[i] = 255;
  if (c.kind == "tev") {
    const bool vertex = v[4] != 0;
    if (vertex)
      set_stage(0, u32(v[0]), u32(v[1]), u32(v[2]), v[3] != 0, {10, 4, 14, 2}, {5, 2, 6, 1});
    else
      set_stage(0, u32(v[0]), u32(v[1]), u32(v[2]), v[3] != 0, {4, 6, 14, 2}, {2, 3, 6, 1});
    s.kcolors[0] = bytes(v, 5);
    // Signed register values in units of 1/255; entry 0 is PREV.
    s.colorRegs[1] = bytes(v, 9);
    s.colorRegs[2] = bytes(v, 13);
    s.colorRegs[3] = bytes(v, 17);
    for (int i = 0; i < 4; ++i) color[i] = std::uint8_t(v[21 + i]);
  } else if (c.kind == "alpha") {
    set_stage(0, 0, 0, 0, true, {15, 15, 15, 14}, {7, 7, 7, 6});
    s.kcolors[0] = {200 / 255.0f, 100 / 255.0f, 50 / 255.0f, float(v[5]) / 255.0f};
    s.alphaCompare = {u32(v[0]), u32(v[1]), u32(v[2]), u32(v[3]), u32(v[4])};
  } else if (c.kind == "fog") {
    set_stage(0, 0, 0, 0, true, {15, 15, 15, 14}, {7, 7, 7, 6});
    s.fog.type = u32(v[0]);
    s.fog.aUnscaled = float(v[1]);
    s.fog.bMagnitude = u32(v[2]);
    s.fog.bShift = u32(v[3]);
    s.fog.c = float(v[4]);
    s.fog.color = {float(v[5]) / 255.0f, float(v[6]) / 255.0f, float(v[7]) / 255.0f, 1.0f};
    depth = float(v[8]);
    s.kcolors[0] = {float(v[9]) / 255.0f, float(v[10]) / 255.0f, float(v[11]) / 255.0f, 1.0f};
  } else if (c.kind == "light") {
    set_stage(0, 0, 0, 0, true, {15, 15, 15, 10}, {7, 7, 7, 5});
    for (u32 ch : {0u, 2u}) {
      s.colorChannelConfig[ch] = ColorChannelConfig{};
      s.colorChannelConfig[ch].lightingEnabled = true;
      s.colorChannelConfig[ch].diffFn = 0;
      s.colorChannelConfig[ch].attnFn = 2;
      s.colorChannelState[ch].lightMask = u64(v[0]);
      s.colorChannelState[ch].matColor = bytes(v, 1);
      s.colorChannelState[ch].ambColor = bytes(v, 5);
    }
    for (int i = 0; i < 8; ++i) s.lights[i].color = bytes(v, 9 + 4 * i);
    s.lightsDirty = true;
  }
}

}  // namespace

TEST(GxTevPixels, CellsEqualTheReference) {
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  const std::vector<Case> cases = tevcells::load_cases();
  ASSERT_GT(cases.size(), 400u);
  tevcells::draw_and_compare(cases, apply, [](const Case& c) { return c.kind == "fog" ? 1 : 0; });
}

// Lines and points are instances of four corners: a line of GX width 36
// (six pixels) and a point of size 48 (eight pixels) cover bands of that size.
TEST(GxTevPixels, LinesAndPointsCoverTheirWidth) {
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  gxtest::TestDevice dev;
  auto gpu = gxgpu::Gpu::Open(WGPUBackendType_OpenGLES);
  constexpr std::uint32_t kSize = 64;
  struct Row {
    GXPrimitive prim;
    std::vector<std::array<float, 2>> ends;
    std::uint32_t instances, minX, maxX, minY, maxY;
  } rows[] = {
      // x from -0.5 to 0.5 is pixels 16-47; six rows around the middle line.
      {GX_LINES, {{-0.5f, 0.0f}, {0.5f, 0.0f}}, 1, 16, 47, 29, 34},
      {GX_LINESTRIP, {{-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}}, 2, 16, 47, 13, 18},
      {GX_POINTS, {{0.25f, -0.25f}}, 1, 36, 43, 36, 43},
  };
  for (const Row& r : rows) {
    base_state();
    set_stage(0, 0, 0, 0, true, {15, 15, 15, 14}, {7, 7, 7, 6});
    g_gxState.kcolors[0] = {1, 1, 1, 1};
    g_gxState.lineWidth = 36;
    g_gxState.pointSize = 48;
    g_gxState.renderViewport = {0, 0, float(kSize), float(kSize), 0, 1};
    g_gxState.logicalViewport = g_gxState.renderViewport;
    PipelineConfig config;
    populate_pipeline_config(config, r.prim, 0);
    gxgpu::Compiled compiled = gpu->Compile(config);
    ASSERT_EQ(compiled.errors, "");
    const ShaderInfo info = build_shader_info(config.shaderConfig);
    dev.uniformUsed = 0;
    const UniformResult u = build_uniform(info, 0, BindGroupRanges{}, FrameInterpolationDrawIdentity{}, false, 0);
    gxgpu::Cell cell;
    cell.pipeline = compiled.pipeline.get();
    const std::uint8_t white[4] = {255, 255, 255, 255};
    for (const auto& e : r.ends) {
      // One vertex per end, in clip space (y grows upwards, rows downwards).
      put_be32(cell.vertices, std::bit_cast<std::uint32_t>(e[0]));
      put_be32(cell.vertices, std::bit_cast<std::uint32_t>(e[1]));
      put_be32(cell.vertices, std::bit_cast<std::uint32_t>(-0.5f));
      cell.vertices.insert(cell.vertices.end(), white, white + 4);
    }
    cell.vertexCount = 4;
    cell.instanceCount = r.instances;
    cell.uniform.assign(dev.uniforms.begin() + u.range.offset, dev.uniforms.begin() + u.range.offset + u.range.size);
    cell.width = cell.height = kSize;
    gpu->Draw({cell}, kSize, kSize);
    const std::vector<std::uint8_t> px = gpu->ReadTarget();
    std::uint32_t minX = kSize, maxX = 0, minY = kSize, maxY = 0, lit = 0;
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x)
        if (px[(y * kSize + x) * 4] == 255) {
          ++lit;
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
    EXPECT_EQ(minX, r.minX) << r.prim;
    EXPECT_EQ(maxX, r.maxX) << r.prim;
    EXPECT_EQ(minY, r.minY) << r.prim;
    EXPECT_EQ(maxY, r.maxY) << r.prim;
    EXPECT_EQ(lit, (r.maxX - r.minX + 1) * (r.maxY - r.minY + 1)) << r.prim;
  }
  for (const std::string& e : gpu->TakeErrors()) ADD_FAILURE() << e;
}
