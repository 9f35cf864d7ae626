// Stand-ins for SDK calls that talk to hardware the host does not have: the
// ROM font, serial and EXI buses, memory protection, special registers, and
// the services of the earlier Wii targets. Most log and report success or
// absence; the names keep the SDK's, with the address in the first target game.
#pragma once

#include <cstdint>

struct CpuContext;

extern uint32_t g_fontEncode;

uint32_t OSGetFontEncode_HLE_801b00a0();
uint32_t OSSetFontEncode_HLE_801b00f0(uint32_t encoding);
uint32_t OSLoadFont_HLE_801b0480(uint32_t, uint32_t);
uint32_t OSGetFontTexel_HLE(uint32_t string, uint32_t image, int32_t pos, int32_t stride, uint32_t width);
uint32_t OSInitFont_HLE_801b0d60();

void OSInitAlarm_RecompModLateInit_801a961c(CpuContext* ctx);
uint32_t OS____InitMemoryProtection_801a7dfc(uint32_t r3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t OS__GetConsoleType_8019f33c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t OSGetResetCode_801a8a50();
void OS____PSInit_801a04a0();
void __init_hardware_80006348();
void SIInit_801b2de0();
void HLE_SISetSamplingRate_801b3acc(uint32_t msec);
uint32_t HLE_VIGetTvFormat_801bacd8();
void __OSInitSTM_HLE_801ab848(CpuContext* ctx);

void PPCMfhid0_8012e574();
void PPCMthid0_8012e57c();
void PPCSync_8012e59c();
void PPCMtmmcr0_8012e5b8();
void PPCMtmmcr1_8012e5c0();
void PPCMtpmc1_8012e5c8();
void PPCMtpmc2_8012e5d0();
void PPCMtpmc3_8012e5d8();
void PPCMtpmc4_8012e5e0();
void PPCMfhid2_HLE_8012e630(CpuContext* ctx);
uint32_t PPCMfhid2_8012e630_impl();
void PPCMthid2_8012e638(CpuContext* ctx);
void PPCMtwpar_8012e64c();
void PPCDisableSpeculation_8012e654();
void PPCMfwpar_8012e640();
void PPCMthid4_8012e684();

uint32_t EXIInit_80168fa0();
uint32_t EXISelect_801689d0(uint32_t channel, uint32_t device, uint32_t frequency);
uint32_t EXIDeselect_80168b00(uint32_t channel);
void SetExiInterruptMask_80167e78(uint32_t, uint32_t);
uint32_t EXIImm_80167f68(uint32_t channel, uint32_t buffer, uint32_t length, uint32_t type, uint32_t callback);
uint32_t EXIDma_80168288(uint32_t channel, uint32_t buffer, uint32_t length, uint32_t type, uint32_t callback);
uint32_t EXISync_80168380(uint32_t channel);
uint32_t EXIUnlock_80169260(uint32_t channel);

void GKI_delay_HLE_801301b4(CpuContext* ctx);
void BTM_IsDeviceUp_HLE_8013a300(CpuContext* ctx);
// r3 = new callback (0: the default); r3 = the previous one, 0 when it was the default.
void OSSetPowerCallback_801ab75c(CpuContext* ctx);
[[noreturn]] void IPCWriteReg_80193020(uint32_t index, uint32_t value);
[[noreturn]] uint32_t IPCReadReg_80193010(uint32_t index);
void IPCCltInit_80193478(CpuContext* ctx);
uint32_t OS__IsTitleInstalled(uint32_t titleHigh, uint32_t titleLow);
uint32_t OS__CheckInstall(uint32_t blocks, uint32_t titleHigh, uint32_t titleLow, uint32_t result);
uint32_t Stub_8002001C(uint32_t a, int32_t b);
