// No built-in code modules without a translation; the translation's table
// overrides these weak definitions.
#include "runtime/video/game_hooks.h"

__attribute__((weak)) extern const LogicModule kLogicModules[1] = {};
__attribute__((weak)) extern const uint32_t kLogicModuleCount = 0;
