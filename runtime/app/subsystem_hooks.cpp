#include "runtime/app/subsystem_hooks.h"

#include "runtime/app/fatal_report.h"
#include "runtime/core/memory.h"
#include "runtime/video/gx_fifo_bridge.h"

void InstallSubsystemHooks() {
  InstallFatalReporting();
  Memory::InstallGatherPipe({&GX_HLE_FIFO_Write8, &GX_HLE_FIFO_Write16, &GX_HLE_FIFO_Write32, &GX_HLE_FIFO_WriteFloat});
}
