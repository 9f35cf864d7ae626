// Least form of the gather pipe: the bytes are kept in order for the command
// decoder, which does not exist yet. Shadows and page generations arrive with
// the texture tracking.
#include "runtime/video/gx_fifo_bridge.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/video/efb_copy_registry.h"

namespace {
std::vector<uint8_t> g_pending;

void Append(const uint8_t* bytes, size_t n) { g_pending.insert(g_pending.end(), bytes, bytes + n); }

template <class T>
void AppendBigEndian(T v) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
  Append(bytes, sizeof bytes);
}
}  // namespace

void GX_HLE_FIFO_Write8(uint8_t value) { Append(&value, 1); }
void GX_HLE_FIFO_Write16(uint16_t value) { AppendBigEndian(value); }
void GX_HLE_FIFO_Write32(uint32_t value) { AppendBigEndian(value); }

void GX_HLE_FIFO_WriteFloat(float value) {
  try {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    AppendBigEndian(bits);
  } catch (const std::exception&) {
    std::fputs("[gx] FIFO write float failed\n", stderr);
  }
}

void GX_HLE_FIFO_WriteBurst(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return;
  Append(bytes, length);
}

// Until the texture shadows track guest RAM, only the copy textures learn of the write.
void GxNotifyGuestRamDmaWrite(uint32_t address, uint32_t length) { InvalidateEfbCopyDestinationsForRange(address, length); }

const std::vector<uint8_t>& GxFifoPendingBytes() { return g_pending; }
void GxFifoClearPendingBytes() { g_pending.clear(); }
