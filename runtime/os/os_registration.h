// The registration table of the operating-system replacements, kept visible
// so that tests can check what each address is bound to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/native_registration.h"

using OsRegistrationRow = NativeRegistrationRow;

extern const OsRegistrationRow kOsRegistrations[];
extern const size_t kOsRegistrationCount;
