// The uniform block build_uniform writes has the layout of the "struct
// Uniform" the generator declares: wgsl_uniform_layout.py lays the struct out
// from the generated text by WGSL's rules and finds distinctive GX state
// values at its offsets, over the whole shader corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <unistd.h>

#include "halden/gfx/shader_gen.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;

namespace {

// Groups are whole numbers and the fraction stays below one for the indices used here (0 to 11),
// so no two fields share a value and a swapped or shifted member shows at once. v(103, 5) is
// 103.375; being a multiple of 1/16 it is exact in float and survives the trip through text.
float v(int group, int i) { return float(group) + 0.0625f * float(i + 1); }

Vec4 vec(int group) { return {v(group, 0), v(group, 1), v(group, 2), v(group, 3)}; }

// Numbers the elements row by row, so a transposed matrix would not match: m[0][1] ends in .125,
// m[1][0] in .3125 and m[2][3] in .75.
Mat3x4 mat(int group) {
  Mat3x4 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = v(group, r * 4 + c);
  return m;
}

// Distinctive values in every field the uniform block carries.
void distinctive_state() {
  GXState& s = g_gxState;
  // Any index but 0 works: a static draw must then put matrix 7 in slot 0, which cannot be
  // mistaken for matrix 0 of a dynamic draw.
  s.currentPnMtx = 7;
  s.renderViewport = {0, 0, 1280, 960, 0, 1};
  s.logicalViewport = {0, 0, 640, 480, 0, 1};
  for (int i = 0; i < 10; ++i) {
    s.pnMtx[i].pos = mat(100 + i);
    s.pnMtx[i].nrm = mat(200 + i);
    s.texMtxs[i] = mat(300 + i);
  }
  for (int i = 0; i < 20; ++i) s.postTexMtxs[i] = mat(400 + i);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) s.proj[r][c] = v(500 + r, c);
  for (int i = 0; i < 4; ++i) {
    s.colorRegs[i] = vec(600 + i);
    s.kcolors[i] = vec(610 + i);
    s.colorChannelState[i].ambColor = vec(620 + i);
    s.colorChannelState[i].matColor = vec(630 + i);
    // Gives 16, 17, 18 and 19, the four lightState numbers in write_expectations.
    s.colorChannelState[i].lightMask = 0x10 + i;
  }
  for (int i = 0; i < 8; ++i) {
    s.lights[i].pos = vec(700 + i);
    s.lights[i].color = vec(710 + i);
    s.lights[i].cosAtt = vec(720 + i);
    s.lights[i].distAtt = vec(730 + i);
    s.lights[i].dir = {0, 0, 0, 0};
  }
  // The lights were written straight into the state, so the flag that marks them as changed is set
  // by hand.
  s.lightsDirty = true;
  s.lineWidth = 12;
  s.pointSize = 9;
  s.lineTexOffset = 3;
  s.pointTexOffset = 2;
  s.fog.color = vec(800);
  s.fog.aUnscaled = 0.75f;
  s.fog.bMagnitude = 12345;
  s.fog.bShift = 3;
  s.fog.c = 0.375f;
  // Each register packs two 12-bit factors. Register 1 holds 0x80 in the low half and 0x100 in the
  // high half, which come out as 2 and 4 after the division by 64.
  for (int i = 0; i < 6; ++i) s.fogRangeRegs[i] = 0x40 * (i + 1) | (0x80 * (i + 1)) << 12;
  for (int m = 0; m < 3; ++m) {
    s.indTexMtxs[m].mtx = {{{0.5f, -0.25f}, {0.125f, float(m)}, {-1.0f, 0.75f}}};
    // Runs through -2, -1 and 0; the block carries the exponent negated, as 2, 1 and 0.
    s.indTexMtxs[m].scaleExp = std::int8_t(m - 2);
  }
  for (int i = 0; i < 8; ++i) {
    s.texCoordScales[i].scaleS = std::uint16_t(10 + i);
    s.texCoordScales[i].scaleT = std::uint16_t(20 + i);
    s.texCoordScales[i].biasS = i & 1;
    s.textures[i].texObj.width = 32u << (i % 3);
    s.textures[i].texObj.height = 16u + i;
    // The LOD bias is a signed byte at bits 9 to 16, in units of 1/32. For i = 0, -16 becomes 0xF0
    // and reads back as -0.5. The cast to an unsigned byte keeps the sign bits from spilling into
    // the bits above the field.
    s.textures[i].texObj.mode0 = std::uint32_t(std::uint8_t(std::int8_t(-16 + i))) << 9;
  }
  s.zFreezeRef = {0.5f, -0.25f, 0.125f, 1.0f};
}

