// The renderer's window seen from outside: an X client of its own (xwininfo)
// finds it, xdotool resizes it and types into it, and the event list reports
// what happened.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/halden.h"
#include "halden/input/controller_table.h"
#include "halden/window/window.h"
#include "tests/support/process.h"

// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using corvath::testing::RunProcess;

const char kTitle[] = "Corvath window events";

// Calls halden_update until `found` accepts a record or 5 s pass; every
// record seen, up to the end of the update that had the one found, is kept in `seen`.
bool PumpUntil(const std::function<bool(const HaldenEvent&)>& found, std::vector<HaldenEvent>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool hit = false;
    for (const HaldenEvent* e = halden_update(); e->type != HALDEN_EVENT_NONE; ++e) {
      seen.push_back(*e);
      hit = hit || found(*e);
    }
    if (hit) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

class WindowEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HaldenConfig config{};
    config.appName = kTitle;
    config.desiredBackend = HALDEN_BACKEND_AUTO;
    config.logLevel = HALDEN_LOG_INFO;
    config.logCallback = [](HaldenLogLevel, const char*, const char* text, std::uint32_t length) {
      logged_.emplace_back(text, length);
    };
    info_ = halden_initialize(0, nullptr, &config);
  }
  static void TearDownTestSuite() { halden_shutdown(); }
  static bool Logged(const std::string& line) {
    return std::find(logged_.begin(), logged_.end(), line) != logged_.end();
  }
  // Every record up to the end of one halden_update.
  static std::vector<HaldenEvent> Update() {
    std::vector<HaldenEvent> out;
    const HaldenEvent* e = halden_update();
    for (; e->type != HALDEN_EVENT_NONE; ++e) out.push_back(*e);
    out.push_back(*e);
    return out;
  }
  static std::vector<std::uint32_t> Types(const std::vector<HaldenEvent>& events) {
    std::vector<std::uint32_t> types;
    for (const HaldenEvent& e : events) types.push_back(e.type);
    return types;
  }
  static void Drain() {
    while (halden_update()->type != HALDEN_EVENT_NONE) {
    }
  }
  static HaldenInfo info_;
  static std::vector<std::string> logged_;
};
HaldenInfo WindowEvents::info_{};
std::vector<std::string> WindowEvents::logged_;

