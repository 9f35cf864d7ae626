// Guest functions that the runtime calls by name. Every guest program (the
// translation, the example guest, the empty guest program) defines them.
#pragma once

struct CpuContext;

inline constexpr unsigned kGuestEntryAddress = 0x80011C1C;

void func_80011C1C(CpuContext* ctx);  // the game's entry point
void func_8014B0AC(CpuContext* ctx);  // the game's context save (OSSaveContext)
void func_8014FD08(CpuContext* ctx);  // the game's thread-system initialisation
