// The guest's interrupt layer without hardware: a host flag that stands for
// the processor's external-interrupt enable bit (mirrored into the current
// OSContext), the SDK's masks and handler table kept consistent in guest
// memory, and interrupt and exception initialisation that skips hardware.
#pragma once

#include <atomic>
#include <cstdint>

namespace OsHleInternal {
// 1 while guest interrupts are enabled; changed only by atomic exchange.
extern std::atomic<uint8_t> g_interrupts_enabled;
// Host shadow of the OS-global interrupt mask.
extern std::atomic<uint32_t> g_interrupt_mask;
}  // namespace OsHleInternal

inline constexpr uint32_t kOsGlobalInterruptMask = 0x800000C4;
inline constexpr uint32_t kOsUserInterruptMask = 0x800000C8;
inline constexpr uint32_t kOsInterruptTablePointer = 0x80279C10;
inline constexpr uint32_t kOsDefaultInterruptTable = 0x80003040;

bool OS_HLE_InterruptsEnabled();

// Results are the previous level, 0 or 1.
uint32_t OS__DisableInterrupts_801a65ac();
uint32_t OS__EnableInterrupts_801a65c0();
uint32_t OS__RestoreInterrupts_801a65d4(int32_t level);
uint32_t OS____InterruptInit_801a661c(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8);
uint32_t SetInterruptMask_801a66e0(uint32_t bits, uint32_t enable);
uint32_t __OSSetInterruptHandler_801a65f8_hle(uint32_t interrupt, uint32_t handler);
uint32_t __OSUnmaskInterrupts_801a69bc_hle(uint32_t bits);
uint32_t OS____MaskInterrupts_801a693c(uint32_t bits, uint32_t unmask);
uint32_t OS__ExceptionInit_801a00e0(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                                   uint32_t r9);
