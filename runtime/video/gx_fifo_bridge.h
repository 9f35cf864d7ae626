// The gather pipe's host side: the entry points that translated code and the
// memory slow paths call for stores to 0xCC008000, and notifications of host
// writes into guest RAM.
#pragma once

#include <cstdint>

extern "C" {
void GX_HLE_FIFO_Write8(uint8_t value);
void GX_HLE_FIFO_Write16(uint16_t value);  // big-endian byte order
void GX_HLE_FIFO_Write32(uint32_t value);  // big-endian byte order
void GX_HLE_FIFO_WriteFloat(float value);  // the IEEE single image, big-endian
void GX_HLE_FIFO_WriteBurst(const uint8_t* bytes, uint32_t length);
}

// A host operation wrote [address, address + length) of guest RAM.
void GxNotifyGuestRamDmaWrite(uint32_t address, uint32_t length);
