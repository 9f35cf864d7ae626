// Host replacements of the Wii Remote SDK's WPAD, WUD and KPAD calls, for the
// Wii games the runtime also serves; this game registers none of them.
// Guest records are big-endian. Main thread only.
#pragma once

#include <cstdint>

uint32_t WPADInit_HLE();
uint32_t WPADInitSub_HLE();
uint32_t WPADGetStatus_HLE();
uint32_t WUDGetStatus_HLE();
uint32_t WPADGetDpdSensitivity_HLE();
int32_t WPADGetDataFormat_HLE(uint32_t channel);
int32_t WPADSetDataFormat_HLE(uint32_t channel, uint32_t format);
int32_t WPADProbe_HLE(uint32_t channel, uint32_t typeAddress);
void WPADControlMotor_HLE(uint32_t channel, uint32_t command);
int32_t WPADGetInfoAsync_HLE(uint32_t channel, uint32_t info, uint32_t callback);
int32_t WPADControlLed_HLE(uint32_t channel, uint32_t pattern, uint32_t callback);
uint32_t WPADStartSimpleSync_HLE();
uint32_t WPADStopSimpleSync_HLE();
uint32_t WPADSetSyncDeviceCallback_HLE(uint32_t callback);

uint32_t KPAD__Read_HLE(uint32_t channel, uint32_t address, uint32_t number);
uint32_t KPAD__ReadEx_HLE(uint32_t channel, uint32_t address, uint32_t number, uint32_t resultAddress);
uint32_t KPAD__GetUnifiedWpadStatus_HLE(uint32_t channel, uint32_t address, uint32_t count);

namespace WiiRemoteReplacements {
// Library state and per-channel KPAD state back to their start values.
void ResetForTesting();
}
