// ARAM without the hardware: 16 MiB of host memory, and the SDK's AR and ARQ
// transfers as immediate copies whose completion callbacks reach the guest
// later through the shared pending-callback queue.
#pragma once

#include <cstdint>

inline constexpr uint32_t kAramSize = 0x1000000;
inline constexpr uint32_t kAramUserBase = 0x4000;  // the first address the game may use

// The host ARAM's first byte; created zero-filled on first use.
uint8_t* GcAramHostBase();
// Hands a guest callback with r3 and r4 to the shared pending-callback queue.
void QueueGuestCallback(uint32_t callback, uint32_t r3, uint32_t r4);
// One transfer: type 0 main memory to ARAM, otherwise ARAM to main memory.
// A range outside ARAM or guest memory is refused with a message.
void AramCopy(uint32_t type, uint32_t main, uint32_t aram, uint32_t length);

// The SDK's ARQ request record.
namespace ArqRequest {
inline constexpr uint32_t kNext = 0;
inline constexpr uint32_t kOwner = 4;
inline constexpr uint32_t kType = 8;
inline constexpr uint32_t kPriority = 12;
inline constexpr uint32_t kSource = 16;
inline constexpr uint32_t kDestination = 20;
inline constexpr uint32_t kLength = 24;
inline constexpr uint32_t kCallback = 28;
inline constexpr uint32_t kSize = 32;
}  // namespace ArqRequest
