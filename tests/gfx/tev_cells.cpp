/*
 * Runs the cases printed by a Python reference model through the real pipeline and uniform
 * builders, draws them all in one target and compares the pixels read back. load_cases turns the
 * script's output into cases, and draw_and_compare lets the caller's apply put each case into
 * g_gxState, from which the pipeline config and the uniform are then built. base_state and
 * set_stage are the pieces apply can build that state from. base_state replaces the whole record,
 * so it has to run before set_stage or other changes.
 */
#include "tests/gfx/tev_cells.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;
namespace hw = halden::webgpu;

namespace tevcells {

namespace {

constexpr std::uint32_t kCell = 4;
constexpr std::uint32_t kColumns = 32;

// Most significant byte first: 1.0f, bits 0x3F800000, is stored as 3F 80 00 00.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

// A flat quad over the whole cell at depth z, every vertex coloured `color`
// (after its normal, when there is one).
std::vector<std::uint8_t> quad(float z, const std::uint8_t color[4], const std::optional<std::array<float, 3>>& normal) {
  // Two triangles sharing the diagonal from (1,-1) to (-1,1); under base_state's identity
  // transforms they fill the viewport.
  static const float kCorners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
  std::vector<std::uint8_t> v;
  for (const auto& c : kCorners) {
    put_be32(v, std::bit_cast<std::uint32_t>(c[0]));
    put_be32(v, std::bit_cast<std::uint32_t>(c[1]));
    put_be32(v, std::bit_cast<std::uint32_t>(-z));  // the projection negates z
    if (normal)
      for (float n : *normal) put_be32(v, std::bit_cast<std::uint32_t>(n));
    // The byte order of a vertex is position, normal if present, colour, and has to agree with the
    // vertex descriptors set in g_gxState.
    v.insert(v.end(), color, color + 4);
  }
  return v;
}

}  // namespace

// A line reads as kind, input numbers, "=>", four expected channel values and perhaps a depth. A
// failing script is recorded as a test failure, but whatever it printed is still parsed.
std::vector<Case> load_cases(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/tev_reference.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = corvath::testing::RunProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Case> cases;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Case c;
    c.line = line;
    std::istringstream words(line);
    words >> c.kind;
    std::string w;
    while (words >> w && w != "=>") c.in.push_back(std::stod(w));
    for (int& e : c.expected) words >> e;
    std::uint32_t depth;
    // Extraction fails at the end of the line, which leaves the depth unset and turns off the
    // depth check for this case.
    if (words >> depth) c.depth = depth;
    cases.push_back(c);
  }
  return cases;
}

// Needs at least four values from index at onwards; 255 becomes 1.0 and 51 becomes 0.2.
Vec4 bytes(const std::vector<double>& v, std::size_t at) {
  return {float(v[at]) / 255.0f, float(v[at + 1]) / 255.0f, float(v[at + 2]) / 255.0f, float(v[at + 3]) / 255.0f};
}

