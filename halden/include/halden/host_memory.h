// Host pointers that extension packets may carry: guest memory, or blocks the
// renderer itself owns and has registered here.
#pragma once
#include <cstdint>

namespace halden::gx {

void register_renderer_memory(const void* p, std::uint64_t size);
void unregister_renderer_memory(const void* p);

// True when [p, p + size) lies inside guest memory or one registered block.
bool host_pointer_allowed(const void* p, std::uint64_t size);

}  // namespace halden::gx
