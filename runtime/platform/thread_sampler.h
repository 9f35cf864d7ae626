// Linux stand-in for suspending a thread, reading its registers and unwinding
// its stack: the target thread is interrupted with a real-time signal whose
// handler walks the frame-pointer chain (the build keeps frame pointers) and
// hands the return addresses back to the sampling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ThreadSampler {

struct Target {
  pid_t tid = 0;
};

// The calling thread, as a target that another thread may sample.
Target CurrentThread();

// Interrupts the target and records its instruction pointer and up to
// maxFrames - 1 return addresses, innermost first. Returns the number of
// frames recorded; 0 when the thread could not be interrupted in time or its
// instruction pointer was 0. Calls are serialised.
int CaptureStack(const Target& target, uint64_t* frames, int maxFrames);

struct ImageRange {
  uint64_t base = 0;  // lowest loaded address of the executable
  uint64_t end = 0;   // one past its highest
};
// The main executable's loaded image.
ImageRange ExecutableImage();

// File name (no folder) of the loaded module that contains the address.
std::optional<std::string> ModuleFileName(uint64_t address);

}  // namespace ThreadSampler
