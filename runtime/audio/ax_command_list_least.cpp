// Least form of the AX command-list interpreter: nothing is mixed.
#include "runtime/audio/ax_dsp.h"

void AXWii::CopyCmdList(uint32_t, uint32_t) {}
void AXWii::ExecuteGcCommandList() {}
