// Whole disc files kept in host memory by a background preloader, and the
// queue of guest completion callbacks that DVD and ARAM work raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

struct CpuContext;

using CachedFile = std::shared_ptr<const std::vector<uint8_t>>;

// Starts the preloader (detached) over its own copy of the paths.
void StartReadCachePreload(std::vector<std::filesystem::path> paths);
// Runs the preloader's body on the calling thread (tests); returns files cached.
size_t PreloadReadCache(const std::vector<std::filesystem::path>& paths, uint64_t budget = 0x40000000ull);
CachedFile LookupReadCache(const std::filesystem::path& path);

void QueueDvdCallback(uint32_t callback, int32_t result, uint32_t argument);
// Delivers every queued completion on copies of ctx (or of the persistent
// context); false when the queue was empty or a drain is already running here.
bool DvdProcessPendingCallbacks(CpuContext* ctx);
size_t PendingDvdCallbackCount();

void AddDvdReadTime(uint64_t nanos);
uint64_t DvdReadNanosTotal();
int32_t DvdReadCount();
