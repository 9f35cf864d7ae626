// GX register state from arbitrary bytes, drawn through the real shader
// generator, pipeline creation and encoders on Dawn's Null device, whose
// validator sees every shader module, pipeline and pass. Any WebGPU error, a
// fatal log, or a pipeline key the generator was never meant to see fails.
//
// The input is records of seven bytes (kind, two bytes of register, four of
// value), applied after a plain baseline (one TEV stage passing the vertex
// colour, direct float positions and RGBA8 colours in format 0):
//   kind % 6 == 0  BP register (low register byte) = value
//              1  CP register (low register byte) = value
//              2  XF register 0x1000 + register % 0x58 = value
//              3  texture object on map register & 7: format register >> 8,
//                 (value & 63) + 1 by (value >> 6 & 63) + 1 texels, palette
//                 slot value >> 12 & 31, mipmaps value bit 17
//              4  palette slot (register & 0xFF) % 20: format register >> 8,
//                 (value & 255) + 1 entries
//              5  a draw with the state so far: opcode 0x80 | (register & 0x3F),
//                 value % 8 + 1 vertices
// and one quad in format 0 at the end.
#include <sys/mman.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "halden/guest_memory.h"
#include "halden/gfx/pipeline_cache.h"
#include "halden/gfx/pipeline_config.h"
#include "halden/gx/command_processor.h"
#include "tests/gx/gx_gpu_device.h"

namespace {

namespace gx = halden::gx;

constexpr std::size_t kArrayBytes = 4096, kTextureBytes = 64 * 64 * 4 * 2, kPaletteBytes = 512;

struct Guest {
  std::uint8_t* arrays;    // twelve arrays of kArrayBytes
  std::uint8_t* textures;  // eight maps of kTextureBytes
  std::uint8_t* palettes;  // twenty palettes of kPaletteBytes
};

// The whole reservation is readable and writable (copies land anywhere in it);
// arrays, texels and palettes hold a fixed pattern at its start.
Guest guest_memory() {
  const halden::HostRange g = halden::guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), g.size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "guest memory reservation is taken\n");
    std::abort();
  }
  auto* base = static_cast<std::uint8_t*>(p) + 0x10000;
  const std::size_t used = 12 * kArrayBytes + 8 * kTextureBytes + 20 * kPaletteBytes;
  for (std::size_t i = 0; i < used; ++i) base[i] = std::uint8_t(i * 37 + (i >> 8) * 11 + 5);
  // Positions in the arrays: a run of small floats every 12 bytes.
  for (std::size_t i = 0; i + 12 <= kArrayBytes; i += 12)
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t f = std::bit_cast<std::uint32_t>(float((i / 12) % 17) * 0.25f - 2.0f + float(k));
      for (int b = 0; b < 4; ++b) base[i + 4 * k + b] = std::uint8_t(f >> (24 - 8 * b));
    }
  return {base, base + 12 * kArrayBytes, base + 12 * kArrayBytes + 8 * kTextureBytes};
}

// Only the fatal line is worth a word: it ends the input's run.
void quiet_log(HaldenLogLevel level, const char* module, const char* text, std::size_t n) {
  if (level >= HALDEN_LOG_FATAL) std::fprintf(stderr, "[%s] %.*s\n", module, int(n), text);
}

gxtest::Stream baseline(const Guest& g) {
  gxtest::Stream s;
  s.bp(0x00, 1u << 4);                                  // one stage, one channel, no texgens, no culling
  s.bp(0xC0, 15u << 12 | 15u << 8 | 15u << 4 | 10u | 1u << 19);  // colour = rasterised colour
  s.bp(0xC1, 7u << 13 | 7u << 10 | 7u << 7 | 5u << 4 | 1u << 19);  // alpha = rasterised alpha
  s.bp(0x28, 0);                                        // stage 0: no map, COLOR0A0
  s.bp(0x40, 0);                                        // no depth test
  s.bp(0x41, 1u << 3 | 1u << 4);                        // colour and alpha writes
  s.bp(0xF3, 7u << 16 | 7u << 19);                      // alpha test always passes
  s.bp(0x20, 342u << 12 | 342u);                        // scissor 64 x 64
  s.bp(0x21, (342u + 63) << 12 | (342u + 63));
  s.cp(0x50, 1u << 9 | 1u << 13);                       // direct position and colour 0
  s.cp(0x60, 0);
  s.cp(0x70, 1u | 4u << 1 | 1u << 13 | 5u << 14);       // XYZ f32, RGBA8
  s.xf(0x1009, {1});
  s.xf(0x100E, {1});                                    // colour 0 and alpha 0 from the vertex
  s.xf(0x1010, {1});
  s.xf(0x103F, {0});
  s.xf(0x1018, {0});
  s.xff(0x0000, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});  // position matrix 0: identity
  s.xff(0x101A, {32, -32, 16777215, 342 + 32, 342 + 32, 16777215});
  s.xff(0x1020, {1.0f / 32, -1, -1.0f / 32, 1, -0.5f, -0.5f});
  s.xf(0x1026, {1});                                    // orthographic
  for (std::uint32_t a = 0; a < 12; ++a) {
    s.array_base(a, g.arrays + a * kArrayBytes, kArrayBytes, false);
    s.cp(std::uint8_t(0xB0 + a), 12);
  }
  return s;
}

