// Our own declarations of the subset of the webgpu.h C API that we call in
// Dawn's libwebgpu_wrapper.so (bun-webgpu-linux-x64 0.1.7, Dawn of June 2025).
// No header ships with that library, so the types below follow its binary
// layout on x86-64 Linux; every struct carries compile-time size and offset
// checks. Names follow upstream webgpu.h so its documentation applies.
//
// Nothing here is linked: the functions are reached through the table in
// dawn_loader.h, filled by dlopen/dlsym. To call a new function, add its
// struct(s) here with their checks and one line to HALDEN_WGPU_PROCS.
//
// Where this build differs from current upstream headers (and from the
// bun-webgpu tables), the binary wins; those spots are marked "this build".
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Conventions
// ---------------------------------------------------------------------------

using WGPUBool = uint32_t;
using WGPUFlags = uint64_t;

// Booleans cross the C interface as 32-bit integers. Declaring such a struct field as C++ bool
// would shrink it to one byte and leave the neighbouring bytes undefined when the library reads
// all four.
inline constexpr WGPUBool WGPU_TRUE = 1;
inline constexpr WGPUBool WGPU_FALSE = 0;
// All bits set, so length 0 stays free for a real empty string. Code that reads a length must test
// for this value before using it as a byte count, because adding even 1 to it wraps to 0.
inline constexpr size_t WGPU_STRLEN = SIZE_MAX;
// Typed size_t because the mapping functions take size_t offsets and sizes. WGPU_WHOLE_SIZE is its
// uint64_t counterpart for bindings and vertex or index ranges. Both have the same 64 bits on
// x86-64, but keep to the one that matches the parameter.
inline constexpr size_t WGPU_WHOLE_MAP_SIZE = SIZE_MAX;
inline constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;
// For the 64-bit limits in WGPULimits, which are the two binding sizes and maxBufferSize. Putting
// the 32-bit marker into one of those fields gives 4294967295, which reads as a real request for
// that many bytes and not as "undefined".
inline constexpr uint64_t WGPU_LIMIT_U64_UNDEFINED = UINT64_MAX;
inline constexpr uint32_t WGPU_LIMIT_U32_UNDEFINED = 0xFFFFFFFFu;
// Zero in a texture view descriptor is a count of no layers and not "the rest", so a
// zero-initialised descriptor needs this marker or a real count written in. The same holds for the
// mip level marker below.
inline constexpr uint32_t WGPU_ARRAY_LAYER_COUNT_UNDEFINED = 0xFFFFFFFFu;
inline constexpr uint32_t WGPU_MIP_LEVEL_COUNT_UNDEFINED = 0xFFFFFFFFu;
// Marks bytesPerRow or rowsPerImage as not given, which works only where the copy is small enough
// not to need the value, such as rowsPerImage with a single image.
inline constexpr uint32_t WGPU_COPY_STRIDE_UNDEFINED = 0xFFFFFFFFu;
// Zero would name the first slice of a 3D texture, so "no slice" needs a value outside the usable
// range. A zero-initialised colour attachment therefore says "slice 0" until this is stored.
inline constexpr uint32_t WGPU_DEPTH_SLICE_UNDEFINED = 0xFFFFFFFFu;
// As with depth slices, index 0 is a real query, so absence has to be spelled with a value that no
// query set can reach.
inline constexpr uint32_t WGPU_QUERY_SET_INDEX_UNDEFINED = 0xFFFFFFFFu;
// Buffer <-> texture copies need bytesPerRow to be a multiple of this.
inline constexpr uint32_t WGPU_COPY_BYTES_PER_ROW_ALIGNMENT = 256;

// The type name is stringised and joined to the text, so a failed check on WGPUColor reports
// "WGPUColor size". Size alone misses some mistakes: swapping two fields of equal width keeps the
// total, and a 4-byte field added in padding can leave it unchanged too.
#define HALDEN_ABI_SIZE(T, size) static_assert(sizeof(T) == (size), #T " size")
// Pins one field to its byte position, which catches the swapped or shifted fields that a size
// check lets through. Fields without their own line are held in place only indirectly, by checked
// neighbours and the total size, so add a check when inserting a field next to padding.
#define HALDEN_ABI_AT(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field " offset")

// Opaque object handles (8-byte pointers; NULL = none).
#define HALDEN_WGPU_HANDLE(Name) \
  struct Name##Impl;             \
  using Name = Name##Impl*;
// Each use declares an incomplete struct and a pointer alias to it, here WGPUInstanceImpl and
// WGPUInstance. The distinct types make the compiler reject a buffer passed as a texture, and
// since the structs are never defined here, a handle cannot be dereferenced. Lifetime is by
// reference count, through the matching AddRef and Release functions.
HALDEN_WGPU_HANDLE(WGPUInstance)
HALDEN_WGPU_HANDLE(WGPUAdapter)
HALDEN_WGPU_HANDLE(WGPUDevice)
HALDEN_WGPU_HANDLE(WGPUQueue)
HALDEN_WGPU_HANDLE(WGPUBuffer)
HALDEN_WGPU_HANDLE(WGPUTexture)
HALDEN_WGPU_HANDLE(WGPUTextureView)
HALDEN_WGPU_HANDLE(WGPUSampler)
HALDEN_WGPU_HANDLE(WGPUShaderModule)
HALDEN_WGPU_HANDLE(WGPUBindGroupLayout)
HALDEN_WGPU_HANDLE(WGPUBindGroup)
HALDEN_WGPU_HANDLE(WGPUPipelineLayout)
HALDEN_WGPU_HANDLE(WGPURenderPipeline)
HALDEN_WGPU_HANDLE(WGPUCommandEncoder)
HALDEN_WGPU_HANDLE(WGPUCommandBuffer)
HALDEN_WGPU_HANDLE(WGPURenderPassEncoder)
HALDEN_WGPU_HANDLE(WGPUComputePipeline)
HALDEN_WGPU_HANDLE(WGPUComputePassEncoder)
HALDEN_WGPU_HANDLE(WGPUQuerySet)
HALDEN_WGPU_HANDLE(WGPUSurface)
#undef HALDEN_WGPU_HANDLE

// {data, WGPU_STRLEN} = NUL-terminated; {NULL, WGPU_STRLEN} = absent. Strings
// handed to us by the library carry a length and need not end in NUL.
struct WGPUStringView {
  // A view does not own its characters. Whoever fills one must keep the memory alive for as long
  // as the callee may read it, and a view received in a callback must be copied before the
  // callback returns.
  const char* data;
  // Counts bytes, not characters, unless it holds WGPU_STRLEN. Printing a received string
  // therefore needs a length-limited form such as "%.*s", with the length narrowed to int.
  size_t length;
};
// Views are embedded by value in most descriptors, so a change here would move the fields behind
// every label. At 16 bytes a view also fits two registers when it is passed as a parameter, as in
// the debug group calls.
HALDEN_ABI_SIZE(WGPUStringView, 16);
HALDEN_ABI_AT(WGPUStringView, length, 8);

// ---------------------------------------------------------------------------
// Enums (all 4 bytes)
// ---------------------------------------------------------------------------

enum WGPUSType : uint32_t {
  // These tags tell the library which struct stands behind a WGPUChainedStruct pointer. It casts
  // on the strength of the tag alone, so a tag that does not match the real struct makes it read
  // memory with the wrong layout.
  WGPUSType_ShaderSourceSPIRV = 0x00000001,
  WGPUSType_ShaderSourceWGSL = 0x00000002,
  // Goes with WGPUSurfaceSourceXlibWindow, chained on WGPUSurfaceDescriptor.
  WGPUSType_SurfaceSourceXlibWindow = 0x00000006,
  // this build: 0x20000 is CompatibilityModeLimits, 0x20001 the view-dimension descriptor
  WGPUSType_CompatibilityModeLimits = 0x00020000,
  // Goes with WGPUTextureBindingViewDimensionDescriptor, chained on WGPUTextureDescriptor. Mixing
  // it up with the value just above would make a one-field struct be read as four limits.
  WGPUSType_TextureBindingViewDimensionDescriptor = 0x00020001,
  // Dawn's own extensions use the range from 0x00050000, apart from the standard tags. This one
  // marks WGPUDawnCacheDeviceDescriptor and the next WGPUDawnTogglesDescriptor; both hang on the
  // same device descriptor, linked through their next pointers.
  WGPUSType_DawnCacheDeviceDescriptor = 0x00050007,
  WGPUSType_DawnTogglesDescriptor = 0x0005000A,
  // The uint32_t underlying type already fixes each of these enums at 4 bytes in C++. The Force32
  // entries serve the same end in C, where the enum has no fixed type, and are not values to pass.
  WGPUSType_Force32 = 0x7FFFFFFF,
};

// Both results are non-zero, so a plain truth test on the return value passes for errors as well.
// Compare with WGPUStatus_Success.
enum WGPUStatus : uint32_t { WGPUStatus_Success = 1, WGPUStatus_Error = 2, WGPUStatus_Force32 = 0x7FFFFFFF };

// False and True equal WGPU_FALSE and WGPU_TRUE, but the "not set" state is 2 and not 0. A
// zero-initialised field thus says an explicit False; in WGPUDepthStencilState that means depth
// writes are off.
enum WGPUOptionalBool : uint32_t {
  WGPUOptionalBool_False = 0,
  WGPUOptionalBool_True = 1,
  WGPUOptionalBool_Undefined = 2,
  WGPUOptionalBool_Force32 = 0x7FFFFFFF,
};

// Instance, adapter, events

enum WGPUCallbackMode : uint32_t {
  // The modes widen from top to bottom: each one also permits what the ones above it permit. There
  // is no 0 in the list, so a zero-initialised callback info carries no mode and one must be
  // chosen. With AllowSpontaneous the callback needs its own locking for shared data.
  WGPUCallbackMode_WaitAnyOnly = 1,         // fires only inside wgpuInstanceWaitAny
  WGPUCallbackMode_AllowProcessEvents = 2,  // also inside wgpuInstanceProcessEvents
  WGPUCallbackMode_AllowSpontaneous = 3,    // on any thread, at any time
  WGPUCallbackMode_Force32 = 0x7FFFFFFF,
};

// A timeout is not an error: waiting with timeoutNS 0 polls, and gives TimedOut when none of the
// futures is ready. On Success, the completed fields of the passed WGPUFutureWaitInfo entries tell
// which futures are done.
enum WGPUWaitStatus : uint32_t {
  WGPUWaitStatus_Success = 1,
  WGPUWaitStatus_TimedOut = 2,
  WGPUWaitStatus_Error = 3,
  WGPUWaitStatus_Force32 = 0x7FFFFFFF,
};

// Compatibility is the reduced WebGPU level meant for older graphics APIs such as OpenGL ES.
// Choosing it brings further rules that show up below: the per-stage storage limits in
// WGPUCompatibilityModeLimits, the fixed binding view dimension of textures, and a depthBiasClamp
// of 0.
enum WGPUFeatureLevel : uint32_t {
  WGPUFeatureLevel_Undefined = 0,
  WGPUFeatureLevel_Compatibility = 1,
  WGPUFeatureLevel_Core = 2,
  WGPUFeatureLevel_Force32 = 0x7FFFFFFF,
};

// Only for wgpuInstanceHasWGSLLanguageFeature.
enum WGPUWGSLLanguageFeatureName : uint32_t {
  // Language features belong to the WGSL implementation and are only queried on the instance. They
  // differ from WGPUFeatureName values, which must be listed in the device descriptor before a
  // device offers them.
  WGPUWGSLLanguageFeatureName_ReadonlyAndReadwriteStorageTextures = 1,
  WGPUWGSLLanguageFeatureName_Packed4x8IntegerDotProduct = 2,
  WGPUWGSLLanguageFeatureName_UnrestrictedPointerParameters = 3,
  WGPUWGSLLanguageFeatureName_PointerCompositeAccess = 4,
  WGPUWGSLLanguageFeatureName_Force32 = 0x7FFFFFFF,
};

// A preference and not a filter: on a machine with one GPU, either value can still yield that same
// GPU. Read WGPUAdapterInfo to learn what was chosen.
enum WGPUPowerPreference : uint32_t {
  WGPUPowerPreference_Undefined = 0,
  WGPUPowerPreference_LowPower = 1,
  WGPUPowerPreference_HighPerformance = 2,
  WGPUPowerPreference_Force32 = 0x7FFFFFFF,
};

// Used in both directions. In WGPURequestAdapterOptions it narrows the search, with Undefined
// leaving the choice open; in WGPUAdapterInfo it reports which backend the adapter really runs on.
enum WGPUBackendType : uint32_t {
  WGPUBackendType_Undefined = 0,
  WGPUBackendType_Null = 1,
  WGPUBackendType_WebGPU = 2,
  WGPUBackendType_D3D11 = 3,
  WGPUBackendType_D3D12 = 4,
  WGPUBackendType_Metal = 5,
  WGPUBackendType_Vulkan = 6,
  WGPUBackendType_OpenGL = 7,
  WGPUBackendType_OpenGLES = 8,
  WGPUBackendType_Force32 = 0x7FFFFFFF,
};

// CPU stands for a software renderer. Unknown is 4 and not 0, so a zeroed WGPUAdapterInfo that was
// never filled holds no value from this list.
enum WGPUAdapterType : uint32_t {
  WGPUAdapterType_DiscreteGPU = 1,
  WGPUAdapterType_IntegratedGPU = 2,
  WGPUAdapterType_CPU = 3,
  WGPUAdapterType_Unknown = 4,
  WGPUAdapterType_Force32 = 0x7FFFFFFF,
};

// this build: no "Unknown" status for adapter and device requests
enum WGPURequestAdapterStatus : uint32_t {
  // Error is 4 here but 3 in WGPURequestDeviceStatus, since only adapter requests have
  // Unavailable. Status values of the two requests must therefore not be compared with each
  // other's constants or passed through one shared integer check.
  WGPURequestAdapterStatus_Success = 1,
  WGPURequestAdapterStatus_CallbackCancelled = 2,
  WGPURequestAdapterStatus_Unavailable = 3,
  WGPURequestAdapterStatus_Error = 4,
  WGPURequestAdapterStatus_Force32 = 0x7FFFFFFF,
};

// Has no Unavailable: by the time a device is requested an adapter exists, so what can go wrong,
// such as an unsupported feature or limit, comes back as Error.
enum WGPURequestDeviceStatus : uint32_t {
  WGPURequestDeviceStatus_Success = 1,
  WGPURequestDeviceStatus_CallbackCancelled = 2,
  WGPURequestDeviceStatus_Error = 3,
  WGPURequestDeviceStatus_Force32 = 0x7FFFFFFF,
};

// Standard features plus the Dawn ones we may ask for (this build numbers the
// Dawn range differently from bun-webgpu; see the ABI notes before adding).
enum WGPUFeatureName : uint32_t {
  // The standard features are numbered densely from 1. A feature has to be offered by the adapter
  // before it is listed in requiredFeatures; asking for one that is not there fails the whole
  // device request instead of being ignored.
  WGPUFeatureName_DepthClipControl = 1,
  // Unlocks the texture format of the same name. The other combined format, Depth24PlusStencil8,
  // needs no feature and is the fallback.
  WGPUFeatureName_Depth32FloatStencil8 = 2,
  WGPUFeatureName_TimestampQuery = 3,
  // The BC, ETC2 and ASTC families are separate features because hardware differs in which it
  // decodes. Desktop GPUs usually offer BC and mobile ones ETC2 and ASTC, so texture loading needs
  // a check per family.
  WGPUFeatureName_TextureCompressionBC = 4,
  WGPUFeatureName_TextureCompressionBCSliced3D = 5,
  WGPUFeatureName_TextureCompressionETC2 = 6,
  WGPUFeatureName_TextureCompressionASTC = 7,
  WGPUFeatureName_TextureCompressionASTCSliced3D = 8,
  WGPUFeatureName_IndirectFirstInstance = 9,
  WGPUFeatureName_ShaderF16 = 10,
  WGPUFeatureName_RG11B10UfloatRenderable = 11,
  WGPUFeatureName_BGRA8UnormStorage = 12,
  WGPUFeatureName_Float32Filterable = 13,
  WGPUFeatureName_Float32Blendable = 14,
  WGPUFeatureName_ClipDistances = 15,
  WGPUFeatureName_DualSourceBlending = 16,
  WGPUFeatureName_Subgroups = 17,
  // Tells a core adapter from one that only reaches the compatibility level: where it is absent,
  // the compatibility rules apply.
  WGPUFeatureName_CoreFeaturesAndLimits = 18,
  // Dawn's range starts at 0x00050000 and has gaps, as in 0x00050000, 0x00050002, 0x00050004. A
  // new entry's number cannot be found by counting up from its neighbour.
  WGPUFeatureName_DawnInternalUsages = 0x00050000,
  WGPUFeatureName_DawnNative = 0x00050002,
  WGPUFeatureName_ImplicitDeviceSynchronization = 0x00050004,
  WGPUFeatureName_Unorm16TextureFormats = 0x0005000C,
  WGPUFeatureName_Snorm16TextureFormats = 0x0005000D,
  WGPUFeatureName_Norm16TextureFormats = 0x0005001B,
  WGPUFeatureName_Force32 = 0x7FFFFFFF,
};

