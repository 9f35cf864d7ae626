/*
 * Turns each batch of renderer events into remembered window placement, a pending flag for a
 * changed surface, and overlay input. Moves and resizes only mark the shared
 * WindowPlacementPersistence fields dirty; Flush, tried at the end of each batch, writes them once
 * settled. A quit event leaves through ExitForHaldenWindowClose, which writes them without
 * waiting.
 */
#include "runtime/app/window_events.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "halden/halden.h"
#include "runtime/app/process_transcript.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/overlay/overlay_services.h"

namespace {

using Clock = std::chrono::steady_clock;

void WritePending() {
  using W = WindowPlacementPersistence;
  if (W::sizeDirty && W::width && W::height) RuntimeConfigFile::SetWindowSize(W::width, W::height);
  if (W::positionDirty) RuntimeConfigFile::SetWindowPosition(W::x, W::y);
  W::sizeDirty = false;
  W::positionDirty = false;
}

}  // namespace

void WindowPlacementPersistence::Flush(bool force) {
  if (!positionDirty && !sizeDirty) return;
  // Moves at 0, 100 and 200 ms each restart the wait, so the first call from 500 ms on writes.
  if (!force && Clock::now() - changedAt < kSettleTime) return;
  WritePending();
}

void ProcessHaldenEvents(const HaldenEvent* events) {
  if (!events) return;
  using W = WindowPlacementPersistence;
  bool surfaceChanged = false;
  // The list carries no count: the caller must end it with HALDEN_EVENT_NONE.
  for (const HaldenEvent* e = events; e->type != HALDEN_EVENT_NONE; ++e) {
    switch (e->type) {
      // Does not return, so no break is needed and later events in the batch are dropped.
      case HALDEN_EVENT_QUIT: ExitForHaldenWindowClose();
      case HALDEN_EVENT_WINDOW_MOVED:
        if (halden_get_display_mode() == 0) {
          W::x = e->moved.x;
          W::y = e->moved.y;
          W::positionDirty = true;
          W::changedAt = Clock::now();
        }
        break;
      case HALDEN_EVENT_WINDOW_RESIZED:
        surfaceChanged = true;
        if (halden_get_display_mode() == 0 && e->resized.width && e->resized.height) {
          W::width = e->resized.width;
          W::height = e->resized.height;
          W::sizeDirty = true;
          W::changedAt = Clock::now();
        }
        break;
      case HALDEN_EVENT_DISPLAY_SCALE_CHANGED: surfaceChanged = true; break;
      default: break;
    }
  }
  W::Flush(false);
  if (surfaceChanged) g_tessaryDynamicAspectSurfacePending = 1;
  settings_overlay::HandleEvents(events);
}

void ExitForHaldenWindowClose() {
  settings_overlay::ReleaseControllers();
  WritePending();
  // No further shut-down runs, but the transcript keeps its last lines.
  ShutdownProcessTranscript();
  // _exit runs no static destructors or atexit handlers and flushes no streams, so buffered output
  // has to go out first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}
