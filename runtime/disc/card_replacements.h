// The SDK's memory-card calls that this game makes, replaced on the host over
// the card layer; asynchronous calls complete at once and queue their callback.
#pragma once

#include <cstdint>

// May be called any number of times; only the first call does work. The wrappers call it
// themselves, so calling it early just moves the set-up forward.
void EnsureCardInit();

int32_t CARDGetResultCode_Gc(int32_t chan);
// The uint32_t outputs are guest addresses, not host pointers, and 0 skips that output.
int32_t CARDFreeBlocks_Gc(int32_t chan, uint32_t freeBytes, uint32_t freeEntries);
int32_t CARDCheckExAsync_Gc(int32_t chan, uint32_t xferred, uint32_t callback);
int32_t CARDCheckAsync_Gc(int32_t chan, uint32_t callback);
int32_t CARDProbeEx_Gc(int32_t chan, uint32_t memSize, uint32_t sectorSize);
// workArea and detachCallback are accepted but ignored.
int32_t CARDMountAsync_Gc(int32_t chan, uint32_t workArea, uint32_t detachCallback, uint32_t attachCallback);
int32_t CARDMount_Gc(int32_t chan, uint32_t workArea, uint32_t detachCallback);
int32_t CARDUnmount_Gc(int32_t chan);
int32_t CARDFormatAsync_Gc(int32_t chan, uint32_t callback);
int32_t CARDOpen_Gc(int32_t chan, uint32_t fileName, uint32_t fileInfo);
// fileInfo must be a real address here, while the open and create calls accept 0.
int32_t CARDClose_Gc(uint32_t fileInfo);
int32_t CARDCreateAsync_Gc(int32_t chan, uint32_t fileName, uint32_t size, uint32_t fileInfo, uint32_t callback);
// A length of zero or less returns -128 and queues no callback.
int32_t CARDReadAsync_Gc(uint32_t fileInfo, uint32_t buffer, int32_t length, int32_t offset, uint32_t callback);
int32_t CARDWriteAsync_Gc(uint32_t fileInfo, uint32_t buffer, int32_t length, int32_t offset, uint32_t callback);
int32_t CARDDeleteAsync_Gc(int32_t chan, uint32_t fileName, uint32_t callback);
int32_t CARDGetStatus_Gc(int32_t chan, int32_t fileNo, uint32_t stat);
int32_t CARDSetStatusAsync_Gc(int32_t chan, int32_t fileNo, uint32_t stat, uint32_t callback);
int32_t CARDSetStatus_Gc(int32_t chan, int32_t fileNo, uint32_t stat);