// Writes one line: the member's path, its type, then the values. Nine significant digits are
// enough for a float to be read back bit for bit.
void expect_f(std::ostream& o, const std::string& path, std::initializer_list<float> vals) {
  o << path << " f32";
  for (float f : vals) o << " " << std::setprecision(9) << f;
  o << "\n";
}
void expect_vec(std::ostream& o, const std::string& path, const Vec4& x) { expect_f(o, path, {x[0], x[1], x[2], x[3]}); }
// Puts each row on its own line under an indexed path such as postmtx[19][2], so a wrong row
// stride fails by name.
void expect_mat(std::ostream& o, const std::string& path, const Mat3x4& m) {
  for (int r = 0; r < 3; ++r) expect_vec(o, path + "[" + std::to_string(r) + "]", m[r]);
}

// What each member holds under distinctive_state(), from the state itself.
void write_expectations(std::ostream& o, const ShaderInfo& info, const PipelineConfig& config) {
  const GXState& s = g_gxState;
  o << "align " << gfx::uniform_alignment() << "\nsize " << info.uniformSize << "\n";
  // The vertex start the test hands to build_uniform.
  o << "vtx_start u32 4660\n";
  o << "current_pnmtx u32 " << (info.dynamicMtxIndices ? 7 : 0) << "\n";
  expect_f(o, "render_viewport_size", {1280, 960});
  expect_f(o, "logical_viewport_size", {640, 480});
  o << "array_start u32";
  // The offsets of the twelve vaRanges entries the test fills in; their sizes do not appear in the
  // block.
  for (int i = 0; i < 12; ++i) o << " " << 256 * (i + 1);
  o << "\n";
  expect_vec(o, "proj[0]", s.proj[0]);
  expect_vec(o, "proj[1]", s.proj[1]);
  // The third projection row goes into the block with its sign flipped; the other three rows go in
  // as they are.
  expect_f(o, "proj[2]", {-s.proj[2][0], -s.proj[2][1], -s.proj[2][2], -s.proj[2][3]});
  expect_vec(o, "proj[3]", s.proj[3]);
  // The low two bits of the flags select the primitive's size: 3 takes the point size 9 and
  // texture offset 2, 1 and 2 take the line width 12 and offset 3, and 0 has no expectation. Sizes
  // are in sixths of a pixel, so 9 gives 1.5 and 12 gives 2.
  const std::uint32_t prim = config.shaderConfig.flags & 3;
  if (prim == 3) {
    expect_f(o, "line_width", {9.0f / 6.0f, 1.0f, 0.125f});
  } else if (prim != 0) {
    expect_f(o, "line_width", {12.0f / 6.0f, 1.0f, 0.25f});
  }
  // Slot 0 is the current matrix of a static draw, matrix 0 of a dynamic one.
  expect_mat(o, "postex_mtx[0]", info.dynamicMtxIndices ? s.pnMtx[0].pos : s.pnMtx[7].pos);
  expect_mat(o, "nrm_mtx[0]", info.dynamicMtxIndices ? s.pnMtx[0].nrm : s.pnMtx[7].nrm);
  if (info.dynamicMtxIndices) expect_mat(o, "nrm_mtx[9]", s.pnMtx[9].nrm);
  expect_vec(o, "tevprev", s.colorRegs[0]);
  for (int r = 0; r < 3; ++r) expect_vec(o, "tevreg" + std::to_string(r), s.colorRegs[r + 1]);
  // Samples lights 0, 3 and 6; a wrong array stride would already move lights 3 and 6.
  for (int i = 0; i < 8; i += 3) {
    expect_f(o, "lights[" + std::to_string(i) + "].pos", {s.lights[i].pos[0], s.lights[i].pos[1], s.lights[i].pos[2]});
    expect_vec(o, "lights[" + std::to_string(i) + "].color", s.lights[i].color);
    expect_f(o, "lights[" + std::to_string(i) + "].dist_att",
             {s.lights[i].distAtt[0], s.lights[i].distAtt[1], s.lights[i].distAtt[2]});
  }
  o << "lightState0 u32 16\nlightState1 u32 17\nlightState0a u32 18\nlightState1a u32 19\n";
  // Channel states 0 and 1 are the colour halves and 2 and 3 the alpha halves, hence c + 2 for the
  // members with an "a".
  for (int c = 0; c < 2; ++c) {
    const std::string n = std::to_string(c);
    expect_vec(o, "cc" + n + "_amb", s.colorChannelState[c].ambColor);
    expect_vec(o, "cc" + n + "_mat", s.colorChannelState[c].matColor);
    expect_vec(o, "cc" + n + "a_amb", s.colorChannelState[c + 2].ambColor);
    expect_vec(o, "cc" + n + "a_mat", s.colorChannelState[c + 2].matColor);
  }
  for (int k = 0; k < 4; ++k) expect_vec(o, "kcolor" + std::to_string(k), s.kcolors[k]);
  expect_mat(o, "postmtx[0]", s.postTexMtxs[0]);
  expect_mat(o, "postmtx[19]", s.postTexMtxs[19]);
  expect_vec(o, "fog.color", s.fog.color);
  // The order differs from the state's: a, the magnitude of b, c, then the shift of b.
  expect_f(o, "fog.a", {0.75f, 12345.0f, 0.375f, 3.0f});
  // Range factors: bits 12-23 then 0-11 of each of the five registers, / 64.
  expect_f(o, "fog.range_k[0]", {0x100 / 64.0f, 0x80 / 64.0f, 0x180 / 64.0f, 0xC0 / 64.0f});
  // The last register fills only the first two places, 12 and 6; its low factor is repeated in the
  // other two.
  expect_f(o, "fog.range_k[2]", {0x300 / 64.0f, 0x180 / 64.0f, 0x180 / 64.0f, 0x180 / 64.0f});
  for (int m = 0; m < 3; ++m) {
    // Matrix elements are fixed point with 1024 as one, so 0.5 becomes 512 and -0.25 becomes -256.
    // Two vectors hold one matrix: the first two pairs, then the third pair with the negated
    // exponent and a zero.
    o << "ind_mtx[" << 2 * m << "] i32 512 -256 128 " << 1024 * m << "\n";
    o << "ind_mtx[" << 2 * m + 1 << "] i32 -1024 768 " << 2 - m << " 0\n";
  }
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    // The block holds the scale registers plus one: 10 + i in the state is 11 + i here.
    expect_f(o, "texcoord" + n + "_scale", {float(11 + i), float(21 + i), float(i & 1), 0.0f});
    expect_f(o, "tex" + n + "_size_bias", {float(32u << (i % 3)), float(16 + i), float(-16 + i) / 32.0f, 0.0f});
  }
  // The plane is negated, after its constant term has been lowered by kFrozenDepthLead.
  expect_f(o, "zfreeze_plane", {-0.5f, 0.25f, -(0.125f - kFrozenDepthLead), 0.0f});
}

}  // namespace

