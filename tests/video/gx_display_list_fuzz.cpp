// Arbitrary list bytes in guest memory, some ending at MEM1's end, with
// arbitrary vertex state and arrays: every walk and the call itself must not
// crash, and only guest memory is read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_test_device.h"
#include "tests/video/gx_bridge_test_support.h"

// Input: eight CP writes of the vertex state (a register byte and a word each),
// a place byte, then the list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gxtest::TestDevice* dev = video_test::FuzzDevice();
  if (size < 41) return 0;
  g_haldenFrameActive = true;
  dev->commands.clear();
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t* w = data + 5 * i;
    GxCpDecode::ApplyCpRegWrite(w[0], uint32_t(w[1]) << 24 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 8 | w[4]);
  }
  const uint8_t place = data[40];
  const uint8_t* list = data + 41;
  const uint32_t n = uint32_t(std::min<size_t>(size - 41, 0x10000));
  // The last places put the list's end at MEM1's end, so any read past it faults.
  const uint32_t address = place >= 0xF0 ? 0x81800000u - n : 0x80500000u + 0x1000u * place;
  if (n) std::memcpy(Memory::GetPointer(address, n), list, n);
  const uint8_t* host = n ? Memory::GetPointer(address, n) : nullptr;
  if (host) {
    std::vector<DlCpWrite> writes;
    DlScanCacheEntry e;
    const HleGxVertexStateSnapshot snapshot = CaptureGxVertexState();
    ScanDisplayListMaxIndices(host, n, e.maxIndex, e.indexUsed, e.xfMaxIndex, e.xfLoadBytes, e.xfUsed, &e.vtxFmt,
                              &e.mixedFormats, &e.hasNestedCall, &e.hasArrayCpWrite, &e.hasCpWrite, &writes);
    RestoreGxVertexState(snapshot);
    std::vector<uint8_t> flat;
    bool identity = true;
    FlattenDisplayList(host, n, place & 1, flat, &identity);
    RestoreGxVertexState(snapshot);
    DisplayListDrawFree(host, n);
    try {
      InterpretDisplayList(host, n);
    } catch (const Memory::AccessViolation&) {
    }
    RestoreGxVertexState(snapshot);
  }
  GX__CallDisplayList_80172f64(address, n);
  GX__CallDisplayList_80172f64(address, n);  // through the cache when it was stored
  GXDrawDone();
  return 0;
}
