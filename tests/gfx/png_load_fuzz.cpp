// The PNG reader over arbitrary bytes through its memory read callback.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "halden/gfx/png.h"
#include "halden/log.h"

using namespace halden::gfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halden::set_log_level(HALDEN_LOG_FATAL);  // every refusal is an error message
  std::vector<uint8_t> bytes(data, data + size);
  const auto t = png::load_png_bytes({bytes.data(), bytes.size()});
  if (t && t->data.size != uint64_t(t->width) * t->height * 4) std::abort();
  return 0;
}
