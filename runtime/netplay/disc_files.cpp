// Disc files of the files tree, console texture decoding and the texture
// uploads of the disc art.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "halden/halden.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/path_containment.h"
#include "runtime/netplay/game_layout.h"

namespace fs = std::filesystem;

namespace GameLayout {

namespace {

// Guards g_sink alone; the sink itself runs with the mutex released.
std::mutex g_sinkMutex;
TextureSink g_sink;

// Folds only A to Z, whatever the locale; bytes outside ASCII must match exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An extracted disc keeps the disc's own case while names in layouts and
// code may differ: each missing component is matched ignoring ASCII case,
// the first match in byte order winning.
fs::path FindIgnoringCase(const fs::path& base, const std::string& relative) {
  fs::path at = base;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    // The last component has no slash after it: end becomes the size, and start then passes it and
    // ends the loop.
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    std::error_code ec;
    // An exact name wins without listing the directory. symlink_status does not follow links, so
    // even a dangling link counts as present.
    if (fs::exists(fs::symlink_status(at / part, ec))) {
      at /= part;
      continue;
    }
    std::string best;
    // Directory order is unspecified, so the smallest match is kept to give the same answer on
    // every host: with "Font" and "FONT" present, "font" finds "FONT". A directory that can't be
    // listed ends the loop without throwing.
    for (fs::directory_iterator it(at, ec), stop; !ec && it != stop; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (EqualsIgnoringCase(name, part) && (best.empty() || name < best)) best = name;
    }
    // With no match the name is kept as given, and the caller's file check then fails.
    at /= best.empty() ? part : best;
  }
  return at;
}

// Names come from layout font lists and the environment: nothing may climb
// out of the files tree.
bool SafeName(const std::string& name) {
  // System calls end a path at the first NUL, so the name opened would differ from the one checked
  // here.
  if (name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Only a whole component of two dots is refused; "a..b" passes.
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Replaces out with the whole file. Until the file has been opened out is left alone, and an empty
// file returns false without a message.
bool ReadDiscFile(const std::string& name, std::vector<uint8_t>& out) {
  const fs::path root = RuntimeConfigFile::ResolvedDvdRoot();
  if (root.empty()) return false;
  // Joining a path that starts with a slash would discard the files folder, so "/a/b" becomes
  // "a/b". A name of slashes only becomes empty and is refused below, as the folder is no regular
  // file.
  const std::string relative = name.substr(std::min(name.find_first_not_of('/'), name.size()));
  const fs::path files = root / "files";
  auto refuse = [&] {
    std::fprintf(stderr, "[runtime] netplay ui: %s is not in the game folder\n", name.c_str());
    return false;
  };
  if (!SafeName(relative)) return refuse();
  const fs::path path = FindIgnoringCase(files, relative);
  std::error_code ec;
  // SafeName saw only the text of the name; this check takes the path actually found after case
  // matching.
  if (!fs::is_regular_file(path, ec) || !IsPathInsideRoot(path, files)) return refuse();
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse();
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

uint64_t UploadTexture(uint32_t width, uint32_t height, const uint8_t* rgba) {
  std::unique_lock lock(g_sinkMutex);
  if (g_sink) {
    // The copy lets the lock go before the call, so a sink may itself call UploadTexture or
    // SetTextureSink without deadlock.
    TextureSink sink = g_sink;
    lock.unlock();
    return sink(width, height, rgba);
  }
  lock.unlock();
  return halden_imgui_add_texture(width, height, rgba);
}

// An empty sink sends later uploads back to halden.
void SetTextureSink(TextureSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

// Uploaded once, on the first call, through whichever sink is set at that moment; later calls
// return the same id.
uint64_t WhiteTexture() {
  static const uint64_t id = [] {
    const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    return UploadTexture(1, 1, white);
  }();
  return id;
}

namespace {

// Block size in texels, and bits per texel.
struct FormatInfo {
  uint32_t blockW, blockH, bits;
};

// Each entry works out to a 32-byte block, such as 8 * 8 * 4 / 8, except format 6 with 64 bytes.
// Unlisted formats are refused.
bool Info(uint32_t format, FormatInfo& info) {
  switch (format) {
    case 0: info = {8, 8, 4}; return true;
    case 1: info = {8, 4, 8}; return true;
    case 2: info = {8, 4, 8}; return true;
    case 3: info = {4, 4, 16}; return true;
    case 4: info = {4, 4, 16}; return true;
    case 5: info = {4, 4, 16}; return true;
    case 6: info = {4, 4, 32}; return true;
    case 8: info = {8, 8, 4}; return true;
    case 9: info = {8, 4, 8}; return true;
    case 10: info = {4, 4, 16}; return true;
    case 14: info = {8, 8, 4}; return true;
    default: return false;
  }
}

// Repeating the top bits in the low ones stretches the value over the full byte: 31 becomes 255
// and 16 becomes 132, where a plain shift would stop at 248.
uint8_t X5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }
uint8_t X6(uint32_t v) { return uint8_t((v << 2) | (v >> 4)); }
uint8_t X3(uint32_t v) { return uint8_t((v << 5) | (v << 2) | (v >> 1)); }

struct Texel {
  uint8_t r, g, b, a;
};

Texel Rgb565(uint16_t v) { return {X5(v >> 11), X6((v >> 5) & 63), X5(v & 31), 255}; }

// The top bit picks the layout: set means opaque with 5 bits per colour, clear means 3 bits of
// alpha and 4 per colour. 0x3F00 has alpha 3 and red 15, giving {255, 0, 0, 109}.
Texel Rgb5a3(uint16_t v) {
  if (v & 0x8000) return {X5((v >> 10) & 31), X5((v >> 5) & 31), X5(v & 31), 255};
  return {uint8_t(((v >> 8) & 15) * 17), uint8_t(((v >> 4) & 15) * 17), uint8_t((v & 15) * 17), X3((v >> 12) & 7)};
}

// Entries are big-endian pairs of bytes. An index past the end gives transparent black instead of
// reading outside: a 32-byte palette serves indices 0 to 15. Palette formats other than 0 and 1
// are read as Rgb5a3.
Texel PaletteEntry(const uint8_t* palette, size_t paletteSize, uint32_t format, uint32_t index) {
  if (uint64_t(index) * 2 + 2 > paletteSize) return {0, 0, 0, 0};
  const uint16_t v = uint16_t(palette[2 * index] << 8 | palette[2 * index + 1]);
  if (format == 0) {
    // The low byte is the intensity, the high byte the alpha.
    const uint8_t i = uint8_t(v & 0xFF);
    return {i, i, i, uint8_t(v >> 8)};
  }
  return format == 1 ? Rgb565(v) : Rgb5a3(v);
}

}  // namespace

// Turns block-ordered texels into plain RGBA rows. The arguments are checked before out is
// touched, so a false return leaves it as it was.
bool DecodeTexture(const uint8_t* data, size_t size, uint32_t format, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& out, const uint8_t* palette, uint32_t paletteFormat,
                   size_t paletteSize) {
  FormatInfo info;
  if (!Info(format, info) || width == 0 || height == 0 || !data) return false;
  const bool indexed = format >= 8 && format <= 10;
  if (indexed && !palette) return false;
  // Rounded up, because edge blocks are stored whole: a 10 by 10 image in format 0 takes 2 by 2
  // blocks, so 128 bytes must be there.
  const uint64_t blocksX = (uint64_t(width) + info.blockW - 1) / info.blockW;
  const uint64_t blocksY = (uint64_t(height) + info.blockH - 1) / info.blockH;
  const uint64_t blockBytes = uint64_t(info.blockW) * info.blockH * info.bits / 8;
  if (uint64_t(size) < blocksX * blocksY * blockBytes) return false;
  if (!indexed) paletteSize = 0;

  out.assign(size_t(width) * height * 4, 0);
  auto put = [&](uint32_t x, uint32_t y, Texel t) {
    // Drops the padding texels of edge blocks that lie outside the image.
    if (x >= width || y >= height) return;
    uint8_t* p = &out[(size_t(y) * width + x) * 4];
    p[0] = t.r, p[1] = t.g, p[2] = t.b, p[3] = t.a;
  };

  const uint8_t* block = data;
  for (uint64_t by = 0; by < blocksY; ++by) {
    for (uint64_t bx = 0; bx < blocksX; ++bx, block += blockBytes) {
      const uint32_t x0 = uint32_t(bx * info.blockW), y0 = uint32_t(by * info.blockH);
      if (format == 14) {
        // Four 4 by 4 tiles of 8 bytes, left to right and then down: two colours, then one byte of
        // 2-bit indices per row.
        for (int sub = 0; sub < 4; ++sub) {
          const uint8_t* s = block + 8 * sub;
          const uint16_t c0 = uint16_t(s[0] << 8 | s[1]), c1 = uint16_t(s[2] << 8 | s[3]);
          Texel p[4] = {Rgb565(c0), Rgb565(c1), {}, {}};
          // The order of the two raw colours selects the mode. If the first is larger, the other
          // two are blends at thirds: reds of 255 and 0 give 170 and 85. Otherwise there is one
          // midpoint, and index 3 is transparent.
          if (c0 > c1) {
            p[2] = {uint8_t((2 * p[0].r + p[1].r) / 3), uint8_t((2 * p[0].g + p[1].g) / 3),
                    uint8_t((2 * p[0].b + p[1].b) / 3), 255};
            p[3] = {uint8_t((p[0].r + 2 * p[1].r) / 3), uint8_t((p[0].g + 2 * p[1].g) / 3),
                    uint8_t((p[0].b + 2 * p[1].b) / 3), 255};
          } else {
            p[2] = {uint8_t((p[0].r + p[1].r) >> 1), uint8_t((p[0].g + p[1].g) >> 1),
                    uint8_t((p[0].b + p[1].b) >> 1), 255};
            p[3] = {0, 0, 0, 0};
          }
          const uint32_t sx = x0 + (sub & 1) * 4, sy = y0 + (sub >> 1) * 4;
          // The top two bits of a row byte belong to the leftmost texel.
          for (uint32_t row = 0; row < 4; ++row)
            for (uint32_t col = 0; col < 4; ++col) put(sx + col, sy + row, p[(s[4 + row] >> (6 - 2 * col)) & 3]);
        }
        continue;
      }
      for (uint32_t ty = 0; ty < info.blockH; ++ty) {
        for (uint32_t tx = 0; tx < info.blockW; ++tx) {
          const uint32_t n = ty * info.blockW + tx;
          Texel t{};
          switch (format) {
            case 0: {
              // The high nibble is the left texel, and times 17 maps 0 to 15 onto 0 to 255. Alpha
              // takes the intensity as well.
              const uint8_t i = uint8_t(((block[n / 2] >> (n & 1 ? 0 : 4)) & 15) * 17);
              t = {i, i, i, i};
              break;
            }
            case 1: t = {block[n], block[n], block[n], block[n]}; break;
            case 2: {
              const uint8_t i = uint8_t((block[n] & 15) * 17);
              // Alpha sits in the high nibble, intensity in the low one.
              t = {i, i, i, uint8_t((block[n] >> 4) * 17)};
              break;
            }
            // The alpha byte comes before the intensity byte.
            case 3: t = {block[2 * n + 1], block[2 * n + 1], block[2 * n + 1], block[2 * n]}; break;
            case 4: t = Rgb565(uint16_t(block[2 * n] << 8 | block[2 * n + 1])); break;
            case 5: t = Rgb5a3(uint16_t(block[2 * n] << 8 | block[2 * n + 1])); break;
            case 6:
              // The block is split in halves: 32 bytes of alpha and red pairs, then 32 of green
              // and blue pairs for the same texels.
              t = {block[2 * n + 1], block[32 + 2 * n], block[32 + 2 * n + 1], block[2 * n]};
              break;
            case 8:
              t = PaletteEntry(palette, paletteSize, paletteFormat, (block[n / 2] >> (n & 1 ? 0 : 4)) & 15);
              break;
            case 9: t = PaletteEntry(palette, paletteSize, paletteFormat, block[n]); break;
            case 10:
              // Only the low 14 bits form the index; the top two are masked off.
              t = PaletteEntry(palette, paletteSize, paletteFormat,
                               uint32_t(block[2 * n] << 8 | block[2 * n + 1]) & 0x3FFF);
              break;
          }
          put(x0 + tx, y0 + ty, t);
        }
      }
    }
  }
  return true;
}

}  // namespace GameLayout
