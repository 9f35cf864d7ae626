#pragma once
// Runs up to `limit` due guest alarms at a safe point outside the scheduler.
void OS_HLE_ProcessAlarmsDeferred(int limit);