TEST(GxUniformLayout, BlocksSitWhereTheGeneratedStructPutsItsMembers) {
  gxtest::TestDevice dev;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gx_uniform_layout_" + std::to_string(getpid()));
  // A directory left under the same process id would feed old files to the script, which is given
  // the directory as a whole.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The uniform reads the channel settings from the GX state, so each record
  // is made again right before its block.
  const std::vector<gxcorpus::Variant> variants = gxcorpus::one_at_a_time();
  // Adds 60 random configurations, seeds 1 to 60, after the one-at-a-time set.
  const std::size_t count = variants.size() + 60;
  BindGroupRanges ranges;
  for (std::uint32_t i = 0; i < 12; ++i) ranges.vaRanges[i] = {256 * (i + 1), 64};
  for (std::size_t i = 0; i < count; ++i) {
    const PipelineConfig config = i < variants.size() ? gxcorpus::make_config(variants[i])
                                                      : gxcorpus::random_config(std::uint32_t(i - variants.size() + 1));
    const ShaderInfo info = build_shader_info(config.shaderConfig);
    // Must follow the making of the config, which sets up the GX state. It leaves
    // colorChannelConfig alone, so build_uniform still sees the channel settings this record was
    // made from.
    distinctive_state();
    dev.uniformUsed = 0;
    // Bytes build_uniform fails to write then read as 0xEE and not as the previous block's
    // plausible values. The fill has to cover the largest block.
    std::fill(dev.uniforms.begin(), dev.uniforms.begin() + 8192, 0xEE);
    const UniformResult u = build_uniform(info, 4660, ranges, FrameInterpolationDrawIdentity{}, false, 0);
    ASSERT_EQ(u.range.size, info.uniformSize);
    // Counting from 1000 keeps the names equally long, so they sort in the order of the
    // configurations.
    const std::string name = dir / ("cfg" + std::to_string(1000 + i));
    std::ofstream(name + ".wgsl") << generate_wgsl(config.shaderConfig, ShaderTarget{});
    std::ofstream(name + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(dev.uniforms.data() + u.range.offset), u.range.size);
    // Closed at the end of each pass, so the text is on disk before the script starts.
    std::ofstream expect(name + ".expect");
    write_expectations(expect, info, config);
  }
  auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/wgsl_uniform_layout.py", dir.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::printf("%s", r.out.c_str());
  std::filesystem::remove_all(dir);
}
