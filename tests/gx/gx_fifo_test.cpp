/*
 * Writes GX command bytes into the FIFO, drains it, and checks the bytes left over, the decoded
 * register state and the commands recorded by a test device. Bytes go either to the growable
 * command buffer or, between begin_display_list and end_display_list, to the caller's memory. The
 * FIFO and g_gxState are global, so tests reset them before use, and a stream that draws first
 * sets its vertex format. The failure tests compare what a drain keeps after a draw too large for
 * a batch with what it keeps after any other exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "halden/gx/gx_fifo.h"
#include "tests/gx/gx_test_device.h"

using namespace halden::gx;
namespace f = halden::gx::fifo;
using gxtest::Stream;

namespace {

// dev is constructed before SetUp runs, so reset_gx finds the device in place. Each test gets a
// new fixture, hence fresh counters and an empty command list.
class Fifo : public ::testing::Test {
 protected:
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::TestDevice dev;
};

void append(const Stream& s) { f::write_bytes(s.bytes.data(), std::uint32_t(s.bytes.size())); }

// One direct position of three F32 components makes a vertex 12 bytes, so the draws below pass 36
// bytes for three vertices and 72 for six.
Stream position_format() {
  Stream s;
  s.cp(0x50, GX_DIRECT << 9).cp(0x70, 1 | GX_F32 << 1);
  return s;
}

}  // namespace

TEST_F(Fifo, GrowsOnlyWhenFullAndAtLeastDoubles) {
  EXPECT_EQ(f::detail::sBufferCapacity, 65536u);
  EXPECT_EQ(f::get_buffer_size(), 0u);
  std::vector<std::uint8_t> big(200000, 0);
  f::write_bytes(big.data(), 65536);
  EXPECT_EQ(f::detail::sBufferCapacity, 65536u);
  f::write_u8(0);
  EXPECT_EQ(f::detail::sBufferCapacity, 131072u);
  EXPECT_EQ(f::get_buffer_size(), 65537u);

  f::init();
  // Doubling 65536 would give only 131072, so the capacity becomes the 200000 bytes needed.
  f::write_bytes(big.data(), 200000);
  EXPECT_EQ(f::detail::sBufferCapacity, 200000u);
  EXPECT_EQ(f::get_buffer_size(), 200000u);
}

TEST_F(Fifo, WritesAreBigEndian) {
  // The writes start at offsets 0, 2 and 6, so the two wider values are also unaligned.
  f::write_u16(0x1234);
  f::write_u32(0x56789ABC);
  f::write_u64(0x0102030405060708ull);
  const auto* p = static_cast<const std::uint8_t*>(f::get_buffer_data());
  const std::vector<std::uint8_t> got(p, p + f::get_buffer_size());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Fifo, DrainOfAnEmptyBufferStillWaitsForTheFrameWorker) {
  f::drain();
  EXPECT_EQ(dev.waits, 1);
  EXPECT_TRUE(dev.commands.empty());
}

// After the first item that does not fit, nothing more enters the list: a list
// with a hole in it would decode garbage.
TEST_F(Fifo, DisplayListOverflowStopsWriting) {
  std::vector<std::uint8_t> dl(64, 0xEE);
  const std::vector<std::uint8_t> sixty(60, 0x11);
  f::write_u8(0x99);  // already in the command buffer; stays there
  f::begin_display_list(dl.data(), 64);
  f::write_bytes(sixty.data(), 60);
  f::write_u64(0x2222222222222222ull);
  // Four bytes are still free and this write would fit exactly, but the refused eight-byte write
  // has already closed the list.
  f::write_u32(0x33333333);
  EXPECT_EQ(f::get_buffer_size(), 1u);
  EXPECT_TRUE(f::in_display_list());
  EXPECT_EQ(f::end_display_list(), 64u);
  EXPECT_FALSE(f::in_display_list());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(dl[i], 0x11);
  for (int i = 60; i < 64; ++i) EXPECT_EQ(dl[i], 0) << i;
  EXPECT_EQ(gxtest::log_lines_with("overflowed").size(), 1u);
}

TEST_F(Fifo, EndDisplayListPadsToThirtyTwo) {
  std::vector<std::uint8_t> dl(100, 0xEE);
  const std::vector<std::uint8_t> body(33, 0x11);
  f::begin_display_list(dl.data(), 100);
  f::write_bytes(body.data(), 33);
  EXPECT_EQ(f::end_display_list(), 64u);
  for (int i = 33; i < 64; ++i) EXPECT_EQ(dl[i], 0);
  EXPECT_EQ(dl[64], 0xEE);

  std::vector<std::uint8_t> empty(32, 0xEE);
  f::begin_display_list(empty.data(), 32);
  EXPECT_EQ(f::end_display_list(), 0u);
  EXPECT_EQ(empty[0], 0xEE);

  // The padding stops at the end of a buffer that is not a multiple of 32.
  std::vector<std::uint8_t> odd(41, 0xEE);
  // The list is told of 40 bytes out of 41, so the last one shows whether the padding runs past
  // the end.
  f::begin_display_list(odd.data(), 40);
  f::write_bytes(body.data(), 33);
  EXPECT_EQ(f::end_display_list(), 64u);
  EXPECT_EQ(odd[39], 0);
  EXPECT_EQ(odd[40], 0xEE);
  EXPECT_TRUE(gxtest::log_lines_with("overflowed").empty());
}

TEST_F(Fifo, DrainSplitsAtARefusedDrawAndDecodesEverythingOnce) {
  Stream s = position_format();
  s.draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36).bp(0x41, 2).draw(0x90, 3, 36);
  // One triangle fills the batch, so the second and third draws each need a split. The BP writes
  // between them change the blend mode.
  dev.vertexCapacity = 36;
  append(s);
  f::drain();
  EXPECT_EQ(f::get_buffer_size(), 0u);
  EXPECT_EQ(dev.splits, 2);
  EXPECT_EQ(dev.draws().size(), 3u);
  EXPECT_EQ(g_gxState.blendMode, 2u);
  // Draw, split, draw, split, draw.
  std::vector<int> kinds;
  for (const auto& c : dev.commands) kinds.push_back(c.kind);
  using C = gxtest::Command;
  EXPECT_EQ(kinds, (std::vector<int>{C::Draw, C::Split, C::Draw, C::Split, C::Draw}));
}

// A draw that no batch can hold is reported once; what came before it is not
// decoded again and what follows it reaches the next drain.
TEST_F(Fifo, OversizedDrawDoesNotBlockLaterDrains) {
  Stream s = position_format();
  s.draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 6, 72).bp(0x41, 2);
  dev.vertexCapacity = 36;
  append(s);
  // 72 bytes exceed even an empty batch of 36, so splitting cannot help.
  EXPECT_THROW(f::drain(), halden::gfx::StagingCapacityError);
  EXPECT_EQ(dev.draws().size(), 1u);
  EXPECT_EQ(g_gxState.blendMode, 1u);
  EXPECT_EQ(f::get_buffer_size(), 5u);  // the BP write after the draw
  f::drain();
  EXPECT_EQ(dev.draws().size(), 1u);
  EXPECT_EQ(g_gxState.blendMode, 2u);
  EXPECT_EQ(f::get_buffer_size(), 0u);
}

namespace {
struct ThrowingDevice : gxtest::TestDevice {
  int pushes = 0;
  void push_draw_command(const DrawData& d) override {
    // Thrown before forwarding, so the failed draw is not recorded; a third push would succeed.
    if (++pushes == 2) throw std::runtime_error("device lost");
    TestDevice::push_draw_command(d);
  }
};
}  // namespace

TEST(FifoFailure, OtherErrorsConsumeTheBuffer) {
  ThrowingDevice dev;
  gxtest::reset_gx();
  Stream s = position_format();
  // State changes between the draws keep them from merging.
  s.draw(0x90, 3, 36).bp(0x41, 1).draw(0x90, 3, 36).bp(0x41, 2).draw(0x90, 3, 36);
  append(s);
  EXPECT_THROW(f::drain(), std::runtime_error);
  EXPECT_EQ(f::get_buffer_size(), 0u);
  // Nothing is left to decode, so the third draw never reaches the device.
  f::drain();
  EXPECT_EQ(dev.draws().size(), 1u);
}

TEST_F(Fifo, ClearBufferDiscardsWithoutDecoding) {
  append(Stream().bp(0x41, 1));
  f::clear_buffer();
  f::drain();
  EXPECT_EQ(g_gxState.blendMode, 0u);
}
