/*
 * Carries log text that is already formatted to one of two sinks: the callback stored in
 * g_callback or, when none is set, a line on stderr. The fatal path goes through the same
 * function, then flushes, may show a message box and aborts. The callback and the level threshold
 * are atomics, so either can be changed while other threads log.
 */
#include "halden/log.h"

#include "halden/halden.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace halden {
namespace {
std::atomic<LogCallback> g_callback{nullptr};

const char* level_name(HaldenLogLevel level) {
  switch (level) {
    case HALDEN_LOG_DEBUG: return "debug";
    case HALDEN_LOG_INFO: return "info";
    case HALDEN_LOG_WARNING: return "warning";
    case HALDEN_LOG_ERROR: return "error";
    case HALDEN_LOG_FATAL: return "fatal";
  }
  return "unknown";
}
}  // namespace

namespace detail {
std::atomic<std::uint32_t> g_logLevel{HALDEN_LOG_INFO};
}

// The configuration record every part of the renderer reads.
HaldenConfig g_config{};
std::uint32_t g_sdlCustomEventsStart = 0;

void set_log_callback(LogCallback cb) { g_callback.store(cb); }
void set_log_level(HaldenLogLevel level) { detail::g_logLevel.store(level); }

// The threshold is not checked here, so every call produces output. `text` is passed on with its
// length and need not end in a zero byte.
void log_internal(HaldenLogLevel level, const char* module, const char* text, std::size_t length) {
  if (!module) module = "";
  // Loaded once into `cb`, so a callback cleared between the test and the call cannot become a
  // null call.
  if (LogCallback cb = g_callback.load()) {
    cb(level, module, text, length);
    return;
  }
  std::string line = fmt::format("[{}] [{}] {}\n", level_name(level), module, std::string_view(text, length));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string fatal_dialog_text(const char* module, std::string_view message) {
  std::string text = "Halden stopped because of a fatal renderer error";
  if (module && *module) text += std::string(" in ") + module;
  text += ":\n\n";
  text += message;
  text += "\n\nSee the console and log files for more details.";
  return text;
}

void show_fatal_dialog(const char* module, std::string_view message) noexcept {
  try {
    // Under a test's X server nobody would close the box.
    if (std::getenv("RUNTIME_NO_POPUP")) return;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Halden fatal error", fatal_dialog_text(module, message).c_str(),
                             nullptr);
  } catch (...) {
  }
}

void fatal_internal(const char* module, const char* text, std::size_t length) {
  log_internal(HALDEN_LOG_FATAL, module, text, length);
  std::fflush(stderr);
  // An installed callback has already received the message, so the box appears only without one.
  // It blocks until closed, hence the flush before it.
  if (!g_callback.load()) show_fatal_dialog(module, std::string_view(text, length));
  std::abort();
}

}  // namespace halden