// Device and errors

enum WGPUDeviceLostReason : uint32_t {
  // Destroyed follows a deliberate DeviceDestroy, so a handler can tell an ordinary shutdown from
  // a real loss by this value. FailedCreation belongs to a device request that did not succeed,
  // where there is no working device to recover.
  WGPUDeviceLostReason_Unknown = 1,
  WGPUDeviceLostReason_Destroyed = 2,
  WGPUDeviceLostReason_CallbackCancelled = 3,
  WGPUDeviceLostReason_FailedCreation = 4,
  WGPUDeviceLostReason_Force32 = 0x7FFFFFFF,
};

enum WGPUErrorType : uint32_t {
  // NoError is 1 and not 0, so a truth test on the type reports an error where there was none.
  // Compare with this constant when an error scope is popped.
  WGPUErrorType_NoError = 1,
  WGPUErrorType_Validation = 2,
  WGPUErrorType_OutOfMemory = 3,
  WGPUErrorType_Internal = 4,
  WGPUErrorType_Unknown = 5,
  WGPUErrorType_Force32 = 0x7FFFFFFF,
};

enum WGPUErrorFilter : uint32_t {
  // The filter numbers are one lower than the matching error types: Validation is 1 here and 2 in
  // WGPUErrorType. Casting between the two would turn a validation filter into NoError, so map
  // them by name.
  WGPUErrorFilter_Validation = 1,
  WGPUErrorFilter_OutOfMemory = 2,
  WGPUErrorFilter_Internal = 3,
  WGPUErrorFilter_Force32 = 0x7FFFFFFF,
};

enum WGPUPopErrorScopeStatus : uint32_t {
  // Success says only that the pop itself worked. Whether the scope caught something is in the
  // separate WGPUErrorType argument, so the outcome needs both checked: status Success and then
  // type NoError.
  WGPUPopErrorScopeStatus_Success = 1,
  WGPUPopErrorScopeStatus_CallbackCancelled = 2,
  WGPUPopErrorScopeStatus_Error = 3,
  WGPUPopErrorScopeStatus_Force32 = 0x7FFFFFFF,
};

// Severity rises with the number, so a threshold test such as type >= WGPULoggingType_Warning
// keeps warnings and errors.
enum WGPULoggingType : uint32_t {
  WGPULoggingType_Verbose = 1,
  WGPULoggingType_Info = 2,
  WGPULoggingType_Warning = 3,
  WGPULoggingType_Error = 4,
  WGPULoggingType_Force32 = 0x7FFFFFFF,
};

// Queue and buffers

enum WGPUQueueWorkDoneStatus : uint32_t {
  // Reports that submitted work has finished on the GPU, which is the point at which resources
  // used by it can be recycled. CallbackCancelled gives no such promise.
  WGPUQueueWorkDoneStatus_Success = 1,
  WGPUQueueWorkDoneStatus_CallbackCancelled = 2,
  WGPUQueueWorkDoneStatus_Error = 3,
  WGPUQueueWorkDoneStatus_Force32 = 0x7FFFFFFF,
};

enum WGPUMapAsyncStatus : uint32_t {
  // Aborted means that the buffer was unmapped or destroyed while the request was still pending,
  // which is normal in teardown. Only Success allows the mapped range to be fetched.
  WGPUMapAsyncStatus_Success = 1,
  WGPUMapAsyncStatus_CallbackCancelled = 2,
  WGPUMapAsyncStatus_Error = 3,
  WGPUMapAsyncStatus_Aborted = 4,
  WGPUMapAsyncStatus_Force32 = 0x7FFFFFFF,
};

// Pending lasts from BufferMapAsync until the request settles. A buffer has to be Unmapped again
// before a submit uses it, so both Pending and Mapped block it. A buffer made with
// mappedAtCreation starts in Mapped.
enum WGPUBufferMapState : uint32_t {
  WGPUBufferMapState_Unmapped = 1,
  WGPUBufferMapState_Pending = 2,
  WGPUBufferMapState_Mapped = 3,
  WGPUBufferMapState_Force32 = 0x7FFFFFFF,
};

// Textures and samplers

enum WGPUTextureDimension : uint32_t {
  // These constants describe how the texture is stored. Arrays and cubes have no entry, as they
  // are 2D textures whose depthOrArrayLayers is greater than 1.
  WGPUTextureDimension_Undefined = 0,  // = 2D
  WGPUTextureDimension_1D = 1,
  WGPUTextureDimension_2D = 2,
  WGPUTextureDimension_3D = 3,
  WGPUTextureDimension_Force32 = 0x7FFFFFFF,
};

// The numbers differ from WGPUTextureDimension: 3 means 3D there but 2DArray here, where 3D is 6.
// Passing one enum's number as the other therefore works for 1D and 2D and goes wrong for volumes.
enum WGPUTextureViewDimension : uint32_t {
  WGPUTextureViewDimension_Undefined = 0,  // inferred from the texture
  WGPUTextureViewDimension_1D = 1,
  WGPUTextureViewDimension_2D = 2,
  WGPUTextureViewDimension_2DArray = 3,
  // A cube view covers exactly 6 array layers, and a cube array a multiple of 6. A texture with 12
  // layers can thus give two cube views, with base layers 0 and 6.
  WGPUTextureViewDimension_Cube = 4,
  WGPUTextureViewDimension_CubeArray = 5,
  WGPUTextureViewDimension_3D = 6,
  WGPUTextureViewDimension_Force32 = 0x7FFFFFFF,
};

// StencilOnly comes before DepthOnly, so the two are easily exchanged when written as numbers.
// Copies between a buffer and a combined depth-stencil format must name one aspect, as All covers
// two different data layouts.
enum WGPUTextureAspect : uint32_t {
  WGPUTextureAspect_Undefined = 0,
  WGPUTextureAspect_All = 1,
  WGPUTextureAspect_StencilOnly = 2,
  WGPUTextureAspect_DepthOnly = 3,
  WGPUTextureAspect_Force32 = 0x7FFFFFFF,
};

// The number of a format does not reveal its size or kind, so properties such as bytes per texel
// have to come from a switch or table written by name.
enum WGPUTextureFormat : uint32_t {
  WGPUTextureFormat_Undefined = 0,
  WGPUTextureFormat_R8Unorm = 1,
  WGPUTextureFormat_R8Snorm = 2,
  WGPUTextureFormat_R8Uint = 3,
  WGPUTextureFormat_R8Sint = 4,
  WGPUTextureFormat_R16Uint = 5,
  WGPUTextureFormat_R16Sint = 6,
  WGPUTextureFormat_R16Float = 7,
  WGPUTextureFormat_RG8Unorm = 8,
  WGPUTextureFormat_RG8Snorm = 9,
  WGPUTextureFormat_RG8Uint = 10,
  WGPUTextureFormat_RG8Sint = 11,
  // The 32-bit float formats cannot be sampled with linear filtering unless Float32Filterable is
  // enabled. Without it, their bind group layout has to say UnfilterableFloat and use a
  // non-filtering sampler.
  WGPUTextureFormat_R32Float = 12,
  WGPUTextureFormat_R32Uint = 13,
  WGPUTextureFormat_R32Sint = 14,
  WGPUTextureFormat_RG16Uint = 15,
  WGPUTextureFormat_RG16Sint = 16,
  WGPUTextureFormat_RG16Float = 17,
  WGPUTextureFormat_RGBA8Unorm = 18,
  // Holds the same bytes as RGBA8Unorm, but shader reads decode sRGB to linear and writes encode
  // it. A texture can be viewed both ways if the other format is listed in its viewFormats;
  // otherwise creating such a view is an error.
  WGPUTextureFormat_RGBA8UnormSrgb = 19,
  WGPUTextureFormat_RGBA8Snorm = 20,
  WGPUTextureFormat_RGBA8Uint = 21,
  WGPUTextureFormat_RGBA8Sint = 22,
  // The byte order in memory is blue, green, red, alpha, so data prepared for RGBA8Unorm shows red
  // and blue exchanged. Use as a storage texture depends on the BGRA8UnormStorage feature.
  WGPUTextureFormat_BGRA8Unorm = 23,
  WGPUTextureFormat_BGRA8UnormSrgb = 24,
  WGPUTextureFormat_RGB10A2Uint = 25,
  WGPUTextureFormat_RGB10A2Unorm = 26,
  // Packs three unsigned floats into 4 bytes, so it holds values above 1 but neither negative
  // numbers nor alpha. Rendering into it needs the RG11B10UfloatRenderable feature.
  WGPUTextureFormat_RG11B10Ufloat = 27,
  WGPUTextureFormat_RGB9E5Ufloat = 28,
  WGPUTextureFormat_RG32Float = 29,
  WGPUTextureFormat_RG32Uint = 30,
  WGPUTextureFormat_RG32Sint = 31,
  WGPUTextureFormat_RGBA16Uint = 32,
  WGPUTextureFormat_RGBA16Sint = 33,
  WGPUTextureFormat_RGBA16Float = 34,
  WGPUTextureFormat_RGBA32Float = 35,
  WGPUTextureFormat_RGBA32Uint = 36,
  WGPUTextureFormat_RGBA32Sint = 37,
  WGPUTextureFormat_Stencil8 = 38,
  WGPUTextureFormat_Depth16Unorm = 39,
  // The real storage is left to the implementation, either 24-bit or 32-bit float depth. For that
  // reason its depth cannot be copied to or from a buffer; pick Depth32Float or Depth16Unorm when
  // the CPU has to read depth back.
  WGPUTextureFormat_Depth24Plus = 40,
  WGPUTextureFormat_Depth24PlusStencil8 = 41,
  WGPUTextureFormat_Depth32Float = 42,
  WGPUTextureFormat_Depth32FloatStencil8 = 43,
  // BC formats store blocks of 4x4 texels: 8 bytes each for BC1 and BC4, 16 for BC2, BC3, BC5,
  // BC6H and BC7. Row sizes count blocks: a BC1 image 256 texels wide has 64 blocks per row, which
  // is 64 * 8 = 512 bytes.
  WGPUTextureFormat_BC1RGBAUnorm = 44,
  WGPUTextureFormat_BC1RGBAUnormSrgb = 45,
  WGPUTextureFormat_BC2RGBAUnorm = 46,
  WGPUTextureFormat_BC2RGBAUnormSrgb = 47,
  WGPUTextureFormat_BC3RGBAUnorm = 48,
  WGPUTextureFormat_BC3RGBAUnormSrgb = 49,
  WGPUTextureFormat_BC4RUnorm = 50,
  WGPUTextureFormat_BC4RSnorm = 51,
  WGPUTextureFormat_BC5RGUnorm = 52,
  WGPUTextureFormat_BC5RGSnorm = 53,
  // BC6H carries colour as half-precision floats without alpha. The Ufloat form covers values from
  // 0 upwards and the Float form also negative ones; decoding data with the wrong one gives wrong
  // colours and no error.
  WGPUTextureFormat_BC6HRGBUfloat = 54,
  WGPUTextureFormat_BC6HRGBFloat = 55,
  WGPUTextureFormat_BC7RGBAUnorm = 56,
  WGPUTextureFormat_BC7RGBAUnormSrgb = 57,
  // These also use 4x4 blocks: 8 bytes for RGB8, RGB8A1 and EACR11, 16 bytes for RGBA8 and
  // EACRG11. Upload code therefore cannot use one block size for the whole family.
  WGPUTextureFormat_ETC2RGB8Unorm = 58,
  WGPUTextureFormat_ETC2RGB8UnormSrgb = 59,
  WGPUTextureFormat_ETC2RGB8A1Unorm = 60,
  WGPUTextureFormat_ETC2RGB8A1UnormSrgb = 61,
  WGPUTextureFormat_ETC2RGBA8Unorm = 62,
  WGPUTextureFormat_ETC2RGBA8UnormSrgb = 63,
  WGPUTextureFormat_EACR11Unorm = 64,
  WGPUTextureFormat_EACR11Snorm = 65,
  WGPUTextureFormat_EACRG11Unorm = 66,
  WGPUTextureFormat_EACRG11Snorm = 67,
  // ASTC 68..95 are left out until something needs them.
  // Dawn 16-bit normalized formats (need Unorm16/Snorm16TextureFormats).
  WGPUTextureFormat_R16Unorm = 0x00050000,
  // This number is 327681 in decimal, far above the dense standard formats. A lookup array indexed
  // directly by format value would have to be enormous to cover it, so treat this group
  // separately.
  WGPUTextureFormat_RG16Unorm = 0x00050001,
  WGPUTextureFormat_RGBA16Unorm = 0x00050002,
  WGPUTextureFormat_R16Snorm = 0x00050003,
  WGPUTextureFormat_RG16Snorm = 0x00050004,
  WGPUTextureFormat_RGBA16Snorm = 0x00050005,
  WGPUTextureFormat_Force32 = 0x7FFFFFFF,
};

// One value applies to each axis of a sampler. Wrapping happens within the single image, so Repeat
// on a texture atlas runs through the neighbouring tiles as well.
enum WGPUAddressMode : uint32_t {
  WGPUAddressMode_Undefined = 0,  // = ClampToEdge
  WGPUAddressMode_ClampToEdge = 1,
  WGPUAddressMode_Repeat = 2,
  WGPUAddressMode_MirrorRepeat = 3,
  WGPUAddressMode_Force32 = 0x7FFFFFFF,
};

enum WGPUFilterMode : uint32_t {
  WGPUFilterMode_Undefined = 0,  // = Nearest
  WGPUFilterMode_Nearest = 1,
  WGPUFilterMode_Linear = 2,
  WGPUFilterMode_Force32 = 0x7FFFFFFF,
};

// A type of its own although the values equal those of WGPUFilterMode: it chooses between taking
// the nearest mip level and blending two levels, while the other one filters inside a level.
enum WGPUMipmapFilterMode : uint32_t {
  WGPUMipmapFilterMode_Undefined = 0,  // = Nearest
  WGPUMipmapFilterMode_Nearest = 1,
  WGPUMipmapFilterMode_Linear = 2,
  WGPUMipmapFilterMode_Force32 = 0x7FFFFFFF,
};

// The numbers are a plain list and not combinable bits: Less is 2 and Equal is 3, but LessEqual is
// 4, while 2 | 3 would be 3. With a reversed depth range, where nearer is greater, depth tests use
// Greater or GreaterEqual.
enum WGPUCompareFunction : uint32_t {
  WGPUCompareFunction_Undefined = 0,
  WGPUCompareFunction_Never = 1,
  WGPUCompareFunction_Less = 2,
  WGPUCompareFunction_Equal = 3,
  WGPUCompareFunction_LessEqual = 4,
  WGPUCompareFunction_Greater = 5,
  WGPUCompareFunction_NotEqual = 6,
  WGPUCompareFunction_GreaterEqual = 7,
  WGPUCompareFunction_Always = 8,
  WGPUCompareFunction_Force32 = 0x7FFFFFFF,
};

