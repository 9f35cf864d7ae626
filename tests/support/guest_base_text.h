// The start-up line that names where guest memory was reserved, for the
// configured base of this build.
#pragma once

#include <cstdio>
#include <string>

#include "corvath/guest_base.h"

namespace corvath::testing {

inline std::string GuestBaseHex() {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(CORVATH_GUEST_BASE));
  return text;
}

// The host address of a byte at `offset` from the base, as crash reports write it ("0x2001…").
inline std::string GuestHostAddressText(unsigned long long offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(CORVATH_GUEST_BASE) + offset);
  return text;
}

// "[memory] guest address space reserved at 0x… (9 regions, 5 backing stores)\n" for the default layout.
inline std::string GuestReservedLine() {
  return "[memory] guest address space reserved at " + GuestBaseHex() + " (9 regions, 5 backing stores)\n";
}

}  // namespace corvath::testing
