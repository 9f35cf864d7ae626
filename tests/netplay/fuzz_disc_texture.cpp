// Texel data from arbitrary bytes: format, palette format and sizes from the
// first six bytes, texels after them, the palette from the input's tail.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/netplay/game_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t format = data[0] & 15, paletteFormat = data[1] % 4;
  // Sides up to 255 keep one input's work small.
  const uint32_t width = (uint32_t(data[2]) << 8 | data[3]) & 0xFF, height = (uint32_t(data[4]) << 8 | data[5]) & 0xFF;
  const uint8_t* texels = data + 6;
  const size_t count = size - 6;
  const size_t paletteAt = count / 2;
  std::vector<uint8_t> out;
  if (GameLayout::DecodeTexture(texels, count, format, width, height, out, texels + paletteAt, paletteFormat,
                                count - paletteAt)) {
    if (out.size() != size_t(width) * height * 4) __builtin_trap();
  }
  return 0;
}
