/*
 * Sends each message to the installed callback or, without one, to stderr as a single formatted
 * line. Fatal messages take the same route and then end the process.
 */
#include "halden/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace halden {
namespace {
std::atomic<LogCallback> g_callback{nullptr};
std::atomic<std::uint32_t> g_level{HALDEN_LOG_INFO};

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

void set_log_callback(LogCallback cb) { g_callback.store(cb); }
void set_log_level(HaldenLogLevel level) { g_level.store(level); }
HaldenLogLevel log_level() { return static_cast<HaldenLogLevel>(g_level.load()); }

void log_internal(HaldenLogLevel level, const char* module, const char* text, std::size_t length) {
  // Loaded once, so a concurrent change cannot put a null between the test and the call.
  if (LogCallback cb = g_callback.load()) {
    cb(level, module, text, length);
    return;
  }
  std::string line = fmt::format("[{}] [{}] {}\n", level_name(level), module,
                                 std::string_view(text, length));
  // Written by length, in one call per message.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void fatal_internal(const char* module, const char* text, std::size_t length) {
  log_internal(HALDEN_LOG_FATAL, module, text, length);
  // abort need not flush stdio buffers, so this comes first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace halden
