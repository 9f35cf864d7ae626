// The deterministic clock lives with the time base it drives: runtime/core/det_clock.h.
#pragma once

#include "runtime/core/det_clock.h"
