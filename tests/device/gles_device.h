// One headless OpenGL ES device (EGL surfaceless, llvmpipe) per test program.
#pragma once
#include "halden/webgpu/gpu_context.h"

namespace corvath::testing {
inline halden::webgpu::GpuContext& GlesDevice() {
  static halden::webgpu::GpuContext gpu = [] {
    halden::webgpu::ContextOptions opt;
    opt.backend = WGPUBackendType_OpenGLES;
    opt.featureLevel = WGPUFeatureLevel_Compatibility;
    return halden::webgpu::GpuContext::Create(opt);
  }();
  return gpu;
}
}  // namespace corvath::testing
