// Draw diagnostics: nothing at all with every switch off, the capped dumps of
// compressed textures (never past their data), the vertex-layout query, the
// per-draw traces against hand projections with their budgets (in a child),
// and the flat-colour override drawn on GL ES (llvmpipe) in a child with
// QXM_FLAT_TEST=21.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "halden/guest_memory.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/host_memory.h"
#include "tests/gx/guarded_buffer.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/files.h"
#include "tests/support/gpu_required.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace halden;
using namespace halden::gx;

namespace {

std::uint8_t* guest_pages(std::size_t size) {
  const HostRange g = guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// Format 0: INDEX16 position of S16 XYZ from an array, so that the first
// target's triangle-strip traces apply; a CMPR texture on map 0.
void setup_indexed_strips(std::uint8_t* positions) {
  for (int i = 0; i < 4; ++i) {
    const std::int16_t xyz[4][3] = {{10, 10, 0}, {100, 10, 0}, {10, 100, 0}, {100, 100, 0}};
    for (int c = 0; c < 3; ++c) put_be16(positions + 6 * i + 2 * c, std::uint16_t(xyz[i][c]));
  }
  const float proj[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(proj, 1);
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -0.5f}};
  GXLoadPosMtxImm(id, 0);
  GXSetCurrentMtx(0);
  GXSetNumChans(0);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, 0xFF);
  GXSetTevOp(0, 4);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_INDEX16);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
  GXSetArray(GX_VA_POS, positions, 24, 6, false);
}

void strip() {
  GXBegin(GX_TRIANGLESTRIP, 0, 4);
  for (std::uint16_t i = 0; i < 4; ++i) GXPosition1x16(i);
  GXEnd();
}

// The trace lines logged since line `from` of the captured log.
std::vector<std::string> qxm_lines(size_t from = 0) {
  std::vector<std::string> out;
  const auto& log = gxtest::captured_log();
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].text.rfind("[qxm", 0) == 0) out.push_back(log[i].text);
  return out;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The fields the flat-test override may change, as comparable bytes.
std::string overridable_state() {
  const GXState& s = g_gxState;
  std::string b;
  auto add = [&](const auto& v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  add(s.tevStages[0]);
  add(s.numTevStages);
  add(s.alphaCompare);
  add(s.blendMode);
  add(s.depthTest);
  add(s.depthUpdate);
  add(s.cullMode);
  add(s.proj);
  add(s.kcolors);
  return b;
}

// Runs the disabled test `filter` names in a child with `env` added.
corvath::testing::ProcessResult run_child(const std::string& filter, const std::vector<std::string>& env) {
  auto r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return r;
}

// A child's test device and guest pages, with the indexed strips set up.
struct StripChild {
  StripChild() {
    gxtest::reset_gx();
    GXInit(nullptr, 0);
    if (guest) setup_indexed_strips(guest);
  }
  ~StripChild() {
    if (guest) munmap(guest, 1 << 16);
  }
  gxtest::TestDevice dev;
  std::uint8_t* guest = guest_pages(1 << 16);
};

class DrawDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    guest = guest_pages(1 << 20);
    ASSERT_NE(guest, nullptr);
    gxtest::reset_gx();
    GXInit(nullptr, 0);
  }
  void TearDown() override {
    fifo::g_qxmDrawDump = 0;
    fs::current_path(home);
    munmap(guest, 1 << 20);
  }
  fs::path home;
  corvath::testing::TempDir dir{"draw-diagnostics"};
  std::uint8_t* guest = nullptr;
  gxtest::TestDevice dev;
};

}  // namespace

