// The gather-pipe decoder: one stream delivered in every store size and as
// bursts gives the same host commands and draws; packet lengths, the mirror's
// change detection, array bases, colour expansion against a python3 table,
// packets longer than the staging buffer, and whole-vertex copies and register
// decodes against the forms they stand for.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_immediate_mode.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/files.h"
#include "tests/video/gx_bridge_test_support.h"
#include "tests/video/video_test_support.h"

namespace {

constexpr uint32_t kList = 0x80300000;
constexpr uint32_t kArray = 0x80300100;

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Bytes& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  Bytes& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  Bytes& cp(uint8_t reg, uint32_t v) { return u8(0x08).u8(reg).u32(v); }
  Bytes& bp(uint8_t reg, uint32_t v) { return u8(0x61).u32(uint32_t(reg) << 24 | (v & 0xFFFFFF)); }
  Bytes& add(const Bytes& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
};

enum class Delivery { Bytes, Halves, Words, Burst, Mixed };

void Feed(const std::vector<uint8_t>& s, Delivery how) {
  size_t at = 0;
  const auto word = [&](size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | s[at + i];
    HleFifoWrite(v, uint32_t(n));
    at += n;
  };
  std::mt19937 rng(7);
  while (at < s.size()) {
    const size_t left = s.size() - at;
    switch (how) {
      case Delivery::Bytes: word(1); break;
      case Delivery::Halves: word(left >= 2 ? 2 : 1); break;
      case Delivery::Words: word(left >= 4 ? 4 : left >= 2 ? 2 : 1); break;
      case Delivery::Burst:
        GX_HLE_FIFO_WriteBurst(s.data(), uint32_t(s.size()));
        at = s.size();
        break;
      case Delivery::Mixed: {
        const uint32_t pick = rng() % 4;
        if (pick == 3) {
          const size_t n = std::min<size_t>(left, 1 + rng() % 40);
          GX_HLE_FIFO_WriteBurst(s.data() + at, uint32_t(n));
          at += n;
        } else {
          const size_t n = size_t{1} << pick;
          word(std::min(n, left == 3 ? 2 : left));
        }
        break;
      }
    }
  }
}

class GxStreamTest : public video_test::VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    video_test::ResetGxBridge();
  }

  // The host command bytes that fn makes the host GX write.
  std::vector<uint8_t> Capture(const std::function<void()>& fn) {
    static std::vector<uint8_t> buffer(1 << 20);
    GXBeginDisplayList(buffer.data(), uint32_t(buffer.size()));
    fn();
    const uint32_t n = GXEndDisplayList();
    return {buffer.begin(), buffer.begin() + n};
  }

  // Runs host command bytes; the draws the device received.
  std::vector<halden::gx::DrawData> Replay(const std::vector<uint8_t>& commands) {
    if (!commands.empty()) GXCallDisplayList(commands.data(), uint32_t(commands.size()));
    GXDrawDone();
    return dev.draws();
  }

  gxtest::TestDevice dev;
};

// Position f32 XYZ and colour 0 RGB565, both direct, in format 0.
Bytes DirectFormat() { return Bytes{}.cp(0x50, 1u << 9 | 1u << 13).cp(0x70, 1 | 4u << 1 | 1u << 13); }

Bytes DirectTriangle(uint8_t opcode, float base) {
  Bytes d;
  d.u8(opcode).u16(3);
  for (int v = 0; v < 3; ++v) d.f32(base + float(v)).f32(base - float(v)).f32(0.5f).u16(uint16_t(0xF800 >> v));
  return d;
}

void PutGuestList() {
  const Bytes draw = DirectTriangle(0x90, 10.0f);
  uint8_t* p = Memory::GetPointer(kList, 64);
  std::memset(p, 0, 64);
  std::memcpy(p, draw.b.data(), draw.b.size());
  for (uint32_t i = 0; i < 9; ++i) Memory::Write32(kArray + 4 * i, std::bit_cast<uint32_t>(float(i) * 1.25f));
}

std::vector<uint8_t> MixedStream() {
  Bytes s = DirectFormat();
  s.bp(0xE4, 0x80u << 12 | 0x20).bp(0xE5, 0x40u << 12 | 0x60);
  s.u8(0x10).u32(0x000B0000);
  for (int i = 0; i < 12; ++i) s.f32(float(i));
  s.add(DirectTriangle(0x90, 1.0f));
  s.u8(0x40).u32(kList).u32(64);
  s.cp(0x50, 2u << 9 | 1u << 13).cp(0xA0, kArray & 0x1FFFFFFF).cp(0xB0, 12);
  s.u8(0x98).u16(3);
  for (uint8_t i = 0; i < 3; ++i) s.u8(i).u16(0x07E0);
  s.bp(0xE6, 0xFFu << 12 | 0x11);
  return s.b;
}

