/*
 * Reads one requested frame back from the GPU and writes it to disk as an uncompressed image. A
 * request leaves a frame number and a path in lock-guarded state; the encoding side takes it out
 * once the frame is due and adds a texture-to-buffer copy to its own encoder. The returned capture
 * object carries the buffer, path, row pitch and channel order over to the second step, which maps
 * the buffer and writes the rows. That step has to follow the submission, because the copy only
 * runs then. Failures are logged and the request is not put back.
 */
#include "halden/gfx/frame_capture.h"

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "halden/gfx/frame_worker.h"
#include "halden/gfx/texture_format.h"
#include "halden/log.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::capture {
namespace {
const Module Log{"halden"};
constexpr std::uint64_t kReadbackWaitNs = 5'000'000'000ull;

// The caller writes, the encoding thread reads: a string copied while being
// assigned is not safe, so both fields share a lock.
std::mutex g_requestMutex;
// Doubles as the "request pending" flag: kNoCapture means there is nothing to do, and record()
// puts it back to that when it takes a request.
std::uint32_t g_captureFrame = kNoCapture;
std::string g_captureOutputPath = "frame_capture.bmp";



void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes the low byte first whatever the host's byte order, as BMP header fields require: 54
// becomes 36 00 00 00 in hex.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

void request(std::uint32_t frame, const char* path) {
  std::lock_guard lock(g_requestMutex);
  g_captureOutputPath = path ? path : "frame_capture.bmp";
  g_captureFrame = frame;
}

std::uint32_t requested_frame() {
  std::lock_guard lock(g_requestMutex);
  return g_captureFrame;
}

// WebGPU requires bytesPerRow of a texture-to-buffer copy to be a multiple of 256. A width of 100
// gives 400 bytes, rounded up to 512; a width of 640 gives 2560, which already fits.
std::uint32_t row_pitch(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

bool write_bmp(const std::string& path, const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
               std::uint32_t rowPitch, bool bgra) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const std::uint32_t imageBytes = width * 4 * height;
  // 14 bytes of file header plus 40 of info header. Fields not set below stay zero, which for the
  // compression field means plain uncompressed pixels.
  std::array<std::uint8_t, 54> h{};
  h[0] = 'B';
  h[1] = 'M';
  put32(&h[2], 54 + imageBytes);
  put32(&h[10], 54);
  put32(&h[14], 40);
  put32(&h[18], width);
  // A positive height declares the rows bottom-up, which is why the loop below starts at the last
  // source row.
  put32(&h[22], height);
  put16(&h[26], 1);
  put16(&h[28], 32);
  put32(&h[34], imageBytes);
  put32(&h[38], 2835);
  put32(&h[42], 2835);
  out.write(reinterpret_cast<const char*>(h.data()), h.size());
  std::vector<std::uint8_t> row(std::size_t(width) * 4);
  for (std::uint32_t y = height; y-- > 0;) {
    // The source advances by rowPitch but only width * 4 bytes are written, so the alignment
    // padding stays out of the file. Rows of 32-bit pixels are already multiples of 4 bytes and
    // need no BMP padding.
    const std::uint8_t* src = rows + std::size_t(y) * rowPitch;
    std::memcpy(row.data(), src, row.size());
    if (!bgra)
      for (std::size_t i = 0; i < row.size(); i += 4) std::swap(row[i], row[i + 2]);
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  // Pushes buffered bytes out before the state is tested, so a write that fails only at this point
  // still makes the function return false.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<PendingFrameCapture> record(const Gpu& gpu, WGPUCommandEncoder encoder, const PresentSource& source,
                                          std::uint32_t frame) {
  std::string path;
  std::uint32_t c;
  {
    std::lock_guard lock(g_requestMutex);
    c = g_captureFrame;
    // A request for a later frame stays pending; only one that is due or overdue goes on to be
    // consumed.
    if (c == kNoCapture || frame < c) return std::nullopt;
    g_captureFrame = kNoCapture;
    path = g_captureOutputPath;
  }
  // Overdue: with 10 requested and 12 being encoded, the request has already been cleared above,
  // so it is reported once and not on each following frame.
  if (c != frame) {
    Log.report(HALDEN_LOG_ERROR, "Missed requested frame capture {} (current frame {})", c, frame);
    return std::nullopt;
  }
  if (!source.texture || source.width == 0 || source.height == 0) {
    Log.report(HALDEN_LOG_ERROR, "Frame {} capture has no present-source texture", frame);
    return std::nullopt;
  }
  bool bgra;
  switch (source.format) {
    case WGPUTextureFormat_RGBA8Unorm:
    case WGPUTextureFormat_RGBA8UnormSrgb: bgra = false; break;
    case WGPUTextureFormat_BGRA8Unorm:
    case WGPUTextureFormat_BGRA8UnormSrgb: bgra = true; break;
    default:
      Log.report(HALDEN_LOG_ERROR, "Frame {} capture does not support texture format {}", frame,
                 texture_format_name(source.format));
      return std::nullopt;
  }
  const webgpu::Procs& w = *gpu.procs;
  PendingFrameCapture p;
  p.path = std::move(path);
  p.width = source.width;
  p.height = source.height;
  p.rowPitch = row_pitch(source.width);
  p.size = std::uint64_t(p.rowPitch) * source.height;
  p.bgra = bgra;
  WGPUBufferDescriptor desc{};
  desc.label = webgpu::ToWgpu("Visual validation frame capture");
  desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  desc.size = p.size;
  p.buffer = webgpu::Buffer(w.DeviceCreateBuffer(gpu.device, &desc));
  WGPUTexelCopyTextureInfo src{};
  src.texture = source.texture;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = p.buffer.get();
  dst.layout.bytesPerRow = p.rowPitch;
  dst.layout.rowsPerImage = source.height;
  WGPUExtent3D extent{source.width, source.height, 1};
  w.CommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
  return p;
}

void complete(const Gpu& gpu, PendingFrameCapture& p) {
  const webgpu::Procs& w = *gpu.procs;
  struct MapResult {
    WGPUMapAsyncStatus status = static_cast<WGPUMapAsyncStatus>(0);
    std::string message;
  } r;
  WGPUBufferMapCallbackInfo info{};
  // The callback can run only inside InstanceWaitAny, so it fills r on this thread and needs no
  // lock.
  info.mode = WGPUCallbackMode_WaitAnyOnly;
  info.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u, void*) {
    auto* res = static_cast<MapResult*>(u);
    res->status = status;
    res->message = std::string(webgpu::FromWgpu(message));
  };
  info.userdata1 = &r;
  WGPUFutureWaitInfo wait{};
  wait.future = w.BufferMapAsync(p.buffer.get(), WGPUMapMode_Read, 0, static_cast<size_t>(p.size), info);
  const WGPUWaitStatus ws = w.InstanceWaitAny(gpu.instance, 1, &wait, kReadbackWaitNs);
  if (ws != WGPUWaitStatus_Success || r.status != WGPUMapAsyncStatus_Success) {
    Log.report(HALDEN_LOG_ERROR, "Frame capture readback failed wait={} map={} message={}", webgpu::wait_status_name(ws),
               webgpu::map_status_name(r.status), r.message);
    return;
  }
  const auto* rows =
      static_cast<const std::uint8_t*>(w.BufferGetConstMappedRange(p.buffer.get(), 0, static_cast<size_t>(p.size)));
  if (rows && write_bmp(p.path, rows, p.width, p.height, p.rowPitch, p.bgra))
    Log.report(HALDEN_LOG_INFO, "Captured rendered frame to '{}' ({}x{})", p.path, p.width, p.height);
  else
    Log.report(HALDEN_LOG_ERROR, "Failed to write rendered frame capture to '{}'", p.path);
  w.BufferUnmap(p.buffer.get());
}

}  // namespace halden::gfx::capture

namespace halden::frames {
void request_frame_capture(std::uint32_t frame, const char* path) { gfx::capture::request(frame, path); }
}  // namespace halden::frames
