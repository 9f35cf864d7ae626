// Owning handle types for WebGPU objects: one reference each (a copy takes
// another with AddRef),
// released with the matching wgpu*Release when they go out of scope.
//
//   halden::webgpu::Buffer buf{wgpu.DeviceCreateBuffer(device, &desc)};
//   wgpu.QueueWriteBuffer(queue, buf.get(), 0, data, size);
//
// The explicit constructor adopts the reference the creating call returned;
// release() gives it back up without releasing. Creating any object needs
// LoadDawn() to have succeeded, so the destructors use that table.
#pragma once

#include <utility>

#include "halden/webgpu/dawn_loader.h"

namespace halden::webgpu {

template <typename T>
struct HandleRelease;

#define HALDEN_WGPU_HANDLE_RELEASE(Name)                                            \
  template <>                                                                       \
  struct HandleRelease<WGPU##Name> {                                                \
    static void Release(WGPU##Name h) { LoadedProcs().Name##Release(h); }           \
    static void AddRef(WGPU##Name h) { LoadedProcs().Name##AddRef(h); }             \
  };
HALDEN_WGPU_HANDLE_RELEASE(Instance)
HALDEN_WGPU_HANDLE_RELEASE(Adapter)
HALDEN_WGPU_HANDLE_RELEASE(Device)
HALDEN_WGPU_HANDLE_RELEASE(Queue)
HALDEN_WGPU_HANDLE_RELEASE(Buffer)
HALDEN_WGPU_HANDLE_RELEASE(Texture)
HALDEN_WGPU_HANDLE_RELEASE(TextureView)
HALDEN_WGPU_HANDLE_RELEASE(Sampler)
HALDEN_WGPU_HANDLE_RELEASE(ShaderModule)
HALDEN_WGPU_HANDLE_RELEASE(BindGroupLayout)
HALDEN_WGPU_HANDLE_RELEASE(BindGroup)
HALDEN_WGPU_HANDLE_RELEASE(PipelineLayout)
HALDEN_WGPU_HANDLE_RELEASE(RenderPipeline)
HALDEN_WGPU_HANDLE_RELEASE(CommandEncoder)
HALDEN_WGPU_HANDLE_RELEASE(CommandBuffer)
HALDEN_WGPU_HANDLE_RELEASE(RenderPassEncoder)
HALDEN_WGPU_HANDLE_RELEASE(ComputePipeline)
HALDEN_WGPU_HANDLE_RELEASE(ComputePassEncoder)
HALDEN_WGPU_HANDLE_RELEASE(Surface)
#undef HALDEN_WGPU_HANDLE_RELEASE

template <typename T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T raw) : raw_(raw) {}
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.raw_, nullptr));
    return *this;
  }
  // A copy holds a reference of its own.
  Handle(const Handle& other) : raw_(other.raw_) {
    if (raw_) HandleRelease<T>::AddRef(raw_);
  }
  Handle& operator=(const Handle& other) {
    if (this != &other) {
      if (other.raw_) HandleRelease<T>::AddRef(other.raw_);
      reset(other.raw_);
    }
    return *this;
  }
  ~Handle() { reset(); }

  T get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

  // Releases the held object (if any) and adopts `raw`.
  void reset(T raw = nullptr) {
    if (raw_) HandleRelease<T>::Release(raw_);
    raw_ = raw;
  }
  // Hands the reference to the caller, who must release it.
  [[nodiscard]] T release() { return std::exchange(raw_, nullptr); }

 private:
  T raw_ = nullptr;
};

using Instance = Handle<WGPUInstance>;
using Adapter = Handle<WGPUAdapter>;
using Device = Handle<WGPUDevice>;
using Queue = Handle<WGPUQueue>;
using Buffer = Handle<WGPUBuffer>;
using Texture = Handle<WGPUTexture>;
using TextureView = Handle<WGPUTextureView>;
using Sampler = Handle<WGPUSampler>;
using ShaderModule = Handle<WGPUShaderModule>;
using BindGroupLayout = Handle<WGPUBindGroupLayout>;
using BindGroup = Handle<WGPUBindGroup>;
using PipelineLayout = Handle<WGPUPipelineLayout>;
using RenderPipeline = Handle<WGPURenderPipeline>;
using CommandEncoder = Handle<WGPUCommandEncoder>;
using CommandBuffer = Handle<WGPUCommandBuffer>;
using RenderPassEncoder = Handle<WGPURenderPassEncoder>;
using ComputePipeline = Handle<WGPUComputePipeline>;
using ComputePassEncoder = Handle<WGPUComputePassEncoder>;
using Surface = Handle<WGPUSurface>;

}  // namespace halden::webgpu
