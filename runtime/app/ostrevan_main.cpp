// Entry point of ostrevan and ostrevan-example until the host shell's
// RuntimeMain takes over: the processor check has run before main (static
// construction), then guest start-up, the registry's publication and the
// game's entry point, with the disc taken from the `game` folder beside the
// executable.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "runtime/app/fatal_report.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_entry_points.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/system_bridge.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/guest_fiber_manager.h"

namespace {

std::filesystem::path ExecutableFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::filesystem::current_path();
  return std::filesystem::path(std::string(path, static_cast<size_t>(n))).parent_path();
}

void StartGuest() {
  SystemBridge::SetDiscRoot(ExecutableFolder() / "game");
  SystemBridge::Initialize();
  TranslatedFunctionRegistry::Finalize();
  if (!TranslatedFunctionRegistry::FindByAddressPtrSlow(kGuestEntryAddress)) {
    char text[80];
    std::snprintf(text, sizeof text, "No translated function registered at address 0x%x", kGuestEntryAddress);
    throw std::runtime_error(text);
  }
  InitializePersistentCpuContext();
  CpuContext* ctx = GetPersistentCpuContext();
  ctx->r[1] = SystemBridge::kArenaHighStart;
  Fiber::GuestFiberManager::Initialize();  // the main thread becomes the scheduler fiber
  InvokeIndirectCpu(kGuestEntryAddress, ctx);
  Fiber::GuestFiberManager::Shutdown();
}

}  // namespace

int main() {
  try {
    StartGuest();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] %s\n", e.what());
    SetRuntimeExitCode(1);
    ShowRuntimeFatalPopup("start-up failed", e.what());
    return 1;
  }
  std::fflush(nullptr);
  return RuntimeExitCodeSet() ? RuntimeExitCode() : 0;
}
