/*
 * Holds the one process-wide set of hooks, replaced whole on each install.
 */
#include "runtime/input/input_hooks.h"

namespace InputHooks {
namespace {
Neighbours g_neighbours;
}

void InstallNeighbours(const Neighbours& neighbours) { g_neighbours = neighbours; }
const Neighbours& GetNeighbours() { return g_neighbours; }

}  // namespace InputHooks