TEST_F(DrawDiagnostics, SwitchesOffLeaveNoTraceFileOrChange) {
  ASSERT_EQ(std::getenv("QXM_FLAT_TEST"), nullptr);
  ASSERT_EQ(std::getenv("NO100F_IDX_CHECK"), nullptr);
  setup_indexed_strips(guest);
  GXTexObj_ tex;
  GXInitTexObj(&tex, guest + 0x1000, 64, 64, 14, 0, 0, false);
  GXLoadTexObj(&tex, 0);
  GXFlush();
  GXDrawDone();
  const std::string before = overridable_state();
  strip();
  GXBegin(GX_QUADS, 0, 4);
  for (std::uint16_t i = 0; i < 4; ++i) GXPosition1x16(i);
  GXEnd();
  GXFlush();
  GXDrawDone();
  EXPECT_FALSE(dev.draws().empty());
  EXPECT_EQ(overridable_state(), before);
  EXPECT_EQ(qxm_lines(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// The dump counters and the set of dumped textures live for the run, so one
// test covers them.
TEST_F(DrawDiagnostics, CompressedTextureDumpsAreCappedAndBounded) {
  setup_indexed_strips(guest);
  fifo::g_qxmDrawDump = 1;
  // A texture whose data ends right before an inaccessible page is dumped
  // without a byte more; one whose declared size runs past the block the
  // renderer may read is not dumped at all.
  std::vector<std::uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i);
  gxtest::GuardedBuffer block(bytes);
  register_renderer_memory(block.data(), block.size());
  GXTexObj_ fits, over;
  GXInitTexObj(&fits, block.data(), 64, 8, 14, 0, 0, false);       // 8 tiles of 32 bytes: the whole block
  GXInitTexObj(&over, block.data() + 128, 64, 8, 14, 0, 0, false);  // 128 bytes past its end
  GXLoadTexObj(&over, 0);
  strip();
  GXLoadTexObj(&fits, 0);
  strip();
  GXFlush();
  GXDrawDone();
  unregister_renderer_memory(block.data());
  ASSERT_TRUE(fs::exists(dir.path / "qxmtex_01_64x8_m1.bin"));
  EXPECT_EQ(corvath::testing::ReadFile(dir.path / "qxmtex_01_64x8_m1.bin"), std::string(bytes.begin(), bytes.end()));

  // 45 distinct 64 x 32 CMPR textures (1024 bytes each) in guest memory: with
  // the one above, the 41st distinct texture is not dumped.
  for (int i = 0; i < 45; ++i) {
    std::uint8_t* data = guest + 0x1000 + 0x400 * i;
    for (int b = 0; b < 0x400; ++b) data[b] = std::uint8_t(i + b);
    GXTexObj_ tex;
    GXInitTexObj(&tex, data, 64, 32, 14, 0, 0, false);
    GXLoadTexObj(&tex, 0);
    strip();
    strip();  // the same texture again: not dumped twice
  }
  GXFlush();
  GXDrawDone();
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path)) files.insert(e.path().filename().string());
  ASSERT_EQ(files.size(), 40u);
  EXPECT_TRUE(files.count("qxmtex_02_64x32_m1.bin"));
  EXPECT_TRUE(files.count("qxmtex_40_64x32_m1.bin"));
  EXPECT_FALSE(files.count("qxmtex_41_64x32_m1.bin"));
  EXPECT_EQ(fs::file_size(dir.path / "qxmtex_07_64x32_m1.bin"), 1024u);
  const std::string sixth = corvath::testing::ReadFile(dir.path / "qxmtex_07_64x32_m1.bin");
  EXPECT_EQ(std::memcmp(sixth.data(), guest + 0x1000 + 0x400 * 5, 1024), 0);
  const auto lines = qxm_lines();
  EXPECT_EQ(count_prefix(lines, "[qxmtexdump]"), 40u);
  EXPECT_EQ(count_prefix(lines, "[qxmarr]"), 30u * 4);  // four attributes of the first 30 strips
  EXPECT_EQ(count_prefix(lines, "[qxmtex] alpha"), 4u);
  // The register traces of the set-up, decoded while the dump was on.
  EXPECT_GE(count_prefix(lines, "[qxmgen] genmode"), 1u);
  EXPECT_GE(count_prefix(lines, "[qxmtref] bp 0x28 = "), 1u);

}

TEST_F(DrawDiagnostics, VertexLayoutQuery) {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_INDEX16);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(3, GX_VA_POS, GX_POS_XYZ, GX_S16, 5);
  GXSetVtxAttrFmt(3, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXBegin(GX_TRIANGLES, 3, 3);  // sends the descriptor and formats
  for (std::uint16_t i = 0; i < 3; ++i) {
    GXPosition1x16(0);
    GXColor4u8(1, 2, 3, 4);
  }
  GXEnd();
  GXFlush();
  GXDrawDone();
  std::uint8_t desc[26], formats[8][78];
  std::memset(formats, 0xEE, sizeof formats);
  halden_qxm_vtx_state(desc, formats);
  EXPECT_EQ(desc[GX_VA_POS], GX_INDEX16);
  EXPECT_EQ(desc[GX_VA_CLR0], GX_DIRECT);
  EXPECT_EQ(desc[GX_VA_NRM], GX_NONE);
  EXPECT_EQ(formats[3][3 * GX_VA_POS], GX_POS_XYZ);
  EXPECT_EQ(formats[3][3 * GX_VA_POS + 1], GX_S16);
  EXPECT_EQ(formats[3][3 * GX_VA_POS + 2], 5);
  EXPECT_EQ(formats[3][3 * GX_VA_CLR0 + 1], GX_RGBA8);
}

