// Where guest memory lives on the host. Translated code is compiled against
// these values: guest address A is the host byte at kGuestFlatBase + A. The
// base is a build setting (CORVATH_GUEST_BASE): sanitized builds move it out
// of AddressSanitizer's shadow.
#pragma once

#include <cstdint>

#include "corvath/guest_base.h"

inline constexpr uint64_t kGuestFlatBase = CORVATH_GUEST_BASE;
// The 64 KiB past the 4 GiB guest space keep an 8-byte access at the top inside.
inline constexpr uint64_t kGuestFlatReservationSize = 0x100010000ull;

// The console's hardware registers: 32 MiB with no backing store.
inline constexpr uint32_t kHardwareWindowBase = 0xCC000000u;
inline constexpr uint32_t kHardwareWindowSize = 0x02000000u;
// The graphics gather pipe: the 256 bytes from 0xCC008000.
inline constexpr uint32_t kGatherPipeAddress = 0xCC008000u;

inline constexpr bool IsHardwareWindowAddress(uint32_t a) { return (a & 0xFE000000u) == 0xCC000000u; }
inline constexpr bool IsGatherPipeAddress(uint32_t a) { return (a & 0xFFFFFF00u) == 0xCC008000u; }

inline uint8_t* GuestFlatPointer(uint32_t a) { return reinterpret_cast<uint8_t*>(kGuestFlatBase + a); }
