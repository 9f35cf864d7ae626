// Where guest memory lives on the host. Packets that carry host pointers can
// come from guest display lists, so the decoder checks pointers against this.
#pragma once
#include <cstdint>

namespace halden {

struct HostRange {
  std::uintptr_t base;
  std::uint64_t size;
};

// The flat reservation that holds every guest memory region.
HostRange guest_memory_reservation();

// True when [p, p + size) lies wholly inside the guest memory reservation.
bool in_guest_memory(const void* p, std::uint64_t size);

}  // namespace halden
