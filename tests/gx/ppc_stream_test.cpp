/*
 * Runs a PowerPC program that prints a command stream in hex together with the values it should
 * decode to, one key and its values a line. The lines go into a map, the hex becomes bytes, and
 * the bytes run through a test device into g_gxState. The decoded fields are then compared with
 * the values from that same run.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden::gx;

namespace {

// Splits on whitespace and converts with strtof, which also reads hexadecimal floats; a word that
// is no number becomes 0.
std::vector<float> floats(const std::string& s) {
  std::istringstream in(s);
  std::vector<float> v;
  std::string w;
  while (in >> w) v.push_back(std::strtof(w.c_str(), nullptr));
  return v;
}

}  // namespace

// A stream stored by real PowerPC code decodes on this host to what that code meant.
TEST(GxPpcStream, BigEndianStreamDecodesToTheIntendedState) {
  auto r = corvath::testing::RunPpc(PPC_PPC_GX_STREAM_PATH);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> want;
  std::vector<std::uint8_t> bytes;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first space splits, so "a b c" is stored as key "a" with value "b c".
    const auto sp = line.find(' ');
    want[line.substr(0, sp)] = line.substr(sp + 1);
  }
  // A missing key gives an empty string, which leaves bytes empty and stops the test at the
  // assertion below.
  const std::string& hex = want["stream"];
  // Two digits make one byte, so "61" becomes 0x61; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  ASSERT_FALSE(bytes.empty());

  gxtest::TestDevice dev;
  gxtest::reset_gx();
  EXPECT_EQ(gxtest::run(bytes), bytes.size());
  const GXState& s = g_gxState;
  // Entries are numbered row by row: i = 7 is row 1, column 3.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(s.pnMtx[4].pos[i / 4][i % 4], floats(want["pnmtx4." + std::to_string(i)])[0]) << i;
  EXPECT_EQ(s.currentPnMtx, std::stoul(want["currentPnMtx"]));
  EXPECT_EQ(s.texGens[0].mtx, std::stoul(want["texgen0.mtx"]));
  const auto vp = floats(want["viewport"]);
  EXPECT_EQ(s.logicalViewport.left, vp[0]);
  EXPECT_EQ(s.logicalViewport.top, vp[1]);
  EXPECT_EQ(s.logicalViewport.width, vp[2]);
  EXPECT_EQ(s.logicalViewport.height, vp[3]);
  const auto col = floats(want["light2.color"]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.lights[2].color[i], col[i]);
  const auto lp = floats(want["light2.pos"]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.lights[2].pos[i], lp[i]);
  // Small whole numbers are exact in a float, so plain equality works for these modes.
  const auto bl = floats(want["blend"]);
  EXPECT_EQ(s.blendMode, bl[0]);
  EXPECT_EQ(s.blendFacSrc, bl[1]);
  EXPECT_EQ(s.blendFacDst, bl[2]);
  const auto tev = floats(want["tev3"]);
  const TevStage& t = s.tevStages[3];
  EXPECT_EQ(t.colorPass.a, tev[0]);
  EXPECT_EQ(t.colorPass.b, tev[1]);
  EXPECT_EQ(t.colorPass.c, tev[2]);
  EXPECT_EQ(t.colorPass.d, tev[3]);
  EXPECT_EQ(t.colorOp.op, tev[4]);
  EXPECT_EQ(t.colorOp.scale, tev[5]);
  EXPECT_EQ(t.colorOp.clamp, tev[6] != 0);
  EXPECT_EQ(t.colorOp.outReg, tev[7]);
  const auto sc = floats(want["scissor"]);
  EXPECT_EQ(s.logicalScissor, (halden::gfx::ClipRect{int(sc[0]), int(sc[1]), int(sc[2]), int(sc[3])}));
  const auto desc = floats(want["desc"]);
  EXPECT_EQ(s.vtxDesc[GX_VA_POS], desc[0]);
  EXPECT_EQ(s.vtxDesc[GX_VA_CLR0], desc[1]);
  const auto f2 = floats(want["fmt2"]);
  EXPECT_EQ(s.vtxFmts[2][GX_VA_POS].cnt, f2[0]);
  EXPECT_EQ(s.vtxFmts[2][GX_VA_POS].type, f2[1]);
  EXPECT_EQ(s.vtxFmts[2][GX_VA_POS].frac, f2[2]);
}
