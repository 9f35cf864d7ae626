// The processor check that runs before every static constructor: the whole
// program is built for x86-64-v3, and an older processor would otherwise die
// on its first AVX2 instruction with no explanation.
#pragma once

#include <cstddef>

extern "C" {
// Returns when the processor and the operating system are good enough;
// otherwise reports on standard error and ends the process with code 1.
void TessaryHostCpuBaselineInit();

// The report text for a missing-feature list, cut to 1,023 characters.
// Writes a NUL-terminated text into out (at least 1,024 bytes).
void TessaryFormatUnsupportedCpuMessage(const char* missing, char* out);
}
