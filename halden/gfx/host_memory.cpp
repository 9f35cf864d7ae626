/*
 * Answers whether a host range may be used: it must lie in guest memory or wholly inside one block
 * registered here.
 */
#include "halden/host_memory.h"

#include <algorithm>
#include <vector>

#include "halden/guest_memory.h"

namespace halden::gx {
namespace {
struct Block {
  std::uintptr_t base;
  std::uint64_t size;
};
std::vector<Block>& blocks() {
  static std::vector<Block> b;
  return b;
}
}  // namespace

void register_renderer_memory(const void* p, std::uint64_t size) {
  blocks().push_back({reinterpret_cast<std::uintptr_t>(p), size});
}

void unregister_renderer_memory(const void* p) {
  auto& b = blocks();
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  b.erase(std::remove_if(b.begin(), b.end(), [a](const Block& x) { return x.base == a; }),
          b.end());
}

bool host_pointer_allowed(const void* p, std::uint64_t size) {
  if (in_guest_memory(p, size)) return true;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  for (const Block& x : blocks()) {
    // Compares remaining room rather than end addresses, since a + size could wrap. With base 100
    // and size 50, a = 130 leaves 20 bytes: size 20 passes, 21 fails.
    if (a >= x.base && a - x.base <= x.size && size <= x.size - (a - x.base)) return true;
  }
  return false;
}

}  // namespace halden::gx