// Shader modules

enum WGPUCompilationInfoRequestStatus : uint32_t {
  // There is no failure entry for a shader that does not compile. Success means that the messages
  // were delivered, and a broken shader shows only as messages of type Error in the list.
  WGPUCompilationInfoRequestStatus_Success = 1,
  WGPUCompilationInfoRequestStatus_CallbackCancelled = 2,
  WGPUCompilationInfoRequestStatus_Force32 = 0x7FFFFFFF,
};

// Error is the lowest number here, while in WGPULoggingType it is the highest. A severity test
// written for one enum gives the reverse result on the other.
enum WGPUCompilationMessageType : uint32_t {
  WGPUCompilationMessageType_Error = 1,
  WGPUCompilationMessageType_Warning = 2,
  WGPUCompilationMessageType_Info = 3,
  WGPUCompilationMessageType_Force32 = 0x7FFFFFFF,
};

// Bind group layouts. this build: value 1 ("Undefined") is rejected; 0 marks
// the unused kinds of an entry, the used kind needs an explicit value.

enum WGPUBufferBindingType : uint32_t {
  WGPUBufferBindingType_BindingNotUsed = 0,
  WGPUBufferBindingType_Uniform = 2,
  WGPUBufferBindingType_Storage = 3,
  // The storage kind to use for data that vertex shaders read, as writable storage buffers may not
  // be visible to the vertex stage. It must also agree with the access mode declared in the WGSL
  // variable.
  WGPUBufferBindingType_ReadOnlyStorage = 4,
  WGPUBufferBindingType_Force32 = 0x7FFFFFFF,
};

enum WGPUSamplerBindingType : uint32_t {
  WGPUSamplerBindingType_BindingNotUsed = 0,
  // A filtering sampler cannot be paired in a shader with a texture declared UnfilterableFloat.
  // Such textures take a NonFiltering layout and a sampler whose filters are all Nearest.
  WGPUSamplerBindingType_Filtering = 2,
  WGPUSamplerBindingType_NonFiltering = 3,
  // Belongs with samplers whose descriptor sets a compare function, as used for shadow maps. The
  // two must agree: a comparison sampler does not fit a Filtering entry, nor an ordinary sampler
  // this one.
  WGPUSamplerBindingType_Comparison = 4,
  WGPUSamplerBindingType_Force32 = 0x7FFFFFFF,
};

enum WGPUTextureSampleType : uint32_t {
  WGPUTextureSampleType_BindingNotUsed = 0,
  // Means float data that may be filtered, which includes normalised formats such as RGBA8Unorm.
  // Uint and Sint are for formats whose texels reach the shader as integers, so RGBA8Uint needs
  // Uint even though its storage is also 8 bits per channel.
  WGPUTextureSampleType_Float = 2,
  WGPUTextureSampleType_UnfilterableFloat = 3,
  WGPUTextureSampleType_Depth = 4,
  WGPUTextureSampleType_Sint = 5,
  WGPUTextureSampleType_Uint = 6,
  WGPUTextureSampleType_Force32 = 0x7FFFFFFF,
};

enum WGPUStorageTextureAccess : uint32_t {
  WGPUStorageTextureAccess_BindingNotUsed = 0,
  // Write-only access is the widely available one. The two entries below depend on the
  // ReadonlyAndReadwriteStorageTextures language feature, and ReadWrite further accepts just a few
  // single-channel 32-bit formats.
  WGPUStorageTextureAccess_WriteOnly = 2,
  WGPUStorageTextureAccess_ReadOnly = 3,
  WGPUStorageTextureAccess_ReadWrite = 4,
  WGPUStorageTextureAccess_Force32 = 0x7FFFFFFF,
};

// Render pipelines

enum WGPUVertexStepMode : uint32_t {
  // Decides when the attributes of a buffer advance. With Instance, all vertices of one instance
  // read the same element, so the buffer needs one element per instance instead of one per vertex.
  WGPUVertexStepMode_Undefined = 0,  // = Vertex
  WGPUVertexStepMode_Vertex = 1,
  WGPUVertexStepMode_Instance = 2,
  WGPUVertexStepMode_Force32 = 0x7FFFFFFF,
};

// Three-component forms exist for the 32-bit types only. Data with three 8-bit or 16-bit channels
// has to be padded to the x4 form, or be read as a larger format with the surplus ignored.
enum WGPUVertexFormat : uint32_t {
  WGPUVertexFormat_Uint8 = 1,
  WGPUVertexFormat_Uint8x2 = 2,
  WGPUVertexFormat_Uint8x4 = 3,
  WGPUVertexFormat_Sint8 = 4,
  WGPUVertexFormat_Sint8x2 = 5,
  WGPUVertexFormat_Sint8x4 = 6,
  WGPUVertexFormat_Unorm8 = 7,
  WGPUVertexFormat_Unorm8x2 = 8,
  WGPUVertexFormat_Unorm8x4 = 9,
  WGPUVertexFormat_Snorm8 = 10,
  WGPUVertexFormat_Snorm8x2 = 11,
  WGPUVertexFormat_Snorm8x4 = 12,
  WGPUVertexFormat_Uint16 = 13,
  WGPUVertexFormat_Uint16x2 = 14,
  WGPUVertexFormat_Uint16x4 = 15,
  WGPUVertexFormat_Sint16 = 16,
  WGPUVertexFormat_Sint16x2 = 17,
  WGPUVertexFormat_Sint16x4 = 18,
  WGPUVertexFormat_Unorm16 = 19,
  WGPUVertexFormat_Unorm16x2 = 20,
  WGPUVertexFormat_Unorm16x4 = 21,
  WGPUVertexFormat_Snorm16 = 22,
  WGPUVertexFormat_Snorm16x2 = 23,
  WGPUVertexFormat_Snorm16x4 = 24,
  WGPUVertexFormat_Float16 = 25,
  WGPUVertexFormat_Float16x2 = 26,
  WGPUVertexFormat_Float16x4 = 27,
  WGPUVertexFormat_Float32 = 28,
  WGPUVertexFormat_Float32x2 = 29,
  WGPUVertexFormat_Float32x3 = 30,
  WGPUVertexFormat_Float32x4 = 31,
  WGPUVertexFormat_Uint32 = 32,
  WGPUVertexFormat_Uint32x2 = 33,
  WGPUVertexFormat_Uint32x3 = 34,
  WGPUVertexFormat_Uint32x4 = 35,
  WGPUVertexFormat_Sint32 = 36,
  WGPUVertexFormat_Sint32x2 = 37,
  WGPUVertexFormat_Sint32x3 = 38,
  WGPUVertexFormat_Sint32x4 = 39,
  // Four components share 4 bytes: ten bits each for x, y and z and two for w. With only two bits,
  // w can be 0, 1/3, 2/3 or 1.
  WGPUVertexFormat_Unorm10_10_10_2 = 40,
  // Reads the bytes as blue, green, red, alpha and gives the shader red, green, blue, alpha, so
  // colours stored in BGRA order need no swizzle in WGSL.
  WGPUVertexFormat_Unorm8x4BGRA = 41,
  WGPUVertexFormat_Force32 = 0x7FFFFFFF,
};

// With strips each further vertex adds a primitive: 6 vertices make 2 triangles as a list but 4 as
// a strip. The strip entries are also the ones for which stripIndexFormat matters.
enum WGPUPrimitiveTopology : uint32_t {
  WGPUPrimitiveTopology_Undefined = 0,  // = TriangleList
  WGPUPrimitiveTopology_PointList = 1,
  WGPUPrimitiveTopology_LineList = 2,
  WGPUPrimitiveTopology_LineStrip = 3,
  WGPUPrimitiveTopology_TriangleList = 4,
  WGPUPrimitiveTopology_TriangleStrip = 5,
  WGPUPrimitiveTopology_Force32 = 0x7FFFFFFF,
};

enum WGPUIndexFormat : uint32_t {
  WGPUIndexFormat_Undefined = 0,  // right for PrimitiveState.stripIndexFormat of lists only
  // The index type also fixes the value that restarts a strip: 0xFFFF for Uint16 and 0xFFFFFFFF
  // for Uint32. That is why an indexed strip pipeline has to know it in advance, and why the
  // format given to SetIndexBuffer must match.
  WGPUIndexFormat_Uint16 = 1,
  WGPUIndexFormat_Uint32 = 2,
  WGPUIndexFormat_Force32 = 0x7FFFFFFF,
};

enum WGPUFrontFace : uint32_t {
  WGPUFrontFace_Undefined = 0,  // = CCW
  // Names the winding that counts as front, which WGPUCullMode then refers to. Changing one
  // without the other, or mirroring the geometry, makes culling remove the visible side.
  WGPUFrontFace_CCW = 1,
  WGPUFrontFace_CW = 2,
  WGPUFrontFace_Force32 = 0x7FFFFFFF,
};

enum WGPUCullMode : uint32_t {
  WGPUCullMode_Undefined = 0,  // = None
  WGPUCullMode_None = 1,
  WGPUCullMode_Front = 2,
  WGPUCullMode_Back = 3,
  WGPUCullMode_Force32 = 0x7FFFFFFF,
};

enum WGPUBlendOperation : uint32_t {
  WGPUBlendOperation_Undefined = 0,  // = Add
  WGPUBlendOperation_Add = 1,
  WGPUBlendOperation_Subtract = 2,
  WGPUBlendOperation_ReverseSubtract = 3,
  // Min and Max compare the raw source and destination values, and both blend factors must be One.
  // Other factors are refused and not ignored.
  WGPUBlendOperation_Min = 4,
  WGPUBlendOperation_Max = 5,
  WGPUBlendOperation_Force32 = 0x7FFFFFFF,
};

enum WGPUBlendFactor : uint32_t {
  WGPUBlendFactor_Undefined = 0,
  WGPUBlendFactor_Zero = 1,
  WGPUBlendFactor_One = 2,
  WGPUBlendFactor_Src = 3,
  WGPUBlendFactor_OneMinusSrc = 4,
  WGPUBlendFactor_SrcAlpha = 5,
  WGPUBlendFactor_OneMinusSrcAlpha = 6,
  WGPUBlendFactor_Dst = 7,
  WGPUBlendFactor_OneMinusDst = 8,
  WGPUBlendFactor_DstAlpha = 9,
  WGPUBlendFactor_OneMinusDstAlpha = 10,
  // For colour the factor is min(source alpha, 1 - destination alpha): source alpha 0.75 over
  // destination alpha 0.5 gives min(0.75, 0.5) = 0.5. For the alpha channel the factor is 1.
  WGPUBlendFactor_SrcAlphaSaturated = 11,
  // Takes its value from RenderPassEncoderSetBlendConstant, which is pass state and not part of
  // the pipeline. It starts at zero in each pass, so a pass that relies on it has to set it again.
  WGPUBlendFactor_Constant = 12,
  WGPUBlendFactor_OneMinusConstant = 13,
  WGPUBlendFactor_Src1 = 14,  // Src1.. need DualSourceBlending
  WGPUBlendFactor_OneMinusSrc1 = 15,
  WGPUBlendFactor_Src1Alpha = 16,
  WGPUBlendFactor_OneMinusSrc1Alpha = 17,
  WGPUBlendFactor_Force32 = 0x7FFFFFFF,
};

enum WGPUStencilOperation : uint32_t {
  WGPUStencilOperation_Undefined = 0,  // = Keep
  WGPUStencilOperation_Keep = 1,
  WGPUStencilOperation_Zero = 2,
  WGPUStencilOperation_Replace = 3,
  WGPUStencilOperation_Invert = 4,
  // The clamp forms stop at the ends while the wrap forms run round: on an 8-bit stencil holding
  // 255, IncrementClamp leaves 255 and IncrementWrap gives 0. Counting algorithms that step past
  // zero and come back need the wrap forms.
  WGPUStencilOperation_IncrementClamp = 5,
  WGPUStencilOperation_DecrementClamp = 6,
  WGPUStencilOperation_IncrementWrap = 7,
  WGPUStencilOperation_DecrementWrap = 8,
  WGPUStencilOperation_Force32 = 0x7FFFFFFF,
};

// Render passes (0 is rejected for both)

enum WGPULoadOp : uint32_t {
  WGPULoadOp_Undefined = 0,
  // Keeps what the attachment held before the pass. On tile-based GPUs that means reading it back
  // into tile memory, so Clear is the cheaper choice when the old content is not needed.
  WGPULoadOp_Load = 1,
  WGPULoadOp_Clear = 2,
  WGPULoadOp_Force32 = 0x7FFFFFFF,
};

enum WGPUStoreOp : uint32_t {
  WGPUStoreOp_Undefined = 0,
  WGPUStoreOp_Store = 1,
  // The content is undefined after the pass and a later Load reads nothing meaningful. It suits
  // depth buffers used within one pass and multisampled colour whose resolved copy is what gets
  // kept.
  WGPUStoreOp_Discard = 2,
  WGPUStoreOp_Force32 = 0x7FFFFFFF,
};

// Surfaces

enum WGPUPresentMode : uint32_t {
  WGPUPresentMode_Undefined = 0,
  // Queues images and shows them at the vertical refresh without tearing. It is the one mode that
  // surfaces have to support, which makes it the fallback when another is missing from the
  // capabilities.
  WGPUPresentMode_Fifo = 1,
  WGPUPresentMode_FifoRelaxed = 2,
  // Shows images at once and can tear. Mailbox also avoids waiting but replaces the queued image
  // at the refresh, so it does not tear. Neither can be assumed, so look for them in
  // WGPUSurfaceCapabilities first.
  WGPUPresentMode_Immediate = 3,
  WGPUPresentMode_Mailbox = 4,
  WGPUPresentMode_Force32 = 0x7FFFFFFF,
};

enum WGPUCompositeAlphaMode : uint32_t {
  // Unlike most enums here, 0 is a working choice and lets the implementation select a supported
  // mode. The others must be present in the alphaModes list of the surface.
  WGPUCompositeAlphaMode_Auto = 0,
  WGPUCompositeAlphaMode_Opaque = 1,
  WGPUCompositeAlphaMode_Premultiplied = 2,
  WGPUCompositeAlphaMode_Unpremultiplied = 3,
  WGPUCompositeAlphaMode_Inherit = 4,
  WGPUCompositeAlphaMode_Force32 = 0x7FFFFFFF,
};

enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
  // The first two values both come with a usable texture; Suboptimal only suggests configuring the
  // surface again soon. Outdated calls for a new configuration, for example after a resize, and
  // Lost for a new surface. Timeout leaves the frame to be skipped.
  WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
  WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
  WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
  WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
  WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
  WGPUSurfaceGetCurrentTextureStatus_Error = 6,
  WGPUSurfaceGetCurrentTextureStatus_Force32 = 0x7FFFFFFF,
};

// ---------------------------------------------------------------------------
// Flags (8 bytes, also as parameters)
// ---------------------------------------------------------------------------

using WGPUBufferUsage = WGPUFlags;
// The usage values are bits to be combined with |. A buffer needs the full set when it is created,
// since usage cannot be added later; None is not enough to create one.
inline constexpr WGPUBufferUsage WGPUBufferUsage_None = 0;
// May be combined with CopyDst only, so reading results back takes a separate buffer with 1 | 8 =
// 9, filled by a copy. Likewise MapWrite goes only with CopySrc, which gives 2 | 4 = 6 for an
// upload buffer.
inline constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 1;
inline constexpr WGPUBufferUsage WGPUBufferUsage_MapWrite = 2;
inline constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 4;
// Also needed by QueueWriteBuffer and CommandEncoderClearBuffer, not just by buffer copies. A
// uniform buffer updated through the queue therefore has 8 | 64 = 72.
inline constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 8;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Index = 16;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Vertex = 32;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 64;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 128;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Indirect = 256;
inline constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 512;

