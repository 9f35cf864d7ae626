// The DDS reader over arbitrary bytes, copied into a buffer of exactly their
// length so that a read past the input is caught by the address sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halden/gfx/dds.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/texture_format.h"

using namespace halden::gfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const auto t = dds::parse_dds_bytes({bytes.data(), bytes.size()});
  if (t) {
    // A result holds exactly its one level.
    if (t->mips != 1 || t->data.size != calc_texture_size(t->format, t->width, t->height, 1)) std::abort();
    if (t->width > max_texture_side() || t->height > max_texture_side()) std::abort();
  }
  return 0;
}
