/*
 * Wrapped FIFO writes append their bytes, in call order and big-endian, to one shared vector that
 * a test reads and clears.
 */
#include "tests/core/gather_pipe_tap.h"

#include <cstring>

namespace {
std::vector<uint8_t> g_pending;

void Append(const uint8_t* bytes, size_t n) { g_pending.insert(g_pending.end(), bytes, bytes + n); }

template <class T>
void AppendBigEndian(T v) {
  uint8_t bytes[sizeof(T)];
  // Shifts the value instead of copying its memory, so host byte order does not matter: 0x1234 as
  // uint16_t gives 12 34.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
  Append(bytes, sizeof bytes);
}
}  // namespace

extern "C" {
void __wrap_GX_HLE_FIFO_Write8(uint8_t value) { Append(&value, 1); }
void __wrap_GX_HLE_FIFO_Write16(uint16_t value) { AppendBigEndian(value); }
void __wrap_GX_HLE_FIFO_Write32(uint32_t value) { AppendBigEndian(value); }
void __wrap_GX_HLE_FIFO_WriteFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  AppendBigEndian(bits);
}
void __wrap_GX_HLE_FIFO_WriteBurst(const uint8_t* bytes, uint32_t length) {
  if (bytes && length) Append(bytes, length);
}
}

// Refers to the live vector, so later writes and a clear show through it.
const std::vector<uint8_t>& GxFifoPendingBytes() { return g_pending; }
void GxFifoClearPendingBytes() { g_pending.clear(); }