// Runs FlatColour.DrawsAreDistinctAndStateRestored in a child with the switch set.
TEST(FlatTest, Mode21InAChild) { run_child("FlatColour.*", {"QXM_FLAT_TEST=21", "EGL_PLATFORM=surfaceless"}); }

TEST(FlatColour, DISABLED_DrawsAreDistinctAndStateRestored) {
  ASSERT_EQ(fifo::qxm_flat_test_mode(), 21);
  std::uint8_t* guest = guest_pages(1 << 16);
  ASSERT_NE(guest, nullptr);
  std::unique_ptr<gxtest::GpuDevice> dev;
  try {
    dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, 64, 16);
  } catch (const std::exception& e) {
    CORVATH_GPU_UNAVAILABLE("no OpenGL ES device: " << e.what());
  }
  gxtest::reset_gx();
  GXInit(nullptr, 0);
  dev->begin_frame();
  const float proj[4][4] = {{2.0f / 64, 0, 0, -1}, {0, -2.0f / 16, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(proj, 1);
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(id, 0);
  GXSetCurrentMtx(0);
  GXSetViewport(0, 0, 64, 16, 0, 1);
  GXSetScissor(0, 0, 64, 16);
  GXSetCullMode(0);
  GXSetZMode(false, 7, false);
  GXSetBlendMode(0, 4, 5, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(4, false, 0, 1, 0, 0, 2);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, 4);
  GXSetTevOp(0, 4);  // the vertex colour, which the override replaces
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXFlush();
  GXDrawDone();
  const std::string before = overridable_state();
  for (int q = 0; q < 4; ++q) {
    GXBegin(GX_QUADS, 0, 4);
    const float x0 = float(16 * q), x1 = x0 + 16;
    const float v[4][2] = {{x0, 0}, {x1, 0}, {x1, 16}, {x0, 16}};
    for (const auto& p : v) {
      GXPosition3f32(p[0], p[1], -0.5f);
      GXColor4u8(200, 200, 200, 255);
    }
    GXEnd();
    GXFlush();
    GXDrawDone();
    EXPECT_EQ(overridable_state(), before) << "after draw " << q;
  }
  const std::vector<std::uint8_t> pixels = dev->end_frame();
  ASSERT_EQ(pixels.size(), 64u * 16 * 4);
  // Draw n (counted from 1) shows the colour (n, 0, 0) / 255.
  for (int q = 0; q < 4; ++q) {
    const std::uint8_t* p = &pixels[(8 * 64 + 16 * q + 8) * 4];
    EXPECT_EQ(p[0], q + 1) << "quad " << q;
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
  }
  dev.reset();
  munmap(guest, 1 << 16);
}

// The index checker writes to standard error in a child with NO100F_IDX_CHECK set.
TEST(IndexCheck, ReportsOutOfRangeIndicesAndOutliers) {
  const auto r = run_child("IndexCheckChild.*", {"NO100F_IDX_CHECK=1"});
  // Strip of 4 with index 9 of a 4-entry array.
  EXPECT_NE(r.err.find("[idxchk] prim=152 n=4 oob=1 badpn=0 maxidx=9 stride=6 size=24 dl=0"), std::string::npos) << r.err;
  // Sixteen positions near the origin and one far off.
  EXPECT_NE(r.err.find("[outlier] prim=152 n=17 vtx=16 idx=16 pos=(5000 5000 0)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[outbytes] vsz=2 "), std::string::npos) << r.err;
}

TEST(IndexCheckChild, DISABLED_Draws) {
  StripChild child;
  std::uint8_t* guest = child.guest;
  ASSERT_NE(guest, nullptr);
  GXBegin(GX_TRIANGLESTRIP, 0, 4);
  for (std::uint16_t i : {0, 1, 2, 9}) GXPosition1x16(i);
  GXEnd();
  // 17 positions: a 4 x 4 grid of small values, then (5000, 5000, 0).
  std::uint8_t* grid = guest + 0x1000;
  for (int i = 0; i < 16; ++i) {
    const std::int16_t xyz[3] = {std::int16_t(i % 4), std::int16_t(i / 4), 0};
    for (int c = 0; c < 3; ++c) put_be16(grid + 6 * i + 2 * c, std::uint16_t(xyz[c]));
  }
  const std::int16_t far[3] = {5000, 5000, 0};
  for (int c = 0; c < 3; ++c) put_be16(grid + 6 * 16 + 2 * c, std::uint16_t(far[c]));
  GXSetArray(GX_VA_POS, grid, 17 * 6, 6, false);
  GXBegin(GX_TRIANGLESTRIP, 0, 17);
  for (std::uint16_t i = 0; i < 17; ++i) GXPosition1x16(i);
  GXEnd();
  GXFlush();
  GXDrawDone();
}

namespace {
const std::string* find_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return &l;
  return nullptr;
}
}  // namespace

