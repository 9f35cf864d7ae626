// DirectDraw Surface files: the reader of replacement textures (block
// compressed levels are handed to the GPU as they are) and the writer of
// uncompressed RGBA8 texture dumps, with the whole-file helpers they use.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/texture_decode.h"

namespace halden::gfx::dds {

struct DdsLayout {
  uint32_t format = 0;     // WGPUTextureFormat
  uint32_t dataStart = 0;  // offset of level 0
};

// Header checks: magic, sizes, a non-zero side no larger than the device
// takes, no cube map, volume or array. False for anything else.
bool validate_dds_header(ArrayRef<uint8_t> bytes);
// The host format of a DXGI format code; nullopt for codes not read.
std::optional<uint32_t> resolve_dx10_format(uint32_t dxgiFormat);
// Format and data start of a validated header; nullopt for a pixel format not read.
std::optional<DdsLayout> resolve_dds_layout(ArrayRef<uint8_t> bytes);

// Level 0 of a DDS file as a one-level texture; nullopt (without a message)
// for a file this reader does not take.
std::optional<ConvertedTexture> parse_dds_bytes(ArrayRef<uint8_t> bytes);
std::optional<ConvertedTexture> load_dds_file(const std::filesystem::path& path);

// A 128-byte header and the rows of RGBA8 `pixels` (width x 4 bytes each, top
// row first), stored in B, G, R, A order; empty when the pixel count does not
// match the size.
ByteBuffer encode_rgba8_dds(uint32_t width, uint32_t height, ArrayRef<uint8_t> pixels);
bool write_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height, ArrayRef<uint8_t> pixels);

// The whole file; nullopt when it cannot be opened or read or is empty.
std::optional<ByteBuffer> read_binary_file(const std::filesystem::path& path);
// Creates the parent folders, then writes a temporary file beside the target,
// flushes it to disk and renames it over the target, so a crash never leaves
// a torn file.
bool write_binary_file(const std::filesystem::path& path, ArrayRef<uint8_t> bytes);
// Creates missing folders; true when the folder exists afterwards.
bool ensure_directory(const std::filesystem::path& path);

}  // namespace halden::gfx::dds