TEST_F(GxStreamTest, EveryDeliveryGivesTheSameHostCommandsAndDraws) {
  PutGuestList();
  const std::vector<uint8_t> stream = MixedStream();
  std::vector<uint8_t> firstCommands;
  std::vector<uint8_t> firstVertices;
  for (Delivery how : {Delivery::Bytes, Delivery::Halves, Delivery::Words, Delivery::Burst, Delivery::Mixed}) {
    SCOPED_TRACE(int(how));
    SetUp();
    const std::vector<uint8_t> commands = Capture([&] { Feed(stream, how); });
    const auto draws = Replay(commands);
    ASSERT_EQ(draws.size(), 3u);
    // Triangles and a strip of three: one triangle each.
    EXPECT_EQ(dev.draw_indices(draws[0]).size(), 3u);
    EXPECT_EQ(dev.draw_indices(draws[2]).size(), 3u);
    // The indexed draw's positions are the array's bytes, resolved by the bridge.
    const halden::gx::DrawData& indexed = draws[2];
    ASSERT_EQ(indexed.vertexCount, 3u);
    ASSERT_EQ(indexed.vertRange.size, 3u * 14u);
    for (uint32_t v = 0; v < 3; ++v)
      EXPECT_EQ(0, std::memcmp(dev.vertices.data() + indexed.vertRange.offset + 14 * v,
                               Memory::GetPointer(kArray + 12 * v, 12), 12));
    EXPECT_EQ(g_hleGxState.fifoLen, 0u);
    EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[2][1], 0x40 / 255.0f);
    EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[3][3], 1.0f);
    EXPECT_FLOAT_EQ(halden::gx::g_gxState.pnMtx[0].pos[2][3], 11.0f);
    if (firstCommands.empty()) {
      firstCommands = commands;
      firstVertices = dev.vertices;
    } else {
      EXPECT_EQ(commands, firstCommands);
      EXPECT_EQ(dev.vertices, firstVertices);
    }
    dev.commands.clear();
    dev.vertices.clear();
    dev.batchUsed = 0;
  }
}

// A first byte and what follows it: the BP write after the packet still applies.
TEST_F(GxStreamTest, PacketLengthsAndSkippedBytes) {
  struct Case {
    const char* what;
    Bytes packet;
    bool hostCommands;  // the packet reaches the host command stream
  };
  std::vector<Case> cases;
  for (uint32_t op : {0x01u, 0x07u, 0x18u, 0x1Fu, 0x50u, 0x60u, 0x62u, 0x7Fu, 0xC0u, 0xFFu, 0x00u, 0x48u, 0x4Fu})
    cases.push_back({"one byte", Bytes{}.u8(uint8_t(op)), false});
  Bytes xf9;
  xf9.u8(0x10).u32(0x00001020).u32(0x12345678);
  cases.push_back({"XF of 9 bytes", xf9, true});
  Bytes xf69;
  xf69.u8(0x10).u32(0x000F1040);
  for (uint32_t i = 0; i < 16; ++i) xf69.u32(i);
  cases.push_back({"XF of 69 bytes", xf69, true});
  cases.push_back({"draw of no vertices", Bytes{}.u8(0x90).u16(0), false});
  cases.push_back({"list call to address 0", Bytes{}.u8(0x40).u32(0).u32(64), false});
  cases.push_back({"list call of size 0", Bytes{}.u8(0x40).u32(kList).u32(0), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(int(c.packet.b[0]));
    SetUp();
    Bytes s = c.packet;
    s.bp(0xE2, 0x33);  // TEV register 1, red
    const std::vector<uint8_t> commands = Capture([&] { Feed(s.b, Delivery::Words); });
    EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[1][0], 0x33 / 255.0f);
    EXPECT_EQ(g_hleGxState.fifoLen, 0u);
    EXPECT_FALSE(g_hleGxState.inPrimitive);
    if (c.hostCommands) {
      ASSERT_GE(commands.size(), c.packet.b.size());
      EXPECT_TRUE(std::equal(c.packet.b.begin(), c.packet.b.end(), commands.begin()));
    } else {
      EXPECT_TRUE(commands.empty());
    }
  }
}

TEST_F(GxStreamTest, TheSecondQuadCodeDrawsQuadsAndIndex16ReadsTwoBytes) {
  PutGuestList();
  Bytes s = DirectFormat();
  s.add(DirectTriangle(0x88, 2.0f));
  s.cp(0x50, 3u << 9 | 1u << 13).cp(0xA0, kArray & 0x1FFFFFFF).cp(0xB0, 12);
  s.u8(0x90).u16(3);
  for (uint16_t i : {2, 1, 0}) s.u16(i).u16(0x001F);
  const auto draws = Replay(Capture([&] { Feed(s.b, Delivery::Bytes); }));
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].vertexCount, 3u);
  EXPECT_EQ(0, std::memcmp(dev.vertices.data() + draws[1].vertRange.offset, Memory::GetPointer(kArray + 24, 12), 12));
}

