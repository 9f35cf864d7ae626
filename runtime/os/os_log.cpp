/*
 * Formats one message into a fixed buffer, cutting text beyond 1023 characters, then prints and
 * flushes it.
 */
#include <cstdarg>
#include <cstdio>

#include "runtime/os/os_internal.h"

namespace OsHleInternal {

void OsLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[os] %s\n", text);
  std::fflush(stderr);
}

}  // namespace OsHleInternal