// The per-draw traces count from the start of the process: a child draws with
// fresh budgets.
TEST(DrawTraces, LinesAndCapsInAChild) { run_child("DrawTracesChild.*", {}); }

TEST(DrawTracesChild, DISABLED_LinesAndCaps) {
  StripChild child;
  std::uint8_t* guest = child.guest;
  ASSERT_NE(guest, nullptr);
  // Colour 0 indexed: entry 0 white, entry 1 not.
  std::uint8_t* colours = guest + 0x800;
  const std::uint8_t table[8] = {0xFF, 0xFF, 0xFF, 0x80, 0x10, 0x20, 0x30, 0x40};
  std::memcpy(colours, table, sizeof table);
  GXSetVtxDesc(GX_VA_CLR0, GX_INDEX8);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetArray(GX_VA_CLR0, colours, sizeof table, 4, false);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, 1, 4, 60, false, 125);
  fifo::g_qxmDrawDump = 1;
  const auto draw = [](std::initializer_list<std::uint16_t> indices) {
    GXBegin(GX_TRIANGLESTRIP, 0, std::uint16_t(indices.size()));
    for (std::uint16_t i : indices) {
      GXPosition1x16(i);
      GXColor1x8(std::uint8_t(i & 1));
    }
    GXEnd();
    GXFlush();
    GXDrawDone();
  };
  // Orthographic, positions (10..100, 10..100, 0) moved to z -0.5: x' = x / 320 - 1,
  // y' = 1 - y / 240, z' = -z - 1.
  draw({0, 1, 2, 3});
  std::vector<std::string> lines = qxm_lines();
  const std::vector<std::string> exact = {
      "[qxmmtx] pn0 [1.000 0.000 0.000 0.00 | 0.000 1.000 0.000 0.00 | 0.000 0.000 1.000 -0.50] frac 0 type 3",
      "[qxmtcg] tg 0 type 1 src 4 mtx 60 norm false post 125 | indStages 0 ind0 map 0 coord 0",
      "[qxmraw] desc p3 n0 c2 t0 vsz 3 off 2 table[0..7] ffffff80 10203040  verts 00 00 00 | 00 01 01 | 00 02 00 | "
      "00 03 01 | ",
      "[qxmbig] v0 idx 0 ndc -0.969 0.958 -0.5000 w 1.00 cull 2 n 4",
      "[qxmbig] v3 idx 3 ndc -0.688 0.583 -0.5000 w 1.00 cull 2 n 4",
      "[qxmq] n 4 oob 0 ndc -0.969 0.583 -0.688 0.958 z -0.5000 -0.5000 tex 0x0 1x1 f0 sum 0 nz 0 tlut 0 zu true",
  };
  for (const std::string& line : exact) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  const std::vector<std::string> prefixes = {
      // Model bounds, the first triangle's signed area (0.28125 x -0.375 / 2),
      // the projection and the XF viewport.
      "[qxmmodel] 10.0 10.0 0.0 .. 100.0 100.0 0.0 | tri0 area -0.05273 cull 2 proj y -0.0042 P 0.00313 -1.000 "
      "-0.00417 1.000 -1.000000 -1.0000 vp 320.0 -240.0 ",
      "[qxmclr] clr0 idx 0 stride 4 le false bytes ff ff ff 80 | arr ",
      "[qxmext] draw 1 prim 0x98 fmt 0 n 4 ndc -0.969 0.583 .. -0.688 0.958 z -0.5000 -0.5000 pn 0 cur 0 proj 1 tex "
      "1x1 f0 blend 0 src 4 dst 5 zc true zu true zf 3 tev 1 st0 c 15 15 15 10 op 0 bs 0/0/true out 0 a 7 7 7 5 ",
  };
  for (const std::string& prefix : prefixes) {
    const std::string* line = find_line(lines, prefix);
    EXPECT_NE(line, nullptr) << prefix;
  }
  EXPECT_NE(find_line(lines, "[qxmclr]")->find(" size 8 white 2/4 pos 3 | "), std::string::npos);
  EXPECT_NE(find_line(lines, "[qxmext]")->find(" clr0 desc 2 type 5 ac 7 0 7 0 | chans 0 "), std::string::npos);
  EXPECT_EQ(count_prefix(lines, "[qxmbig]"), 4u);
  // The matrix and model lines come from the extent, before the line that uses it.
  const auto at = [&](const std::string& prefix) { return find_line(lines, prefix) - lines.data(); };
  EXPECT_LT(at("[qxmmtx]"), at("[qxmmodel]"));
  EXPECT_LT(at("[qxmmodel]"), at("[qxmext]"));

  // Perspective, the strip moved to z -100 with p0 = p2 = 1, p4 = -1, p5 = -1:
  // x' = x / 100, z' = (100 - 1) / 100, w = 100.
  const float persp[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, -1}, {0, 0, -1, 0}};
  GXSetProjection(persp, 0);
  const float back[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -100}};
  GXLoadPosMtxImm(back, 0);
  size_t from = gxtest::captured_log().size();
  draw({0, 1, 2, 3});
  lines = qxm_lines(from);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[qxmbig] v1 idx 1 ndc 1.000 0.100 0.9900 w 100.00 cull 2 n 4"),
            lines.end());
  ASSERT_NE(find_line(lines, "[qxmext] draw 2 prim 0x98 fmt 0 n 4 ndc 0.100 0.100 .. 1.000 1.000 z 0.9900 0.9900 "
                             "pn 0 cur 0 proj 0 "),
            nullptr);

  // Positions past their array: counted, never placed; a draw with none placed
  // has no extent line.
  from = gxtest::captured_log().size();
  draw({0, 1, 2, 9});
  draw({9, 9, 9});
  lines = qxm_lines(from);
  EXPECT_EQ(count_prefix(lines, "[qxmext]"), 1u);
  EXPECT_EQ(count_prefix(lines, "[qxmmodel]"), 1u);
  EXPECT_NE(find_line(lines, "[qxmq] n 4 oob 1 ndc 0.100 0.100 1.000 1.000 "), nullptr);
  EXPECT_NE(find_line(lines, "[qxmq] n 3 oob 3 ndc 0.000 0.000 0.000 0.000 "), nullptr);

  // Every budget, over 30,010 more draws of the strip: the dump traces the
  // first 30,001 draws of the run, one of which placed nothing.
  const std::uint8_t vertices[12] = {0, 0, 0, 0, 1, 1, 0, 2, 0, 0, 3, 1};
  for (int i = 0; i < 30010; ++i) fifo::qxm_dump_draw("fifo", 0x98, GXVtxFmt(0), 4, 3, vertices, true);
  std::map<std::string, size_t> counts;
  for (const auto& l : gxtest::captured_log())
    if (l.text.rfind("[qxm", 0) == 0) ++counts[l.text.substr(0, l.text.find(']') + 1)];
  const std::map<std::string, size_t> expected = {
      {"[qxmext]", 30000},  {"[qxmclr]", 30000}, {"[qxmtcg]", 30000}, {"[qxmmtx]", 6000}, {"[qxmmodel]", 6000},
      {"[qxmq]", 6000},     {"[qxmst]", 6000},   {"[qxmbig]", 400},   {"[qxmraw]", 6},    {"[qxmarr]", 30 * 4},
      {"[qxmtex]", 4 * 2},
  };
  for (const auto& [prefix, n] : expected) EXPECT_EQ(counts[prefix], n) << prefix;
}
