// The renderer as the overlay tests see it: its switches recorded in call
// order by link-time wrappers (see overlay.cmake), and what it reports set by
// the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halden/halden.h"

namespace corvath::testing::renderer {
// "name(value)" per call, in order.
extern std::vector<std::string> calls;
// The mode the renderer grants; -1 grants what is asked.
extern int32_t grantedMode;
extern uint32_t displayMode;
extern uint32_t queuedPipelines;
extern uint32_t backend;
extern int pictureWidth, pictureHeight;
extern HaldenPresentTiming timing;
void Reset();
// The recorded calls whose name starts with `prefix`.
std::vector<std::string> Calls(const std::string& prefix);
}  // namespace corvath::testing::renderer
