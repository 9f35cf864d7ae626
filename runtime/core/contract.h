// What translated guest code includes: the register file, the registration
// tables and the call paths it may use, and the constants by which a
// translation names the game image it was made from. Generated code includes
// this header and nothing else of the runtime.
#pragma once

// ---------------------------------------------------------------------------
// Register file, registration and calls
//
// A translated function is `void func_XXXXXXXX(CpuContext*)` (eight upper-case
// hex digits of its guest entry address). Generated registration units pass
// their rows to RegisterBulkTranslatedFunctions and the one indirect-dispatch
// unit its `kTable` to RegisterStaticIndirectDispatchTable, both from static
// initialisers. Calls leave the context as the call paths below expect:
//   indirect call (bctrl, blrl)   InvokeIndirectCpu(target, ctx)
//   computed jump (bctr)          tail call of InvokeIndirectJump(target, ctx)
//   target with an FPR mask       DispatchKnownTranslatedCpuTargetStatic<T, M, func_T>(ctx)
//   target a native may own       InvokeDirectCpu<T>(ctx)
//   state-free variant allowed    IsBaseTranslatedCpuTargetActive<T>()
// ---------------------------------------------------------------------------
#include "runtime/core/bound_direct_calls.h"
#include "runtime/core/contract_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/direct_call_stubs.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/ppc_quantized.h"
#include "runtime/core/game_identity.h"
#include "runtime/core/translated_function_registry.h"
