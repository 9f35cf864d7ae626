// Least form until the OS services' own version (which also drives the
// profiler's frame hook) exists.
#include "runtime/os/reset_button.h"

#include "runtime/core/cpu_context.h"

void OSGetResetButtonState_Gc(CpuContext* ctx) { ctx->r[3] = 0; }