TEST_F(WindowEvents, SeenResizedTypedIntoAndHidden) {
  ASSERT_EQ(info_.error, 0u) << info_.errorMessage;
  ASSERT_NE(info_.window, nullptr);
  std::vector<HaldenEvent> seen;

  // Mapped at the default size, named after the application.
  std::string wininfo;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    halden_update();
    wininfo = RunProcess({"xwininfo", "-name", kTitle}).out;
  } while (!wininfo.empty() && wininfo.find("Map State: IsViewable") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_NE(wininfo.find("Map State: IsViewable"), std::string::npos) << wininfo;
  EXPECT_EQ(Field(wininfo, "  Width: "), "1280") << wininfo;
  EXPECT_EQ(Field(wininfo, "  Height: "), "960") << wininfo;
  const std::string id = Field(wininfo, "Window id: ").substr(0, Field(wininfo, "Window id: ").find(' '));
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(info_.window, &wm));
  EXPECT_EQ(std::stoul(id, nullptr, 16), wm.info.x11.window);

  // Resized by another client: the frame buffer keeps the 640 x 528 mode's
  // aspect inside 1000 x 800 (e = min(1000/640, 800/528)).
  ASSERT_EQ(RunProcess({"xdotool", "windowsize", id, "1000", "800"}).exitCode, 0);
  HaldenWindowSize size{};
  ASSERT_TRUE(PumpUntil(
      [&](const HaldenEvent& e) {
        if (e.type != HALDEN_EVENT_WINDOW_RESIZED || e.resized.width != 1000) return false;
        size = e.resized;
        return true;
      },
      seen));
  EXPECT_EQ(size.width, 1000u);
  EXPECT_EQ(size.height, 800u);
  EXPECT_EQ(size.fb_width, 970u);
  EXPECT_EQ(size.fb_height, 800u);
  EXPECT_EQ(size.native_fb_width, 1000u);
  EXPECT_EQ(size.native_fb_height, 800u);
  EXPECT_EQ(size.scale, 1.0f);
  // The frame buffer follows at the next frame start, once per change.
  EXPECT_TRUE(halden::window::native_resize_pending());
  EXPECT_FALSE(halden::window::native_window_size_matches(1164, 960));
  EXPECT_TRUE(halden::window::native_window_size_matches(1000, 800));
  static int resized = 0;
  const auto hook = halden::window::g_onRenderTargetResized;
  halden::window::g_onRenderTargetResized = [] { ++resized; };
  halden::window::sync_frame_buffer_size();
  halden::window::sync_frame_buffer_size();
  halden::window::g_onRenderTargetResized = hook;
  EXPECT_EQ(resized, 1);
  EXPECT_FALSE(halden::window::native_resize_pending());

  // Alt+Return toggles borderless full screen, then the resize follows.
  ASSERT_EQ(RunProcess({"xdotool", "windowfocus", "--sync", id}).exitCode, 0);
  ASSERT_EQ(RunProcess({"xdotool", "key", "--clearmodifiers", "alt+Return"}).exitCode, 0);
  seen.clear();
  Uint16 mod = 0;
  ASSERT_TRUE(PumpUntil(
      [&](const HaldenEvent& e) {
        if (e.type != HALDEN_EVENT_WINDOW_SYSTEM || e.sdl.type != SDL_KEYDOWN || e.sdl.key.keysym.sym != SDLK_RETURN)
          return false;
        mod = e.sdl.key.keysym.mod;
        return true;
      },
      seen));
  EXPECT_NE(mod & KMOD_ALT, 0);
  EXPECT_EQ(halden_get_display_mode(), 1u);
  seen.clear();
  EXPECT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_WINDOW_RESIZED; }, seen));

  // Hidden: paused; shown again: resumed.
  SDL_HideWindow(info_.window);
  seen.clear();
  ASSERT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_PAUSED; }, seen));
  SDL_ShowWindow(info_.window);
  seen.clear();
  ASSERT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_RESUMED; }, seen));
}

TEST_F(WindowEvents, EmptyListAndCustomResize) {
  ASSERT_EQ(info_.error, 0u);
  // Let what is queued drain first.
  while (halden_update()->type != HALDEN_EVENT_NONE) {
  }
  const HaldenEvent* e = halden_update();
  const HaldenEvent zero{};
  EXPECT_EQ(std::memcmp(e, &zero, sizeof zero), 0);

  // A changed line target queues the renderer's own resize event: type 4 and its type-2 copy.
  VISetFrameBufferLines(720);
  e = halden_update();
  ASSERT_EQ(e[0].type, HALDEN_EVENT_WINDOW_RESIZED);
  EXPECT_EQ(e[0].resized.fb_height, 720u);  // no mode yet: 528 visible lines scaled to 720
  ASSERT_EQ(e[1].type, HALDEN_EVENT_WINDOW_SYSTEM);
  EXPECT_EQ(e[1].sdl.type, halden::g_sdlCustomEventsStart);
  EXPECT_EQ(e[2].type, HALDEN_EVENT_NONE);
  // The same value again changes nothing; a negative one is 0, a change.
  VISetFrameBufferLines(720);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  VISetFrameBufferLines(-5);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_WINDOW_RESIZED);
  VISetFrameBufferLines(0);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);

  // A render mode asks for a resize when its sizes change, also when only the
  // unclamped height does.
  GXRenderModeObj mode{};
  mode.fbWidth = 640;
  mode.efbHeight = 480;
  mode.viWidth = 640;
  mode.viHeight = 480;
  VIConfigure(&mode);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_WINDOW_RESIZED);
  VIConfigure(&mode);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  mode.efbHeight = 456;
  VIConfigure(&mode);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_WINDOW_RESIZED);
  VIConfigure(nullptr);
  Drain();
}

