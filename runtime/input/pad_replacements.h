// The SDK's PAD calls replaced on the host: the read builds four controller
// records from the pad layer, the Wii Remote input and the bindings, and
// copies them into the game's array in the console's layout.
#pragma once

#include <cstdint>

struct PADStatus;

// One local read of the four ports as the game gets it (remotes hidden,
// digital triggers, bindings, scripted buttons); returns the rumble mask.
// The frame input latch builds its pad records with the same call.
uint32_t ReadPadPipeline(PADStatus records[4]);

// The renderer's button-icon style for a gamepad type: -1 none, 0 Xbox,
// 1 PlayStation, 2 Nintendo.
int32_t ButtonIconStyleForType(int32_t type);

void PAD_HLE_SetRumbleEnabled(bool enabled);

uint32_t PAD__Init_HLE();
uint32_t PAD__Read_HLE(uint32_t address);
uint32_t PAD__Reset_HLE(uint32_t mask);
uint32_t PAD__Recalibrate_HLE(uint32_t mask);
void PAD__ControlMotor_HLE(int32_t port, uint32_t command);