using WGPUTextureUsage = WGPUFlags;
// The bits differ from the buffer ones: CopyDst is 2 here and 8 there. Both aliases are the same
// uint64_t, so the compiler accepts a buffer constant in a texture descriptor, where 8 would
// silently mean StorageBinding.
inline constexpr WGPUTextureUsage WGPUTextureUsage_None = 0;
inline constexpr WGPUTextureUsage WGPUTextureUsage_CopySrc = 1;
inline constexpr WGPUTextureUsage WGPUTextureUsage_CopyDst = 2;
inline constexpr WGPUTextureUsage WGPUTextureUsage_TextureBinding = 4;
inline constexpr WGPUTextureUsage WGPUTextureUsage_StorageBinding = 8;
// A target that is drawn to and later sampled needs 4 | 16 = 20. The two uses must fall in
// different passes, because a subresource cannot be a writable attachment and a sampled texture at
// once.
inline constexpr WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 16;

using WGPUMapMode = WGPUFlags;
// BufferMapAsync takes exactly one of Read and Write, although the type is a flag set. The choice
// must match the MapRead or MapWrite usage the buffer was created with.
inline constexpr WGPUMapMode WGPUMapMode_None = 0;
inline constexpr WGPUMapMode WGPUMapMode_Read = 1;
inline constexpr WGPUMapMode WGPUMapMode_Write = 2;

using WGPUShaderStage = WGPUFlags;
// A binding visible to several stages combines them: Vertex | Fragment is 3. Each added stage
// counts against the per-stage limits, so a binding should list only the stages whose shaders use
// it.
inline constexpr WGPUShaderStage WGPUShaderStage_None = 0;
inline constexpr WGPUShaderStage WGPUShaderStage_Vertex = 1;
inline constexpr WGPUShaderStage WGPUShaderStage_Fragment = 2;
inline constexpr WGPUShaderStage WGPUShaderStage_Compute = 4;

using WGPUColorWriteMask = WGPUFlags;
// Zero blocks all channels, so a zero-initialised WGPUColorTargetState draws nothing and raises no
// error. The usual value has to be stored explicitly.
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_None = 0;
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_Red = 1;
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_Green = 2;
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_Blue = 4;
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_Alpha = 8;
// The four channel bits together: 1 + 2 + 4 + 8 = 15.
inline constexpr WGPUColorWriteMask WGPUColorWriteMask_All = 15;

// ---------------------------------------------------------------------------
// Common structs
// ---------------------------------------------------------------------------

struct WGPUChainedStruct {
  // Extension structs form a singly linked list through this pointer, ended by NULL. Each of them
  // has a WGPUChainedStruct as its first member, so the address of that member is also the address
  // of the whole struct, which is what lets the library cast back.
  WGPUChainedStruct* next;
  // Has to be set by the caller even in structs that the library fills, because it is what
  // identifies the struct.
  WGPUSType sType;
};
// Pointer and tag use 12 bytes, and 8-byte alignment rounds that up to 16. So the first own field
// of an extension struct starts at offset 16, which the checks on those structs rely on.
HALDEN_ABI_SIZE(WGPUChainedStruct, 16);
HALDEN_ABI_AT(WGPUChainedStruct, sType, 8);

// A one-field struct and not a bare integer, so a future cannot be mixed up with other 64-bit
// values. It names a pending operation and is not a reference-counted object, so there is nothing
// to release.
struct WGPUFuture {
  uint64_t id;  // 0 = invalid
};
HALDEN_ABI_SIZE(WGPUFuture, 8);

// Used as input and output: the caller fills in the future, and InstanceWaitAny sets completed on
// those that are done. Entries already completed should be dropped before the next wait, or it
// returns at once for them.
struct WGPUFutureWaitInfo {
  WGPUFuture future;
  WGPUBool completed;
};
// 8 + 4 bytes are rounded up to 16, which is also the step from one entry to the next in the array
// that InstanceWaitAny receives.
HALDEN_ABI_SIZE(WGPUFutureWaitInfo, 16);
HALDEN_ABI_AT(WGPUFutureWaitInfo, completed, 8);

// A 2D image needs depthOrArrayLayers 1, not 0, since a zero in any direction makes the extent
// empty. The last field counts slices for 3D textures and layers for the others. All fields are 4
// bytes wide, so the struct can start at offset 36 in WGPUTextureDescriptor without padding.
struct WGPUExtent3D {
  uint32_t width;
  uint32_t height;
  uint32_t depthOrArrayLayers;
};
HALDEN_ABI_SIZE(WGPUExtent3D, 12);

// For 2D textures z selects the first array layer, while for 3D textures it is a slice.
// Zero-initialising gives the corner of the first layer, which is a correct default here.
struct WGPUOrigin3D {
  uint32_t x;
  uint32_t y;
  uint32_t z;
};
HALDEN_ABI_SIZE(WGPUOrigin3D, 12);

// The components are doubles, so 32 bytes and not the 16 of a float colour. A double holds any
// 32-bit integer exactly, which matters because the same struct clears Uint and Sint targets.
struct WGPUColor {
  double r;
  double g;
  double b;
  double a;
};
HALDEN_ABI_SIZE(WGPUColor, 32);

// ---------------------------------------------------------------------------
// Callback types. Every callback ends with the two userdata pointers of its
// callback info; message views are valid only during the call.
// ---------------------------------------------------------------------------

typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1, void* userdata2);
// On Success the receiver owns a reference to the handle and must release it in the end; with
// another status the handle is NULL and the message explains why. The adapter callback above works
// in the same way.
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1, void* userdata2);
// Both device callbacks receive the address of the device handle.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
// Called for errors that no open error scope caught. An error taken up by a scope between
// DevicePushErrorScope and DevicePopErrorScope does not arrive here, so this is the net for
// unexpected ones.
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                          WGPUStringView message, void* userdata1, void* userdata2);
// The one callback here that gets neither a status nor a device, only a severity and text. A
// handler serving several devices has to tell them apart through its userdata.
typedef void (*WGPULoggingCallback)(WGPULoggingType type, WGPUStringView message, void* userdata1,
                                    void* userdata2);
// Does not hand over the mapped memory. After Success the caller fetches the pointer with
// BufferGetMappedRange or BufferGetConstMappedRange, so the buffer handle usually travels in one
// of the userdata pointers.
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                                      void* userdata2);
// Declared ahead because the callback type needs the name before the struct and its message type
// are defined. A pointer to an incomplete type is enough for a function signature.
struct WGPUCompilationInfo;
typedef void (*WGPUCompilationInfoCallback)(WGPUCompilationInfoRequestStatus status,
                                            const WGPUCompilationInfo* compilationInfo, void* userdata1,
                                            void* userdata2);
// this build: the work-done callback has a message argument
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);

// The 40-byte callback info every asynchronous call takes by value.
#define HALDEN_WGPU_CALLBACK_INFO(Name, Callback) \
  struct Name {                                   \
    WGPUChainedStruct* nextInChain;               \
    WGPUCallbackMode mode;                        \
    Callback callback;                            \
    void* userdata1;                              \
    void* userdata2;                              \
  };                                              \
  HALDEN_ABI_SIZE(Name, 40);                      \
  HALDEN_ABI_AT(Name, mode, 8);                   \
  HALDEN_ABI_AT(Name, callback, 16);              \
  HALDEN_ABI_AT(Name, userdata2, 32)

// Size 40 is 8 for the chain, 4 for the mode, 4 of padding and three pointers of 8. Structs this
// large travel by value on the stack under the x86-64 System V convention, so a wrong size would
// shift what the callee reads and not merely spoil one field.
HALDEN_WGPU_CALLBACK_INFO(WGPURequestAdapterCallbackInfo, WGPURequestAdapterCallback);
HALDEN_WGPU_CALLBACK_INFO(WGPURequestDeviceCallbackInfo, WGPURequestDeviceCallback);
// Not passed to a function of its own: it sits inside WGPUDeviceDescriptor, since a device can be
// lost as soon as it exists. Its userdata therefore has to stay valid for as long as the device
// may report a loss.
HALDEN_WGPU_CALLBACK_INFO(WGPUDeviceLostCallbackInfo, WGPUDeviceLostCallback);
HALDEN_WGPU_CALLBACK_INFO(WGPUPopErrorScopeCallbackInfo, WGPUPopErrorScopeCallback);
// Used by BufferMapAsync as its last argument. Each info is a separate type with its own callback
// signature, so a handler written for another operation is rejected by the compiler instead of
// being called with the wrong arguments.
HALDEN_WGPU_CALLBACK_INFO(WGPUBufferMapCallbackInfo, WGPUBufferMapCallback);
HALDEN_WGPU_CALLBACK_INFO(WGPUCompilationInfoCallbackInfo, WGPUCompilationInfoCallback);
HALDEN_WGPU_CALLBACK_INFO(WGPUQueueWorkDoneCallbackInfo, WGPUQueueWorkDoneCallback);
#undef HALDEN_WGPU_CALLBACK_INFO

// The two 32-byte infos without a mode: these callbacks fire synchronously.
struct WGPUUncapturedErrorCallbackInfo {
  // Without the mode field and its padding the callback moves from offset 16 to offset 8. The
  // check below guards exactly this difference, which would otherwise make the library call
  // whatever lies in the next slot.
  WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};
HALDEN_ABI_SIZE(WGPUUncapturedErrorCallbackInfo, 32);
HALDEN_ABI_AT(WGPUUncapturedErrorCallbackInfo, callback, 8);

// Has the same layout as the uncaptured error info but a different callback signature, so the two
// stay separate types. It is handed over with DeviceSetLoggingCallback after the device exists,
// not in the device descriptor.
struct WGPULoggingCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPULoggingCallback callback;
  void* userdata1;
  void* userdata2;
};
HALDEN_ABI_SIZE(WGPULoggingCallbackInfo, 32);
HALDEN_ABI_AT(WGPULoggingCallbackInfo, callback, 8);

// ---------------------------------------------------------------------------
// Instance and adapter
// ---------------------------------------------------------------------------

// this build: instance creation still takes capabilities, not features/limits.
struct WGPUInstanceCapabilities {
  // Serves two directions: GetInstanceCapabilities fills the struct with what is possible, and
  // WGPUInstanceDescriptor carries it as the request. Zero-initialise it before the query so that
  // this chain pointer is NULL.
  WGPUChainedStruct* nextInChain;
  // Only 4 bytes wide, followed by 4 of padding, because the size_t after it must start at a
  // multiple of 8. Without the feature, waiting is limited to polling with timeout 0.
  WGPUBool timedWaitAnyEnable;  // needed for wgpuInstanceWaitAny with a timeout > 0
  size_t timedWaitAnyMaxCount;  // 0 = default (64)
};
HALDEN_ABI_SIZE(WGPUInstanceCapabilities, 24);
HALDEN_ABI_AT(WGPUInstanceCapabilities, timedWaitAnyEnable, 8);
HALDEN_ABI_AT(WGPUInstanceCapabilities, timedWaitAnyMaxCount, 16);

struct WGPUInstanceDescriptor {
  WGPUChainedStruct* nextInChain;
  // Embedded by value, which gives 8 + 24 = 32 bytes. The capabilities bring a chain pointer of
  // their own, so the descriptor holds two and both have to be initialised.
  WGPUInstanceCapabilities capabilities;
};
HALDEN_ABI_SIZE(WGPUInstanceDescriptor, 32);
HALDEN_ABI_AT(WGPUInstanceDescriptor, capabilities, 8);

struct WGPURequestAdapterOptions {
  WGPUChainedStruct* nextInChain;
  // Four 4-byte fields follow each other from offset 8 to 23, so the surface pointer lands on 24
  // with no padding. Fields swapped within this group would keep the size, which is why each one
  // has its own offset check.
  WGPUFeatureLevel featureLevel;
  WGPUPowerPreference powerPreference;
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  // Restricts the search to adapters that can present to this surface, so the surface has to be
  // created from the instance before the adapter is requested. NULL means that presenting does not
  // matter, as for work without a window.
  WGPUSurface compatibleSurface;
};
HALDEN_ABI_SIZE(WGPURequestAdapterOptions, 32);
HALDEN_ABI_AT(WGPURequestAdapterOptions, featureLevel, 8);
HALDEN_ABI_AT(WGPURequestAdapterOptions, powerPreference, 12);
HALDEN_ABI_AT(WGPURequestAdapterOptions, forceFallbackAdapter, 16);
HALDEN_ABI_AT(WGPURequestAdapterOptions, backendType, 20);
HALDEN_ABI_AT(WGPURequestAdapterOptions, compatibleSurface, 24);

// Output; release the strings with wgpuAdapterInfoFreeMembers (by value).
struct WGPUAdapterInfo {
  // The string views inside point to memory held by the library until the members are freed.
  // Copying the struct copies only the pointers, so free one copy once, and copy the text first if
  // it is needed later.
  WGPUChainedStruct* nextInChain;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  WGPUAdapterType adapterType;
  uint32_t vendorID;
  uint32_t deviceID;
  // The smallest and largest subgroup size that shaders may see on this adapter. The two can
  // differ, so a shader must not be built on one assumed width.
  uint32_t subgroupMinSize;
  uint32_t subgroupMaxSize;
};
// The sum is 8 for the chain, 4 * 16 for the views and 6 * 4 for the numbers, which is 96. The
// struct is passed by value to the free function, so the size matters there as well as in the
// query.
HALDEN_ABI_SIZE(WGPUAdapterInfo, 96);
HALDEN_ABI_AT(WGPUAdapterInfo, vendor, 8);
HALDEN_ABI_AT(WGPUAdapterInfo, architecture, 24);
HALDEN_ABI_AT(WGPUAdapterInfo, device, 40);
HALDEN_ABI_AT(WGPUAdapterInfo, description, 56);
HALDEN_ABI_AT(WGPUAdapterInfo, backendType, 72);
HALDEN_ABI_AT(WGPUAdapterInfo, adapterType, 76);
HALDEN_ABI_AT(WGPUAdapterInfo, vendorID, 80);
HALDEN_ABI_AT(WGPUAdapterInfo, deviceID, 84);
HALDEN_ABI_AT(WGPUAdapterInfo, subgroupMaxSize, 92);

// Output; release with wgpuSupportedFeaturesFreeMembers (by value).
struct WGPUSupportedFeatures {
  // This output struct has no chain pointer, unlike the other query results, so the count sits at
  // offset 0. The array is owned by the library, and the pointer is dead after the members are
  // freed.
  size_t featureCount;
  const WGPUFeatureName* features;
};
HALDEN_ABI_SIZE(WGPUSupportedFeatures, 16);
HALDEN_ABI_AT(WGPUSupportedFeatures, features, 8);

// this build: 33 fields; the four per-stage storage limits of compatibility
// mode live in a chained WGPUCompatibilityModeLimits. As requiredLimits set
// every field to WGPU_LIMIT_*_UNDEFINED except those required.
struct WGPULimits {
  WGPUChainedStruct* nextInChain;
  // Fourteen 4-byte limits start here at offset 8 and end at 8 + 56 = 64, where the first 64-bit
  // limit follows without a gap. Adding or dropping one in this run would shift all later limits
  // or open up padding.
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  // A joint limit on top of the separate ones: a pipeline with 4 bind groups and 8 vertex buffers
  // counts as 12 here, even if 4 and 8 are each within their own limits.
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  // For the two alignment limits a smaller value is the better one, the reverse of the max limits.
  // Offsets into a buffer must be multiples of it: with 256, blocks of 80 bytes start at 0, 256
  // and 512, not at 0, 80 and 160.
  uint32_t minUniformBufferOffsetAlignment;
  uint32_t minStorageBufferOffsetAlignment;
  // Stands at offset 88 and is followed by 4 bytes of padding, since maxBufferSize needs a
  // multiple of 8 and so begins at 96.
  uint32_t maxVertexBuffers;
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  // Limits the product of the three sides, in addition to the limit on each side. A 16x16x2
  // workgroup has 512 invocations and breaks a limit of 256, though no side comes near its own
  // maximum.
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  // Applies to each of the three counts given to a dispatch, not to their product. Larger
  // one-dimensional work has to be spread over two dimensions or several dispatches.
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t maxImmediateSize;
};
// The last limit lies at 148 and ends at 152, a multiple of 8, so there is no padding at the end.
// A further 4-byte field would raise the size to 160 and be noticed here.
HALDEN_ABI_SIZE(WGPULimits, 152);
HALDEN_ABI_AT(WGPULimits, maxTextureDimension1D, 8);
HALDEN_ABI_AT(WGPULimits, maxBindGroups, 24);
HALDEN_ABI_AT(WGPULimits, maxUniformBuffersPerShaderStage, 60);
HALDEN_ABI_AT(WGPULimits, maxUniformBufferBindingSize, 64);
HALDEN_ABI_AT(WGPULimits, maxStorageBufferBindingSize, 72);
HALDEN_ABI_AT(WGPULimits, minUniformBufferOffsetAlignment, 80);
HALDEN_ABI_AT(WGPULimits, maxVertexBuffers, 88);
HALDEN_ABI_AT(WGPULimits, maxBufferSize, 96);
HALDEN_ABI_AT(WGPULimits, maxVertexAttributes, 104);
HALDEN_ABI_AT(WGPULimits, maxColorAttachments, 116);
HALDEN_ABI_AT(WGPULimits, maxComputeWorkgroupsPerDimension, 144);
HALDEN_ABI_AT(WGPULimits, maxImmediateSize, 148);

