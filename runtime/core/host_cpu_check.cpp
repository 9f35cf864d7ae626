// Compiled for baseline x86-64 (see runtime/CMakeLists.txt): this runs before
// anything else of the program, on processors the rest of the code cannot run
// on. It touches no standard stream, allocator or static object, and uses no
// inline function it could share with an x86-64-v3 translation unit: the
// linker would be free to keep the v3 copy.
#include "runtime/core/host_cpu_check.h"

#include <SDL.h>
#include <cpuid.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

enum Register : uint8_t { kEax, kEbx, kEcx, kEdx };

struct RequiredFeature {
  const char* name;
  uint32_t leaf;
  uint32_t subleaf;
  Register reg;
  uint8_t bit;
  bool needsOsSupport;
};

constexpr RequiredFeature kRequiredFeatures[] = {
    {"SSE3", 0x1, 0, kEcx, 0, false},
    {"SSSE3", 0x1, 0, kEcx, 9, false},
    {"FMA", 0x1, 0, kEcx, 12, false},
    {"CMPXCHG16B", 0x1, 0, kEcx, 13, false},
    {"SSE4.1", 0x1, 0, kEcx, 19, false},
    {"SSE4.2", 0x1, 0, kEcx, 20, false},
    {"MOVBE", 0x1, 0, kEcx, 22, false},
    {"POPCNT", 0x1, 0, kEcx, 23, false},
    {"OSXSAVE", 0x1, 0, kEcx, 27, true},
    {"AVX", 0x1, 0, kEcx, 28, false},
    {"F16C", 0x1, 0, kEcx, 29, false},
    {"BMI1", 0x7, 0, kEbx, 3, false},
    {"AVX2", 0x7, 0, kEbx, 5, false},
    {"BMI2", 0x7, 0, kEbx, 8, false},
    {"LAHF-SAHF", 0x80000001, 0, kEcx, 0, false},
    {"LZCNT", 0x80000001, 0, kEcx, 5, false},
};

struct TextBuffer {
  char text[1024];
  size_t length;
};

__attribute__((noinline)) void Append(TextBuffer& buffer, const char* text) {
  if (!text) return;
  while (*text && buffer.length < sizeof buffer.text - 1) buffer.text[buffer.length++] = *text++;
  buffer.text[buffer.length] = '\0';
}

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool HasText(const char* text) { return text && *text; }

void WriteStdErrEarly(const char* text) {
  size_t left = Length(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;  // no usable standard error: nothing more to do
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void FormatMessage(TextBuffer& message, const char* missing) {
  message.length = 0;
  message.text[0] = '\0';
  Append(message,
         "This build needs a processor that supports AVX2 and the rest of the x86-64-v3 "
         "instruction set.\n\nMissing on this machine: ");
  Append(message, missing);
  Append(message,
         "\n\nx86-64-v3 covers Intel Core processors from Haswell (4th generation, 2013) onward "
         "and AMD processors from Excavator (2015) onward.");
}

[[noreturn]] void ReportUnsupportedCpu(const char* missing) {
  TextBuffer message;
  FormatMessage(message, missing);
  WriteStdErrEarly("[runtime] ");
  WriteStdErrEarly(message.text);
  WriteStdErrEarly("\n");
  // SDL's simple box needs no initialised SDL, and libSDL2 is built for the
  // baseline. Without a display (or with boxes turned off) standard error is all.
  if (!std::getenv("RUNTIME_NO_POPUP") && (HasText(std::getenv("DISPLAY")) || HasText(std::getenv("WAYLAND_DISPLAY"))))
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Corvath - Unsupported Processor", message.text, nullptr);
  _exit(1);
}

uint32_t Pick(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, Register reg) {
  switch (reg) {
    case kEax: return eax;
    case kEbx: return ebx;
    case kEcx: return ecx;
    default: return edx;
  }
}

}  // namespace

extern "C" void TessaryFormatUnsupportedCpuMessage(const char* missing, char* out) {
  TextBuffer message;
  FormatMessage(message, missing);
  for (size_t i = 0; i <= message.length; ++i) out[i] = message.text[i];
}

extern "C" void TessaryHostCpuBaselineInit() {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  const uint32_t maxBasic = eax;
  __cpuid(0x80000000u, eax, ebx, ecx, edx);
  const uint32_t maxExtended = eax;

  TextBuffer missing;
  missing.length = 0;
  missing.text[0] = '\0';
  bool osTest = false;
  for (const RequiredFeature& f : kRequiredFeatures) {
    const uint32_t highest = (f.leaf & 0x80000000u) ? maxExtended : maxBasic;
    bool present = false;
    if (f.leaf <= highest) {
      __cpuid_count(f.leaf, f.subleaf, eax, ebx, ecx, edx);
      present = (Pick(eax, ebx, ecx, edx, f.reg) >> f.bit) & 1u;
    }
    if (present) {
      osTest |= f.needsOsSupport;
    } else {
      if (missing.length) Append(missing, ", ");
      Append(missing, f.name);
    }
  }
  if (missing.length) ReportUnsupportedCpu(missing.text);
  if (osTest) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) != 0x6u)
      ReportUnsupportedCpu("operating system support for AVX register state (XCR0 YMM bits)");
  }
}

namespace {
void TessaryHostCpuBaselineCtor() { TessaryHostCpuBaselineInit(); }
}  // namespace

// The first priority a program may use: the linker places this entry before
// every other constructor of the executable (ours and the static libraries').
// Only the shared system libraries initialise earlier, and they are built for
// the baseline; that is also what lets the message box's SDL work here, which
// it does not before them (in .preinit_array).
__attribute__((section(".init_array.00101"), used)) static void (*kCpuCheckEntry)() = TessaryHostCpuBaselineCtor;
