// Capture of one chosen frame into a 32-bit bottom-up BMP. The frame encoding
// calls record() after the frame's snapshot is recorded and before its
// encoder is submitted, then complete() after the submission.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::capture {

constexpr std::uint32_t kNoCapture = 0xFFFFFFFF;

// The texture the frame presents from (mip 0 of a 2-D texture, CopySrc).
struct PresentSource {
  WGPUTexture texture = nullptr;
  std::uint32_t width = 0, height = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
};

// The device the frame is encoded on.
struct Gpu {
  const webgpu::Procs* procs = nullptr;
  WGPUDevice device = nullptr;
  WGPUInstance instance = nullptr;
};

struct PendingFrameCapture {
  webgpu::Buffer buffer;
  std::string path;
  std::uint32_t width = 0, height = 0, rowPitch = 0;
  std::uint64_t size = 0;
  bool bgra = false;
};

// Stores the path (null: "frame_capture.bmp") and then the frame number.
void request(std::uint32_t frame, const char* path);
// The frame number asked for, kNoCapture when none.
std::uint32_t requested_frame();
// Consumes a request due at `frame` and records the copy into `encoder`.
std::optional<PendingFrameCapture> record(const Gpu& gpu, WGPUCommandEncoder encoder, const PresentSource& source,
                                          std::uint32_t frame);
// Maps the buffer (waiting at most 5 s) and writes the file.
void complete(const Gpu& gpu, PendingFrameCapture& capture);

// Bytes of a read-back row: width x 4 rounded up to 256.
std::uint32_t row_pitch(std::uint32_t width);
// Writes the file from rows top first `rowPitch` apart; RGBA rows have their
// red and blue bytes exchanged. False when the file cannot be written.
bool write_bmp(const std::string& path, const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
               std::uint32_t rowPitch, bool bgra);

}  // namespace halden::gfx::capture
