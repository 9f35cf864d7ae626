// The shell ties the layers together: the lower libraries reach the upper ones
// only through hooks, and this installs every one of them. RuntimeMain calls it
// first; tests linked with the whole runtime get it during static construction.
#pragma once

void InstallSubsystemHooks();
