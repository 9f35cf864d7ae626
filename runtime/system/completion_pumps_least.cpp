// Least forms until the network and NAND services exist: nothing ever completes.
#include "runtime/system/completion_pumps.h"

bool Network_HLE_ProcessCompletions(CpuContext*) { return false; }
bool NandProcessPendingCallbacks(CpuContext*, int) { return false; }
