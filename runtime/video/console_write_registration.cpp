// The video bridge's module registers the guest console's write routine at this
// game's address (flags 1, kind native, priority 0, no saved FPRs).
#include "runtime/core/abi_trampoline.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/guest_console.h"

namespace {
const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register({0x80141220, "ConsoleWrite_HLE_80015500", 0, 0, 0,
                                        reinterpret_cast<const void*>(&ConsoleWrite_HLE_80015500),
                                        &AbiRawCpuThunk<&ConsoleWrite_HLE_80015500>::Invoke, 1,
                                        kTranslatedKindNative});
  return true;
}();
}  // namespace
