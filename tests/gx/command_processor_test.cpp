/*
 * Decodes packet streams, well formed and broken, and checks the byte count returned, the state in
 * g_gxState and the draws that a test device records. Many streams end with a BP write of 1 to
 * register 0x41: blendMode 1 then shows that the decoder stepped over the packet before it by the
 * right length, and 0 that it stopped there. A stopped stream still counts as consumed, while a
 * draw refused for lack of staging room returns the offset to resume at. Tests that need untouched
 * process-wide state run their body in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "halden/host_memory.h"
#include "tests/gx/guarded_buffer.h"
#include "tests/gx/gx_test_device.h"
#include "corvath/guest_base.h"
#include "tests/support/process.h"

using namespace halden::gx;
using gxtest::Stream;

namespace {

// The device lives for the whole test while reset_gx may run once per case, so the test that
// counts draws per case also clears dev.commands.
class CommandProcessor : public ::testing::Test {
 protected:
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::TestDevice dev;
};

// Format 0 with 12-byte vertices: direct F32 XYZ positions.
Stream& position_format(Stream& s) { return s.cp(0x50, GX_DIRECT << 9).cp(0x70, 1 | GX_F32 << 1); }

// Report limits and environment switches live for the process: these tests
// run again in a new process of this binary, where they are first.
bool in_fresh_process(const char* test, const std::vector<std::string>& env = {}) {
  // Set in the child, where the caller goes on with its body. The parent instead runs the child,
  // checks its result and returns false, which makes the caller return at once.
  if (std::getenv("GX_FRESH_PROCESS")) return true;
  std::vector<std::string> e = env;
  e.push_back("GX_FRESH_PROCESS=1");
  auto r = corvath::testing::RunProcess({"/proc/self/exe", std::string("--gtest_filter=") + test}, {}, e);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A filter that matches no test also exits with 0, so the exit code alone would hide a misspelt
  // test name.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  return false;
}

// Decodes in big-endian order with the bytes placed in a guarded buffer, so a read beyond the
// stream faults instead of passing unnoticed.
std::uint32_t decode_guarded(const std::vector<std::uint8_t>& bytes) {
  gxtest::GuardedBuffer b(bytes);
  return fifo::process(b.data(), b.size(), true);
}

}  // namespace

TEST_F(CommandProcessor, EmptyAndNopStreams) {
  const std::uint8_t none = 0;
  EXPECT_EQ(fifo::process(&none, 0, true), 0u);
  g_gxState.stateDirty = false;
  const u32 epoch = g_gxState.stateEpoch;
  // Bytes 0 to 7 have the same top five bits, all zero, so each is a one-byte nop.
  EXPECT_EQ(gxtest::run(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), 8u);
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_EQ(g_gxState.stateEpoch, epoch);
}

// Only the top five bits of a command byte choose the packet.
TEST_F(CommandProcessor, LowOpcodeBitsAreIgnored) {
  // The rows are two BP writes, a CP write and an XF load with low opcode bits set. CP register
  // 0xB1 is the stride of array 1, the normals. The XF count field of 0 means one word, which goes
  // to 0x1009 and sets two channels.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::function<void()> check;
  } cases[] = {
      {{0x61, 0x41, 0x00, 0x00, 0x01}, [] { EXPECT_EQ(g_gxState.blendMode, 1u); }},
      {{0x67, 0x41, 0x00, 0x00, 0x02}, [] { EXPECT_EQ(g_gxState.blendMode, 2u); }},
      {{0x09, 0xB1, 0x00, 0x00, 0x00, 0x18}, [] { EXPECT_EQ(g_gxState.arrays[GX_VA_NRM].stride, 0x18); }},
      {{0x17, 0x00, 0x00, 0x10, 0x09, 0x00, 0x00, 0x00, 0x02}, [] { EXPECT_EQ(g_gxState.numChans, 2); }},
  };
  for (const auto& c : cases) {
    gxtest::reset_gx();
    EXPECT_EQ(gxtest::run(c.bytes), c.bytes.size());
    c.check();
  }
  // 0x88 draws quads, like 0x80.
  gxtest::reset_gx();
  Stream s;
  position_format(s).draw(0x88, 4, 48).draw(0x80, 4, 48);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  // Both are quads of 12-byte vertices, so the second merges into the first.
  ASSERT_EQ(dev.draws().size(), 1u);
  // Two quads of four vertices make 8 vertices and 8 * 12 = 96 bytes. Each quad becomes two
  // triangles, 0 1 2 and 2 3 0, and the second quad's indices are raised by 4.
  EXPECT_EQ(dev.draws()[0].vertexCount, 8u);
  EXPECT_EQ(dev.draws()[0].indexCount, 12u);
  EXPECT_EQ(dev.draws()[0].vertRange.size, 96u);
  EXPECT_EQ(dev.draw_indices(dev.draws()[0]),
            (std::vector<std::uint16_t>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
  // This counts draw packets, merged or not, and runs on from earlier tests in the process, so the
  // check is a lower bound.
  EXPECT_EQ(fifo::g_statDraws.load() >= 2, true);
}

TEST(CommandProcessorFresh, UnknownOpcodeDumpsTheBytesAround) {
  if (!in_fresh_process("CommandProcessorFresh.UnknownOpcodeDumpsTheBytesAround")) return;
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  // An unknown opcode is taken as one byte: it is reported and stepped over, and decoding goes on,
  // so all four bytes are consumed.
  EXPECT_EQ(gxtest::run(std::vector<std::uint8_t>{0x00, 0x00, 0xC5, 0x00}), 4u);
  const auto& log = gxtest::captured_log();
  ASSERT_EQ(log.size(), 2u);
  // The dump is logged before the message, with the unknown byte in brackets and the range cut to
  // the ends of the stream.
  EXPECT_EQ(log[0].text, "  hex dump (pos 0-3): 00 00[c5] 00");
  EXPECT_EQ(log[1].text, "command_processor: unknown opcode 0xC5 at pos 2");
  EXPECT_EQ(log[0].level, HALDEN_LOG_WARNING);
  EXPECT_EQ(log[0].module, "halden::gx::fifo");
}

TEST(CommandProcessorFresh, UnknownOpcodeReportsStopAfterSixteen) {
  if (!in_fresh_process("CommandProcessorFresh.UnknownOpcodeReportsStopAfterSixteen")) return;
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  Stream s;
  // These are the bytes 0x18 to 0x1F, all unknown opcodes. Sixteen are reported, the other four
  // pass silently, and the BP write behind them still applies.
  for (int i = 0; i < 20; ++i) s.u8(0x18 + (i % 8));
  s.bp(0x41, 1);
  gxtest::run(s);
  EXPECT_EQ(gxtest::log_lines_with("hex dump (pos").size(), 16u);
  EXPECT_EQ(gxtest::log_lines_with("unknown opcode").size(), 16u);
  EXPECT_EQ(g_gxState.blendMode, 1u);
  // The limit covers the process and not one call, so another unknown byte in a new stream adds no
  // line.
  gxtest::run(std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(gxtest::log_lines_with("unknown opcode").size(), 16u);
}

TEST_F(CommandProcessor, UnknownExtensionStopsTheStream) {
  Stream s;
  // The length of an unknown subcommand cannot be known, so there is no way to find the next
  // packet. The BP write is dropped, though its bytes count as consumed.
  s.ext(0x0040).bp(0x41, 1);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_EQ(g_gxState.blendMode, 0u);
  EXPECT_EQ(gxtest::log_lines_with("Unknown Halden subcommand: 0040; stopping FIFO decode").size(), 1u);
}

TEST_F(CommandProcessor, NestedDisplayListCallIsSkipped) {
  Stream s;
  // The call is nine bytes: opcode, address and size. It is counted and logged but not followed,
  // and the BP write after it applies.
  s.u8(0x40).u32(0x80001000).u32(0x100).bp(0x41, 1);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_EQ(fifo::g_qxmAudit.nesteddl, 1u);
  EXPECT_EQ(g_gxState.blendMode, 1u);
  EXPECT_EQ(gxtest::log_lines_with("Ignoring nested GX_CMD_CALL_DL").size(), 1u);
}

// Every prefix of every packet kind ends the decode inside the stream: nothing
// past the last byte is read (the page after it is inaccessible) and nothing of
// the cut packet is applied.
TEST_F(CommandProcessor, TruncatedPacketsNeverReadPastTheStream) {
  static std::uint8_t owned[64];
  // Registered so that the pointer into this block would be accepted from a whole packet.
  // Otherwise the pointer check, and not the cut, could be what leaves the state unchanged.
  register_renderer_memory(owned, sizeof owned);
  // The last entry is a draw header without vertices, so its cuts fall inside the opcode and
  // count.
  const std::vector<Stream> packets = {
      Stream().cp(0xB0, 9),
      Stream().bp(0x41, 1),
      Stream().xf(0x1009, {1}),
      Stream().u8(0x20).u32(0),
      Stream().u8(0x40).u32(0).u32(0),
      Stream().ext(0x0001).f32(0).f32(0).f32(1).f32(1).f32(0).f32(1),
      Stream().ext(0x0002).u32(0).u32(0).u32(1).u32(1),
      Stream().array_base(0, owned, 64, false),
      Stream().ext(0x0020).u16(4).u8('a').u8('b').u8('c').u8('d'),
      Stream().ext(0x0022).u16(1).u8('a'),
      Stream().ext(0x0030).u8(0).u64(0).u32(8).u32(8).u32(0).u32(0).u8(0).u32(5).u32(1),
      Stream().ext(0x0031).u8(0).u64(reinterpret_cast<std::uintptr_t>(owned)).u32(0).u16(16).u32(1).u32(1),
      Stream().ext(0x0032).u32(1),
      Stream().ext(0x0033).u32(1),
      Stream().ext(0x0034).u64(0),
      Stream().u8(0x80).u16(4),
  };
  for (std::size_t k = 0; k < packets.size(); ++k) {
    const auto& full = packets[k].bytes;
    // Stops one short of the whole packet: a BP packet of five bytes is cut to 1, 2, 3 and 4.
    for (std::size_t n = 1; n < full.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "packet " << k << " cut to " << n);
      gxtest::reset_gx();
      Stream prefix;
      position_format(prefix);
      gxtest::run(prefix);
      g_gxState.stateDirty = false;
      // Copied after the format writes, so the comparison below sees what the cut packet did and
      // nothing else.
      const GXState before = g_gxState;
      std::vector<std::uint8_t> cut(full.begin(), full.begin() + n);
      EXPECT_EQ(decode_guarded(cut), n);
      EXPECT_FALSE(g_gxState.stateDirty);
      EXPECT_EQ(g_gxState.arrays[GX_VA_POS].data, before.arrays[GX_VA_POS].data);
      EXPECT_EQ(g_gxState.tluts[0].data, before.tluts[0].data);
      EXPECT_EQ(g_gxState.blendMode, before.blendMode);
      EXPECT_TRUE(dev.draws().empty());
    }
  }
  unregister_renderer_memory(owned);
}

TEST_F(CommandProcessor, HugeCountsStopAtTheEnd) {
  // An XF load claiming 65536 words with four present drops the rest silently.
  Stream xf;
  xf.u8(0x10).u32(0xFFFF1009).u32(1).bp(0x41, 1);
  EXPECT_EQ(decode_guarded(xf.bytes), xf.bytes.size());
  // The one whole word present would set this to 1. Zero shows that a cut load is dropped
  // entirely, and the BP bytes behind it are taken as its data.
  EXPECT_EQ(g_gxState.numChans, 0);
  EXPECT_EQ(g_gxState.blendMode, 0u);
  EXPECT_TRUE(gxtest::captured_log().empty());

  // A draw of 0xFFFF vertices with little data reports and stops.
  Stream d;
  position_format(d).u8(0x90).u16(0xFFFF).u32(0).bp(0x41, 1);
  EXPECT_EQ(decode_guarded(d.bytes), d.bytes.size());
  EXPECT_EQ(g_gxState.blendMode, 0u);
  // 65535 vertices of 12 bytes are 786420. The position is that of the first vertex byte, nine
  // before the end: four from the u32 and five from the BP packet.
  EXPECT_EQ(gxtest::log_lines_with("stopping FIFO decode at truncated draw: need 786420 bytes at pos " +
                                   std::to_string(d.bytes.size() - 9) + ", have " +
                                   std::to_string(d.bytes.size())).size(),
            1u);
  EXPECT_TRUE(dev.draws().empty());
}

TEST_F(CommandProcessor, ArrayBasePacketsChangeStateOnlyWhenTheyDiffer) {
  static std::uint8_t owned[256];
  register_renderer_memory(owned, sizeof owned);
  gxtest::run(Stream().array_base(0, owned, 256, true));
  const ArrayState& a = g_gxState.arrays[GX_VA_POS];
  EXPECT_EQ(a.data, owned);
  EXPECT_EQ(a.size, 256u);
  EXPECT_TRUE(a.littleEndian);
  g_gxState.stateDirty = false;
  const u32 epoch = g_gxState.stateEpoch;
  // Pointer, size and byte order all match the slot, so neither the flag nor the epoch may move.
  gxtest::run(Stream().array_base(0, owned, 256, true));
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_EQ(g_gxState.stateEpoch, epoch);
  // Marks the array as already uploaded. A change of byte order alone must clear this, or a later
  // draw could reuse data staged for the other order.
  g_gxState.arrays[GX_VA_POS].uploadedRange = 5;
  gxtest::run(Stream().array_base(0, owned, 256, false));
  EXPECT_FALSE(a.littleEndian);
  EXPECT_EQ(a.uploadedRange, 0u);
  EXPECT_TRUE(g_gxState.stateDirty);
  EXPECT_NE(g_gxState.stateEpoch, epoch);
  unregister_renderer_memory(owned);
}

// Host pointers are taken only inside guest memory or the renderer's own
// blocks; anything else is dropped with a log line.
TEST_F(CommandProcessor, HostPointersOutsideKnownMemoryAreDropped) {
  static std::uint8_t owned[64];
  register_renderer_memory(owned, sizeof owned);
  const std::uintptr_t guest = CORVATH_GUEST_BASE;
  // Accepted guest addresses run for 4 GiB plus 0x10000 from the base. Sixteen bytes that start 16
  // before the end just fit; 17 go one byte over and are refused.
  const std::uintptr_t guestEnd = guest + (4ull << 30) + 0x10000;
  struct Case {
    std::uintptr_t ptr;
    std::uint32_t size;
    bool accepted;
  } cases[] = {
      {guest, 0x1000, true},
      {guestEnd - 16, 16, true},
      {guestEnd - 16, 17, false},
      {guest - 1, 1, false},
      {0xDEADBEEF, 4, false},
      {reinterpret_cast<std::uintptr_t>(owned), 64, true},
      {reinterpret_cast<std::uintptr_t>(owned) + 8, 57, false},
      {0, 0, true},  // no array
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr);
    gxtest::reset_gx();
    // The slot starts with an address that no row uses, so the null row passes only if null is
    // really written, and a dropped packet shows as a slot without the row's pointer.
    g_gxState.arrays[GX_VA_TEX0].data = &c;
    gxtest::run(Stream().array_base(GX_VA_TEX0 - GX_VA_POS, reinterpret_cast<void*>(c.ptr), c.size, false));
    EXPECT_EQ(g_gxState.arrays[GX_VA_TEX0].data == reinterpret_cast<void*>(c.ptr), c.accepted);
    EXPECT_EQ(gxtest::log_lines_with("outside guest memory").size(), c.accepted ? 0u : 1u);
  }
  // Texture and palette packets are checked the same way.
  gxtest::reset_gx();
  gxtest::run(Stream().ext(0x0030).u8(2).u64(0xDEADBEEF).u32(8).u32(8).u32(6).u32(0).u8(0).u32(5).u32(1));
  EXPECT_EQ(g_gxState.loadedTextures[2].data, nullptr);
  gxtest::run(Stream().ext(0x0031).u8(3).u64(reinterpret_cast<std::uintptr_t>(owned)).u32(1).u16(33).u32(1).u32(1));
  EXPECT_EQ(g_gxState.tluts[3].data, nullptr);  // 66 bytes do not fit the 64 owned
  // 32 entries of two bytes fill the block exactly, so this one is taken.
  gxtest::run(Stream().ext(0x0031).u8(3).u64(reinterpret_cast<std::uintptr_t>(owned)).u32(1).u16(32).u32(1).u32(1));
  EXPECT_EQ(g_gxState.tluts[3].data, owned);
  unregister_renderer_memory(owned);
}

TEST_F(CommandProcessor, TextureObjectPacketDirtiesOnlyOnChange) {
  const std::uintptr_t img = CORVATH_GUEST_BASE + 0x400000;
  // The version is the one field that varies between calls, so a difference between two loads can
  // come from nothing else.
  auto load = [&](std::uint32_t version) {
    return Stream().ext(0x0030).u8(1).u64(img).u32(64).u32(32).u32(6).u32(2).u8(1).u32(77).u32(version);
  };
  gxtest::run(load(1));
  const GXTexObj_& t = g_gxState.loadedTextures[1];
  EXPECT_EQ(t.data, reinterpret_cast<const void*>(img));
  EXPECT_EQ(t.width, 64u);
  EXPECT_EQ(t.height, 32u);
  EXPECT_EQ(t.format, 6u);
  EXPECT_EQ(t.tlut, 2u);
  EXPECT_EQ(t.id, 77u);
  EXPECT_EQ(t.flags & 1, 1);
  g_gxState.stateDirty = false;
  gxtest::run(load(1));
  EXPECT_FALSE(g_gxState.stateDirty);
  // The same pointer and id with a new version counts as a change.
  gxtest::run(load(2));
  EXPECT_TRUE(g_gxState.stateDirty);
  // Eviction marks the object stale; loading it again clears the mark and dirties.
  gxtest::run(Stream().ext(0x0032).u32(77));
  EXPECT_EQ(t.flags & 0x80, 0x80);
  g_gxState.stateDirty = false;
  // Equal to the previous load in each field; without the stale mark it would leave the state
  // clean.
  gxtest::run(load(2));
  EXPECT_TRUE(g_gxState.stateDirty);
  EXPECT_EQ(t.flags & 0x80, 0);
  // Texture maps are 0-7; a larger one is ignored.
  gxtest::run(Stream().ext(0x0030).u8(9).u64(img).u32(1).u32(1).u32(0).u32(0).u8(0).u32(1).u32(1).bp(0x41, 1));
  // The packet for map 9 is still read to its end, or this write would be decoded from the wrong
  // byte.
  EXPECT_EQ(g_gxState.blendMode, 1u);
}

TEST_F(CommandProcessor, TlutPacketAndItsEviction) {
  const std::uintptr_t pal = CORVATH_GUEST_BASE + 0x800000;
  // 0x80 is the stale mark. Loading a palette clears it and keeps the low bit, so 0x81 becomes
  // 0x01.
  g_gxState.tluts[4].flags = 0x81;
  gxtest::run(Stream().ext(0x0031).u8(4).u64(pal).u32(2).u16(256).u32(0x1234).u32(0x80000002));
  const TlutSlot& t = g_gxState.tluts[4];
  EXPECT_EQ(t.data, reinterpret_cast<const void*>(pal));
  EXPECT_EQ(t.format, 2u);
  EXPECT_EQ(t.numEntries, 256);
  EXPECT_EQ(t.identity, 0x1234u);
  EXPECT_EQ(t.repointId, 0x80000002u);
  EXPECT_EQ(t.flags, 0x01);
  // The slot is found by its identity, 0x1234, and gets the stale mark back with its other flag
  // untouched.
  gxtest::run(Stream().ext(0x0033).u32(0x1234));
  EXPECT_EQ(t.flags, 0x81);
}

TEST_F(CommandProcessor, RenderSpaceAndDebugPackets) {
  Stream s;
  s.ext(0x0001).f32(1).f32(2).f32(300).f32(400).f32(0).f32(1);
  // The scissor position is signed, so 0xFFFFFFFF is x = -1.
  s.ext(0x0002).u32(0xFFFFFFFF).u32(2).u32(3).u32(4);
  // 0x0020 and 0x0022 carry a string with a 16-bit length, which may be 0, while 0x0021 and 0x0035
  // have no payload. A wrong length for one of them would throw off the BP write that follows.
  // None of the four adds a device command.
  s.ext(0x0020).u16(3).u8('a').u8('b').u8('c').ext(0x0022).u16(0).ext(0x0021).ext(0x0035);
  s.bp(0x41, 1);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_EQ(g_gxState.renderViewport, (halden::webgpu::Viewport{1, 2, 300, 400, 0, 1}));
  EXPECT_EQ(g_gxState.renderScissor, (halden::gfx::ClipRect{-1, 2, 3, 4}));
  EXPECT_EQ(g_gxState.blendMode, 1u);
  ASSERT_EQ(dev.commands.size(), 2u);
  EXPECT_EQ(dev.commands[0].kind, gxtest::Command::Viewport);
  EXPECT_EQ(dev.commands[1].kind, gxtest::Command::Scissor);
  const std::vector<std::uint8_t> text = {0x00, 0x03, 'x', 'y', 'z'};
  std::uint32_t pos = 0;
  // The position moves past the two length bytes and the three characters, to 5.
  EXPECT_EQ(fifo::read_string(text.data(), pos, 5, true), "xyz");
  EXPECT_EQ(pos, 5u);
}

TEST_F(CommandProcessor, InvalidateVertexCacheForgetsVertexArraysOnly) {
  // Each array is made to look uploaded, so the loops at the end can tell which were forgotten:
  // positions to texture 7 drop to 0, matrix and light arrays keep 9.
  for (auto& a : g_gxState.arrays) a.uploadedRange = 9;
  const u32 epoch = g_arrayUploadEpoch;
  g_gxState.stateDirty = false;
  gxtest::run(std::vector<std::uint8_t>{0x48});
  EXPECT_EQ(g_arrayUploadEpoch, epoch + 1);
  EXPECT_TRUE(g_gxState.stateDirty);
  for (unsigned a = GX_VA_POS; a <= GX_VA_TEX7; ++a) EXPECT_EQ(g_gxState.arrays[a].uploadedRange, 0u);
  for (unsigned a = GX_POS_MTX_ARRAY; a <= GX_LIGHT_ARRAY; ++a) EXPECT_EQ(g_gxState.arrays[a].uploadedRange, 9u);
}

// A refused draw leaves everything before it applied and resumes exactly once.
TEST_F(CommandProcessor, RefusedDrawResumesAtItsOpcode) {
  Stream s;
  position_format(s).draw(0x90, 3, 36).bp(0x41, 1);
  // The offset of the second draw's opcode, where the refused decode must stop.
  const std::uint32_t third = std::uint32_t(s.bytes.size());
  s.draw(0x90, 3, 36).bp(0x41, 2);
  // Room for one draw of 3 * 12 bytes, so the second is refused.
  dev.vertexCapacity = 36;
  const std::uint32_t n = gxtest::run(s);
  EXPECT_EQ(n, third);
  EXPECT_EQ(g_gxState.blendMode, 1u);
  EXPECT_EQ(dev.draws().size(), 1u);
  dev.split_staging_batch();
  // With a new batch the rest decodes from that opcode. Two records in total show that no draw was
  // lost or repeated.
  EXPECT_EQ(fifo::process(s.bytes.data() + n, std::uint32_t(s.bytes.size()) - n, true), s.bytes.size() - n);
  EXPECT_EQ(dev.draws().size(), 2u);
  EXPECT_EQ(g_gxState.blendMode, 2u);
}

TEST_F(CommandProcessor, DrawsBelowThePrimitiveMinimumAreSteppedOver) {
  // Two vertices are too few for quads, one for lines and none for points. One point and two line
  // vertices are the smallest draws that get recorded.
  struct Case {
    std::uint8_t op;
    std::uint16_t count;
    bool drawn;
  } cases[] = {{0x80, 2, false}, {0xB8, 0, false}, {0xA8, 1, false}, {0xB8, 1, true}, {0xA8, 2, true}};
  for (const Case& c : cases) {
    gxtest::reset_gx();
    dev.commands.clear();
    Stream s;
    // A skipped draw still brings its vertex bytes, 24 for two vertices, and they must be stepped
    // over to reach the BP write.
    position_format(s).draw(c.op, c.count, 12u * c.count).bp(0x41, 1);
    EXPECT_EQ(gxtest::run(s), s.bytes.size());
    EXPECT_EQ(dev.draws().size(), c.drawn ? 1u : 0u) << int(c.op);
    EXPECT_EQ(g_gxState.blendMode, 1u);
  }
}

TEST_F(CommandProcessor, VertexSizeFollowsTheDescriptor) {
  // desc0 and desc1 say whether an attribute is direct or indexed, fmt0 and fmt1 how it is stored.
  // An index takes 1 or 2 bytes whatever the format, and NBT3 takes three of them. In the third
  // row two S16 coordinates are 4 bytes and nine S8 normal components are 9.
  struct Case {
    std::uint32_t desc0, desc1, fmt0, fmt1;
    std::uint32_t size;
  } cases[] = {
      {1 | GX_DIRECT << 9, 0, 1 | GX_F32 << 1, 0, 13},                  // pn index + XYZ f32
      {GX_INDEX16 << 9 | GX_INDEX8 << 11, 0, 1u << 31, 0, 2 + 3},       // NBT3 normal by index
      {GX_DIRECT << 9 | GX_DIRECT << 11, 0, GX_S16 << 1 | 1u << 9 | GX_S8 << 10, 0, 4 + 9},
      {GX_DIRECT << 13 | GX_DIRECT << 15, 0, 1u << 13 | GX_RGBA8 << 14 | GX_RGB565 << 18, 0, 4 + 2},
      {0, GX_DIRECT | GX_INDEX16 << 14, 1u << 21 | GX_U16 << 22, 0, 4 + 2},
  };
  for (const Case& c : cases) {
    gxtest::reset_gx();
    gxtest::run(Stream().cp(0x50, c.desc0).cp(0x60, c.desc1).cp(0x70, c.fmt0).cp(0x80, c.fmt1));
    EXPECT_EQ(fifo::calculate_last_vtx_size(0), c.size);
    EXPECT_EQ(g_gxState.lastVtxFmt, 0u);
  }
  // A colour type outside the table stops the stream with a report.
  gxtest::reset_gx();
  Stream s;
  // Colour type 7 has no size, so the length of a vertex, and with it the end of the draw, cannot
  // be worked out.
  s.cp(0x50, GX_DIRECT << 13).cp(0x70, 7u << 14).draw(0x90, 3, 12).bp(0x41, 1);
  EXPECT_EQ(gxtest::run(s), s.bytes.size());
  EXPECT_EQ(g_gxState.blendMode, 0u);
  EXPECT_EQ(gxtest::log_lines_with("unsupported vertex format 0").size(), 1u);
}

TEST(CommandProcessorFresh, MergeSuspectsFindSilentChanges) {
  if (!in_fresh_process("CommandProcessorFresh.MergeSuspectsFindSilentChanges",
                        {"PIRROW_MERGE_SUSPECTS=1"}))
    return;
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  g_gxState.stateDirty = false;
  gxtest::run(Stream().bp(0x23, 5));  // mirror only: the state stays clean
  EXPECT_EQ(fifo::g_mergeSuspects, std::vector<u32>{0x23});
  // The same word again changes nothing, so it is not listed a second time.
  gxtest::run(Stream().bp(0x23, 5));
  EXPECT_EQ(fifo::g_mergeSuspects.size(), 1u);
  GXApplyBPReg(0x44, 1);  // field mask: no marks either
  ASSERT_EQ(fifo::g_mergeSuspects.size(), 2u);
  // Entries made through GXApplyBPReg have 0x100 added to the register number: 0x44 is listed as
  // 0x144.
  EXPECT_EQ(fifo::g_mergeSuspects[1], 0x144u);
  gxtest::run(Stream().bp(0x41, 1));  // dirties: not a suspect
  EXPECT_EQ(fifo::g_mergeSuspects.size(), 2u);
  // A draw reports what is pending when it merges, and empties the list either way.
  Stream draws;
  position_format(draws).draw(0x90, 3, 36);
  gxtest::run(draws);
  // The first draw has no earlier record to join, yet it empties the list.
  EXPECT_TRUE(fifo::g_mergeSuspects.empty());
  gxtest::run(Stream().bp(0x24, 9));
  ASSERT_EQ(fifo::g_mergeSuspects.size(), 1u);
  // The report goes to stderr and not to the captured log.
  testing::internal::CaptureStderr();
  Stream more;
  more.draw(0x90, 3, 36);
  gxtest::run(more);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dev.draws().size(), 1u);  // merged
  EXPECT_NE(err.find("[mergesuspect] BP 0x24 changed without dirtying, then a draw merged"), std::string::npos) << err;
  EXPECT_TRUE(fifo::g_mergeSuspects.empty());
}

TEST(CommandProcessorFresh, NoMergeSwitchAndArrayReuse) {
  if (!in_fresh_process("CommandProcessorFresh.NoMergeSwitchAndArrayReuse", {"PIRROW_NO_MERGE=1", "ARRAY_REUSE=1"}))
    return;
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  static const float kPositions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  register_renderer_memory(kPositions, sizeof(kPositions));
  Stream s;
  // Positions are indexed by one byte, so three vertices take three bytes per draw. The floats are
  // in host order, hence the little-endian flag.
  s.cp(0x50, GX_INDEX8 << 9).cp(0x70, 1 | GX_F32 << 1).array_base(0, kPositions, sizeof(kPositions), true);
  s.draw(0x90, 3, 3).draw(0x90, 3, 3);
  gxtest::run(s);
  unregister_renderer_memory(kPositions);
  ASSERT_EQ(dev.draws().size(), 2u);  // every draw its own record
  // The array was staged once and both draws read the same range.
  EXPECT_EQ(dev.storage.size(), sizeof(kPositions));
}

TEST_F(CommandProcessor, LittleEndianStreams) {
  // Byte order applies within a word: 18 10 00 00 is 0x00001018, a load of one word to 0x1018. Its
  // value 0x1B is 27, a matrix row, and 27 / 3 is matrix 9. The BP bytes 01 00 00 41 are
  // 0x41000001.
  const std::vector<std::uint8_t> bytes = {0x10, 0x18, 0x10, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00,
                                           0x61, 0x01, 0x00, 0x00, 0x41};
  EXPECT_EQ(fifo::process(bytes.data(), std::uint32_t(bytes.size()), false), bytes.size());
  EXPECT_EQ(g_gxState.currentPnMtx, 9u);
  EXPECT_EQ(g_gxState.blendMode, 1u);
}

TEST_F(CommandProcessor, DecodeTimeIsCounted) {
  // Both counters run on through the process, so the checks look at how far they grow.
  const u64 total = fifo::g_statProcessTotalNanos.load();
  const u64 draws = fifo::g_statDraws.load();
  Stream s;
  position_format(s);
  for (int i = 0; i < 200; ++i) s.draw(0x90, 3, 36);
  gxtest::run(s);
  EXPECT_GT(fifo::g_statProcessTotalNanos.load(), total);
  // Like draws in a row may share one record, but each of the 200 packets is counted.
  EXPECT_EQ(fifo::g_statDraws.load(), draws + 200);
}