struct WGPUCompatibilityModeLimits {  // sType CompatibilityModeLimits, chained on WGPULimits
  // The caller has to set the sType and link this member from WGPULimits.nextInChain. Four 4-byte
  // limits then follow the 16-byte header, which makes 32.
  WGPUChainedStruct chain;
  uint32_t maxStorageBuffersInVertexStage;
  uint32_t maxStorageTexturesInVertexStage;
  uint32_t maxStorageBuffersInFragmentStage;
  uint32_t maxStorageTexturesInFragmentStage;
};
HALDEN_ABI_SIZE(WGPUCompatibilityModeLimits, 32);
HALDEN_ABI_AT(WGPUCompatibilityModeLimits, maxStorageBuffersInVertexStage, 16);
HALDEN_ABI_AT(WGPUCompatibilityModeLimits, maxStorageTexturesInFragmentStage, 28);

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------

struct WGPUQueueDescriptor {
  // Describes the queue that comes with the device. It has only a label beyond the chain, and is
  // embedded in WGPUDeviceDescriptor, where it takes bytes 48 to 71.
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};
HALDEN_ABI_SIZE(WGPUQueueDescriptor, 24);

struct WGPUDeviceDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // The count goes with the pointer below; 0 and NULL ask for no optional features. What is not
  // listed here cannot be used on the device, even if the adapter has it.
  size_t requiredFeatureCount;
  const WGPUFeatureName* requiredFeatures;
  // NULL accepts the default limits, which may be lower than what the adapter can do. To use more,
  // pass the wanted values here; a value better than the adapter's makes the request fail.
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  // This callback and the one below have to be supplied at creation, since the function table only
  // has a setter for the logging callback. They occupy bytes 72 to 111 and 112 to 143.
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};
HALDEN_ABI_SIZE(WGPUDeviceDescriptor, 144);
HALDEN_ABI_AT(WGPUDeviceDescriptor, label, 8);
HALDEN_ABI_AT(WGPUDeviceDescriptor, requiredFeatureCount, 24);
HALDEN_ABI_AT(WGPUDeviceDescriptor, requiredFeatures, 32);
HALDEN_ABI_AT(WGPUDeviceDescriptor, requiredLimits, 40);
HALDEN_ABI_AT(WGPUDeviceDescriptor, defaultQueue, 48);
HALDEN_ABI_AT(WGPUDeviceDescriptor, deviceLostCallbackInfo, 72);
HALDEN_ABI_AT(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo, 112);

// Chained on WGPUDeviceDescriptor; toggle names are NUL-terminated strings.
struct WGPUDawnTogglesDescriptor {
  // Must be the first member, so that a pointer to it is a pointer to this struct, and must carry
  // the DawnTogglesDescriptor tag.
  WGPUChainedStruct chain;
  size_t enabledToggleCount;
  // Points to an array of plain C strings, not of WGPUStringView as elsewhere. An array of 16-byte
  // views passed here would have its lengths read as pointers.
  const char* const* enabledToggles;
  size_t disabledToggleCount;
  const char* const* disabledToggles;
};
HALDEN_ABI_SIZE(WGPUDawnTogglesDescriptor, 48);
HALDEN_ABI_AT(WGPUDawnTogglesDescriptor, enabledToggleCount, 16);
HALDEN_ABI_AT(WGPUDawnTogglesDescriptor, enabledToggles, 24);
HALDEN_ABI_AT(WGPUDawnTogglesDescriptor, disabledToggleCount, 32);
HALDEN_ABI_AT(WGPUDawnTogglesDescriptor, disabledToggles, 40);

// Dawn's persistent cache: load returns the stored size (0 = miss) and copies
// the value only into a buffer of exactly that size.
typedef size_t (*WGPUDawnLoadCacheDataFunction)(const void* key, size_t keySize, void* value, size_t valueSize,
                                                void* userdata);
// Returns nothing, so a failed store cannot be reported to Dawn; the entry simply has to miss at
// the next load. The value is lent as a const pointer, and bytes to be kept have to be copied out
// during the call.
typedef void (*WGPUDawnStoreCacheDataFunction)(const void* key, size_t keySize, const void* value,
                                               size_t valueSize, void* userdata);
struct WGPUDawnCacheDeviceDescriptor {
  WGPUChainedStruct chain;
  WGPUStringView isolationKey;
  // A lookup may take two calls. For a stored value of 4096 bytes, one with valueSize 0 copies
  // nothing and returns 4096, and the next one with a buffer of 4096 bytes fills it and returns
  // 4096 again.
  WGPUDawnLoadCacheDataFunction loadDataFunction;
  WGPUDawnStoreCacheDataFunction storeDataFunction;
  // Handed to both functions as their userdata. The object behind it has to outlive the device, as
  // the device may load or store whenever it builds something cacheable.
  void* functionUserdata;
};
HALDEN_ABI_SIZE(WGPUDawnCacheDeviceDescriptor, 56);
HALDEN_ABI_AT(WGPUDawnCacheDeviceDescriptor, isolationKey, 16);
HALDEN_ABI_AT(WGPUDawnCacheDeviceDescriptor, loadDataFunction, 32);
HALDEN_ABI_AT(WGPUDawnCacheDeviceDescriptor, storeDataFunction, 40);
HALDEN_ABI_AT(WGPUDawnCacheDeviceDescriptor, functionUserdata, 48);

// ---------------------------------------------------------------------------
// Surfaces
// ---------------------------------------------------------------------------

struct WGPUSurfaceDescriptor {
  // Takes the address of the chain member of a WGPUSurfaceSourceXlibWindow. The descriptor itself
  // has no window field, so without this link there is nothing to create the surface for.
  WGPUChainedStruct* nextInChain;  // the surface source
  WGPUStringView label;
};
HALDEN_ABI_SIZE(WGPUSurfaceDescriptor, 24);

// The only Linux source this Dawn accepts (it refuses XCB and Wayland).
struct WGPUSurfaceSourceXlibWindow {
  WGPUChainedStruct chain;
  // Typed void* so that the Xlib headers, with their many macros, are not needed here. The
  // connection is borrowed: it must stay open until the surface has been released.
  void* display;    // Display*
  // An Xlib Window is an unsigned long, thus 8 bytes on x86-64 Linux, although X11 ids fit in 32
  // bits. Passing it as a 32-bit field would leave the upper half undefined.
  uint64_t window;  // X11 Window id
};
HALDEN_ABI_SIZE(WGPUSurfaceSourceXlibWindow, 32);
HALDEN_ABI_AT(WGPUSurfaceSourceXlibWindow, display, 16);
HALDEN_ABI_AT(WGPUSurfaceSourceXlibWindow, window, 24);

// Output; release with wgpuSurfaceCapabilitiesFreeMembers (by value).
struct WGPUSurfaceCapabilities {
  WGPUChainedStruct* nextInChain;
  WGPUTextureUsage usages;
  // Three pairs of count and pointer start here, 16 bytes each: 8 + 8 + 3 * 16 = 64. The arrays
  // belong to the library, so a chosen format or mode should be copied out before the members are
  // freed.
  size_t formatCount;
  const WGPUTextureFormat* formats;
  size_t presentModeCount;
  const WGPUPresentMode* presentModes;
  size_t alphaModeCount;
  const WGPUCompositeAlphaMode* alphaModes;
};
HALDEN_ABI_SIZE(WGPUSurfaceCapabilities, 64);
HALDEN_ABI_AT(WGPUSurfaceCapabilities, formatCount, 16);
HALDEN_ABI_AT(WGPUSurfaceCapabilities, presentModes, 40);
HALDEN_ABI_AT(WGPUSurfaceCapabilities, alphaModes, 56);

struct WGPUSurfaceConfiguration {
  WGPUChainedStruct* nextInChain;
  // Ties the surface to one device, whose adapter should be the one the capabilities were queried
  // with. After a device loss the surface has to be configured again with the new device.
  WGPUDevice device;
  // Has to be one of the formats listed in the capabilities. Pipelines that draw to the surface
  // must name the same format in their colour target, so changing it here means rebuilding them.
  WGPUTextureFormat format;
  WGPUTextureUsage usage;
  // Width and height must both be above 0. A minimised window can report 0x0, in which case
  // configuring has to wait until it has a size again.
  uint32_t width;
  uint32_t height;
  size_t viewFormatCount;
  const WGPUTextureFormat* viewFormats;
  WGPUCompositeAlphaMode alphaMode;
  // Has to be one of the presentModes in the capabilities. Switching vertical sync is done by
  // configuring again with another mode, as a configured surface has no setter for it.
  WGPUPresentMode presentMode;
};
HALDEN_ABI_SIZE(WGPUSurfaceConfiguration, 64);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, format, 16);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, usage, 24);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, width, 32);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, viewFormats, 48);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, alphaMode, 56);
HALDEN_ABI_AT(WGPUSurfaceConfiguration, presentMode, 60);

struct WGPUSurfaceTexture {
  WGPUChainedStruct* nextInChain;
  // The caller receives a reference and releases it after use. The texture can be drawn to only
  // until the surface is presented, so views made from it must not be kept for the next frame.
  WGPUTexture texture;
  // SurfaceGetCurrentTexture returns void, which leaves this field as its only report. Check it
  // before using the texture pointer.
  WGPUSurfaceGetCurrentTextureStatus status;
};
HALDEN_ABI_SIZE(WGPUSurfaceTexture, 24);
HALDEN_ABI_AT(WGPUSurfaceTexture, status, 16);

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

struct WGPUBufferDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // Sits at 24, directly after the 16-byte label, and is 8 bytes wide. A 32-bit flag field would
  // still put size at 32 because of alignment but leave the upper half of the flags undefined.
  WGPUBufferUsage usage;
  uint64_t size;
  // Gives a mapped buffer at once, with no callback and without needing MapWrite usage, which
  // suits static data. The size must then be a multiple of 4, and the buffer has to be unmapped
  // before the GPU can use it.
  WGPUBool mappedAtCreation;
};
HALDEN_ABI_SIZE(WGPUBufferDescriptor, 48);
HALDEN_ABI_AT(WGPUBufferDescriptor, usage, 24);
HALDEN_ABI_AT(WGPUBufferDescriptor, size, 32);
HALDEN_ABI_AT(WGPUBufferDescriptor, mappedAtCreation, 40);

// ---------------------------------------------------------------------------
// Textures, views, samplers
// ---------------------------------------------------------------------------

struct WGPUTextureDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUTextureUsage usage;
  // The 4-byte fields from here to sampleCount lie at 32 to 59 without a gap, with the 12-byte
  // size among them at 36. Then 4 bytes of padding bring viewFormatCount to 64.
  WGPUTextureDimension dimension;
  WGPUExtent3D size;
  WGPUTextureFormat format;
  // Must be at least 1, so a zero-initialised descriptor is not valid. The full chain for 256x256
  // has 9 levels: 256, 128, 64, 32, 16, 8, 4, 2, 1.
  uint32_t mipLevelCount;
  // Takes 1 or 4. It has to equal the count in WGPUMultisampleState of the pipelines that draw to
  // the texture, and a multisampled texture has a single mip level and layer.
  uint32_t sampleCount;
  // Lists the additional formats that views may use. The texture's own format needs no entry; the
  // others may differ from it in sRGB encoding only.
  size_t viewFormatCount;
  const WGPUTextureFormat* viewFormats;
};
HALDEN_ABI_SIZE(WGPUTextureDescriptor, 80);
HALDEN_ABI_AT(WGPUTextureDescriptor, usage, 24);
HALDEN_ABI_AT(WGPUTextureDescriptor, dimension, 32);
HALDEN_ABI_AT(WGPUTextureDescriptor, size, 36);
HALDEN_ABI_AT(WGPUTextureDescriptor, format, 48);
HALDEN_ABI_AT(WGPUTextureDescriptor, mipLevelCount, 52);
HALDEN_ABI_AT(WGPUTextureDescriptor, sampleCount, 56);
HALDEN_ABI_AT(WGPUTextureDescriptor, viewFormatCount, 64);
HALDEN_ABI_AT(WGPUTextureDescriptor, viewFormats, 72);

// Compatibility mode fixes the view dimension a texture may be bound with.
struct WGPUTextureBindingViewDimensionDescriptor {  // chained on WGPUTextureDescriptor
  WGPUChainedStruct chain;
  // Example: a 2D texture with 6 layers that is to be sampled as a cube has to say Cube here,
  // because it could otherwise be taken for a 2D array. Binding it later with a different view
  // dimension is an error.
  WGPUTextureViewDimension textureBindingViewDimension;
};
HALDEN_ABI_SIZE(WGPUTextureBindingViewDimensionDescriptor, 24);
HALDEN_ABI_AT(WGPUTextureBindingViewDimensionDescriptor, textureBindingViewDimension, 16);

// NULL descriptor = default view; usage 0 = the texture's usage.
struct WGPUTextureViewDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // Undefined takes the format over from the texture. Another format must have been announced in
  // the texture's viewFormats.
  WGPUTextureFormat format;
  WGPUTextureViewDimension dimension;
  // Levels are counted from the texture's level 0. With 10 levels, a base of 3 and an undefined
  // count, the view has the 7 levels 3 to 9, and the shader sees level 3 as its level 0.
  uint32_t baseMipLevel;
  // A view used as a render attachment must have exactly 1 level and, for 2D, 1 layer. Generating
  // mip maps by drawing thus takes one view per level.
  uint32_t mipLevelCount;
  uint32_t baseArrayLayer;
  uint32_t arrayLayerCount;
  // Followed by 4 bytes of padding, since the 8-byte usage has to begin at 56. For a combined
  // depth-stencil texture, a view to be sampled has to select one aspect.
  WGPUTextureAspect aspect;
  WGPUTextureUsage usage;
};
HALDEN_ABI_SIZE(WGPUTextureViewDescriptor, 64);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, format, 24);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, dimension, 28);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, baseMipLevel, 32);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, mipLevelCount, 36);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, baseArrayLayer, 40);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, arrayLayerCount, 44);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, aspect, 48);
HALDEN_ABI_AT(WGPUTextureViewDescriptor, usage, 56);

struct WGPUSamplerDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUAddressMode addressModeU;
  WGPUAddressMode addressModeV;
  WGPUAddressMode addressModeW;
  WGPUFilterMode magFilter;
  WGPUFilterMode minFilter;
  WGPUMipmapFilterMode mipmapFilter;
  float lodMinClamp;
  // A zero-initialised descriptor sets this to 0 and pins sampling to the base level, so mip maps
  // seem to have no effect. A value at least as large as the last level, such as 32, lifts the
  // restriction.
  float lodMaxClamp;
  WGPUCompareFunction compare;  // Undefined = not a comparison sampler
  // Must be at least 1, so zero-initialising is not enough. Values above 1 require Linear in all
  // three filter fields. It is the only 16-bit field here: it ends at 62, and two bytes of padding
  // round the struct up to 64.
  uint16_t maxAnisotropy;
};
HALDEN_ABI_SIZE(WGPUSamplerDescriptor, 64);
HALDEN_ABI_AT(WGPUSamplerDescriptor, addressModeU, 24);
HALDEN_ABI_AT(WGPUSamplerDescriptor, magFilter, 36);
HALDEN_ABI_AT(WGPUSamplerDescriptor, mipmapFilter, 44);
HALDEN_ABI_AT(WGPUSamplerDescriptor, lodMinClamp, 48);
HALDEN_ABI_AT(WGPUSamplerDescriptor, compare, 56);
HALDEN_ABI_AT(WGPUSamplerDescriptor, maxAnisotropy, 60);

