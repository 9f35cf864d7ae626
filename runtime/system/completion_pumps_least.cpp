// Least form until the network services exist: nothing ever completes.
#include "runtime/system/completion_pumps.h"

bool Network_HLE_ProcessCompletions(CpuContext*) { return false; }
