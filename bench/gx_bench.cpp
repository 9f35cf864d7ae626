// Command processor decode throughput on a recorded mixed stream: register
// writes, matrix loads and indexed draws, as a frame of the game sends them.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gx/command_processor.h"
#include "halden/gx/gx_fifo.h"

namespace {

using namespace halden;

// A device whose staging batch never fills; vertices are copied as the real one does.
class BenchDevice : public gfx::DeviceServices {
 public:
  std::vector<std::uint8_t> staging = std::vector<std::uint8_t>(64 << 20);
  std::uint64_t used = 0;
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  // Looks at the vertex bytes alone, since this device stages nothing else.
  bool staging_has_space(const gfx::StagingNeed& n) override { return used + n.vertex <= staging.size(); }
  gfx::Range push_verts(const std::uint8_t* d, std::uint64_t n) override {
    std::memcpy(staging.data() + used, d, n);
    // The range must take the offset before used moves on, because it names where these bytes
    // begin.
    gfx::Range r{std::uint32_t(used), std::uint32_t(n)};
    used += n;
    return r;
  }
  // Rewinds to the start, so later pushes overwrite what was staged before.
  void split_staging_batch() override { used = 0; }
  void push_draw_command(const gx::DrawData&) override {}
  void set_viewport(const webgpu::Viewport&) override {}
  void set_scissor(const gfx::ClipRect&) override {}
  // Height sits in the upper 32 bits and width in the lower: 640 by 480.
  std::uint64_t get_render_target_size() override { return 480ull << 32 | 640; }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override { return 480ull << 32 | 640; }
  std::uint32_t current_frame() override { return 1; }
};

// Appends commands in the big-endian order the command processor reads; u32(0x12345678) adds 12 34
// 56 78.
struct Writer {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { u8(v >> 8); u8(v & 0xFF); }
  void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
  // The register number takes the top byte and the value is cut to 24 bits, so bp(0x41, 0x4F1)
  // becomes 61 41 00 04 F1.
  void bp(std::uint32_t reg, std::uint32_t v) { u8(0x61); u32(reg << 24 | (v & 0xFFFFFF)); }
  void cp(std::uint8_t reg, std::uint32_t v) { u8(0x08); u8(reg); u32(v); }
  void xf(std::uint16_t addr, const std::vector<std::uint32_t>& w) {
    u8(0x10);
    // The header holds the word count less one, so w must not be empty. Twelve words at address 36
    // give 0x000B0024.
    u32(std::uint32_t(w.size() - 1) << 16 | addr);
    for (std::uint32_t x : w) u32(x);
  }
};

std::vector<std::uint8_t> recorded_frame() {
  Writer w;
  // Indexed positions (16-bit) and colours (8-bit) in format 0: 3 bytes a vertex.
  w.cp(0x50, 3u << 9 | 2u << 13);
  w.cp(0x70, 1 | 3u << 1 | 8u << 4 | 1u << 13 | 5u << 14);
  // Array strides: 6 bytes for three 16-bit coordinates, and 4 for an RGBA8 colour on the next
  // line.
  w.cp(0xB0, 6);
  w.cp(0xB2, 4);
  for (int i = 0; i < 400; ++i) {
    // Flips a field of registers 0x40 and 0x41 from round to round; 0x41 gets 0x4F1, then 0x5F1.
    // Registers written in rotation get the same value whenever their turn returns, as the
    // rotation lengths are even.
    const std::uint32_t k = i & 1;
    std::vector<std::uint32_t> m(12);
    for (int j = 0; j < 12; ++j) m[j] = std::bit_cast<std::uint32_t>(float(i + j) * 0.25f);
    // Ten matrices of 12 words are filled in turn. Round 13 writes at address 36, and the index
    // sent next is 9, which counts rows of four words.
    w.xf(std::uint16_t((i % 10) * 12), m);                      // position matrix
    w.xf(0x1018, {std::uint32_t((i % 10) * 3)});                 // matrix index
    w.cp(0x30, std::uint32_t((i % 10) * 3));
    w.bp(0x28 + (i & 7), 0x3C0 | k);                             // TEV order
    w.bp(0xC0 + 2 * (i & 15), 0x08F0A0 | k << 4);                // colour stage
    w.bp(0xC1 + 2 * (i & 15), 0x08F070 | k << 4);                // alpha stage
    w.bp(0x41, 0x0004F1 | k << 8);                               // blend mode
    w.bp(0x40, 0x000017 ^ k << 4);                               // z mode
    // The mask applies to the next BP write alone, so it has to stand directly before register
    // 0x00; 0xF lets just the low four bits through.
    w.bp(0xFE, 0x00000F);
    w.bp(0x00, 0x000411 | k);                                    // gen mode under a mask
    w.u8(0x90);                                                  // 64 indexed triangles
    w.u16(192);
    for (int v = 0; v < 192; ++v) {
      // The largest index is 191 * 7 + 399 = 1736, well within 16 bits; the colour index stays
      // below 192 and fits a byte.
      w.u16(std::uint16_t(v * 7 + i));
      w.u8(std::uint8_t(v));
    }
  }
  return w.b;
}

void BM_CommandProcessorDecode(benchmark::State& state) {
  BenchDevice dev;
  gfx::DeviceServices* prev = gfx::set_device_services(&dev);
  gx::fifo::init();
  const std::vector<std::uint8_t> stream = recorded_frame();
  // An untimed pass proves that the whole stream is consumed and that it draws, so the loop cannot
  // measure a decoder that stopped early.
  if (gx::fifo::process(stream.data(), std::uint32_t(stream.size()), true) != stream.size() ||
      gx::fifo::g_statDraws.load() == 0) {
    state.SkipWithError("the recorded stream did not decode whole");
  }
  for (auto _ : state) {
    // Without the rewind the vertices of successive passes would pile up until staging_has_space
    // refused them.
    dev.used = 0;
    benchmark::DoNotOptimize(gx::fifo::process(stream.data(), std::uint32_t(stream.size()), true));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
  gfx::set_device_services(prev);
}
BENCHMARK(BM_CommandProcessorDecode);

}  // namespace
