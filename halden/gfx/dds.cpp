/*
 * Reads DDS files into one-level textures and writes RGBA8 pixels as DDS files. Reading goes from
 * the whole file through the header checks to the format and data offset, and only then are pixels
 * copied; any step that fails ends in nullopt. Writing builds the complete file in memory and
 * passes it to the atomic file writer. The header is read and written byte by byte at fixed
 * offsets.
 */
#include "halden/gfx/dds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "halden/gfx/texture.h"
#include "halden/gfx/texture_format.h"

namespace halden::gfx::dds {
namespace {

constexpr uint32_t kMagic = 0x20534444;  // "DDS "
constexpr uint32_t kHeaderBytes = 128;
// The 128 bytes before, plus a 20-byte extension.
constexpr uint32_t kDx10HeaderBytes = 148;
constexpr uint32_t kFourCc = 0x4, kRgb = 0x40;
constexpr uint32_t kCubeMap = 0x200, kVolume = 0x200000;
constexpr uint32_t kDx10MiscCube = 0x4;

// Packs four characters in the order rd32 reads them, so "DXT1" becomes 0x31545844. The array of
// five includes the terminator.
constexpr uint32_t four_cc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Assembled from single bytes, so neither the alignment of p nor the host's byte order matters.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool validate_dds_header(ArrayRef<uint8_t> b) {
  if (!b.data || b.count < kHeaderBytes) return false;
  const uint8_t* p = b.data;
  if (rd32(p) != kMagic || rd32(p + 4) != 124 || rd32(p + 76) != 32) return false;
  const uint32_t height = rd32(p + 12), width = rd32(p + 16);
  // Sides beyond the device's limit are refused before any size arithmetic.
  const uint32_t maxSide = max_texture_side();
  if (width == 0 || height == 0 || width > maxSide || height > maxSide) return false;
  if (rd32(p + 112) & (kCubeMap | kVolume)) return false;
  return true;
}

std::optional<uint32_t> resolve_dx10_format(uint32_t dxgi) {
  switch (dxgi) {
    case 28: return WGPUTextureFormat_RGBA8Unorm;
    case 87: return WGPUTextureFormat_BGRA8Unorm;
    case 71: return WGPUTextureFormat_BC1RGBAUnorm;
    case 77: return WGPUTextureFormat_BC3RGBAUnorm;
    case 83: return WGPUTextureFormat_BC5RGUnorm;
    case 98: return WGPUTextureFormat_BC7RGBAUnorm;
    default: return std::nullopt;
  }
}

// Call only after validate_dds_header has passed: the reads up to offset 107 rely on its length
// check.
std::optional<DdsLayout> resolve_dds_layout(ArrayRef<uint8_t> b) {
  const uint8_t* p = b.data;
  const uint32_t flags = rd32(p + 80);
  if (flags & kFourCc) {
    const uint32_t code = rd32(p + 84);
    if (code == four_cc("DXT1")) return DdsLayout{WGPUTextureFormat_BC1RGBAUnorm, kHeaderBytes};
    if (code == four_cc("DXT5")) return DdsLayout{WGPUTextureFormat_BC3RGBAUnorm, kHeaderBytes};
    if (code == four_cc("ATI2")) return DdsLayout{WGPUTextureFormat_BC5RGUnorm, kHeaderBytes};
    // The extension lies past the validated 128 bytes, so its length is tested before its fields
    // are read.
    if (code != four_cc("DX10") || b.count < kDx10HeaderBytes) return std::nullopt;
    // A 2D texture, not a cube, one layer.
    if (rd32(p + 132) != 3 || (rd32(p + 136) & kDx10MiscCube) || rd32(p + 140) != 1) return std::nullopt;
    const auto f = resolve_dx10_format(rd32(p + 128));
    if (!f) return std::nullopt;
    return DdsLayout{*f, kDx10HeaderBytes};
  }
  if (!(flags & kRgb) || rd32(p + 88) != 32) return std::nullopt;
  const uint32_t r = rd32(p + 92), g = rd32(p + 96), bl = rd32(p + 100), a = rd32(p + 104);
  if (g != 0xFF00 || a != 0xFF000000) return std::nullopt;
  // Masks apply to a little-endian word, so a red mask of 0xFF puts red in the first byte.
  if (r == 0xFF && bl == 0xFF0000) return DdsLayout{WGPUTextureFormat_RGBA8Unorm, kHeaderBytes};
  if (r == 0xFF0000 && bl == 0xFF) return DdsLayout{WGPUTextureFormat_BGRA8Unorm, kHeaderBytes};
  return std::nullopt;
}

std::optional<ConvertedTexture> parse_dds_bytes(ArrayRef<uint8_t> b) {
  if (!validate_dds_header(b)) return std::nullopt;
  const auto layout = resolve_dds_layout(b);
  if (!layout) return std::nullopt;
  const uint32_t height = rd32(b.data + 12), width = rd32(b.data + 16);
  const uint64_t size = calc_texture_size(layout->format, width, height, 1);
  // The first test keeps the subtraction from wrapping. Bytes after level 0, such as smaller
  // levels, are ignored.
  if (b.count < layout->dataStart || b.count - layout->dataStart < size) return std::nullopt;
  ConvertedTexture t;
  t.data = ByteBuffer::uninitialized(size);
  if (t.data.empty()) return std::nullopt;
  std::memcpy(t.data.data, b.data + layout->dataStart, size_t(size));
  t.format = layout->format;
  t.width = width;
  t.height = height;
  t.mips = 1;
  return t;
}

std::optional<ConvertedTexture> load_dds_file(const std::filesystem::path& path) {
  const auto bytes = read_binary_file(path);
  if (!bytes) return std::nullopt;
  return parse_dds_bytes(bytes->ref());
}

ByteBuffer encode_rgba8_dds(uint32_t width, uint32_t height, ArrayRef<uint8_t> pixels) {
  // Widened before multiplying: 32768 x 32768 x 4 is 2^32, which would wrap to 0 in 32 bits.
  const uint64_t pixelBytes = uint64_t(width) * height * 4;
  if (width == 0 || height == 0 || !pixels.data || pixels.count != pixelBytes) return {};
  // Header fields not set below must read as zero; the word at offset 112, for one, would
  // otherwise fail the cube map and volume check.
  ByteBuffer out = ByteBuffer::zeroed(kHeaderBytes + pixelBytes);
  if (out.empty()) return out;
  uint8_t* p = out.data;
  wr32(p, kMagic);
  wr32(p + 4, 124);
  wr32(p + 8, 0x100F);
  wr32(p + 12, height);
  wr32(p + 16, width);
  wr32(p + 20, width * 4);
  wr32(p + 28, 1);
  wr32(p + 76, 32);
  // Contains kRgb and not kFourCc, so with the masks below resolve_dds_layout reads the file back
  // as BGRA8.
  wr32(p + 80, 0x41);
  // Stored as B, G, R, A (A8R8G8B8), the layout every DDS reader takes,
  // including those that ignore the masks.
  wr32(p + 88, 32);
  wr32(p + 92, 0x00FF0000);
  wr32(p + 96, 0x0000FF00);
  wr32(p + 100, 0x000000FF);
  wr32(p + 104, 0xFF000000);
  wr32(p + 108, 0x1000);
  uint8_t* texels = p + kHeaderBytes;
  for (uint64_t i = 0; i < pixelBytes; i += 4) {
    // Red and blue change places: 10, 20, 30, 40 is stored as 30, 20, 10, 40.
    texels[i] = pixels.data[i + 2];
    texels[i + 1] = pixels.data[i + 1];
    texels[i + 2] = pixels.data[i];
    texels[i + 3] = pixels.data[i + 3];
  }
  return out;
}

bool write_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height, ArrayRef<uint8_t> pixels) {
  const ByteBuffer bytes = encode_rgba8_dds(width, height, pixels);
  return !bytes.empty() && write_binary_file(path, bytes.ref());
}

