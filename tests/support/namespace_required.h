// Tests that need a network namespace of their own (to bind fixed ports or
// make interfaces without touching the machine's) and cannot make one: a
// failure under CI=true, a skip elsewhere, as for a missing GPU.
#pragma once

#include "tests/support/gpu_required.h"

// Use as a statement: CORVATH_NAMESPACE_UNAVAILABLE("no private network namespaces here");
#define CORVATH_NAMESPACE_UNAVAILABLE(why) CORVATH_REQUIRED_UNAVAILABLE(why)