TEST_F(GxStreamTest, BurstAppliesLeadingRegisterPacketsWithoutStaging) {
  Bytes s;
  s.cp(0x50, 1u << 9).bp(0xE2, 0x44).u8(0x00).u8(0x90).u16(1);
  EXPECT_EQ(HleFifoFastDecode(s.b.data(), uint32_t(s.b.size())), 6u + 5u + 1u);
  EXPECT_EQ(g_hleGxState.vcd[9], 1);
  EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[1][0], 0x44 / 255.0f);
  EXPECT_EQ(g_hleGxState.fifoLen, 0u);
}

TEST_F(GxStreamTest, CpWritesCountOnlyRealChanges) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint32_t>> before;
    uint8_t reg;
    uint32_t value;
    bool changes;
  };
  const Case cases[] = {
      {"descriptor repeated", {{0x50, 1u << 9}}, 0x50, 1u << 9, false},
      {"descriptor changed", {{0x50, 1u << 9}}, 0x50, 2u << 9, true},
      {"texture descriptors repeated", {{0x60, 0x5}}, 0x60, 0x5, false},
      {"format repeated", {{0x71, 0x00000009}}, 0x71, 0x00000009, false},
      {"format fraction changed", {{0x71, 0x00000009}}, 0x71, 0x00000019, true},
      {"normal index3 bit", {{0x70, 1u << 9}}, 0x70, 1u << 9 | 1u << 31, true},
      {"format B repeated", {{0x82, 0x12345678}}, 0x82, 0x12345678, false},
      {"format C changed", {{0x92, 0}}, 0x92, 1u << 5, true},
      {"array base", {}, 0xA0, 0x00300000, false},
      {"array stride", {}, 0xB3, 24, false},
      {"unknown register", {}, 0x30, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const auto& [reg, value] : c.before) GxCpDecode::ApplyCpRegWrite(reg, value);
    g_hleGxState.vtxStateHashDirty = 0;
    const uint32_t generation = g_hleGxState.vtxStateGeneration;
    GxCpDecode::ApplyCpRegWrite(c.reg, c.value);
    EXPECT_EQ(g_hleGxState.vtxStateGeneration - generation, c.changes ? 1u : 0u);
    EXPECT_EQ(g_hleGxState.vtxStateHashDirty, c.changes ? 1 : 0);
  }
  // Only clearing a set NBT descriptor still counts.
  SetUp();
  GxCpDecode::ApplyCpRegWrite(0x50, 1u << 9);
  g_hleGxState.vcd[25] = 1;
  const uint32_t generation = g_hleGxState.vtxStateGeneration;
  GxCpDecode::ApplyCpRegWrite(0x50, 1u << 9);
  EXPECT_EQ(g_hleGxState.vtxStateGeneration, generation + 1);
  EXPECT_EQ(g_hleGxState.vcd[25], 0);
}

TEST_F(GxStreamTest, CpFieldsLandInTheMirror) {
  GxCpDecode::ApplyCpRegWrite(0x50, 1u | 1u << 3 | 2u << 9 | 3u << 11 | 1u << 13 | 2u << 15);
  EXPECT_EQ(g_hleGxState.vcd[0], 1);
  EXPECT_EQ(g_hleGxState.vcd[3], 1);
  EXPECT_EQ(g_hleGxState.vcd[9], 2);
  EXPECT_EQ(g_hleGxState.vcd[10], 3);
  EXPECT_EQ(g_hleGxState.vcd[11], 1);
  EXPECT_EQ(g_hleGxState.vcd[12], 2);
  GxCpDecode::ApplyCpRegWrite(0x60, 3u << 14 | 1u);
  EXPECT_EQ(g_hleGxState.vcd[13], 1);
  EXPECT_EQ(g_hleGxState.vcd[20], 3);
  // Format 5: position XYZ s16 frac 4; normal u8 (frac 7); colour 1 RGBA8; texture 0 ST u16 frac 9.
  GxCpDecode::ApplyCpRegWrite(0x75, 1 | 3u << 1 | 4u << 4 | 0u << 10 | 1u << 17 | 5u << 18 | 1u << 21 | 2u << 22 |
                                        9u << 25);
  const VtxAttrFmt* f = g_hleGxState.vat[5];
  EXPECT_EQ((std::tuple{f[9].cnt, f[9].type, int(f[9].frac)}), (std::tuple{1, 3, 4}));
  EXPECT_EQ(int(f[10].frac), 7);
  EXPECT_EQ((std::tuple{f[12].cnt, f[12].type}), (std::tuple{1, 5}));
  EXPECT_EQ((std::tuple{f[13].cnt, f[13].type, int(f[13].frac)}), (std::tuple{1, 2, 9}));
  // Texture 4 takes its count and type from the second word and its fraction from the third.
  GxCpDecode::ApplyCpRegWrite(0x85, 1u << 27 | 3u << 28);
  GxCpDecode::ApplyCpRegWrite(0x95, 6u | 1u << 23 | 4u << 24 | 31u << 27);
  EXPECT_EQ((std::tuple{f[17].cnt, f[17].type, int(f[17].frac)}), (std::tuple{1, 3, 6}));
  EXPECT_EQ((std::tuple{f[20].cnt, f[20].type, int(f[20].frac)}), (std::tuple{1, 4, 31}));
}

