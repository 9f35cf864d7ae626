// Arbitrary 32-byte texture objects, some straddling the end of MEM1, loaded
// into arbitrary maps between DMA reports and image rebinds: nothing may crash,
// and only guest memory is read.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_texture_objects.h"
#include "tests/gx/gx_test_device.h"
#include "tests/video/gx_bridge_test_support.h"

// Input: records of an op byte, a map byte, a place byte and 32 object bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gxtest::TestDevice* dev = video_test::FuzzDevice();
  g_haldenFrameActive = true;
  dev->commands.clear();
  for (size_t at = 0; size - at >= 35; at += 35) {
    const uint8_t op = data[at], map = data[at + 1], place = data[at + 2];
    // The last places straddle MEM1's end, so part of the object cannot be read.
    const uint32_t object = place >= 0xF8 ? 0x817FFFE0u + 4 * (place & 7) : 0x80400000u + 32 * place;
    const uint32_t readable = std::min<uint32_t>(32, 0x81800000u - object);
    std::memcpy(Memory::GetPointer(object, readable), data + at + 3, readable);
    switch (op & 3) {
      case 0: GX__LoadTexObj_80170f2c(object, map & 15); break;
      case 1:
        GxNotifyGuestRamDmaWrite(0x80000000u | (uint32_t(data[at + 3]) << 16), uint32_t(data[at + 4]) << 12);
        GX__LoadTexObj_80170f2c(object, map & 7);
        break;
      case 2:
        GX__InitTexObjData_QXM(object, 0x80000000u | uint32_t(data[at + 5]) << 16);
        GX__LoadTexObj_80170f2c(object, map & 7);
        break;
      default: GX__LoadTexObjPreLoaded_80170dc8(object, 0, map & 7); break;
    }
  }
  return 0;
}
