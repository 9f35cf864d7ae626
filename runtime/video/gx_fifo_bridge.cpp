// The gather pipe's bursts: copied straight into a raw-recorded guest list
// when they fit, else their leading register packets are applied from the
// source bytes and the rest is staged.
#include "runtime/video/gx_fifo_bridge.h"

#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

extern "C" {

// The single stores (GX_HLE_FIFO_Write8 and the others) are defined beside
// the staging code in gx_stream.cpp, which they inline.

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

