// Helpers shared by the OS replacements' sources.
#pragma once

#include <cstdint>

#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/translated_function_registry.h"

namespace OsHleInternal {

// One "[os] " line on standard error, flushed.
[[gnu::format(printf, 1, 2)]] void OsLog(const char* format, ...);

// The registry's function for a guest address, through the per-thread memo
// once the registry is published.
inline const TranslatedFunctionInfo* FindRegistered(uint32_t address) {
  if (TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire))
    return ResolveThroughMemo(address);
  return TranslatedFunctionRegistry::FindByAddressPtrSlow(address);
}

}  // namespace OsHleInternal
