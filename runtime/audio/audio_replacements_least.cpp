// Least forms: the audio subsystem replaces these.
#include "runtime/audio/audio_replacements.h"

// Empty bodies leave the context alone, so r3 still holds what the guest put there: a call that
// takes an argument and has a result hands that argument back.
void OSInitAudioSystem_801A1358(CpuContext*) {}
void OSStopAudioSystem_801A1520(CpuContext*) {}
void AIInit_801240b0(CpuContext*) {}
void DSPInit_8015d444(CpuContext*) {}
void DSPCheckInit_8015d504(CpuContext*) {}
void DSPAddTask_8015d50c(CpuContext*) {}
void __DSP_boot_task_8015dc60(CpuContext*) {}
void __AXOutInitDSP_801269bc(CpuContext*) {}
void AIInitDMA_80123fcc(CpuContext*) {}
void AIRegisterDMACallback_80123f88(CpuContext*) {}
void AIStartDMA_80124048(CpuContext*) {}
void DSPSendMailToDSP_8015d430(CpuContext*) {}
void DSPCheckMailToDSP_8015d3fc(CpuContext*) {}
void DSPCheckMailFromDSP_8015d40c(CpuContext*) {}
void DSPReadMailFromDSP_8015d41c(CpuContext*) {}
void DSPAssertTask_8015d57c(CpuContext*) {}
// The ARAM calls start no transfer here and run no guest callback; a caller gets control back with
// memory and registers as they were.
void ARInit_Gc(CpuContext*) {}
void ARGetBaseAddress_Gc(CpuContext*) {}
void ARGetSize_Gc(CpuContext*) {}
void ARRegisterDMACallback_Gc(CpuContext*) {}
void ARGetDMAStatus_Gc(CpuContext*) {}
void ARStartDMA_Gc(CpuContext*) {}
void ARQInit_Gc(CpuContext*) {}
void ARQPostRequest_Gc(CpuContext*) {}
