// The renderer's view of the write generations: host ranges of guest RAM
// mapped back to physical pages through the two RAM aliases.
#include <cstdio>

#include "halden/host_memory.h"
#include "halden/halden.h"
#include "runtime/core/memory.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/texture_shadows.h"

namespace GxGuestWrite {

Alias g_aliases[2];

namespace {

Alias AliasOf(uint32_t base, uint64_t size) {
  try {
    if (uint8_t* p = Memory::GetPointer(base, 1)) return {p, size, base};
  } catch (const Memory::AccessViolation&) {
  }
  return {};
}

// The physical start of a host range lying whole within one alias.
bool PhysicalOf(const void* hostAddress, uint64_t length, uint32_t& physical) {
  if (!hostAddress || length == 0 || length >= (uint64_t(1) << 32)) return false;
  const auto* p = static_cast<const uint8_t*>(hostAddress);
  for (const Alias& a : g_aliases) {
    if (!a.host || p < a.host) continue;
    const uint64_t offset = uint64_t(p - a.host);
    if (offset >= a.size || a.size - offset < length) continue;
    physical = CanonicalizeGxMainRamAddress(uint32_t(a.guestBase + offset));
    return true;
  }
  return false;
}

}  // namespace

void InstallHaldenHooks() {
  g_aliases[0] = AliasOf(0x80000000u, 0x01800000u);
  g_aliases[1] = AliasOf(0x90000000u, 0x08000000u);
  // Guest pointers reach the renderer through these aliases, not the flat view.
  for (const Alias& a : g_aliases)
    if (a.host) halden::gx::register_renderer_memory(a.host, a.size);
  if (g_aliases[0].host && g_aliases[1].host) {
    halden_set_guest_write_hooks(&GuestWriteGenerationHook, &GuestWriteNotifyHook);
    return;
  }
  std::fputs("[gx] guest RAM host aliases unavailable; texture source write tracking disabled\n", stderr);
}

uint64_t GuestWriteGenerationHook(const void* hostAddress, uint64_t length) {
  uint32_t physical;
  if (!PhysicalOf(hostAddress, length, physical)) return kUntracked;
  return PhysicalRangeGeneration(physical, length);
}

void GuestWriteNotifyHook(const void* hostAddress, uint64_t length) {
  uint32_t physical;
  if (PhysicalOf(hostAddress, length, physical)) BumpPhysical(physical, length);
}

}  // namespace GxGuestWrite