// SDL events pushed by hand: which records each becomes, in order.
TEST_F(WindowEvents, RecordsPerSdlEvent) {
  ASSERT_EQ(info_.error, 0u);
  Drain();
  using T = std::vector<std::uint32_t>;
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
  EXPECT_EQ(Types(Update()), (T{HALDEN_EVENT_QUIT, HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));

  e = {};
  e.type = SDL_CONTROLLERDEVICEREMOVED;
  e.cdevice.which = 7;
  SDL_PushEvent(&e);
  auto events = Update();
  ASSERT_EQ(Types(events), (T{HALDEN_EVENT_CONTROLLER_REMOVED, HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));
  EXPECT_EQ(events[0].port, 8u);  // the table's id: SDL2's instance id + 1
  EXPECT_EQ(events[1].sdl.cdevice.which, 7);

  // An added gamepad's number is what the table returned; no such device: -1.
  e = {};
  e.type = SDL_CONTROLLERDEVICEADDED;
  e.cdevice.which = 5;
  SDL_PushEvent(&e);
  events = Update();
  ASSERT_EQ(Types(events), (T{HALDEN_EVENT_CONTROLLER_ADDED, HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));
  EXPECT_EQ(events[0].port, 0xFFFFFFFFu);
  // A remapped gamepad the table does not know adds no record of its own.
  e = {};
  e.type = SDL_CONTROLLERDEVICEREMAPPED;
  SDL_PushEvent(&e);
  EXPECT_EQ(Types(Update()), (T{HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));

  e = {};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = SDL_GetWindowID(info_.window);
  e.window.event = SDL_WINDOWEVENT_MOVED;
  e.window.data1 = -5;
  e.window.data2 = 40;
  SDL_PushEvent(&e);
  events = Update();
  ASSERT_EQ(Types(events), (T{HALDEN_EVENT_WINDOW_MOVED, HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));
  EXPECT_EQ(events[0].moved.x, -5);
  EXPECT_EQ(events[0].moved.y, 40);
  e.window.event = SDL_WINDOWEVENT_DISPLAY_CHANGED;
  SDL_PushEvent(&e);
  events = Update();
  ASSERT_EQ(Types(events),
            (T{HALDEN_EVENT_DISPLAY_SCALE_CHANGED, HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));
  EXPECT_EQ(events[0].resized.scale, 1.0f);
  // The renderer's other event type reaches the runtime only as itself.
  e = {};
  e.type = halden::g_sdlCustomEventsStart + 1;
  SDL_PushEvent(&e);
  EXPECT_EQ(Types(Update()), (T{HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));

  e = {};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseX = 1.5f;
  e.wheel.preciseY = -2.0f;
  SDL_PushEvent(&e);
  EXPECT_EQ(Types(Update()), (T{HALDEN_EVENT_WINDOW_SYSTEM, HALDEN_EVENT_NONE}));
  float x = 0, y = 0;
  halden::input::get_mouse_scroll(&x, &y);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(y, -2.0f);
  // Each update starts from no wheel motion.
  Update();
  halden::input::get_mouse_scroll(&x, &y);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
}

TEST_F(WindowEvents, AltEnterAndDisplayModes) {
  ASSERT_EQ(info_.error, 0u);
  halden_set_display_mode(0);
  Drain();
  const auto key = [](SDL_Keycode sym, Uint16 mod, Uint8 repeat) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(info_.window);
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
    halden_update();
    return halden_get_display_mode();
  };
  EXPECT_EQ(key(SDLK_RETURN, KMOD_NONE, 0), 0u);     // Enter without Alt
  EXPECT_EQ(key(SDLK_RETURN, KMOD_LALT, 1), 0u);     // a repeat
  EXPECT_EQ(key(SDLK_KP_ENTER, KMOD_LALT, 0), 0u);   // not the Enter key code
  EXPECT_EQ(key(SDLK_RETURN, KMOD_RALT, 0), 1u);     // windowed -> borderless
  EXPECT_EQ(key(SDLK_RETURN, KMOD_LALT, 0), 0u);     // full screen -> windowed

  halden_set_display_mode(3);
  EXPECT_TRUE(Logged("Ignoring invalid display mode 3"));
  EXPECT_EQ(halden_get_display_mode(), 0u);
  // The same mode again changes nothing and queues no resize.
  Drain();
  halden_set_display_mode(0);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  halden_set_display_mode(1);
  EXPECT_TRUE(VIGetWindowFullscreen());
  Drain();
  halden_set_display_mode(1);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  halden_set_display_mode(0);
  EXPECT_FALSE(VIGetWindowFullscreen());
  Drain();
  // Exclusive at the desktop size and 60 Hz; asked again at the same mode, nothing happens.
  halden_set_display_mode(2);
  EXPECT_EQ(halden_get_display_mode(), 2u);
  EXPECT_TRUE(Logged("Exclusive fullscreen requested at 1920x1080 60.000 Hz"));
  EXPECT_TRUE(VIGetWindowFullscreen());
  Drain();
  halden_set_display_mode(2);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  halden_set_display_mode(0);
  EXPECT_EQ(halden_get_display_mode(), 0u);
  EXPECT_FALSE(VIGetWindowFullscreen());
  Drain();
}

// Positions are signed: a window left of or above the primary monitor keeps its place.
TEST_F(WindowEvents, NegativePositionIsKept) {
  ASSERT_EQ(info_.error, 0u);
  VISetWindowPosition(-200, -30);
  std::string wininfo;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    halden_update();
    wininfo = RunProcess({"xwininfo", "-name", kTitle}).out;
  } while (Field(wininfo, "  Absolute upper-left X:  ") != "-200" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(Field(wininfo, "  Absolute upper-left X:  "), "-200") << wininfo;
  EXPECT_EQ(Field(wininfo, "  Absolute upper-left Y:  "), "-30") << wininfo;
  int x = 0, y = 0;
  SDL_GetWindowPosition(info_.window, &x, &y);
  EXPECT_EQ(x, -200);
  EXPECT_EQ(y, -30);
}

std::string XWindowId(SDL_Window* window) {
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (!SDL_GetWindowWMInfo(window, &wm)) return {};
  return std::to_string(wm.info.x11.window);
}

// xwininfo's view of a window: "WxH+X+Y".
std::string Geometry(const std::string& id) {
  const std::string info = RunProcess({"xwininfo", "-id", id}).out;
  return Field(info, "  Width: ") + "x" + Field(info, "  Height: ") + "+" +
         Field(info, "  Absolute upper-left X:  ") + "+" + Field(info, "  Absolute upper-left Y:  ");
}

// The server's geometry once it is `want`, or after 5 s of updates.
std::string GeometryOnce(const std::string& id, const std::string& want) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    halden_update();
    seen = Geometry(id);
  } while (seen != want && std::chrono::steady_clock::now() < deadline);
  return seen;
}

std::string SizeOf(const std::string& geometry) { return geometry.substr(0, geometry.find('+')); }

// SDL's window size, and the surface and overlay size the renderer takes from it.
std::string SdlSize(SDL_Window* window) {
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  return std::to_string(w) + "x" + std::to_string(h);
}
std::string SurfaceSize() {
  const HaldenWindowSize s = halden::window::get_window_size();
  return std::to_string(s.native_fb_width) + "x" + std::to_string(s.native_fb_height);
}

// This X server runs no window manager: the full-screen modes cover the
// screen (Xvfb's 1920 x 1080) and windowed gives the window its place back,
// each as the server holds it, and SDL reports that very size.
TEST_F(WindowEvents, FullScreenWithoutAWindowManagerCoversTheScreen) {
  ASSERT_EQ(info_.error, 0u);
  halden_set_display_mode(0);
  Drain();
  const std::string id = XWindowId(info_.window);
  const std::string windowed = Geometry(id);
  ASSERT_NE(SizeOf(windowed), "1920x1080");
  struct Step {
    std::uint32_t mode;
    const char* geometry;  // null: the windowed one
  };
  for (const Step s : {Step{1, "1920x1080+0+0"}, Step{0, nullptr}, Step{2, "1920x1080+0+0"}, Step{1, "1920x1080+0+0"},
                       Step{0, nullptr}}) {
    halden_set_display_mode(s.mode);
    const std::string want = s.geometry ? s.geometry : windowed;
    EXPECT_EQ(GeometryOnce(id, want), want) << "mode " << s.mode;
    EXPECT_EQ(SdlSize(info_.window), SizeOf(want)) << "mode " << s.mode;
    EXPECT_EQ(SurfaceSize(), SizeOf(want)) << "mode " << s.mode;
  }
  EXPECT_FALSE(VIGetWindowFullscreen());
}

// A window manager that takes no window full screen (one that names itself
// but lists no full-screen state): the request is refused in one line, the
// setting stays, and SDL and the surface keep the window's own size.
TEST_F(WindowEvents, FullScreenNotGrantedKeepsTheWindowsSize) {
  ASSERT_EQ(info_.error, 0u);
  halden_set_display_mode(0);
  Drain();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom wmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  XChangeProperty(d, root, wmCheck, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, wmCheck, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&state), 1);
  XSync(d, False);

  const std::string id = XWindowId(info_.window);
  const std::string windowed = Geometry(id);
  logged_.clear();
  halden_set_display_mode(1);
  EXPECT_EQ(halden_get_display_mode(), 1u);
  Drain();
  EXPECT_EQ(GeometryOnce(id, windowed), windowed);
  EXPECT_EQ(SdlSize(info_.window), SizeOf(windowed));
  EXPECT_EQ(SurfaceSize(), SizeOf(windowed));
  const std::string line = "Full screen was not granted; the picture fits the " + SizeOf(windowed) + " window";
  EXPECT_EQ(std::count(logged_.begin(), logged_.end(), line), 1) << line;
  // Back to windowed: the same window.
  halden_set_display_mode(0);
  EXPECT_EQ(GeometryOnce(id, windowed), windowed);

  XDeleteProperty(d, root, wmCheck);
  XDeleteProperty(d, root, supported);
  XDestroyWindow(d, check);
  XCloseDisplay(d);
  Drain();
}

// With pause-on-focus-loss, another window taking the focus pauses the game
// loop (type 7 before the focus event's own copy); getting it back resumes it.
TEST_F(WindowEvents, PausesOnFocusLossWhenAsked) {
  ASSERT_EQ(info_.error, 0u);
  const std::string ours = XWindowId(info_.window);
  ASSERT_EQ(RunProcess({"xdotool", "windowfocus", "--sync", ours}).exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(SDL_GetWindowFlags(info_.window) & SDL_WINDOW_INPUT_FOCUS) && std::chrono::steady_clock::now() < deadline)
    halden_update();
  ASSERT_TRUE(SDL_GetWindowFlags(info_.window) & SDL_WINDOW_INPUT_FOCUS);
  Drain();
  std::vector<HaldenEvent> seen;
  halden_set_pause_on_focus_lost(true);
  SDL_Window* other = SDL_CreateWindow("other", 0, 0, 200, 200, SDL_WINDOW_SHOWN);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(RunProcess({"xdotool", "windowfocus", "--sync", XWindowId(other)}).exitCode, 0);
  seen.clear();
  ASSERT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_PAUSED; }, seen));
  // The pause is noticed at an SDL event (SDL takes the focus change in while
  // it pumps, so it may be an event of the other window), before that event's copy.
  const auto paused = std::find_if(seen.begin(), seen.end(),
                                   [](const HaldenEvent& e) { return e.type == HALDEN_EVENT_PAUSED; });
  ASSERT_NE(paused + 1, seen.end());
  EXPECT_EQ(paused[1].type, HALDEN_EVENT_WINDOW_SYSTEM);
  EXPECT_TRUE(SDL_GetWindowFlags(info_.window) & SDL_WINDOW_SHOWN);
  // Paused, each update waits for an event; the focus comes back and the game
  // loop resumes without any further input.
  ASSERT_EQ(RunProcess({"xdotool", "windowfocus", "--sync", ours}).exitCode, 0);
  seen.clear();
  EXPECT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_RESUMED; }, seen));
  halden_set_pause_on_focus_lost(false);
  SDL_DestroyWindow(other);
  Drain();
}

}  // namespace
