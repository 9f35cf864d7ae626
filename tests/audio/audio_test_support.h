// What the audio tests share: the default guest memory layout mapped once per
// test process, and host routines registered as guest functions.
#pragma once

#include <gtest/gtest.h>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "tests/core/default_layout.h"

namespace audio_test {

inline void RegisterGuestFunction(uint32_t address, GuestInvokeFn fn) {
  TranslatedFunctionRegistry::Register(
      {address, "audio test routine", 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindNative});
}

inline void Fill(uint32_t address, uint32_t bytes, uint8_t value) {
  for (uint32_t i = 0; i < bytes; ++i) Memory::Write8(address + i, value);
}

}  // namespace audio_test