// ---------------------------------------------------------------------------
// Shader modules
// ---------------------------------------------------------------------------

struct WGPUShaderModuleDescriptor {
  // Without the chained source there is no code: this descriptor itself holds only a label, and
  // the tag of the chained struct tells the library which language it is getting.
  WGPUChainedStruct* nextInChain;  // a WGPUShaderSourceWGSL
  WGPUStringView label;
};
HALDEN_ABI_SIZE(WGPUShaderModuleDescriptor, 24);

struct WGPUShaderSourceWGSL {  // sType ShaderSourceWGSL
  WGPUChainedStruct chain;
  // WGSL text as a view, so it can point straight into a file buffer with an explicit length.
  // Faulty code still gives a non-NULL module; the error arrives through the error callbacks and
  // ShaderModuleGetCompilationInfo.
  WGPUStringView code;
};
HALDEN_ABI_SIZE(WGPUShaderSourceWGSL, 32);
HALDEN_ABI_AT(WGPUShaderSourceWGSL, code, 16);

// lineNum/linePos are 1-based; offset/length are UTF-8 bytes.
struct WGPUCompilationMessage {
  WGPUChainedStruct* nextInChain;
  // The text is lent, like the messages around it. Storing a copied WGPUCompilationMessage for
  // later keeps a dangling pointer, so the characters themselves have to be copied.
  WGPUStringView message;
  WGPUCompilationMessageType type;
  // 0 means that the message belongs to no particular place in the source. Code that turns the
  // number into a 0-based index has to test for this first, as 0 - 1 wraps in an unsigned type.
  uint64_t lineNum;
  uint64_t linePos;
  // Counted in bytes from the start of the code, so it can index the source directly. In a comment
  // text such as "é x" the x lies at offset 3, as é takes two bytes and the space one.
  uint64_t offset;
  uint64_t length;
};
HALDEN_ABI_SIZE(WGPUCompilationMessage, 64);
HALDEN_ABI_AT(WGPUCompilationMessage, message, 8);
HALDEN_ABI_AT(WGPUCompilationMessage, type, 24);
HALDEN_ABI_AT(WGPUCompilationMessage, lineNum, 32);
HALDEN_ABI_AT(WGPUCompilationMessage, linePos, 40);
HALDEN_ABI_AT(WGPUCompilationMessage, offset, 48);
HALDEN_ABI_AT(WGPUCompilationMessage, length, 56);

struct WGPUCompilationInfo {  // valid only during the callback
  WGPUChainedStruct* nextInChain;
  // Can be 0, which is the normal case for a shader without remarks, and a non-zero count may
  // consist of warnings alone. To find failures, go through the messages and look at their type.
  size_t messageCount;
  const WGPUCompilationMessage* messages;
};
HALDEN_ABI_SIZE(WGPUCompilationInfo, 24);
HALDEN_ABI_AT(WGPUCompilationInfo, messages, 16);

// ---------------------------------------------------------------------------
// Bind groups and pipeline layouts
// ---------------------------------------------------------------------------

struct WGPUBufferBindingLayout {
  WGPUChainedStruct* nextInChain;
  // Leaving this 0 marks the entry as not being a buffer, which is how the library finds the kind
  // in use among the four embedded layouts.
  WGPUBufferBindingType type;
  // When set, an extra offset is supplied with each SetBindGroup call, through dynamicOffsets in
  // order of binding number. This lets one bind group serve many objects; the offsets must respect
  // the minimum offset alignment limit.
  WGPUBool hasDynamicOffset;
  // 0 postpones the size check to draw or dispatch time. The size of the shader's struct moves it
  // forward to the creation of the bind group, which is cheaper and finds mistakes earlier.
  uint64_t minBindingSize;
};
HALDEN_ABI_SIZE(WGPUBufferBindingLayout, 24);
HALDEN_ABI_AT(WGPUBufferBindingLayout, type, 8);
HALDEN_ABI_AT(WGPUBufferBindingLayout, hasDynamicOffset, 12);
HALDEN_ABI_AT(WGPUBufferBindingLayout, minBindingSize, 16);

// The chain and a 4-byte type make 12 bytes, rounded up to 16. That rounding matters, because the
// texture layout behind it in WGPUBindGroupLayoutEntry begins at 56 + 16 = 72.
struct WGPUSamplerBindingLayout {
  WGPUChainedStruct* nextInChain;
  WGPUSamplerBindingType type;
};
HALDEN_ABI_SIZE(WGPUSamplerBindingLayout, 16);

struct WGPUTextureBindingLayout {
  WGPUChainedStruct* nextInChain;
  WGPUTextureSampleType sampleType;
  WGPUTextureViewDimension viewDimension;  // Undefined = 2D
  // Multisampled textures are read by texel and cannot be filtered, so sampleType must then not be
  // Float but, for colour, UnfilterableFloat. The view dimension has to be 2D.
  WGPUBool multisampled;
};
HALDEN_ABI_SIZE(WGPUTextureBindingLayout, 24);
HALDEN_ABI_AT(WGPUTextureBindingLayout, sampleType, 8);
HALDEN_ABI_AT(WGPUTextureBindingLayout, viewDimension, 12);
HALDEN_ABI_AT(WGPUTextureBindingLayout, multisampled, 16);

struct WGPUStorageTextureBindingLayout {
  WGPUChainedStruct* nextInChain;
  WGPUStorageTextureAccess access;
  // Must be stated, unlike for sampled textures, because the WGSL type names the texel format too
  // and both have to agree. Only some formats can be used for storage.
  WGPUTextureFormat format;
  WGPUTextureViewDimension viewDimension;
};
HALDEN_ABI_SIZE(WGPUStorageTextureBindingLayout, 24);
HALDEN_ABI_AT(WGPUStorageTextureBindingLayout, access, 8);
HALDEN_ABI_AT(WGPUStorageTextureBindingLayout, format, 12);
HALDEN_ABI_AT(WGPUStorageTextureBindingLayout, viewDimension, 16);

// Exactly one of buffer/sampler/texture/storageTexture is used; the others stay zero.
struct WGPUBindGroupLayoutEntry {
  WGPUChainedStruct* nextInChain;
  // The number written as @binding in WGSL. Numbers may have gaps and the entries may come in any
  // order, but each number may occur just once per layout.
  uint32_t binding;
  // Starts at 16 because the 4-byte binding before it is padded up to the 8-byte flags. The same
  // happens after bindingArraySize, which brings the first embedded layout to 32.
  WGPUShaderStage visibility;
  uint32_t bindingArraySize;  // 0 = not an array
  // The four layouts are embedded by value and not in a union, so they take 24 + 16 + 24 + 24 = 88
  // bytes, which with the 32 before them makes 120. Zero-initialise the entry before filling in
  // one kind.
  WGPUBufferBindingLayout buffer;
  WGPUSamplerBindingLayout sampler;
  WGPUTextureBindingLayout texture;
  WGPUStorageTextureBindingLayout storageTexture;
};
HALDEN_ABI_SIZE(WGPUBindGroupLayoutEntry, 120);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, binding, 8);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, visibility, 16);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, bindingArraySize, 24);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, buffer, 32);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, sampler, 56);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, texture, 72);
HALDEN_ABI_AT(WGPUBindGroupLayoutEntry, storageTexture, 96);

struct WGPUBindGroupLayoutDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // The number of elements in the array, not the highest binding number: bindings 0, 1 and 5 make
  // a count of 3.
  size_t entryCount;
  const WGPUBindGroupLayoutEntry* entries;
};
HALDEN_ABI_SIZE(WGPUBindGroupLayoutDescriptor, 40);
HALDEN_ABI_AT(WGPUBindGroupLayoutDescriptor, entryCount, 24);
HALDEN_ABI_AT(WGPUBindGroupLayoutDescriptor, entries, 32);

// Unused members stay NULL/0; size WGPU_WHOLE_SIZE = rest of the buffer.
struct WGPUBindGroupEntry {
  WGPUChainedStruct* nextInChain;
  uint32_t binding;
  // One of buffer, sampler and textureView is set, matching the kind of the layout entry with the
  // same binding number. Offset and size matter for buffers only.
  WGPUBuffer buffer;
  uint64_t offset;
  // 0 is not short for "everything": an empty binding is refused, so set either the real size or
  // the whole-size marker. The range from offset on must also keep within the binding size limits.
  uint64_t size;
  WGPUSampler sampler;
  WGPUTextureView textureView;
};
HALDEN_ABI_SIZE(WGPUBindGroupEntry, 56);
HALDEN_ABI_AT(WGPUBindGroupEntry, binding, 8);
HALDEN_ABI_AT(WGPUBindGroupEntry, buffer, 16);
HALDEN_ABI_AT(WGPUBindGroupEntry, offset, 24);
HALDEN_ABI_AT(WGPUBindGroupEntry, size, 32);
HALDEN_ABI_AT(WGPUBindGroupEntry, sampler, 40);
HALDEN_ABI_AT(WGPUBindGroupEntry, textureView, 48);

struct WGPUBindGroupDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // The group fits any pipeline whose layout has an equal bind group layout at that index, so one
  // group can serve several pipelines.
  WGPUBindGroupLayout layout;
  // Has to equal the number of entries in the layout, with each binding supplied once. A resource
  // that the shader ignores still has to be given if the layout lists it.
  size_t entryCount;
  const WGPUBindGroupEntry* entries;
};
HALDEN_ABI_SIZE(WGPUBindGroupDescriptor, 48);
HALDEN_ABI_AT(WGPUBindGroupDescriptor, layout, 24);
HALDEN_ABI_AT(WGPUBindGroupDescriptor, entryCount, 32);
HALDEN_ABI_AT(WGPUBindGroupDescriptor, entries, 40);

struct WGPUPipelineLayoutDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  size_t bindGroupLayoutCount;
  // The position in the array is the @group number in WGSL and the groupIndex of SetBindGroup: the
  // second element is @group(1). Sharing the first groups between pipelines lets those stay bound
  // when the pipeline changes.
  const WGPUBindGroupLayout* bindGroupLayouts;
  uint32_t immediateSize;  // 0: maxImmediateSize is 0 on GL
};
HALDEN_ABI_SIZE(WGPUPipelineLayoutDescriptor, 48);
HALDEN_ABI_AT(WGPUPipelineLayoutDescriptor, bindGroupLayoutCount, 24);
HALDEN_ABI_AT(WGPUPipelineLayoutDescriptor, bindGroupLayouts, 32);
HALDEN_ABI_AT(WGPUPipelineLayoutDescriptor, immediateSize, 40);

// ---------------------------------------------------------------------------
// Render pipelines
// ---------------------------------------------------------------------------

struct WGPUConstantEntry {  // pipeline-overridable constant
  WGPUChainedStruct* nextInChain;
  // The name of the WGSL override constant or, where it is declared with @id, that id written as a
  // decimal number.
  WGPUStringView key;
  // Always a double here, whatever the WGSL type; it is converted to the declared one. For a bool,
  // 0 is false and other numbers are true.
  double value;
};
HALDEN_ABI_SIZE(WGPUConstantEntry, 32);
HALDEN_ABI_AT(WGPUConstantEntry, key, 8);
HALDEN_ABI_AT(WGPUConstantEntry, value, 24);

struct WGPUVertexAttribute {
  WGPUChainedStruct* nextInChain;
  WGPUVertexFormat format;
  // Counted from the start of one vertex, not of the buffer. Since it is 8 bytes wide, 4 bytes of
  // padding follow the format before it.
  uint64_t offset;
  // The @location number of the vertex shader input. It is unique across all buffers of the
  // pipeline, not just within one layout.
  uint32_t shaderLocation;
};
HALDEN_ABI_SIZE(WGPUVertexAttribute, 32);
HALDEN_ABI_AT(WGPUVertexAttribute, format, 8);
HALDEN_ABI_AT(WGPUVertexAttribute, offset, 16);
HALDEN_ABI_AT(WGPUVertexAttribute, shaderLocation, 24);

struct WGPUVertexBufferLayout {
  WGPUChainedStruct* nextInChain;
  WGPUVertexStepMode stepMode;
  // Distance from one element to the next, a multiple of 4. A position as Float32x3 followed by
  // texture coordinates as Float32x2 gives 12 + 8 = 20, with the attributes at offsets 0 and 12.
  uint64_t arrayStride;
  size_t attributeCount;
  const WGPUVertexAttribute* attributes;
};
HALDEN_ABI_SIZE(WGPUVertexBufferLayout, 40);
HALDEN_ABI_AT(WGPUVertexBufferLayout, stepMode, 8);
HALDEN_ABI_AT(WGPUVertexBufferLayout, arrayStride, 16);
HALDEN_ABI_AT(WGPUVertexBufferLayout, attributeCount, 24);
HALDEN_ABI_AT(WGPUVertexBufferLayout, attributes, 32);

struct WGPUVertexState {
  WGPUChainedStruct* nextInChain;
  // Vertex, fragment and compute states each name their own module, but the handles may be the
  // same when one WGSL source holds several entry points.
  WGPUShaderModule module;
  WGPUStringView entryPoint;  // absent = the module's only vertex entry point
  size_t constantCount;
  const WGPUConstantEntry* constants;
  size_t bufferCount;
  // The position in this array is the slot given to SetVertexBuffer. A pipeline that fetches its
  // data from storage buffers by vertex index needs no layouts, so count 0 with NULL is fine.
  const WGPUVertexBufferLayout* buffers;
};
HALDEN_ABI_SIZE(WGPUVertexState, 64);
HALDEN_ABI_AT(WGPUVertexState, module, 8);
HALDEN_ABI_AT(WGPUVertexState, entryPoint, 16);
HALDEN_ABI_AT(WGPUVertexState, constantCount, 32);
HALDEN_ABI_AT(WGPUVertexState, constants, 40);
HALDEN_ABI_AT(WGPUVertexState, bufferCount, 48);
HALDEN_ABI_AT(WGPUVertexState, buffers, 56);

struct WGPUPrimitiveState {
  WGPUChainedStruct* nextInChain;
  WGPUPrimitiveTopology topology;
  // Needed for indexed draws with strip topologies, because the restart value depends on it. For
  // list topologies it has to remain Undefined.
  WGPUIndexFormat stripIndexFormat;
  WGPUFrontFace frontFace;
  WGPUCullMode cullMode;
  // Turns off clipping at the near and far planes, as is useful for shadow casters in front of the
  // light's range. It may only be set if DepthClipControl was enabled on the device.
  WGPUBool unclippedDepth;
};
HALDEN_ABI_SIZE(WGPUPrimitiveState, 32);
HALDEN_ABI_AT(WGPUPrimitiveState, topology, 8);
HALDEN_ABI_AT(WGPUPrimitiveState, stripIndexFormat, 12);
HALDEN_ABI_AT(WGPUPrimitiveState, frontFace, 16);
HALDEN_ABI_AT(WGPUPrimitiveState, cullMode, 20);
HALDEN_ABI_AT(WGPUPrimitiveState, unclippedDepth, 24);

struct WGPUStencilFaceState {
  WGPUCompareFunction compare;
  // The three operations cover the outcomes in order: failOp when the stencil test fails,
  // depthFailOp when it passes but the depth test fails, and passOp when both pass. Exactly one is
  // applied to a sample.
  WGPUStencilOperation failOp;
  WGPUStencilOperation depthFailOp;
  WGPUStencilOperation passOp;
};
HALDEN_ABI_SIZE(WGPUStencilFaceState, 16);
HALDEN_ABI_AT(WGPUStencilFaceState, passOp, 12);

