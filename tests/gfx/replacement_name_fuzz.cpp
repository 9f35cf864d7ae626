// File names through the replacement grammar: a parsed key is written and
// parsed back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halden/gfx/texture_replacement.h"

namespace tr = halden::gfx::texture_replacement;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto key = tr::parse_replacement_filename(name);
  if (!key) return 0;
  const std::string written = tr::format_replacement_filename(*key);
  const auto again = tr::parse_replacement_filename(written);
  if (!again || !(*again == *key)) std::abort();
  if (tr::format_replacement_filename(*again) != written) std::abort();
  return 0;
}