void base_state() {
  GXState& s = g_gxState;
  s = GXState{};
  s.numTevStages = 1;
  s.numTexGens = 0;
  s.numChans = 1;
  s.vtxDesc[GX_VA_POS] = GX_DIRECT;
  s.vtxDesc[GX_VA_CLR0] = GX_DIRECT;
  s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
  s.vtxFmts[0][GX_VA_CLR0] = {GX_CLR_RGBA, GX_RGBA8, 0};
  const Mat3x4 id{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  s.pnMtx[0].pos = id;
  s.pnMtx[0].nrm = id;
  s.proj = Mat4x4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  s.renderViewport = {0, 0, float(kCell), float(kCell), 0, 1};
  s.logicalViewport = s.renderViewport;
  s.colorChannelConfig[0].matSrc = 1;  // vertex colour
  s.colorChannelConfig[2].matSrc = 1;
  // Every stage gets these defaults, not just the one enabled, so a case that raises numTevStages
  // starts from known values.
  for (TevStage& t : s.tevStages) {
    t.texCoordId = 0xFF;
    t.texMapId = 0xFF;
    t.channelId = 4;  // GX_COLOR0A0
    t.kcSel = 12;     // K0
    t.kaSel = 28;     // K0 alpha
  }
}

// Colour and alpha share the operation settings and differ only in their passes. numTevStages is
// not touched, so a caller using a stage above 0 must raise it.
void set_stage(u32 stage, u32 op, u32 bias, u32 scale, bool clamp, TevPass color, TevPass alpha, u32 outReg) {
  TevStage& t = g_gxState.tevStages[stage];
  t.colorPass = color;
  t.alphaPass = alpha;
  for (TevOp* o : {&t.colorOp, &t.alphaOp}) {
    o->op = op;
    o->bias = bias;
    o->scale = scale;
    o->clamp = clamp;
    o->outReg = outReg;
  }
}

void draw_and_compare(const std::vector<Case>& cases,
                      const std::function<void(const Case&, std::uint8_t color[4], float& depth)>& apply,
                      const std::function<int(const Case&)>& tolerance,
                      const std::function<std::vector<gxgpu::Image>(const Case&)>& images,
                      const std::function<std::optional<std::array<float, 3>>(const Case&)>& normal,
                      const std::function<bool(const Case&)>& firstPixelOnly) {
  gxtest::TestDevice dev;
  auto gpu = gxgpu::Gpu::Open(WGPUBackendType_OpenGLES);
  // Cells hold only raw handles, so this map and the textures vector must keep the owners alive
  // until Draw is done.
  std::map<std::string, gxgpu::Compiled> pipelines;
  std::vector<gxgpu::Cell> cells;
  std::vector<hw::BindGroup> textures;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::uint8_t color[4];
    float depth;
    // g_gxState carries over from the previous case, so apply must reset what it depends on, and
    // it must fill both color and depth.
    apply(cases[i], color, depth);
    PipelineConfig config;
    populate_pipeline_config(config, GX_TRIANGLES, 0);
    ASSERT_TRUE(validate_pipeline_config(config)) << cases[i].line;
    // The config's raw bytes are the key, so cases with identical configs share one compiled
    // pipeline.
    const std::string key(reinterpret_cast<const char*>(&config), sizeof(config));
    auto it = pipelines.find(key);
    if (it == pipelines.end()) {
      it = pipelines.emplace(key, gpu->Compile(config)).first;
      ASSERT_EQ(it->second.errors, "") << cases[i].line;
    }
    const ShaderInfo info = build_shader_info(config.shaderConfig);
    // Rewinds the uniform buffer for each case, which is why the bytes are copied into the cell
    // below before the next case reuses the space.
    dev.uniformUsed = 0;
    const UniformResult u = build_uniform(info, 0, BindGroupRanges{}, FrameInterpolationDrawIdentity{}, false, 0);
    gxgpu::Cell cell;
    cell.pipeline = it->second.pipeline.get();
    cell.vertices = quad(depth, color, normal ? normal(cases[i]) : std::nullopt);
    cell.vertexCount = 6;
    if (images)
      if (const std::vector<gxgpu::Image> maps = images(cases[i]); !maps.empty()) {
        textures.push_back(gpu->Textures(maps));
        cell.textures = textures.back().get();
      }
    cell.uniform.assign(dev.uniforms.begin() + u.range.offset, dev.uniforms.begin() + u.range.offset + u.range.size);
    // Cells fill the grid row by row: case 37 is column 5 of row 1, so its corner is at (20, 4).
    cell.x = std::uint32_t(i % kColumns) * kCell;
    cell.y = std::uint32_t(i / kColumns) * kCell;
    cell.width = cell.height = kCell;
    cells.push_back(std::move(cell));
  }
  const std::uint32_t width = kColumns * kCell;
  // Rounds up to whole rows: 33 cases need 2 rows, 8 pixels high.
  const std::uint32_t height = std::uint32_t((cases.size() + kColumns - 1) / kColumns) * kCell;
  gpu->Draw(cells, width, height);
  const std::vector<std::uint8_t> pixels = gpu->ReadTarget();
  const std::vector<std::uint8_t> depths = gpu->ReadDepth();

  int wrong = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int tol = tolerance(c);
    const std::uint32_t span = firstPixelOnly && firstPixelOnly(c) ? 1 : kCell;
    for (std::uint32_t py = 0; py < span; ++py) {
      for (std::uint32_t px = 0; px < span; ++px) {
        const std::size_t x = cells[i].x + px, y = cells[i].y + py;
        const std::uint8_t* p = &pixels[(y * width + x) * 4];
        bool ok = true;
        for (int k = 0; k < 4; ++k) ok &= std::abs(int(p[k]) - c.expected[k]) <= tol;
        std::uint32_t z = 0;
        if (c.depth) {
          // The stored depth is reversed: 1 - z / 2^24, exact in float32.
          float d;
          std::memcpy(&d, &depths[(y * width + x) * 4], 4);
          z = std::uint32_t(std::lround((1.0 - double(d)) * 16777216.0));
          // Depth must match exactly; the tolerance covers colour channels only.
          ok &= z == *c.depth;
        }
        // Every failing cell is counted, but only the first 12 are printed.
        if (!ok && ++wrong <= 12)
          ADD_FAILURE() << c.line << "\n  got " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " "
                        << int(p[3]) << (c.depth ? " depth " + std::to_string(z) : "") << " at " << px << ","
                        << py;
        // Setting both counters to kCell ends both loops, whatever the span.
        if (!ok) py = px = kCell;  // one report a cell
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << cases.size() << " cells in " << pipelines.size() << " pipelines";
  // Errors the GPU collected fail the test even when the pixels match.
  for (const std::string& e : gpu->TakeErrors()) ADD_FAILURE() << e;
}

}  // namespace tevcells
