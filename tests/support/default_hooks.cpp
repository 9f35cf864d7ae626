// A test linked with the whole runtime runs with the hooks the shell installs
// at start-up, as the program does.
#include "runtime/app/subsystem_hooks.h"

namespace {
const bool kInstalled = (InstallSubsystemHooks(), true);
}  // namespace
