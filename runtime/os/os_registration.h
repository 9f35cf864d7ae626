// The registration table of the operating-system replacements, kept visible
// so that tests can check what each address is bound to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/translated_function_registry.h"

struct OsRegistrationRow {
  uint32_t address;
  const char* name;
  GuestInvokeFn invoke;
  const void* host;
  uint32_t fprMask;
  uint8_t kind;
};

extern const OsRegistrationRow kOsRegistrations[];
extern const size_t kOsRegistrationCount;
