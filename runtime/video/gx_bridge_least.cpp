// Least forms of the GX replacements whose real bodies come with display-list
// calls, immediate-mode drawing and the bounding box: they keep translated
// code running and keep the gather pipe's assembler armed. The later bridge
// work replaces this file.
#include <cstdio>

#include "halden/gx/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

void GX__Begin_8016f0f0(uint32_t primitive, uint32_t format, uint32_t count) {
  if (g_dlRecordState.recording) {
    WriteDisplayListData((primitive | format) & 0xFF, 1);
    WriteDisplayListData(count & 0xFFFF, 2);
    return;
  }
  PushHleVtxStateToHost(format & 7, 20);
  HleGxState& s = g_hleGxState;
  s.fifoRead = s.fifoLen = 0;  // undecoded bytes are dropped
  s.skipRemaining = 0;
  s.StartPrimitive(primitive, format, count, count != 0);
}

// The list runs directly on the host; cached and interpreted runs come later.
void GX__CallDisplayList_80172f64(uint32_t list, uint32_t size) {
  if (!list || !size) return;
  const uint8_t* host = nullptr;
  try {
    host = Memory::GetPointer(list, size);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
  }
  if (!host) {
    static uint32_t logged = 0;
    if (logged < 30) {
      ++logged;
      std::fprintf(stderr, "[gx] [dldrop] list 0x%08X (%u bytes) not in guest memory\n", list, size);
    }
    return;
  }
  EnsureHaldenFrameActive();
  g_haldenFrameHadWork = true;
  GXCallDisplayList(host, size);
}

void QxmBBoxPosition(const float*, int) {}
void GX__ClearBoundingBox_8016fecc() {}