TEST_F(GxStreamTest, ArrayBasesAndMainRamAddressesFoldOntoMappedMirrors) {
  // Physical where mapped, else the cached mirror where mapped, else the uncached one, else cached.
  const std::pair<uint32_t, uint32_t> bases[] = {
      {0, 0},                       {0x00123400, 0x00123400}, {0x80123400, 0x00123400}, {0xC0123400, 0x00123400},
      {0x90001000, 0x10001000},     {0x01900000, 0x81900000}, {0x1FFFFFFC, 0x9FFFFFFC}, {0xE0000010, 0x00000010},
  };
  for (const auto& [in, out] : bases) {
    GxCpDecode::ApplyCpRegWrite(0xA2, in);
    EXPECT_EQ(g_hleGxState.arrays[11].base, out) << std::hex << in;
    // The same value again, to another array, and again after the layout has changed.
    GxCpDecode::ApplyCpRegWrite(0xA5, in);
    EXPECT_EQ(g_hleGxState.arrays[14].base, out) << std::hex << in;
  }
  const auto again = [](uint32_t value) {
    GxCpDecode::ApplyCpRegWrite(0xA2, value);
    return g_hleGxState.arrays[11].base;
  };
  EXPECT_EQ(again(0x00123400), 0x00123400u);
  Memory::Reset();  // nothing mapped: the cached mirror
  EXPECT_EQ(again(0x00123400), 0x80123400u);
  Memory::Init(Memory::Config::WiiDefaults());
  EXPECT_EQ(again(0x00123400), 0x00123400u);

  const std::pair<uint32_t, uint32_t> folds[] = {
      {0x00001000, 0x00001000}, {0x017FFFFF, 0x017FFFFF}, {0x80001000, 0x00001000}, {0x817FFFFF, 0x017FFFFF},
      {0xC0001000, 0x00001000}, {0x90001000, 0x10001000}, {0xD0001000, 0x10001000}, {0x13FFFFFF, 0x13FFFFFF},
      {0xCC008000, 0xCC008000}, {0x81800000, 0x81800000}, {0x98000000, 0x98000000}};
  for (const auto& [in, out] : folds) EXPECT_EQ(CanonicalizeGxMainRamAddress(in), out) << std::hex << in;
}

TEST_F(GxStreamTest, ColourExpansionOfEveryRgb565AndRgba4ValueMatchesTheTable) {
  corvath::testing::TempDir dir("corvath-gx-colours");
  const std::string path = (dir.path / "colours.bin").string();
  const auto r = corvath::testing::RunProcess(
      {"/usr/bin/python3", std::string(CORVATH_TEST_SOURCE) + "/gx_colour_oracle.py", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(table.size(), 2u * 65536 * 4);
  size_t mismatches = 0;
  for (uint32_t type : {0u, 3u}) {
    const uint8_t* expected = table.data() + (type == 0 ? 0 : 65536 * 4);
    for (uint32_t v = 0; v < 65536; ++v) {
      const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
      uint8_t c[4];
      GxStream::ExpandColor(bytes, type, 1, c);
      mismatches += std::memcmp(c, expected + 4 * v, 4) != 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  const uint8_t red[2] = {0xF8, 0x00}, rgba4[2] = {0x12, 0x34};
  uint8_t c[4];
  GxStream::ExpandColor(red, 0, 1, c);
  EXPECT_EQ((std::vector<uint8_t>(c, c + 4)), (std::vector<uint8_t>{255, 0, 0, 255}));
  GxStream::ExpandColor(rgba4, 3, 1, c);
  EXPECT_EQ((std::vector<uint8_t>(c, c + 4)), (std::vector<uint8_t>{17, 34, 51, 68}));
}

// A draw longer than the staging buffer streams its vertices; the packet after it still applies.
TEST_F(GxStreamTest, ADrawLongerThanTheStagingBufferYieldsExactlyItsVertices) {
  constexpr uint16_t kCount = 417;  // 3 + 12 x 417 = 5,007 bytes
  Bytes s;
  s.cp(0x50, 1u << 9).cp(0x70, 1 | 4u << 1);
  Bytes vertices;
  for (uint32_t i = 0; i < kCount * 3u; ++i) vertices.f32(float(i) * 0.5f);
  s.u8(0x90).u16(kCount).add(vertices);
  s.bp(0xE2, 0x55);
  for (Delivery how : {Delivery::Words, Delivery::Burst}) {
    SCOPED_TRACE(int(how));
    SetUp();
    const auto draws = Replay(Capture([&] { Feed(s.b, how); }));
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].vertexCount, kCount);
    ASSERT_EQ(dev.vertices.size(), vertices.b.size());
    EXPECT_EQ(dev.vertices, vertices.b);
    EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[1][0], 0x55 / 255.0f);
    dev.commands.clear();
    dev.vertices.clear();
    dev.batchUsed = 0;
  }
}

TEST_F(GxStreamTest, AnXfLoadLongerThanTheStagingBufferIsPassedOverWhole) {
  Bytes s;
  s.u8(0x10).u32(0x04000000);  // 1,025 words: 4,105 bytes
  for (uint32_t i = 0; i < 1025; ++i) s.u32(0x61616161);  // words that would read as BP packets
  s.bp(0xE2, 0x66);
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> commands = Capture([&] { Feed(s.b, Delivery::Words); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[gx] XF load of 4105 bytes is longer than the staging buffer"), std::string::npos) << err;
  EXPECT_TRUE(commands.empty());
  EXPECT_FLOAT_EQ(halden::gx::g_gxState.colorRegs[1][0], 0x66 / 255.0f);
  EXPECT_EQ(g_hleGxState.skipRemaining, 0u);
}

// The assembler in vertex mode: descriptors changing under it and unset arrays.
TEST_F(GxStreamTest, VertexModeSkipsClearedAttributesAndSubmitsZerosForUnsetArrays) {
  GX__SetVtxDesc_8016d3a4(9, 2);   // position by 8-bit index, no array set
  GX__SetVtxDesc_8016d3a4(11, 2);  // colour by 8-bit index
  GX__SetVtxAttrFmt_8016dc68(0, 9, 1, 4, 0);
  GX__SetVtxAttrFmt_8016dc68(0, 11, 1, 5, 0);
  Bytes s;
  s.u8(0x90).u16(3);
  for (int v = 0; v < 3; ++v) s.u8(uint8_t(v)).u8(uint8_t(v));
  const auto draws = Replay(Capture([&] { Feed(s.b, Delivery::Bytes); }));
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].vertRange.size, 3u * 16u);
  std::vector<uint8_t> expected;
  for (int v = 0; v < 3; ++v) expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255});
  EXPECT_EQ(dev.vertices, expected);

  // No enabled attribute: staged bytes are dropped at every write while the primitive is open.
  SetUp();
  GX__ClearVtxDesc_8016dc34();
  GX__Begin_8016f0f0(0x90, 0, 3);
  HleFifoWrite(0x61E20011, 4);
  EXPECT_TRUE(g_hleGxState.inPrimitive);
  EXPECT_EQ(g_hleGxState.fifoLen, 0u);
}

