// Who hears of each retrace on the virtual timeline: the shell's determinism
// diagnostics install themselves here at start-up (runtime/app/subsystem_hooks.cpp).
#pragma once

#include <cstdint>

using RetraceObserver = void (*)(uint32_t retrace);
void InstallRetraceObserver(RetraceObserver observer);
// Tells the observer, if any, that retrace number `retrace` (from 1) ran.
void NotifyRetraceObserver(uint32_t retrace);
