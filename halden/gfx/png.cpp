/*
 * Decodes PNG data from a file or from memory into an RGBA8 texture with one mip. Both loaders
 * wrap their input in a PngSource, a read callback with its context and total size, and pass it to
 * load_png, which runs decode and turns its status into a log line or a texture. libpng pulls
 * bytes through readPngData, and a failed read jumps back into decode, which frees what it holds.
 * halden_load_png_rgba hands its caller a separate copy of the pixels.
 */
#include "halden/gfx/png.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halden/gfx/texture.h"
#include "halden/halden.h"
#include "halden/log.h"

namespace halden::gfx::png {
namespace {

const Module Log{"halden::gfx::png"};

enum class PngStatus { Ok, NoReadStruct, NoInfoStruct, NoHeader, TooLarge, BadRowSize, NoMemory, LibpngError };

struct DecodedPng {
  uint8_t* pixels;  // malloc'd, rowBytes x height
  uint32_t width, height;
  uint64_t size;
};

// libpng reports errors by long-jumping to the setjmp below, so this function
// holds nothing with a destructor: the structures, the pixel block and the row
// table are plain pointers released on every path by hand.
PngStatus decode(const PngSource* source, uint32_t maxSide, DecodedPng* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return PngStatus::NoReadStruct;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngStatus::NoInfoStruct;
  }
  // Changed between setjmp and a long jump back to it, so volatile.
  uint8_t* volatile pixels = nullptr;
  png_bytep* volatile rows = nullptr;
  // Control comes back here when a libpng call below reports an error. Both pointers may still be
  // null, which free accepts; png and info do not change before such a jump and need no volatile.
  if (setjmp(png_jmpbuf(png))) {
    std::free(rows);
    std::free(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::LibpngError;
  }
  png_set_read_fn(png, const_cast<PngSource*>(source), [](png_structp p, png_bytep data, png_size_t length) {
    readPngData(p, data, length);
  });
  // libpng's own default would admit 1,000,000 x 1,000,000.
  png_set_user_limits(png, maxSide, maxSide);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  if (!png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::NoHeader;
  }
  // A header may claim any size; the pixel block follows the claim.
  const unsigned __int128 claimed =
      (unsigned __int128)width * height * (unsigned(depth) * png_get_channels(png, info)) / 8;
  // The claim is the size before conversion: 100 x 50 pixels of 8-bit RGB claim 100 * 50 * 24 / 8
  // = 15000 bytes. The 128-bit type keeps the product from overflowing, and the test runs before
  // the pixel block is allocated.
  if (claimed > (unsigned __int128)source->size * kMaxPngExpansion) {
    png_destroy_read_struct(&png, &info, nullptr);
    out->width = width;
    out->height = height;
    return PngStatus::TooLarge;
  }
  // These requests must precede png_read_update_info, which works out the row size they lead to.
  // Palettes, greys and 16-bit samples end up as 8-bit RGB, and pictures without alpha get 0xFF,
  // so a pixel takes four bytes.
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes != png_size_t(width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::BadRowSize;
  }
  const uint64_t size = uint64_t(rowBytes) * height;
  pixels = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (!pixels || !rows) {
    std::free(rows);
    std::free(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::NoMemory;
  }
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + size_t(y) * rowBytes;
  png_read_image(png, rows);
  // Reads on to the end chunk; data cut off after the last row still jumps to the handler, and the
  // finished pixels are freed.
  png_read_end(png, nullptr);
  std::free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  out->pixels = pixels;
  out->width = width;
  out->height = height;
  out->size = size;
  return PngStatus::Ok;
}

bool read_file(void* context, uint8_t* data, uint64_t length) {
  FILE* f = static_cast<FILE*>(context);
  return std::fread(data, 1, size_t(length), f) == size_t(length) && !std::ferror(f);
}

struct MemoryCursor {
  const uint8_t* data;
  uint64_t left;
};
bool read_memory(void* context, uint8_t* data, uint64_t length) {
  auto* c = static_cast<MemoryCursor*>(context);
  if (length > c->left) return false;
  std::memcpy(data, c->data, size_t(length));
  c->data += length;
  c->left -= length;
  return true;
}

}  // namespace

void readPngData(png_struct_def* png, uint8_t* data, uint64_t length) {
  const auto* source = static_cast<const PngSource*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp in decode, so libpng does not go on with a
  // short read.
  if (!source->read(source->context, data, length)) png_error(png, "file read failed!");
}

std::optional<ConvertedTexture> load_png(const PngSource& source, const char* name) {
  DecodedPng d{};
  switch (decode(&source, max_texture_side(), &d)) {
    case PngStatus::Ok: break;
    case PngStatus::NoReadStruct: Log.report(HALDEN_LOG_ERROR, "png_create_read_struct failed"); return std::nullopt;
    case PngStatus::NoInfoStruct: Log.report(HALDEN_LOG_ERROR, "png_create_info_struct failed"); return std::nullopt;
    case PngStatus::NoHeader: Log.report(HALDEN_LOG_ERROR, "libpng unable to read IHDR"); return std::nullopt;
    case PngStatus::TooLarge:
      Log.report(HALDEN_LOG_ERROR, "PNG {} claims {}x{}, more than {} bytes can hold", name, d.width, d.height,
                 source.size);
      return std::nullopt;
    case PngStatus::BadRowSize:
      Log.report(HALDEN_LOG_ERROR, "unexpected row size after conversion to RGBA8: {}", name);
      return std::nullopt;
    case PngStatus::NoMemory: Log.report(HALDEN_LOG_ERROR, "out of memory for the pixels of {}", name); return std::nullopt;
    case PngStatus::LibpngError: Log.report(HALDEN_LOG_ERROR, "libpng encountered an error"); return std::nullopt;
  }
  ConvertedTexture t;
  t.format = WGPUTextureFormat_RGBA8Unorm;
  t.width = d.width;
  t.height = d.height;
  t.mips = 1;
  // The malloc'd block becomes the buffer's storage without a copy, so size and capacity both
  // equal its length.
  t.data.data = d.pixels;
  t.data.size = t.data.capacity = d.size;
  return t;
}

std::optional<ConvertedTexture> load_png_file(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    Log.report(HALDEN_LOG_ERROR, "failed to open file: {}", path.string());
    return std::nullopt;
  }
  std::uint64_t size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    // A size that cannot be found stays 0, and decode then refuses a picture claiming even one
    // byte.
    size = end > 0 ? std::uint64_t(end) : 0;
  }
  // The seek to the end must be undone, or libpng would start reading after the last byte.
  std::rewind(f);
  const PngSource source{f, read_file, size};
  auto result = load_png(source, path.c_str());
  std::fclose(f);
  return result;
}

std::optional<ConvertedTexture> load_png_bytes(ArrayRef<uint8_t> bytes) {
  // A null pointer counts as empty, whatever its count, so the first read fails and no texture
  // comes back.
  MemoryCursor cursor{bytes.data, bytes.data ? bytes.count : 0};
  const PngSource source{&cursor, read_memory, cursor.left};
  return load_png(source, "memory");
}

}  // namespace halden::gfx::png

std::uint8_t* halden_load_png_rgba(const char* utf8Path, std::uint32_t* outWidth, std::uint32_t* outHeight) {
  if (!utf8Path) return nullptr;
  auto t = halden::gfx::png::load_png_file(fs_path_from_string(utf8Path));
  if (!t || t->data.empty()) return nullptr;
  // The copy is a malloc block of its own, which the caller must free; t ends with this function.
  // The sizes are written only on success.
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(size_t(t->data.size)));
  if (!pixels) return nullptr;
  std::memcpy(pixels, t->data.data, size_t(t->data.size));
  if (outWidth) *outWidth = t->width;
  if (outHeight) *outHeight = t->height;
  return pixels;
}
