// Registration tables of native replacements: one row per guest address, each
// bound through its AbiRawCpuThunk, registered in table order during static
// construction (flags 1, stamp 0, the kind's default priority).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/abi_trampoline.h"
#include "runtime/core/translated_function_registry.h"

struct NativeRegistrationRow {
  uint32_t address;
  const char* name;
  GuestInvokeFn invoke;
  const void* host;
  uint32_t fprMask;
  uint8_t kind;
};

// A row binding `fn` (a typed replacement or a raw CpuContext* function) at `address`.
#define CORVATH_NATIVE_ROW(address, fn, mask) \
  NativeRegistrationRow{address, #fn, &AbiRawCpuThunk<&fn>::Invoke, reinterpret_cast<const void*>(&fn), mask, \
                        kTranslatedKindNative}

template <size_t N>
bool RegisterNativeRows(const NativeRegistrationRow (&rows)[N]) {
  for (const NativeRegistrationRow& r : rows)
    TranslatedFunctionRegistry::Register({r.address, r.name, 0, 0, r.fprMask, r.host, r.invoke, 1, r.kind});
  return true;
}
