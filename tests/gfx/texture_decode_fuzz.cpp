// Decoders and the copy encoder over arbitrary sizes and bytes. The texel data
// is copied into a buffer of exactly its length so that a read past the input
// is caught by the address sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "halden/log.h"
#include "halden/gfx/texture_decode.h"
#include "halden/gfx/texture_encode.h"

using namespace halden::gfx;

namespace {

const uint32_t kFormats[] = {kGxTfI4,  kGxTfI8,     kGxTfIA4, kGxTfIA8,  kGxTfRGB565, kGxTfRGB5A3,
                             kGxTfRGBA8, kGxTfC4,   kGxTfC8,  kGxTfC14X2, kGxTfCMPR,  kGxTfZ8,
                             kGxTfZ16, kGxTfZ24X8, kGxTfR8PC, kGxTfRGBA8PC};

uint32_t Take(const uint8_t*& p, size_t& n, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && n; ++i, ++p, --n) v = v << 8 | *p;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halden::set_log_level(HALDEN_LOG_ERROR);  // the refusals warn; keep the run quiet
  const uint8_t* p = data;
  size_t n = size;
  const uint32_t selector = Take(p, n, 1);
  const uint32_t format = kFormats[selector % (sizeof(kFormats) / sizeof(kFormats[0]))];
  // Sides up to 2^16 - 1 so that the size checks see both small and huge images.
  const uint32_t width = Take(p, n, 2), height = Take(p, n, 2), mips = Take(p, n, 1) % 12;
  const std::vector<uint8_t> texels(p, p + n);
  const uint8_t* bytes = texels.empty() ? nullptr : texels.data();

  auto t = convert_texture(format, width, height, mips, {bytes, texels.size()});
  if (!t.data.empty()) arb_mip_check(t.width, t.height, t.mips, t.data.ref());

  if (format == kGxTfC4 || format == kGxTfC8 || format == kGxTfC14X2) {
    // The palette is the tail of the input: entries may run past it.
    const uint16_t entries = uint16_t(selector * 7);
    const size_t palBytes = std::min<size_t>(texels.size(), size_t(entries) * 2);
    std::vector<uint8_t> pal(texels.end() - palBytes, texels.end());
    convert_texture_palette(format, width, height, mips, {bytes, texels.size()}, selector % 3, entries,
                            {pal.empty() ? nullptr : pal.data(), pal.size()});
  }

  // The copy encoder reads the input as an RGBA source of at most 64 x 64.
  const uint32_t copyFormat = selector % 45;
  const uint32_t sw = std::max(1u, width % 64), sh = std::max(1u, height % 64);
  if (texels.size() >= size_t(sw) * sh * 4) {
    const uint32_t w = 1 + mips * 5, h = 1 + (selector >> 4);
    std::vector<uint8_t> out(efb_ram::encoded_size(copyFormat, w, h));
    efb_ram::encode(out.data(), out.size(), copyFormat, w, h, bytes, sw, sh, sw * 4,
                    efb_ram::HostPixelOrder(selector & 1));
  }
  return 0;
}
