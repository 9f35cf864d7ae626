#include "runtime/video/retrace_observer.h"

namespace {
// Constant-initialised, so an installation during static construction holds.
constinit RetraceObserver g_observer = nullptr;
}  // namespace

void InstallRetraceObserver(RetraceObserver observer) { g_observer = observer; }

void NotifyRetraceObserver(uint32_t retrace) {
  if (g_observer) g_observer(retrace);
}
