// The guest ranges that texture copies wrote, keyed by physical address, so
// that a later write into one drops the renderer's copy texture.
#include "runtime/video/efb_copy_registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "halden/gx_api.h"
#include "runtime/core/memory.h"

namespace {

// One texture copy's range; `destination` is the guest address as the game
// passed it, whose host pointer keys the renderer's copy texture.
struct CopyDestination {
  uint32_t size;
  uint32_t destination;
};
std::mutex g_efbCopyDestinationsMutex;
std::map<uint32_t, CopyDestination> g_efbCopyDestinations;
uint32_t g_largestEfbCopyDestination = 0;
std::vector<uint32_t> g_queuedDrops;  // guest destinations, for the main thread

// Static construction runs on the main thread.
const std::thread::id g_mainThread = std::this_thread::get_id();

void DropCopyTextures(const std::vector<uint32_t>& destinations) {
  for (uint32_t d : destinations) GXDestroyCopyTex(GuestToHostPtr(d, 0));
}

}  // namespace

uint32_t EfbCopyPhysicalAddress(uint32_t a) {
  if (a >= 0x80000000u && a <= 0x817FFFFFu) return a & 0x01FFFFFFu;
  if (a >= 0x90000000u && a <= 0x97FFFFFFu) return a & 0x17FFFFFFu;
  if ((a >= 0xC0000000u && a <= 0xC17FFFFFu) || (a >= 0xD0000000u && a <= 0xD7FFFFFFu)) return a - 0xC0000000u;
  return a;
}

void* GuestToHostPtr(uint32_t address, uint64_t size) {
  if (address == 0) return nullptr;
  try {
    return Memory::GetPointer(address, size);
  } catch (const Memory::AccessViolation& fault) {
    LogMemoryError("gx", "GX guest pointer", fault);
    return nullptr;
  }
}

uint32_t EfbCopyDestinationSize(uint32_t physical) {
  std::lock_guard lock(g_efbCopyDestinationsMutex);
  const auto it = g_efbCopyDestinations.find(physical);
  return it == g_efbCopyDestinations.end() ? 0 : it->second.size;
}

void InvalidateEfbCopyDestinationsForRange(uint32_t address, uint32_t size) {
  if (size == 0) return;
  const uint64_t a = EfbCopyPhysicalAddress(address), end = a + size;
  std::vector<uint32_t> drops;
  {
    std::lock_guard lock(g_efbCopyDestinationsMutex);
    const uint64_t from = a > g_largestEfbCopyDestination ? a - g_largestEfbCopyDestination : 0;
    for (auto it = g_efbCopyDestinations.lower_bound(uint32_t(from));
         it != g_efbCopyDestinations.end() && it->first < end;) {
      if (uint64_t(it->first) + it->second.size > a) {
        drops.push_back(it->second.destination);
        it = g_efbCopyDestinations.erase(it);
      } else {
        ++it;
      }
    }
    // The renderer's command buffer is the main thread's alone.
    if (std::this_thread::get_id() != g_mainThread) {
      g_queuedDrops.insert(g_queuedDrops.end(), drops.begin(), drops.end());
      return;
    }
  }
  DropCopyTextures(drops);
}

void IssueQueuedCopyTextureDrops() {
  std::vector<uint32_t> drops;
  {
    std::lock_guard lock(g_efbCopyDestinationsMutex);
    if (g_queuedDrops.empty()) return;
    drops.swap(g_queuedDrops);
  }
  DropCopyTextures(drops);
}

void RegisterEfbCopyDestination(uint32_t destination, uint32_t size) {
  std::lock_guard lock(g_efbCopyDestinationsMutex);
  g_efbCopyDestinations[EfbCopyPhysicalAddress(destination)] = {size, destination};
  g_largestEfbCopyDestination = std::max(g_largestEfbCopyDestination, size);
}
