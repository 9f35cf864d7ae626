// The SDK's data-cache, instruction-cache and locked-cache calls. Guest memory
// is coherent host memory, so the only work is telling the GX bridge which
// guest RAM a flush or a locked-cache copy declared new.
#pragma once

#include <cstdint>

struct CpuContext;

void DCInvalidateRange_801a1600(uint32_t address, uint32_t length);
void DCFlushRange_801a162c(uint32_t address, uint32_t length);
void DCStoreRange_801a165c(uint32_t address, uint32_t length);
void DCFlushRangeNoSync_801a168c(uint32_t address, uint32_t length);
void DCStoreRangeNoSync_801a16b8(uint32_t address, uint32_t length);
void Cache_Maintenance_Stub();

void DCZeroRange_HLE_801a16e4(CpuContext* ctx);
void LCLoadBlocks_HLE_801a1894(CpuContext* ctx);
void LCStoreBlocks_HLE_801a18b8(CpuContext* ctx);
uint32_t LCStoreData_HLE_801a18dc(CpuContext* ctx);
uint32_t LCQueueLength_HLE_801a197c();
void LCQueueWait_HLE_801a1988();