// this build: depthWriteEnabled is an optional bool; Undefined is an error with depth formats.
// depthBiasClamp must be 0 in compatibility mode.
struct WGPUDepthStencilState {
  WGPUChainedStruct* nextInChain;
  WGPUTextureFormat format;
  // For a format with depth, the caller must decide between True and False. Transparent geometry
  // usually tests depth but uses False here, so that it does not hide what is drawn after it.
  WGPUOptionalBool depthWriteEnabled;
  WGPUCompareFunction depthCompare;
  // Front and back faces have separate states of 16 bytes each, at 20 and 36. They allow front and
  // back faces to count in opposite directions within one draw.
  WGPUStencilFaceState stencilFront;
  WGPUStencilFaceState stencilBack;
  // Applied to both the reference and the stored value before they are compared. With mask 0x0F, a
  // reference of 0x13 matches a stored 0x03, since both leave 3.
  uint32_t stencilReadMask;
  uint32_t stencilWriteMask;
  // An integer in units of the smallest depth step, so its effect depends on the depth format. The
  // slope scale next to it adds an offset that grows with the steepness of the surface.
  int32_t depthBias;
  float depthBiasSlopeScale;
  float depthBiasClamp;
};
HALDEN_ABI_SIZE(WGPUDepthStencilState, 72);
HALDEN_ABI_AT(WGPUDepthStencilState, format, 8);
HALDEN_ABI_AT(WGPUDepthStencilState, depthWriteEnabled, 12);
HALDEN_ABI_AT(WGPUDepthStencilState, depthCompare, 16);
HALDEN_ABI_AT(WGPUDepthStencilState, stencilFront, 20);
HALDEN_ABI_AT(WGPUDepthStencilState, stencilBack, 36);
HALDEN_ABI_AT(WGPUDepthStencilState, stencilReadMask, 52);
HALDEN_ABI_AT(WGPUDepthStencilState, stencilWriteMask, 56);
HALDEN_ABI_AT(WGPUDepthStencilState, depthBias, 60);
HALDEN_ABI_AT(WGPUDepthStencilState, depthBiasSlopeScale, 64);
HALDEN_ABI_AT(WGPUDepthStencilState, depthBiasClamp, 68);

struct WGPUMultisampleState {
  WGPUChainedStruct* nextInChain;
  // Must agree with the sampleCount of all attachments of the pass in which the pipeline is used.
  // The zero of an initialised struct is not valid.
  uint32_t count;  // 1
  // A sample is written only if its bit is set, so a zero-initialised mask throws away all output.
  // This is easily taken for a geometry error, as nothing is reported.
  uint32_t mask;   // 0xFFFFFFFF
  WGPUBool alphaToCoverageEnabled;
};
HALDEN_ABI_SIZE(WGPUMultisampleState, 24);
HALDEN_ABI_AT(WGPUMultisampleState, count, 8);
HALDEN_ABI_AT(WGPUMultisampleState, mask, 12);
HALDEN_ABI_AT(WGPUMultisampleState, alphaToCoverageEnabled, 16);

struct WGPUBlendComponent {
  // The result is source * srcFactor combined with destination * dstFactor. For ordinary
  // transparency with alpha 0.25, source 0.8 and destination 0.4 this is 0.8 * 0.25 + 0.4 * 0.75 =
  // 0.2 + 0.3 = 0.5.
  WGPUBlendOperation operation;
  WGPUBlendFactor srcFactor;
  WGPUBlendFactor dstFactor;
};
HALDEN_ABI_SIZE(WGPUBlendComponent, 12);
HALDEN_ABI_AT(WGPUBlendComponent, dstFactor, 8);

struct WGPUBlendState {
  WGPUBlendComponent color;
  // Handled apart from colour because the alpha that ends up in the target often needs other
  // factors. With One and OneMinusSrcAlpha, for instance, it accumulates coverage instead of
  // squaring the source alpha.
  WGPUBlendComponent alpha;
};
HALDEN_ABI_SIZE(WGPUBlendState, 24);
HALDEN_ABI_AT(WGPUBlendState, alpha, 12);

struct WGPUColorTargetState {
  WGPUChainedStruct* nextInChain;
  WGPUTextureFormat format;
  // A pointer, so that blending can be left out; the state it points to must live until the
  // pipeline creation call. Integer formats and others that cannot be blended need NULL.
  const WGPUBlendState* blend;  // NULL = no blending
  WGPUColorWriteMask writeMask;
};
HALDEN_ABI_SIZE(WGPUColorTargetState, 32);
HALDEN_ABI_AT(WGPUColorTargetState, format, 8);
HALDEN_ABI_AT(WGPUColorTargetState, blend, 16);
HALDEN_ABI_AT(WGPUColorTargetState, writeMask, 24);

struct WGPUFragmentState {
  WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  WGPUStringView entryPoint;
  size_t constantCount;
  const WGPUConstantEntry* constants;
  size_t targetCount;
  // The position in the array is the @location of the fragment output and the index of the colour
  // attachment. Formats have to match those attachments, so a pipeline cannot be reused for a pass
  // with other target formats.
  const WGPUColorTargetState* targets;
};
HALDEN_ABI_SIZE(WGPUFragmentState, 64);
HALDEN_ABI_AT(WGPUFragmentState, module, 8);
HALDEN_ABI_AT(WGPUFragmentState, entryPoint, 16);
HALDEN_ABI_AT(WGPUFragmentState, constantCount, 32);
HALDEN_ABI_AT(WGPUFragmentState, constants, 40);
HALDEN_ABI_AT(WGPUFragmentState, targetCount, 48);
HALDEN_ABI_AT(WGPUFragmentState, targets, 56);

// layout NULL = layout derived from the shaders.
struct WGPURenderPipelineDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // With a derived layout, bind groups must be made from RenderPipelineGetBindGroupLayout and work
  // with this pipeline only. Give an explicit layout when bind groups are to be shared between
  // pipelines.
  WGPUPipelineLayout layout;
  WGPUVertexState vertex;
  WGPUPrimitiveState primitive;
  // NULL means that the pipeline has no depth or stencil state and fits only passes without such
  // an attachment. The pointer just has to live through the creation call.
  const WGPUDepthStencilState* depthStencil;
  WGPUMultisampleState multisample;
  // NULL leaves out colour output altogether, as for depth-only and shadow passes, where it spares
  // the fragment work.
  const WGPUFragmentState* fragment;
};
// The embedded states add up as 32 for the head, 64 vertex, 32 primitive, 8 for the depth pointer,
// 24 multisample and 8 for the fragment pointer, which is 168. A changed state struct therefore
// shows up here too.
HALDEN_ABI_SIZE(WGPURenderPipelineDescriptor, 168);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, layout, 24);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, vertex, 32);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, primitive, 96);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, depthStencil, 128);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, multisample, 136);
HALDEN_ABI_AT(WGPURenderPipelineDescriptor, fragment, 160);

// ---------------------------------------------------------------------------
// Command encoding, render passes and copies
// ---------------------------------------------------------------------------

struct WGPUCommandEncoderDescriptor {
  // Recording goes through an encoder: begin a pass or record copies, end the pass, then call
  // CommandEncoderFinish. While a pass is open, the encoder itself takes no other commands.
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};
HALDEN_ABI_SIZE(WGPUCommandEncoderDescriptor, 24);

struct WGPUCommandBufferDescriptor {
  // Used by CommandEncoderFinish, after which the encoder is spent. The command buffer it returns
  // can be submitted once, so repeated work has to be recorded anew.
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};
HALDEN_ABI_SIZE(WGPUCommandBufferDescriptor, 24);

struct WGPUPassTimestampWrites;  // needs TimestampQuery, which GL lacks: always NULL here

// depthSlice must be WGPU_DEPTH_SLICE_UNDEFINED for 2D views.
struct WGPURenderPassColorAttachment {
  WGPUChainedStruct* nextInChain;
  // Must show a single mip level. NULL leaves the slot empty, which keeps the numbering of the
  // following attachments in step with the shader's locations.
  WGPUTextureView view;
  uint32_t depthSlice;
  // Receives the averaged single-sample result when the view is multisampled; otherwise it stays
  // NULL. With it set, the multisampled data itself can usually be discarded by storeOp.
  WGPUTextureView resolveTarget;
  WGPULoadOp loadOp;
  WGPUStoreOp storeOp;
  // Read only when loadOp is Clear. Starting at 40, its four doubles fill the struct up to 72
  // bytes.
  WGPUColor clearValue;
};
HALDEN_ABI_SIZE(WGPURenderPassColorAttachment, 72);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, view, 8);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, depthSlice, 16);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, resolveTarget, 24);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, loadOp, 32);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, storeOp, 36);
HALDEN_ABI_AT(WGPURenderPassColorAttachment, clearValue, 40);

// For a depth-only format leave the stencil ops 0, and the other way round.
struct WGPURenderPassDepthStencilAttachment {
  WGPUChainedStruct* nextInChain;
  WGPUTextureView view;
  WGPULoadOp depthLoadOp;
  WGPUStoreOp depthStoreOp;
  // Lies between 0 and 1 and is used only with Clear. A zeroed attachment clears to 0.0, the near
  // end of an ordinary depth range, so a Less test then rejects everything; use 1.0, or 0.0 with
  // reversed depth.
  float depthClearValue;
  // When set, both depth operations have to remain Undefined, as nothing is loaded for writing or
  // stored. The same depth texture may then be sampled by shaders within the pass.
  WGPUBool depthReadOnly;
  WGPULoadOp stencilLoadOp;
  WGPUStoreOp stencilStoreOp;
  uint32_t stencilClearValue;
  WGPUBool stencilReadOnly;
};
HALDEN_ABI_SIZE(WGPURenderPassDepthStencilAttachment, 48);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, view, 8);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, depthLoadOp, 16);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, depthStoreOp, 20);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, depthClearValue, 24);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, depthReadOnly, 28);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, stencilLoadOp, 32);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, stencilStoreOp, 36);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, stencilClearValue, 40);
HALDEN_ABI_AT(WGPURenderPassDepthStencilAttachment, stencilReadOnly, 44);

struct WGPUComputeState {
  WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  // An absent name selects the only compute entry point of the module; with several in one source
  // the name must be given.
  WGPUStringView entryPoint;
  size_t constantCount;
  const WGPUConstantEntry* constants;
};
HALDEN_ABI_SIZE(WGPUComputeState, 48);
HALDEN_ABI_AT(WGPUComputeState, entryPoint, 16);
HALDEN_ABI_AT(WGPUComputeState, constants, 40);

struct WGPUComputePipelineDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUPipelineLayout layout;  // null: derived from the shader
  // The compute state is embedded by value at 32 and takes 48 bytes, which makes 80. A compute
  // pipeline has no further state, so the module, entry point and constants identify it.
  WGPUComputeState compute;
};
HALDEN_ABI_SIZE(WGPUComputePipelineDescriptor, 80);
HALDEN_ABI_AT(WGPUComputePipelineDescriptor, layout, 24);
HALDEN_ABI_AT(WGPUComputePipelineDescriptor, compute, 32);

// A repeated forward declaration is legal C++ and has no effect of its own. The type stays
// incomplete, so it can be pointed to but not created.
struct WGPUPassTimestampWrites;
struct WGPUComputePassDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  const WGPUPassTimestampWrites* timestampWrites;
};
HALDEN_ABI_SIZE(WGPUComputePassDescriptor, 32);
HALDEN_ABI_AT(WGPUComputePassDescriptor, timestampWrites, 24);

struct WGPURenderPassDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  size_t colorAttachmentCount;
  // The order of the elements is the order of the shader's @location outputs. The views must agree
  // in size and sample count.
  const WGPURenderPassColorAttachment* colorAttachments;
  // NULL for passes without depth and stencil. The formats and the read-only flags chosen here
  // limit which pipelines can be set in the pass.
  const WGPURenderPassDepthStencilAttachment* depthStencilAttachment;
  // Needed before occlusion queries can be started in the pass; otherwise NULL.
  WGPUQuerySet occlusionQuerySet;
  const WGPUPassTimestampWrites* timestampWrites;
};
HALDEN_ABI_SIZE(WGPURenderPassDescriptor, 64);
HALDEN_ABI_AT(WGPURenderPassDescriptor, colorAttachmentCount, 24);
HALDEN_ABI_AT(WGPURenderPassDescriptor, colorAttachments, 32);
HALDEN_ABI_AT(WGPURenderPassDescriptor, depthStencilAttachment, 40);
HALDEN_ABI_AT(WGPURenderPassDescriptor, occlusionQuerySet, 48);
HALDEN_ABI_AT(WGPURenderPassDescriptor, timestampWrites, 56);

struct WGPUTexelCopyTextureInfo {
  WGPUTexture texture;
  uint32_t mipLevel;
  // Only 4-byte aligned, so it follows mipLevel directly at offset 12 and ends at 24, where the
  // aspect begins. Coordinates refer to the chosen mip level and, for compressed formats, must be
  // multiples of the block size.
  WGPUOrigin3D origin;
  WGPUTextureAspect aspect;
};
HALDEN_ABI_SIZE(WGPUTexelCopyTextureInfo, 32);
HALDEN_ABI_AT(WGPUTexelCopyTextureInfo, mipLevel, 8);
HALDEN_ABI_AT(WGPUTexelCopyTextureInfo, origin, 12);
HALDEN_ABI_AT(WGPUTexelCopyTextureInfo, aspect, 24);

// bytesPerRow: a multiple of WGPU_COPY_BYTES_PER_ROW_ALIGNMENT for encoder
// copies (not for wgpuQueueWriteTexture); rowsPerImage may be
// WGPU_COPY_STRIDE_UNDEFINED for a single image.
struct WGPUTexelCopyBufferLayout {
  uint64_t offset;
  // Example: 100 RGBA8 texels take 400 bytes, rounded up to 512 for an encoder copy. The CPU side
  // has to step by 512 and use only the first 400 of each row, so copying the mapped buffer in one
  // piece into a tight image shears it.
  uint32_t bytesPerRow;
  // Gives the distance between layers or slices, so it is needed as soon as more than one is
  // copied. For block-compressed formats it counts rows of blocks: 64 texel rows are 16 block
  // rows.
  uint32_t rowsPerImage;
};
HALDEN_ABI_SIZE(WGPUTexelCopyBufferLayout, 16);
HALDEN_ABI_AT(WGPUTexelCopyBufferLayout, bytesPerRow, 8);
HALDEN_ABI_AT(WGPUTexelCopyBufferLayout, rowsPerImage, 12);

struct WGPUTexelCopyBufferInfo {
  // Embedding the 16-byte layout puts the buffer handle at 16. QueueWriteTexture takes the layout
  // alone, since its data comes from CPU memory and there is no buffer to name.
  WGPUTexelCopyBufferLayout layout;
  WGPUBuffer buffer;
};
HALDEN_ABI_SIZE(WGPUTexelCopyBufferInfo, 24);
HALDEN_ABI_AT(WGPUTexelCopyBufferInfo, buffer, 16);

// ---------------------------------------------------------------------------
// Functions, by object: X(Name, return type, (parameters)). The symbol is
// "wgpu" #Name; dawn_loader.h turns each line into a member of the table.
// ---------------------------------------------------------------------------