TEST_F(GxStreamTest, IntegerPositionsReachTheHostRawWhileTheBoxSeesThemScaled) {
  GX__SetVtxDesc_8016d3a4(9, 1);
  GX__SetVtxAttrFmt_8016dc68(0, 9, 1, 3, 4);  // XYZ s16, 4 fraction bits
  Bytes s;
  s.u8(0x90).u16(3);
  for (int16_t v : {16, -32, 48, 1, 2, 3, -1, -2, -3}) s.u16(uint16_t(v));
  const auto draws = Replay(Capture([&] { Feed(s.b, Delivery::Halves); }));
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(dev.vertices, std::vector<uint8_t>(s.b.begin() + 3, s.b.end()));
  EXPECT_FLOAT_EQ(GxStream::ConvertCompToFloat(uint16_t(-32), 3, 4), -2.0f);
  EXPECT_FLOAT_EQ(GxStream::ConvertCompToFloat(0x80, 1, 1), -64.0f);
  EXPECT_FLOAT_EQ(GxStream::ConvertCompToFloat(0xFFFF, 2, 16), 65535.0f / 65536.0f);
  EXPECT_FLOAT_EQ(GxStream::ConvertCompToFloat(std::bit_cast<uint32_t>(1.5f), 4, 7), 1.5f);
}

}  // namespace

namespace {

// Immediate-mode vertices of direct attributes (a matrix index, an s16
// position, an RGBA8 colour, f32 texture coordinates) in every store size give
// the host commands of a decode after every single byte (each write then sees
// a changed vertex state, so nothing waits for a whole vertex); after the
// primitive, a staged register write still applies.
TEST_F(GxStreamTest, ImmediateVerticesInEveryStoreSizeDecodeAsByteByByte) {
  constexpr int kVerts = 7;
  auto setFormat = [] {
    GX__ClearVtxDesc_8016dc34();
    GX__SetVtxDesc_8016d3a4(0, 1);
    GX__SetVtxDesc_8016d3a4(9, 1);
    GX__SetVtxDesc_8016d3a4(11, 1);
    GX__SetVtxDesc_8016d3a4(13, 1);
    GX__SetVtxAttrFmt_8016dc68(0, 9, 1, 3, 4);
    GX__SetVtxAttrFmt_8016dc68(0, 11, 1, 5, 0);
    GX__SetVtxAttrFmt_8016dc68(0, 13, 1, 4, 0);
  };
  Bytes vertices;
  for (int i = 0; i < kVerts; ++i)
    vertices.u8(uint8_t(3 * (i % 3)))
        .u16(uint16_t(16 * i))
        .u16(uint16_t(-8 * i))
        .u16(24)
        .u32(uint32_t(i * 30) << 24 | 0x8040FFu)
        .f32(float(i) * 0.25f)
        .f32(0.5f);
  const Bytes after = Bytes{}.bp(0xE4, 0x80u << 12 | 0x20);

  setFormat();
  const std::vector<uint8_t> expected = Capture([&] {
    GX__Begin_8016f0f0(0x90, 0, kVerts);
    for (const Bytes* part : std::initializer_list<const Bytes*>{&vertices, &after})
      for (uint8_t b : part->b) {
        HleFifoWrite(b, 1);
        g_hleGxState.MarkVertexStateChanged();
      }
  });
  ASSERT_EQ(Replay(expected).size(), 1u);
  // Direct attributes reach the host as stored.
  EXPECT_EQ(dev.vertices, vertices.b);
  for (Delivery how : {Delivery::Bytes, Delivery::Halves, Delivery::Words, Delivery::Mixed}) {
    SCOPED_TRACE(int(how));
    SetUp();
    setFormat();
    const std::vector<uint8_t> commands = Capture([&] {
      GX__Begin_8016f0f0(0x90, 0, kVerts);
      Feed(vertices.b, how);
      Feed(after.b, how);
    });
    EXPECT_FALSE(g_hleGxState.inPrimitive);
    EXPECT_EQ(g_hleGxState.fifoLen, 0u);
    EXPECT_EQ(commands, expected);
  }
}

}  // namespace

