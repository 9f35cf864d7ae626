// What input needs of its siblings and of the layers above it: the NAND
// completion queue (system), the session and its screens (netplay) and the
// start-up screen (overlay). The shell installs them; without them nothing is
// queued, no session runs and no start-up screen shows.
#pragma once

#include <cstdint>

#include "runtime/input/wii_remote_sample.h"

namespace InputHooks {

struct Neighbours {
  void (*queueNandCallback)(uint32_t callback, int32_t result, uint32_t argument) = nullptr;
  bool (*netplayActive)() = nullptr;
  void (*filterGameInput)(uint32_t port, WiiRemoteInput::KpadSample& sample) = nullptr;
  bool (*startupScreenVisible)() = nullptr;
  void (*startupInputAccepted)() = nullptr;
};
void InstallNeighbours(const Neighbours& neighbours);
const Neighbours& GetNeighbours();

}  // namespace InputHooks
