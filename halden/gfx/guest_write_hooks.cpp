// The runtime's guest-write hooks: the notify hook hears of every range the
// renderer wrote into guest memory (possibly from a WebGPU callback thread);
// the generation hook tells the texture caches whether guest bytes changed.
#include <cstdint>

#include "halden/gfx/gx.h"
#include "halden/halden.h"

namespace halden {
void (*g_guestWriteNotifyHook)(const void* hostPtr, std::uint64_t length) = nullptr;
std::uint64_t (*g_guestWriteGenerationHook)(const void* hostPtr, std::uint64_t length) = nullptr;

void notify_guest_write(const void* host, std::uint64_t length) {
  if (g_guestWriteNotifyHook && host && length) g_guestWriteNotifyHook(host, length);
}
}  // namespace halden

void halden_set_guest_write_hooks(std::uint64_t (*generation)(const void*, std::uint64_t),
                                  void (*notify)(const void*, std::uint64_t)) {
  halden::g_guestWriteGenerationHook = generation;
  halden::g_guestWriteNotifyHook = notify;
}
