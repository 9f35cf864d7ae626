// Least form until the video bridge's game hooks exist: leaves the guest's registers as they are.
#include "runtime/video/game_hooks.h"

void TarvikPvs_FindCameraRegion(CpuContext*) {}