#define HALDEN_WGPU_PROCS(X)                                                                                   \
  /* Global */                                                                                                  \
  X(CreateInstance, WGPUInstance, (const WGPUInstanceDescriptor* descriptor))                                  \
  X(GetInstanceCapabilities, WGPUStatus, (WGPUInstanceCapabilities * capabilities))                           \
  /* Instance */                                                                                                \
  X(InstanceRequestAdapter, WGPUFuture,                                                                        \
    (WGPUInstance instance, const WGPURequestAdapterOptions* options, WGPURequestAdapterCallbackInfo info))   \
  X(InstanceProcessEvents, void, (WGPUInstance instance))                                                      \
  X(InstanceWaitAny, WGPUWaitStatus,                                                                           \
    (WGPUInstance instance, size_t futureCount, WGPUFutureWaitInfo* futures, uint64_t timeoutNS))             \
  X(InstanceCreateSurface, WGPUSurface,                                                                        \
    (WGPUInstance instance, const WGPUSurfaceDescriptor* descriptor))                                        \
  X(InstanceHasWGSLLanguageFeature, uint32_t, (WGPUInstance instance, WGPUWGSLLanguageFeatureName feature))     \
  X(InstanceAddRef, void, (WGPUInstance instance))                                                             \
  X(InstanceRelease, void, (WGPUInstance instance))                                                            \
  /* Adapter */                                                                                                 \
  X(AdapterGetInfo, WGPUStatus, (WGPUAdapter adapter, WGPUAdapterInfo * info))                                 \
  X(AdapterGetLimits, WGPUStatus, (WGPUAdapter adapter, WGPULimits * limits))                                  \
  X(AdapterGetFeatures, void, (WGPUAdapter adapter, WGPUSupportedFeatures * features))                         \
  X(AdapterHasFeature, WGPUBool, (WGPUAdapter adapter, WGPUFeatureName feature))                               \
  X(AdapterRequestDevice, WGPUFuture,                                                                          \
    (WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor, WGPURequestDeviceCallbackInfo info))        \
  X(AdapterAddRef, void, (WGPUAdapter adapter))                                                                \
  X(AdapterRelease, void, (WGPUAdapter adapter))                                                               \
  X(AdapterInfoFreeMembers, void, (WGPUAdapterInfo info))                                                      \
  X(SupportedFeaturesFreeMembers, void, (WGPUSupportedFeatures features))                                      \
  /* Device */                                                                                                  \
  X(DeviceGetQueue, WGPUQueue, (WGPUDevice device))                                                            \
  X(DeviceGetLimits, WGPUStatus, (WGPUDevice device, WGPULimits * limits))                                     \
  X(DeviceHasFeature, WGPUBool, (WGPUDevice device, WGPUFeatureName feature))                                  \
  X(DeviceGetAdapterInfo, WGPUStatus, (WGPUDevice device, WGPUAdapterInfo * info))                             \
  X(DeviceDestroy, void, (WGPUDevice device))                                                                  \
  X(DeviceTick, void, (WGPUDevice device))                                                                     \
  X(DevicePushErrorScope, void, (WGPUDevice device, WGPUErrorFilter filter))                                   \
  X(DevicePopErrorScope, WGPUFuture, (WGPUDevice device, WGPUPopErrorScopeCallbackInfo info))                  \
  X(DeviceSetLoggingCallback, void, (WGPUDevice device, WGPULoggingCallbackInfo info))                         \
  X(DeviceCreateBuffer, WGPUBuffer, (WGPUDevice device, const WGPUBufferDescriptor* descriptor))               \
  X(DeviceCreateTexture, WGPUTexture, (WGPUDevice device, const WGPUTextureDescriptor* descriptor))            \
  X(DeviceCreateSampler, WGPUSampler, (WGPUDevice device, const WGPUSamplerDescriptor* descriptor))            \
  X(DeviceCreateShaderModule, WGPUShaderModule, (WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor)) \
  X(DeviceCreateBindGroupLayout, WGPUBindGroupLayout,                                                          \
    (WGPUDevice device, const WGPUBindGroupLayoutDescriptor* descriptor))                                      \
  X(DeviceCreateBindGroup, WGPUBindGroup, (WGPUDevice device, const WGPUBindGroupDescriptor* descriptor))      \
  X(DeviceCreatePipelineLayout, WGPUPipelineLayout,                                                            \
    (WGPUDevice device, const WGPUPipelineLayoutDescriptor* descriptor))                                       \
  X(DeviceCreateComputePipeline, WGPUComputePipeline,                                                          \
    (WGPUDevice device, const WGPUComputePipelineDescriptor* descriptor))                                     \
  X(DeviceCreateRenderPipeline, WGPURenderPipeline,                                                            \
    (WGPUDevice device, const WGPURenderPipelineDescriptor* descriptor))                                       \
  X(DeviceCreateCommandEncoder, WGPUCommandEncoder,                                                            \
    (WGPUDevice device, const WGPUCommandEncoderDescriptor* descriptor))                                       \
  X(DeviceAddRef, void, (WGPUDevice device))                                                                   \
  X(DeviceRelease, void, (WGPUDevice device))                                                                  \
  /* Queue */                                                                                                   \
  X(QueueSubmit, void, (WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands))              \
  X(QueueWriteBuffer, void,                                                                                    \
    (WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, const void* data, size_t size))               \
  X(QueueWriteTexture, void,                                                                                   \
    (WGPUQueue queue, const WGPUTexelCopyTextureInfo* destination, const void* data, size_t dataSize,         \
     const WGPUTexelCopyBufferLayout* dataLayout, const WGPUExtent3D* writeSize))                             \
  X(QueueOnSubmittedWorkDone, WGPUFuture, (WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo info))               \
  X(QueueAddRef, void, (WGPUQueue queue))                                                                      \
  X(QueueRelease, void, (WGPUQueue queue))                                                                     \
  /* Buffer: offsets and sizes of mapping are size_t */                                                         \
  X(BufferMapAsync, WGPUFuture,                                                                                \
    (WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size, WGPUBufferMapCallbackInfo info))        \
  X(BufferGetMappedRange, void*, (WGPUBuffer buffer, size_t offset, size_t size))                              \
  X(BufferGetConstMappedRange, const void*, (WGPUBuffer buffer, size_t offset, size_t size))                   \
  X(BufferUnmap, void, (WGPUBuffer buffer))                                                                    \
  X(BufferGetMapState, WGPUBufferMapState, (WGPUBuffer buffer))                                                \
  X(BufferGetSize, uint64_t, (WGPUBuffer buffer))                                                              \
  X(BufferGetUsage, WGPUBufferUsage, (WGPUBuffer buffer))                                                      \
  X(BufferDestroy, void, (WGPUBuffer buffer))                                                                  \
  X(BufferAddRef, void, (WGPUBuffer buffer))                                                                   \
  X(BufferRelease, void, (WGPUBuffer buffer))                                                                  \
  /* Texture and TextureView */                                                                                 \
  X(TextureCreateView, WGPUTextureView, (WGPUTexture texture, const WGPUTextureViewDescriptor* descriptor))    \
  X(TextureDestroy, void, (WGPUTexture texture))                                                               \
  X(TextureGetWidth, uint32_t, (WGPUTexture texture))                                                          \
  X(TextureGetHeight, uint32_t, (WGPUTexture texture))                                                         \
  X(TextureGetDepthOrArrayLayers, uint32_t, (WGPUTexture texture))                                             \
  X(TextureGetMipLevelCount, uint32_t, (WGPUTexture texture))                                                  \
  X(TextureGetFormat, WGPUTextureFormat, (WGPUTexture texture))                                                \
  X(TextureGetUsage, WGPUTextureUsage, (WGPUTexture texture))                                                  \
  X(TextureAddRef, void, (WGPUTexture texture))                                                                \
  X(TextureRelease, void, (WGPUTexture texture))                                                               \
  X(TextureViewAddRef, void, (WGPUTextureView view))                                                           \
  X(TextureViewRelease, void, (WGPUTextureView view))                                                          \
  /* Sampler */                                                                                                 \
  X(SamplerAddRef, void, (WGPUSampler sampler))                                                                \
  X(SamplerRelease, void, (WGPUSampler sampler))                                                               \
  /* ShaderModule */                                                                                            \
  X(ShaderModuleGetCompilationInfo, WGPUFuture, (WGPUShaderModule module, WGPUCompilationInfoCallbackInfo info)) \
  X(ShaderModuleAddRef, void, (WGPUShaderModule module))                                                       \
  X(ShaderModuleRelease, void, (WGPUShaderModule module))                                                      \
  /* Layouts and bind groups */                                                                                 \
  X(BindGroupLayoutAddRef, void, (WGPUBindGroupLayout layout))                                                 \
  X(BindGroupLayoutRelease, void, (WGPUBindGroupLayout layout))                                                \
  X(BindGroupAddRef, void, (WGPUBindGroup group))                                                              \
  X(BindGroupRelease, void, (WGPUBindGroup group))                                                             \
  X(PipelineLayoutAddRef, void, (WGPUPipelineLayout layout))                                                   \
  X(PipelineLayoutRelease, void, (WGPUPipelineLayout layout))                                                  \
  /* ComputePipeline */                                                                                         \
  X(ComputePipelineGetBindGroupLayout, WGPUBindGroupLayout, (WGPUComputePipeline pipeline, uint32_t groupIndex)) \
  X(ComputePipelineAddRef, void, (WGPUComputePipeline pipeline))                                               \
  X(ComputePipelineRelease, void, (WGPUComputePipeline pipeline))                                              \
  /* ComputePassEncoder */                                                                                      \
  X(CommandEncoderBeginComputePass, WGPUComputePassEncoder,                                                    \
    (WGPUCommandEncoder encoder, const WGPUComputePassDescriptor* descriptor))                                \
  X(ComputePassEncoderSetPipeline, void, (WGPUComputePassEncoder pass, WGPUComputePipeline pipeline))          \
  X(ComputePassEncoderSetBindGroup, void,                                                                      \
    (WGPUComputePassEncoder pass, uint32_t groupIndex, WGPUBindGroup group, size_t dynamicOffsetCount,        \
     const uint32_t* dynamicOffsets))                                                                          \
  X(ComputePassEncoderDispatchWorkgroups, void,                                                                \
    (WGPUComputePassEncoder pass, uint32_t workgroupCountX, uint32_t workgroupCountY, uint32_t workgroupCountZ)) \
  X(ComputePassEncoderEnd, void, (WGPUComputePassEncoder pass))                                                \
  X(ComputePassEncoderAddRef, void, (WGPUComputePassEncoder pass))                                             \
  X(ComputePassEncoderRelease, void, (WGPUComputePassEncoder pass))                                            \
  /* RenderPipeline */                                                                                          \
  X(RenderPipelineGetBindGroupLayout, WGPUBindGroupLayout, (WGPURenderPipeline pipeline, uint32_t groupIndex)) \
  X(RenderPipelineAddRef, void, (WGPURenderPipeline pipeline))                                                 \
  X(RenderPipelineRelease, void, (WGPURenderPipeline pipeline))                                                \
  /* CommandEncoder and CommandBuffer */                                                                        \
  X(CommandEncoderBeginRenderPass, WGPURenderPassEncoder,                                                      \
    (WGPUCommandEncoder encoder, const WGPURenderPassDescriptor* descriptor))                                  \
  X(CommandEncoderCopyBufferToBuffer, void,                                                                    \
    (WGPUCommandEncoder encoder, WGPUBuffer source, uint64_t sourceOffset, WGPUBuffer destination,            \
     uint64_t destinationOffset, uint64_t size))                                                              \
  X(CommandEncoderCopyBufferToTexture, void,                                                                   \
    (WGPUCommandEncoder encoder, const WGPUTexelCopyBufferInfo* source,                                       \
     const WGPUTexelCopyTextureInfo* destination, const WGPUExtent3D* copySize))                              \
  X(CommandEncoderCopyTextureToBuffer, void,                                                                   \
    (WGPUCommandEncoder encoder, const WGPUTexelCopyTextureInfo* source,                                      \
     const WGPUTexelCopyBufferInfo* destination, const WGPUExtent3D* copySize))                               \
  X(CommandEncoderCopyTextureToTexture, void,                                                                  \
    (WGPUCommandEncoder encoder, const WGPUTexelCopyTextureInfo* source,                                      \
     const WGPUTexelCopyTextureInfo* destination, const WGPUExtent3D* copySize))                              \
  X(CommandEncoderClearBuffer, void, (WGPUCommandEncoder encoder, WGPUBuffer buffer, uint64_t offset, uint64_t size)) \
  X(CommandEncoderFinish, WGPUCommandBuffer,                                                                   \
    (WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor* descriptor))                               \
  X(CommandEncoderPushDebugGroup, void, (WGPUCommandEncoder encoder, WGPUStringView groupLabel))               \
  X(CommandEncoderPopDebugGroup, void, (WGPUCommandEncoder encoder))                                           \
  X(CommandEncoderInsertDebugMarker, void, (WGPUCommandEncoder encoder, WGPUStringView markerLabel))           \
  X(CommandEncoderAddRef, void, (WGPUCommandEncoder encoder))                                                  \
  X(CommandEncoderRelease, void, (WGPUCommandEncoder encoder))                                                 \
  X(CommandBufferAddRef, void, (WGPUCommandBuffer commands))                                                   \
  X(CommandBufferRelease, void, (WGPUCommandBuffer commands))                                                  \
  /* RenderPassEncoder */                                                                                       \
  X(RenderPassEncoderSetPipeline, void, (WGPURenderPassEncoder pass, WGPURenderPipeline pipeline))             \
  X(RenderPassEncoderSetBindGroup, void,                                                                       \
    (WGPURenderPassEncoder pass, uint32_t groupIndex, WGPUBindGroup group, size_t dynamicOffsetCount,         \
     const uint32_t* dynamicOffsets))                                                                         \
  X(RenderPassEncoderSetVertexBuffer, void,                                                                    \
    (WGPURenderPassEncoder pass, uint32_t slot, WGPUBuffer buffer, uint64_t offset, uint64_t size))           \
  X(RenderPassEncoderSetIndexBuffer, void,                                                                     \
    (WGPURenderPassEncoder pass, WGPUBuffer buffer, WGPUIndexFormat format, uint64_t offset, uint64_t size))  \
  X(RenderPassEncoderSetViewport, void,                                                                        \
    (WGPURenderPassEncoder pass, float x, float y, float width, float height, float minDepth, float maxDepth)) \
  X(RenderPassEncoderSetScissorRect, void,                                                                     \
    (WGPURenderPassEncoder pass, uint32_t x, uint32_t y, uint32_t width, uint32_t height))                    \
  X(RenderPassEncoderSetBlendConstant, void, (WGPURenderPassEncoder pass, const WGPUColor* color))             \
  X(RenderPassEncoderSetStencilReference, void, (WGPURenderPassEncoder pass, uint32_t reference))              \
  X(RenderPassEncoderDraw, void,                                                                               \
    (WGPURenderPassEncoder pass, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,          \
     uint32_t firstInstance))                                                                                 \
  X(RenderPassEncoderDrawIndexed, void,                                                                        \
    (WGPURenderPassEncoder pass, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex,            \
     int32_t baseVertex, uint32_t firstInstance))                                                             \
  X(RenderPassEncoderPushDebugGroup, void, (WGPURenderPassEncoder pass, WGPUStringView groupLabel))            \
  X(RenderPassEncoderPopDebugGroup, void, (WGPURenderPassEncoder pass))                                        \
  X(RenderPassEncoderInsertDebugMarker, void, (WGPURenderPassEncoder pass, WGPUStringView markerLabel))        \
  X(RenderPassEncoderEnd, void, (WGPURenderPassEncoder pass))                                                  \
  X(RenderPassEncoderAddRef, void, (WGPURenderPassEncoder pass))                                               \
  X(RenderPassEncoderRelease, void, (WGPURenderPassEncoder pass))                                              \
                                                                                                               \
  /* Surface */                                                                                                \
  X(SurfaceGetCapabilities, WGPUStatus,                                                                        \
    (WGPUSurface surface, WGPUAdapter adapter, WGPUSurfaceCapabilities * capabilities))                        \
  X(SurfaceCapabilitiesFreeMembers, void, (WGPUSurfaceCapabilities capabilities))                              \
  X(SurfaceConfigure, void, (WGPUSurface surface, const WGPUSurfaceConfiguration* config))                     \
  X(SurfaceUnconfigure, void, (WGPUSurface surface))                                                           \
  X(SurfaceGetCurrentTexture, void, (WGPUSurface surface, WGPUSurfaceTexture * surfaceTexture))                \
  /* void in this build, not WGPUStatus */                                                                     \
  X(SurfacePresent, void, (WGPUSurface surface))                                                               \
  X(SurfaceAddRef, void, (WGPUSurface surface))                                                                \
  X(SurfaceRelease, void, (WGPUSurface surface))
