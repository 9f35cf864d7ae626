// The SDK's audio, DSP and ARAM entry points replaced on the host, as the DVD
// layer's table registers them. Each reads its arguments from r3 upward and
// leaves its result in r3.
#pragma once

struct CpuContext;

void OSInitAudioSystem_801A1358(CpuContext* ctx);
void OSStopAudioSystem_801A1520(CpuContext* ctx);
void AIInit_801240b0(CpuContext* ctx);
void DSPInit_8015d444(CpuContext* ctx);
void DSPCheckInit_8015d504(CpuContext* ctx);
void DSPAddTask_8015d50c(CpuContext* ctx);
void __DSP_boot_task_8015dc60(CpuContext* ctx);
void __AXOutInitDSP_801269bc(CpuContext* ctx);
void AIInitDMA_80123fcc(CpuContext* ctx);
void AIRegisterDMACallback_80123f88(CpuContext* ctx);
void AIStartDMA_80124048(CpuContext* ctx);
void DSPSendMailToDSP_8015d430(CpuContext* ctx);
void DSPCheckMailToDSP_8015d3fc(CpuContext* ctx);
void DSPCheckMailFromDSP_8015d40c(CpuContext* ctx);
void DSPReadMailFromDSP_8015d41c(CpuContext* ctx);
void DSPAssertTask_8015d57c(CpuContext* ctx);
void ARInit_Gc(CpuContext* ctx);
void ARGetBaseAddress_Gc(CpuContext* ctx);
void ARGetSize_Gc(CpuContext* ctx);
void ARRegisterDMACallback_Gc(CpuContext* ctx);
void ARGetDMAStatus_Gc(CpuContext* ctx);
void ARStartDMA_Gc(CpuContext* ctx);
void ARQInit_Gc(CpuContext* ctx);
void ARQPostRequest_Gc(CpuContext* ctx);
