// The renderer's logger: one halden::Module per source file, forwarding to the
// runtime's log callback or, without one, to standard error.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

enum HaldenLogLevel : std::uint32_t {
  HALDEN_LOG_DEBUG = 0,
  HALDEN_LOG_INFO = 1,
  HALDEN_LOG_WARNING = 2,
  HALDEN_LOG_ERROR = 3,
  HALDEN_LOG_FATAL = 4,
};

namespace halden {

using LogCallback = void (*)(HaldenLogLevel level, const char* module, const char* text,
                             std::size_t length);

// Installed by the renderer's start-up from its configuration.
void set_log_callback(LogCallback cb);
void set_log_level(HaldenLogLevel level);

namespace detail {
extern std::atomic<std::uint32_t> g_logLevel;
}
// Inline: every message below the level costs only this load and a compare.
inline HaldenLogLevel log_level() {
  return static_cast<HaldenLogLevel>(detail::g_logLevel.load(std::memory_order_relaxed));
}

// A null module logs as the empty name.
void log_internal(HaldenLogLevel level, const char* module, const char* text, std::size_t length);
// Logs at fatal level, shows the fatal dialog when no callback is installed, aborts.
[[noreturn]] void fatal_internal(const char* module, const char* text, std::size_t length);
// The message box "Halden fatal error"; not shown when RUNTIME_NO_POPUP is set.
void show_fatal_dialog(const char* module, std::string_view message) noexcept;
std::string fatal_dialog_text(const char* module, std::string_view message);
// Processor, memory, operating system and graphics adapters, at info level.
void log_system_information();

struct Module {
  const char* name;

  template <typename... Args>
  void report(HaldenLogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(log_level())) return;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
    log_internal(level, name, buf.data(), buf.size());
  }

  // A warning logged only while `count`, one counter per kind of message, is
  // below 16: for values a game may send again with every draw.
  template <typename... Args>
  void warn_capped(std::atomic<std::uint32_t>& count, fmt::format_string<Args...> f, Args&&... args) const {
    if (count.load(std::memory_order_relaxed) >= 16 || count.fetch_add(1, std::memory_order_relaxed) >= 16) return;
    report(HALDEN_LOG_WARNING, f, std::forward<Args>(args)...);
  }

  template <typename... Args>
  [[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) const {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
    fatal_internal(name, buf.data(), buf.size());
  }
};

}  // namespace halden
