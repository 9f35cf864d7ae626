// PNG images through libpng, always as 8-bit RGBA: replacement textures and
// the front end's pictures (halden_load_png_rgba).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/texture_decode.h"

struct png_struct_def;

namespace halden::gfx::png {

// Where libpng's read callback takes its bytes from; read returns false on a
// short read, which libpng turns into its error.
struct PngSource {
  void* context;
  bool (*read)(void* context, uint8_t* data, uint64_t length);
  uint64_t size;  // bytes the file or buffer holds
};

// Deflate expands no block more than about 1032 times, so no image holds more
// raw bytes than this many times its file.
inline constexpr uint64_t kMaxPngExpansion = 1032;

// The libpng read callback: exactly `length` bytes from the PngSource.
void readPngData(png_struct_def* png, uint8_t* data, uint64_t length);

// A one-level RGBA8Unorm texture, rows top to bottom without gaps; nullopt
// with an error-level message on any failure. Sides above the device's
// largest texture, and headers claiming more pixels than the bytes can hold,
// are refused before the pixels are allocated.
std::optional<ConvertedTexture> load_png_file(const std::filesystem::path& path);
std::optional<ConvertedTexture> load_png_bytes(ArrayRef<uint8_t> bytes);
std::optional<ConvertedTexture> load_png(const PngSource& source, const char* name);

}  // namespace halden::gfx::png
