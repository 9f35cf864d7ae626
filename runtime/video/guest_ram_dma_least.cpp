// Least form of the guest-RAM write report: until the texture shadows track
// guest RAM, only the copy textures learn of the write. A file of its own, so
// the disc and audio layers that report their writes pull in nothing else.
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/gx_fifo_bridge.h"

void GxNotifyGuestRamDmaWrite(uint32_t address, uint32_t length) { InvalidateEfbCopyDestinationsForRange(address, length); }
