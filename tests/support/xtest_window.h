// An SDL window under the test's own X server holding the keyboard and mouse
// focus, and an XTest connection to send it real key and button events (SDL's
// keyboard and mouse state change only with real events).
#pragma once

#include <gtest/gtest.h>
#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvath::testing {

struct XTestWindow {
  Display* display = nullptr;
  SDL_Window* window = nullptr;
  std::vector<std::uint32_t> seen;  // the event types SDL delivered while waiting

  ::testing::AssertionResult Open(const char* title) {
    // SDL drops a click within 10 ms of a focus change; a loaded machine can
    // deliver the focus that late.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return ::testing::AssertionFailure() << SDL_GetError();
    window = SDL_CreateWindow(title, 100, 100, 320, 240, SDL_WINDOW_SHOWN);
    if (!window) return ::testing::AssertionFailure() << SDL_GetError();
    display = XOpenDisplay(nullptr);
    if (!display) return ::testing::AssertionFailure() << "no X display";
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor))
      return ::testing::AssertionFailure() << "no XTest extension";
    // No window manager gives the focus: take it once the window is mapped.
    if (!WaitFor([this] {
          SDL_SetWindowInputFocus(window);
          return SDL_GetKeyboardFocus() == window;
        }))
      return ::testing::AssertionFailure() << "the window never got the keyboard focus";
    XTestFakeMotionEvent(display, -1, 200, 200, 0);  // inside the window
    XFlush(display);
    if (!WaitFor([this] { return SDL_GetMouseFocus() == window; }))
      return ::testing::AssertionFailure() << "the window never got the mouse focus";
    return ::testing::AssertionSuccess();
  }

  void Close() {
    if (display) XCloseDisplay(display);
    if (window) SDL_DestroyWindow(window);
    display = nullptr;
    window = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // Pumps SDL's events until the condition holds, for at most two seconds.
  bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      for (SDL_Event e; SDL_PollEvent(&e);) seen.push_back(e.type);
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

}  // namespace corvath::testing
