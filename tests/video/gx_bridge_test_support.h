// Shared by the tests and fuzz targets of the GX bridge: a fresh bridge over a
// fresh host GX, and the device the fuzz targets draw to.
#pragma once

#include <cstdint>

#include "halden/gx_api.h"
#include "halden/log.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_test_device.h"

namespace video_test {

// The mirror as at the first call, no recording, empty display-list caches, a frame open.
inline void ResetGxBridge() {
  static const HleGxState initial = g_hleGxState;
  g_hleGxState = initial;
  g_dlRecordState = {};
  ResetDisplayListCalls();
  GXInit(nullptr, 0);
  gxtest::reset_gx();
  g_haldenFrameActive = true;
  g_alphaCompareValid = true;
}

// Guest memory, a silent renderer log and a device with room for every vertex; made once.
inline gxtest::TestDevice* FuzzDevice() {
  static gxtest::TestDevice* dev = [] {
    Memory::Init(Memory::Config::WiiDefaults());
    halden::set_log_callback([](HaldenLogLevel, const char*, const char*, std::size_t) {});
    auto* d = new gxtest::TestDevice;
    d->vertexCapacity = ~std::uint64_t{0};
    return d;
  }();
  return dev;
}

}  // namespace video_test
