// State shared by the helper translation units; not part of the contract.
#pragma once

#include <cstdint>

namespace PpcHelpersInternal {
extern uint32_t g_reservationAddr;
extern bool g_hasReservation;
}  // namespace PpcHelpersInternal