namespace {

// A vertex format drawn at random: each attribute's descriptor, count, type and
// fraction, sent as the CP writes of format `format`; vertexBytes is the bytes
// the guest stores for one vertex.
struct RandomFormat {
  Bytes cp;
  uint32_t vertexBytes = 0;
  bool anyIndexed = false;
};

RandomFormat DrawFormat(std::mt19937& rng, uint8_t format) {
  const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  RandomFormat f;
  uint32_t vcdLo = 0, vcdHi = 0, vatA = 0, vatB = 0, vatC = 0;
  // Mostly direct, sometimes absent, now and then indexed.
  const auto desc = [&] {
    const uint32_t r = pick(16);
    return r < 11 ? 1u : r < 14 ? 0u : 2u + pick(2);
  };
  const auto compBytes = [](uint32_t type) { return type == 2 || type == 3 ? 2u : type == 4 ? 4u : 1u; };
  const auto indexBytes = [](uint32_t d) { return d == 2 ? 1u : 2u; };
  for (uint32_t a = 0; a <= 8; ++a)
    if (pick(4) == 0) {
      vcdLo |= 1u << a;
      f.vertexBytes += 1;
    }
  // Position: at least present, so that every vertex has bytes; types 5-7 are not valid but are decoded.
  uint32_t d = desc() | 1u;
  const uint32_t posCnt = pick(2), posType = pick(10) < 9 ? pick(5) : 5 + pick(3), posFrac = pick(32);
  vcdLo |= d << 9;
  vatA |= posCnt | posType << 1 | posFrac << 4;
  f.vertexBytes += d == 1 ? (posCnt ? 3 : 2) * compBytes(posType) : indexBytes(d);
  f.anyIndexed |= d != 1;
  // Normal, possibly as three triples or three indices.
  d = pick(3) == 0 ? desc() : 0;
  const uint32_t nrmCnt = pick(3), nrmType = pick(5);
  vcdLo |= d << 11;
  vatA |= (nrmCnt != 0) << 9 | nrmType << 10 | uint32_t(nrmCnt == 2) << 31;
  if (d == 1) f.vertexBytes += (nrmCnt ? 9 : 3) * compBytes(nrmType);
  else if (d != 0) f.vertexBytes += indexBytes(d) * (nrmCnt == 2 ? 3 : 1);
  f.anyIndexed |= d > 1;
  // Two colours, every type including RGBX8 and the ones above RGBA8.
  for (uint32_t c = 0; c < 2; ++c) {
    d = pick(2) ? desc() : 0;
    const uint32_t cnt = pick(2), type = pick(8);
    vcdLo |= d << (13 + 2 * c);
    vatA |= (cnt | type << 1) << (13 + 4 * c);
    static constexpr uint32_t kColor[6] = {2, 3, 4, 2, 3, 4};
    if (d == 1) f.vertexBytes += type <= 5 ? kColor[type] : (cnt ? 4 : 3);
    else if (d != 0) f.vertexBytes += indexBytes(d);
    f.anyIndexed |= d > 1;
  }
  // Eight texture coordinates.
  for (uint32_t t = 0; t < 8; ++t) {
    d = pick(3) == 0 ? desc() : 0;
    const uint32_t cnt = pick(2), type = pick(5), frac = pick(32);
    vcdHi |= d << (2 * t);
    const uint32_t field = cnt | type << 1;
    if (t == 0) vatA |= field << 21 | frac << 25;
    else if (t <= 3) vatB |= (field | frac << 4) << (9 * (t - 1));
    else if (t == 4) vatB |= field << 27, vatC |= frac;
    else vatC |= (field | frac << 4) << (5 + 9 * (t - 5));
    if (d == 1) f.vertexBytes += (cnt ? 2 : 1) * compBytes(type);
    else if (d != 0) f.vertexBytes += indexBytes(d);
    f.anyIndexed |= d > 1;
  }
  f.cp.cp(0x50, vcdLo).cp(0x60, vcdHi).cp(uint8_t(0x70 | format), vatA).cp(uint8_t(0x80 | format), vatB);
  f.cp.cp(uint8_t(0x90 | format), vatC);
  return f;
}

// Vertex bytes with every value class: zeros, all ones, signed extremes, NaNs and ordinary floats.
Bytes RandomVertexBytes(std::mt19937& rng, uint32_t n) {
  Bytes b;
  static constexpr uint8_t kClasses[] = {0x00, 0xFF, 0x80, 0x7F, 0x7F, 0xC0, 0x3F, 0x01};
  for (uint32_t i = 0; i < n; ++i) b.u8(rng() % 3 == 0 ? kClasses[rng() % 8] : uint8_t(rng()));
  return b;
}

// Whole staged vertices copied to the host give the host commands, the matrix
// slot and the bounding box of the decode attribute by attribute after every
// single byte, for random formats (with the layouts that cannot be copied among
// them), every store size, immediate-mode primitives and draws longer than the
// staging buffer, a display list that fills up mid-draw and an active box.
TEST_F(GxStreamTest, WholeVertexCopiesMatchTheAttributeByAttributeDecode) {
  std::mt19937 rng(59);
  const auto run = [&](const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stream, bool begin,
                       uint8_t format, uint16_t count, uint32_t listBytes, bool box, bool reference, Delivery how) {
    SetUp();
    g_vertexPnMtx = 0xFFFFFFFFu;
    if (box) QxmBBoxClear();
    else g_bboxActive = 0;
    GxStream::g_copyWholeVertices = !reference;
    Feed(setup, Delivery::Words);
    static std::vector<uint8_t> buffer(1 << 20);
    GXBeginDisplayList(buffer.data(), listBytes);
    if (begin) GX__Begin_8016f0f0(0x90, format, count);
    if (reference) {
      for (uint8_t b : stream) {
        HleFifoWrite(b, 1);
        g_hleGxState.MarkVertexStateChanged();
      }
    } else {
      Feed(stream, how);
    }
    const uint32_t n = GXEndDisplayList();
    GxStream::g_copyWholeVertices = true;
    std::vector<int32_t> result(buffer.begin(), buffer.begin() + n);
    result.push_back(int32_t(g_vertexPnMtx));
    result.push_back(int32_t(g_hleGxState.fifoLen));
    result.push_back(g_hleGxState.inPrimitive);
    if (box) result.insert(result.end(), g_bbox, g_bbox + 4);
    g_bboxActive = 0;
    return result;
  };
  int copiedLayouts = 0;
  for (int round = 0; round < 160; ++round) {
    SCOPED_TRACE(round);
    const uint8_t format = uint8_t(rng() % 8);
    const RandomFormat f = DrawFormat(rng, format);
    const bool begin = round % 4 != 3;  // else a draw packet too long to stage
    const uint16_t count = uint16_t(begin ? 1 + rng() % 40 : kGxStagingBytes / f.vertexBytes + 1 + rng() % 8);
    Bytes stream;
    if (!begin) stream.u8(uint8_t(0x90 | format)).u16(count);
    stream.add(RandomVertexBytes(rng, f.vertexBytes * count));
    stream.bp(0xE2, 0x33);  // a register write after the primitive
    const uint32_t listBytes = round % 5 == 4 ? 3 + f.vertexBytes * count / 2 + uint32_t(rng() % 7) : 1u << 20;
    const bool box = round % 7 == 6;
    const auto expected = run(f.cp.b, stream.b, begin, format, count, listBytes, box, true, Delivery::Bytes);
    SetUp();
    Feed(f.cp.b, Delivery::Words);
    copiedLayouts += !f.anyIndexed && GxStream::DirectVertexVerbatim(format);
    for (Delivery how : {Delivery::Bytes, Delivery::Halves, Delivery::Words, Delivery::Mixed, Delivery::Burst}) {
      SCOPED_TRACE(int(how));
      EXPECT_EQ(run(f.cp.b, stream.b, begin, format, count, listBytes, box, false, how), expected);
    }
  }
  // The rounds reached the copy.
  EXPECT_GT(copiedLayouts, 10);
}

// Every descriptor and format register, given random values, repeated values
// and values between changes of the mirror by the SDK's own calls, in every
// way the stores can bring its packet, lands its fields as the register layout
// gives them and counts a change exactly when a field changed.
TEST_F(GxStreamTest, CpRegisterWritesMatchTheFieldLayoutWithRepeatsAndOutsideChanges) {
  std::mt19937 rng(5959);
  SetUp();
  const auto bits = [](uint32_t v, int first, int count) { return int32_t((v >> first) & ((1u << count) - 1)); };
  const auto snapshot = [] {
    const HleGxState& s = g_hleGxState;
    std::vector<int32_t> out(s.vcd, s.vcd + 26);
    for (const auto& format : s.vat)
      for (const VtxAttrFmt& f : format) out.insert(out.end(), {f.cnt, f.type, f.frac});
    return out;
  };
  std::vector<uint32_t> history;
  for (int i = 0; i < 6000; ++i) {
    SCOPED_TRACE(i);
    const uint32_t kind = rng() % 10;
    if (kind == 0) {
      // The SDK's own calls change the mirror between register writes.
      if (rng() % 2) GX__SetVtxDesc_8016d3a4(9 + rng() % 12, rng() % 4);
      else GX__SetVtxAttrFmt_8016dc68(rng() % 8, 9 + rng() % 12, rng() % 2, rng() % 5, uint8_t(rng() % 32));
      continue;
    }
    static constexpr uint8_t kRegs[] = {0x50, 0x60, 0x70, 0x80, 0x90};
    uint8_t reg = kRegs[rng() % 5];
    if (reg >= 0x70) reg |= uint8_t(rng() % 8);
    // Repeats of recent values, values of few bits set, and any value.
    uint32_t value = kind <= 5 && !history.empty() ? history[rng() % history.size()]
                     : kind <= 7                    ? uint32_t(rng() & rng() & rng())
                                                    : uint32_t(rng());
    history.push_back(value);
    if (history.size() > 8) history.erase(history.begin());
    std::vector<int32_t> want = snapshot();
    int32_t* vcd = want.data();
    const auto fmt = [&](uint32_t format, uint32_t attr) { return want.data() + 26 + (format * 26 + attr) * 3; };
    const auto set = [&](uint32_t format, uint32_t attr, int32_t cnt, int32_t type, int32_t frac) {
      int32_t* f = fmt(format, attr);
      f[0] = cnt, f[1] = type, f[2] = frac;
    };
    const uint32_t format = reg & 7;
    if (reg == 0x50) {
      for (int a = 0; a <= 8; ++a) vcd[a] = bits(value, a, 1);
      for (int a = 9; a <= 12; ++a) vcd[a] = bits(value, 9 + 2 * (a - 9), 2);
      vcd[25] = 0;
    } else if (reg == 0x60) {
      for (int t = 0; t < 8; ++t) vcd[13 + t] = bits(value, 2 * t, 2);
    } else if (reg >> 4 == 7) {
      static constexpr int32_t kNormalFrac[8] = {7, 6, 15, 14, 0, 0, 0, 0};
      set(format, 9, bits(value, 0, 1), bits(value, 1, 3), bits(value, 4, 5));
      set(format, 10, bits(value, 31, 1) ? 2 : bits(value, 9, 1), bits(value, 10, 3), kNormalFrac[bits(value, 10, 3)]);
      set(format, 11, bits(value, 13, 1), bits(value, 14, 3), 0);
      set(format, 12, bits(value, 17, 1), bits(value, 18, 3), 0);
      set(format, 13, bits(value, 21, 1), bits(value, 22, 3), bits(value, 25, 5));
    } else if (reg >> 4 == 8) {
      for (uint32_t t = 1; t <= 3; ++t) {
        const int at = 9 * int(t - 1);
        set(format, 13 + t, bits(value, at, 1), bits(value, at + 1, 3), bits(value, at + 4, 5));
      }
      set(format, 17, bits(value, 27, 1), bits(value, 28, 3), fmt(format, 17)[2]);
    } else {
      set(format, 17, fmt(format, 17)[0], fmt(format, 17)[1], bits(value, 0, 5));
      for (uint32_t t = 5; t <= 7; ++t) {
        const int at = 5 + 9 * int(t - 5);
        set(format, 13 + t, bits(value, at, 1), bits(value, at + 1, 3), bits(value, at + 4, 5));
      }
    }
    const bool changes = want != snapshot();
    const uint32_t generation = g_hleGxState.vtxStateGeneration;
    // Stored as words, as the SDK stores it (two bytes and a word), as a half
    // and a word, or behind a no-op still staged.
    switch (i % 4) {
      case 0: Feed(Bytes{}.cp(reg, value).b, Delivery::Words); break;
      case 1:
        GX_HLE_FIFO_Write8(0x08);
        GX_HLE_FIFO_Write8(reg);
        GX_HLE_FIFO_Write32(value);
        break;
      case 2:
        GX_HLE_FIFO_Write16(uint16_t(0x0800 | reg));
        GX_HLE_FIFO_Write32(value);
        break;
      default:
        GX_HLE_FIFO_Write16(0x0008);
        GX_HLE_FIFO_Write8(reg);
        GX_HLE_FIFO_Write32(value);
        break;
    }
    ASSERT_EQ(g_hleGxState.fifoLen, 0u);
    ASSERT_EQ(snapshot(), want) << std::hex << int(reg) << " " << value;
    ASSERT_EQ(g_hleGxState.vtxStateGeneration - generation, changes ? 1u : 0u) << std::hex << int(reg) << " " << value;
  }
}

}  // namespace
