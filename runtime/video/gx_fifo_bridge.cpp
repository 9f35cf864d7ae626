// The gather pipe's entry points: single stores are staged and decoded; a
// burst is copied straight into a raw-recorded guest list when it fits, else
// its leading register packets are applied from the source bytes and the rest
// is staged.
#include "runtime/video/gx_fifo_bridge.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

extern "C" {

void GX_HLE_FIFO_Write8(uint8_t value) { HleFifoWrite(value, 1); }
void GX_HLE_FIFO_Write16(uint16_t value) { HleFifoWrite(value, 2); }
void GX_HLE_FIFO_Write32(uint32_t value) { HleFifoWrite(value, 4); }

void GX_HLE_FIFO_WriteFloat(float value) {
  try {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    HleFifoWrite(bits, 4);
  } catch (...) {
    std::fputs("[gx] FIFO write float failed\n", stderr);
  }
}

void GX_HLE_FIFO_WriteBurst(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return;
  if (WriteDisplayListBurst(bytes, length)) return;
  uint32_t at = HleFifoFastDecode(bytes, length);
  for (; length - at >= 4; at += 4)
    HleFifoWrite(uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3],
                 4);
  if (length - at >= 2) {
    HleFifoWrite(uint32_t(bytes[at]) << 8 | bytes[at + 1], 2);
    at += 2;
  }
  if (at < length) HleFifoWrite(bytes[at], 1);
}

}  // extern "C"