std::optional<ByteBuffer> read_binary_file(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::optional<ByteBuffer> result;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    // An empty file gives 0 and a failed ftell gives -1; both leave the result unset.
    if (end > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      ByteBuffer b = ByteBuffer::uninitialized(uint64_t(end));
      // A short read is a failure, so a partly filled buffer is never returned.
      if (!b.empty() && std::fread(b.data, 1, size_t(end), f) == size_t(end)) result = std::move(b);
    }
  }
  std::fclose(f);
  return result;
}

bool ensure_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories reports no error for a folder that already exists, so the outcome is judged
  // by what is there afterwards.
  return !ec && std::filesystem::is_directory(path, ec);
}

bool write_binary_file(const std::filesystem::path& path, ArrayRef<uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && !ensure_directory(parent)) return false;
  std::filesystem::path temp = path;
  // The process id keeps two processes writing the same target apart. Staying in the same folder
  // keeps the rename within one file system.
  temp += ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the data: if 4096 of 10000 bytes go out, the next call starts at
  // 4096. An interrupted call is repeated, and a return of zero counts as failure so the loop
  // cannot spin.
  for (uint64_t done = 0; ok && done < bytes.count;) {
    const ssize_t n = ::write(fd, bytes.data + done, size_t(bytes.count - done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += uint64_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that the descriptor is closed even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is best effort: the file is already in place, so a failure here does not
  // change the result.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace halden::gfx::dds
