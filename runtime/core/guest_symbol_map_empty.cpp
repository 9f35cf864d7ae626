// The empty symbol map of a build without translated code; the generated map
// overrides these weak definitions.
#include "runtime/core/guest_symbol_map.h"

__attribute__((weak)) extern const uint32_t kGuestMapSymbolCount = 0;
__attribute__((weak)) extern const uint32_t kGuestMapSymbolAddresses[1] = {0};
__attribute__((weak)) extern const char* const kGuestMapSymbolNames[1] = {""};
