// The runtime's handler of the renderer's window events: closing the window
// ends the process; the windowed placement is written to Config.toml once the
// window has been still for 300 ms, or at exit.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/video/display_settings.h"

struct HaldenEvent;

struct WindowPlacementPersistence {
  static inline bool positionDirty = false;
  static inline int32_t x = 0, y = 0;
  static inline uint32_t width = 0, height = 0;
  static inline std::chrono::steady_clock::time_point changedAt{};
  static inline bool sizeDirty = false;

  static constexpr std::chrono::milliseconds kSettleTime{300};

  // Writes what is pending; without `force` only once 300 ms have passed.
  static void Flush(bool force);
};

void ProcessHaldenEvents(const HaldenEvent* events);
[[noreturn]] void ExitForHaldenWindowClose();
