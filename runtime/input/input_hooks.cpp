#include "runtime/input/input_hooks.h"

namespace InputHooks {
namespace {
Shell g_shell;
Neighbours g_neighbours;
}

void Install(const Shell& shell) { g_shell = shell; }
const Shell& Get() { return g_shell; }
void InstallNeighbours(const Neighbours& neighbours) { g_neighbours = neighbours; }
const Neighbours& GetNeighbours() { return g_neighbours; }

bool ControllerFlag(const char* key, bool fallback) {
  if (!g_shell.controllerFlag) return fallback;
  return g_shell.controllerFlag(key).value_or(fallback);
}

double ControllerNumber(const char* key, double fallback) {
  if (!g_shell.controllerNumber) return fallback;
  return g_shell.controllerNumber(key).value_or(fallback);
}

}  // namespace InputHooks
