// Internal to the flat guest space: the fault handler's reports and the
// signal hook that feeds it.
#pragma once

#include <cstdint>

namespace GuestFlatFault {

// SIGSEGV and SIGBUS with SA_SIGINFO | SA_ONSTACK; the previous handlers are kept
// for the faults we decline.
bool InstallSignalHandlers();

// A translated access reached the hardware-register window: report and abort.
[[noreturn]] void ReportHardwareWindowFault(uint32_t guestAddress, bool isWrite);

// One line per committed block; the first 16 (with a context) dump the registers.
void ReportUnmappedCommit(uint32_t guestAddress, bool isWrite, uint32_t blockStart, uint32_t blockNumber);

}  // namespace GuestFlatFault
