// The window as the X server holds it. SDL takes a full-screen request as
// granted and reports the display's size at once; without a window manager
// nobody acts on the request, so only the server knows the window's size.
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "halden/window/window_state.h"

namespace halden::window::detail {
namespace {
// A connection of our own: SDL's is read by its event pump, and Dawn's
// presenter draws through it from another thread.
Display* g_display = nullptr;

bool x11_window(SDL_Window* window, Window& out) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  if (!g_display) g_display = XOpenDisplay(XDisplayString(info.info.x11.display));
  out = info.info.x11.window;
  return g_display != nullptr;
}

// The single window an EWMH property of `owner` names, or 0.
Window window_property(Window owner, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(g_display, owner, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_WINDOW && format == 32 && count == 1)
    found = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

WindowManager window_manager(SDL_Window* window) {
  Window own = 0;
  if (!x11_window(window, own)) return WindowManager::Unknown;
  const Window root = DefaultRootWindow(g_display);
  // A manager that ended leaves its check window named on the root: the
  // named window must name itself.
  const Atom check = XInternAtom(g_display, "_NET_SUPPORTING_WM_CHECK", False);
  auto previous = XSetErrorHandler(ignore_errors);
  const Window named = window_property(root, check);
  const bool alive = named != 0 && window_property(named, check) == named;
  XSync(g_display, False);
  XSetErrorHandler(previous);
  if (!alive) return WindowManager::Absent;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool fullscreen = false;
  const Atom wanted = XInternAtom(g_display, "_NET_WM_STATE_FULLSCREEN", False);
  if (XGetWindowProperty(g_display, root, XInternAtom(g_display, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_ATOM && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !fullscreen; ++i) fullscreen = atoms[i] == wanted;
  }
  if (data) XFree(data);
  return fullscreen ? WindowManager::FullScreen : WindowManager::NoFullScreen;
}

bool server_geometry(SDL_Window* window, SDL_Rect& out) {
  Window own = 0;
  if (!x11_window(window, own)) return false;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(g_display, own, &a)) return false;
  out = {a.x, a.y, a.width, a.height};
  return true;
}

bool place_on_server(SDL_Window* window, const SDL_Rect& r) {
  Window own = 0;
  if (!x11_window(window, own) || r.w <= 0 || r.h <= 0) return false;
  XMoveResizeWindow(g_display, own, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  XSync(g_display, False);
  SDL_Rect now{};
  return server_geometry(window, now) && now.x == r.x && now.y == r.y && now.w == r.w && now.h == r.h;
}

void close_server_connection() {
  if (g_display) XCloseDisplay(g_display);
  g_display = nullptr;
}

}  // namespace halden::window::detail
