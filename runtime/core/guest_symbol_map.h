// The game's symbol map, generated with the translated code. The runtime links
// an empty map of its own that the generated one replaces.
#pragma once

#include <cstdint>

extern const uint32_t kGuestMapSymbolCount;
extern const uint32_t kGuestMapSymbolAddresses[];  // ascending
extern const char* const kGuestMapSymbolNames[];   // parallel to the addresses