// A draw of `count` vertices in the format the state gives it; the vertex bytes
// are a pattern (indices stay small, floats mostly finite).
void draw(std::uint8_t opcode, std::uint16_t count) {
  const std::uint32_t size = gx::fifo::calculate_last_vtx_size(opcode & 7);
  gxtest::Stream s;
  s.u8(opcode).u16(count);
  for (std::uint32_t v = 0; v < count; ++v)
    for (std::uint32_t k = 0; k < size; ++k) s.u8(std::uint8_t(k % 4 == 0 ? 0x3F : (v * 7 + k * 13) & 0x3F));
  gxtest::run(s);
}

// The record populate_pipeline_config makes from the state: the generator's
// input, which must be one it supports.
void check_pipeline_key(std::uint8_t opcode) {
  if (gx::g_gxState.vtxDesc[GX_VA_POS] == GX_NONE) return;  // left out, never keyed
  static constexpr GXPrimitive kPrim[8] = {GX_QUADS, GX_QUADS, GX_TRIANGLES, GX_TRIANGLESTRIP,
                                           GX_TRIANGLEFAN, GX_LINES, GX_LINESTRIP, GX_POINTS};
  alignas(gx::PipelineConfig) unsigned char storage[sizeof(gx::PipelineConfig)] = {};
  auto* config = new (storage) gx::PipelineConfig;
  gx::populate_pipeline_config(*config, kPrim[(opcode >> 3) & 7], opcode & 7);
  if (!gx::validate_pipeline_config(*config)) {
    std::fprintf(stderr, "the GX state gives a pipeline key the generator does not support\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Guest guest = guest_memory();
  static std::unique_ptr<gxtest::GpuDevice> dev = [] {
    auto d = gxtest::GpuDevice::Open(WGPUBackendType_Null, 64, 64);
    d->fbWidth = d->renderWidth = 64;
    d->fbHeight = d->renderHeight = 64;
    return d;
  }();
  // Compiled shaders are kept for the program's life; a fuzzer makes more
  // than fit in memory, so they go every few hundred inputs.
  static unsigned inputs = 0;
  if (++inputs % 256 == 0) {
    halden::gfx::shutdown_pipeline_cache();
    gx::clear_shader_module_cache();
  }
  gxtest::reset_gx();
  halden::set_log_level(HALDEN_LOG_WARNING);
  halden::set_log_callback(quiet_log);
  dev->begin_frame();
  gxtest::run(baseline(guest));

  for (std::size_t i = 0; i + 7 <= size; i += 7) {
    const std::uint8_t kind = data[i] % 6;
    const std::uint16_t reg = std::uint16_t(data[i + 1] << 8 | data[i + 2]);
    const std::uint32_t value =
        std::uint32_t(data[i + 3]) << 24 | std::uint32_t(data[i + 4]) << 16 | std::uint32_t(data[i + 5]) << 8 | data[i + 6];
    gxtest::Stream s;
    switch (kind) {
      case 0: s.bp(reg & 0xFF, value); break;
      case 1: s.cp(std::uint8_t(reg), value); break;
      case 2: s.xf(std::uint16_t(0x1000 + reg % 0x58), {value}); break;
      case 3: {
        const std::uint8_t map = reg & 7;
        s.ext(0x0030).u8(map).u64(reinterpret_cast<std::uintptr_t>(guest.textures + map * kTextureBytes));
        s.u32((value & 63) + 1).u32((value >> 6 & 63) + 1).u32(reg >> 8).u32(value >> 12 & 31);
        s.u8(value >> 17 & 1).u32(value).u32(0);
        break;
      }
      case 4: {
        const std::uint8_t slot = (reg & 0xFF) % 20;
        s.ext(0x0031).u8(slot).u64(reinterpret_cast<std::uintptr_t>(guest.palettes + slot * kPaletteBytes));
        s.u32(reg >> 8).u16(std::uint16_t((value & 255) + 1)).u32(value).u32(0);
        break;
      }
      default: {
        const std::uint8_t opcode = 0x80 | (reg & 0x3F);
        check_pipeline_key(opcode);
        draw(opcode, std::uint16_t(value % 8 + 1));
        continue;
      }
    }
    gxtest::run(s);
  }
  check_pipeline_key(0x80);
  draw(0x80, 4);
  dev->end_frame();
  const std::vector<std::string> errors = dev->take_errors();
  for (const std::string& e : errors) std::fprintf(stderr, "WebGPU error: %s\n", e.c_str());
  if (!errors.empty()) std::abort();
  return 0;
}
