// Least form until the alarm layer runs alarms outside the idle loop.
#include "runtime/os/alarms_deferred.h"

void OS_HLE_ProcessAlarmsDeferred(int) {}
