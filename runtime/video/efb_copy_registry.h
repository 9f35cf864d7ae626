// The registry of guest ranges that texture copies wrote.
#pragma once

#include <cstdint>

// A texture copy of `size` bytes went to `destination` (the address as the game passed it).
void RegisterEfbCopyDestination(uint32_t destination, uint32_t size);

// A write into [address, address + size) of guest RAM: drops the copy textures
// whose destination overlaps it. From another thread the drops wait for the
// main thread's next frame opening or copy.
void InvalidateEfbCopyDestinationsForRange(uint32_t address, uint32_t size);
// Issues the drops that other threads queued; main thread only.
void IssueQueuedCopyTextureDrops();
// Host pointer of a guest address (null for 0 and for a faulting range).
void* GuestToHostPtr(uint32_t address, uint64_t size);
// The physical address of a cached or uncached MEM1/MEM2 address.
uint32_t EfbCopyPhysicalAddress(uint32_t address);
// The registered size at a physical address, 0 when none (for tests and diagnostics).
uint32_t EfbCopyDestinationSize(uint32_t physical);
