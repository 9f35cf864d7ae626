// Draw diagnostics: nothing at all with every switch off, the capped dumps of
// compressed textures (never past their data), the vertex-layout query, and
// the flat-colour override drawn on GL ES (llvmpipe) in a child with
// QXM_FLAT_TEST=21.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "halden/guest_memory.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/gx/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gx/host_memory.h"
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

std::vector<std::string> qxm_lines() {
  std::vector<std::string> out;
  for (const auto& l : gxtest::captured_log())
    if (l.text.rfind("[qxm", 0) == 0) out.push_back(l.text);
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
TEST(FlatTest, Mode21InAChild) {
  const auto r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=FlatColour.*", "--gtest_also_run_disabled_tests"}, {},
      {"QXM_FLAT_TEST=21", "EGL_PLATFORM=surfaceless"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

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
  const auto r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=IndexCheckChild.*", "--gtest_also_run_disabled_tests"}, {},
      {"NO100F_IDX_CHECK=1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // Strip of 4 with index 9 of a 4-entry array.
  EXPECT_NE(r.err.find("[idxchk] prim=152 n=4 oob=1 badpn=0 maxidx=9 stride=6 size=24 dl=0"), std::string::npos) << r.err;
  // Sixteen positions near the origin and one far off.
  EXPECT_NE(r.err.find("[outlier] prim=152 n=17 vtx=16 idx=16 pos=(5000 5000 0)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[outbytes] vsz=2 "), std::string::npos) << r.err;
}

TEST(IndexCheckChild, DISABLED_Draws) {
  std::uint8_t* guest = guest_pages(1 << 16);
  ASSERT_NE(guest, nullptr);
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  GXInit(nullptr, 0);
  setup_indexed_strips(guest);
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
  munmap(guest, 1 << 16);
}
