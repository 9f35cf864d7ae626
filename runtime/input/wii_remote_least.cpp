// Least forms until the Wii Remote layer exists: no remotes, no rescan and no
// calibration.
#include "runtime/input/input_services.h"

namespace WiiRemoteInput {
const char* KindLabel(uint32_t kind) {
  switch (kind) {
    case 1: return "Wii Remote";
    case 2: return "Wii Remote + Nunchuk";
    case 3: return "Classic Controller";
    case 4: return "Wii U Pro Controller";
    default: return "None";
  }
}
void RescanNow() {}
bool IsScanning() { return false; }
uint32_t ScanCount() { return 0; }
bool ReadAccelDebug(uint32_t, float[3], float[3]) { return false; }
void StartAccelCalibration(uint32_t) {}
void ClearAccelCalibration() {}
bool IsAccelCalibrating() { return false; }
float AccelCalibrationProgress() { return 0; }
const char* AccelCalibrationMessage() { return nullptr; }
}  // namespace WiiRemoteInput
