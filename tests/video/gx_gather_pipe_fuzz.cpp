// Arbitrary bytes as gather-pipe stores and bursts over the mapped guest
// memory, with or without a raw-recorded guest list: only a guest memory fault
// may leave, and a recording never stores outside its list.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_test_device.h"
#include "tests/video/gx_bridge_test_support.h"

namespace {

constexpr uint32_t kList = 0x80300040;
constexpr uint32_t kListSize = 64;
constexpr uint32_t kGuard = 64;

void FillGuards(uint8_t value) {
  std::memset(Memory::GetPointer(kList - kGuard, kGuard), value, kGuard);
  std::memset(Memory::GetPointer(kList + kListSize, kGuard), value, kGuard);
}

bool GuardsIntact(uint8_t value) {
  for (uint32_t at : {kList - kGuard, kList + kListSize}) {
    const uint8_t* p = Memory::GetPointer(at, kGuard);
    for (uint32_t i = 0; i < kGuard; ++i)
      if (p[i] != value) return false;
  }
  return true;
}

}  // namespace

// Input: a flags byte (bit 0: record raw into a 64-byte guest list), then
// operations: a kind byte (low two bits: 8-, 16-, 32-bit store or burst), its
// value bytes, and for a burst a length byte and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gxtest::TestDevice* dev = video_test::FuzzDevice();
  static const HleGxState initial = g_hleGxState;
  if (size == 0) return 0;
  g_hleGxState = initial;
  g_haldenFrameActive = true;
  dev->commands.clear();
  dev->vertices.clear();
  dev->batchUsed = 0;
  GXInit(nullptr, 0);
  const bool record = data[0] & 1;
  FillGuards(0xA5);
  g_dlRecordState = {};
  if (record) BeginDisplayListRecording(kList, kListSize);
  try {
    size_t at = 1;
    while (at < size) {
      const uint8_t kind = data[at++] & 3;
      const size_t need = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 1;
      if (size - at < need) break;
      const uint8_t* p = data + at;
      at += need;
      switch (kind) {
        case 0: GX_HLE_FIFO_Write8(p[0]); break;
        case 1: GX_HLE_FIFO_Write16(uint16_t(p[0] << 8 | p[1])); break;
        case 2: GX_HLE_FIFO_Write32(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); break;
        default: {
          const size_t n = p[0] < size - at ? p[0] : size - at;
          GX_HLE_FIFO_WriteBurst(data + at, uint32_t(n));
          at += n;
          break;
        }
      }
    }
    GXDrawDone();
  } catch (const Memory::AccessViolation&) {
  }
  g_dlRecordState = {};
  if (!GuardsIntact(0xA5)) __builtin_trap();
  return 0;
}
