// The SDK's context calls: the current context and thread in low memory, and
// the start or resumption of a guest thread from its saved OSContext.
#pragma once

#include <cstdint>

struct CpuContext;

uint32_t OS__GetCurrentThread_801a98b0_hle();
void OS__SetCurrentContext_801a1e70(uint32_t context);
void OS__ClearContext_801a2098(uint32_t context);
// r3 = the OSContext; jumps to its resume address and never returns.
[[noreturn]] void OS__LoadContext_801a1f58(CpuContext* ctx);
