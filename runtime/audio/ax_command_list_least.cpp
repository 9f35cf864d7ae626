// Least form of the AX command-list interpreter: nothing is mixed.
#include "runtime/audio/audio_deferred.h"
#include "runtime/audio/ax_dsp.h"

void AXWii::CopyCmdList(uint32_t, uint32_t) {}
void AXWii::ExecuteGcCommandList() {}

// No list is interpreted yet, so none ever ends.
std::atomic<uint32_t> g_axCommandLists{0};
