// Maps the default guest layout once for the benchmark process.
#pragma once

#include "runtime/core/memory.h"

inline void EnsureGuestMemory() {
  static const bool mapped = [] {
    Memory::Init(Memory::Config::WiiDefaults());
    return true;
  }();
  (void)mapped;
}
