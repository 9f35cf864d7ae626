#include "halden/guest_memory.h"

#include "corvath/guest_base.h"

namespace halden {

// Guest memory is one fixed reservation: 4 GiB of address space plus a 64 KiB
// guard for accesses that run past its end.
HostRange guest_memory_reservation() {
  return {std::uintptr_t{CORVATH_GUEST_BASE}, (std::uint64_t{4} << 30) + 0x10000};
}

bool in_guest_memory(const void* p, std::uint64_t size) {
  const HostRange r = guest_memory_reservation();
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  if (a < r.base) return false;
  const std::uint64_t off = a - r.base;
  return off <= r.size && size <= r.size - off;
}

}  // namespace halden
