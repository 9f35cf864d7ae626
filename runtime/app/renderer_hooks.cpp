// What the renderer calls back into: its log sink and the frame-wait service,
// and the adapter it reported.
#include <iostream>
#include <mutex>
#include <string>

#include "runtime/app/fatal_report.h"
#include "runtime/app/runtime_startup.h"
#include "runtime/audio/audio_deferred.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/video/deferred_guest_timing.h"

namespace {
// Guards the name and the flag together, so a reader never meets a half-written name.
std::mutex g_graphicsMutex;
std::string g_graphicsName;
bool g_graphicsCompatActive = false;
}  // namespace

namespace GraphicsInfo {
void Store(const std::string& adapterName, bool compatActive) {
  std::lock_guard lock(g_graphicsMutex);
  g_graphicsName = adapterName;
  g_graphicsCompatActive = compatActive;
}
// Returns a copy made under the lock; a reference could change while the caller reads it.
std::string AdapterName() {
  std::lock_guard lock(g_graphicsMutex);
  return g_graphicsName;
}
bool CompatActive() {
  std::lock_guard lock(g_graphicsMutex);
  return g_graphicsCompatActive;
}
}  // namespace GraphicsInfo

// The text is taken by `length`, so it needs no terminating null. The line is built whole before
// it is printed, and a fatal message reaches the log before the popup is raised.
void RuntimeHaldenLogCallback(HaldenLogLevel level, const char* module, const char* message, uint32_t length) {
  std::string line = "[halden] [" + std::to_string(static_cast<uint32_t>(level)) + "] [" + (module ? module : "") +
                     "] ";
  if (message) line.append(message, length);
  line += "\n";
  std::cerr << line << std::flush;
  if (level == HALDEN_LOG_FATAL)
    ShowRuntimeFatalPopup("Halden reported a fatal renderer error",
                          message ? std::string_view(message, length) : std::string_view());
}

// RunGame registers this with the renderer, so guest retraces, alarms and audio are still serviced
// while a frame wait holds things up.
void ServiceGuestTimingDuringHaldenFrameWait() {
  VI_HLE_ProcessRetracesDeferred(8);
  OS_HLE_ProcessAlarmsDeferred(8);
  Audio_HLE_PollDeferred();
}

