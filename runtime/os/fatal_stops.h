// The calls that end the game: the OS fatal-error screen, its panic, the
// processor halt, the console reset and the C library's exit. None returns.
#pragma once

#include <cstdint>
#include <string>

struct CpuContext;

// "<null>" for 0; at most 4096 bytes, then "<unterminated>". Unreadable bytes throw.
std::string ReadGuestCStringLimited(uint32_t address);

[[noreturn]] void OSFatal_HLE_801a4ec4(CpuContext* ctx);
[[noreturn]] void OS__Panic_801A2660_Cpu(CpuContext* ctx);
[[noreturn]] void PPCHalt_8012E5A4();
[[noreturn]] void OSResetSystem();
[[noreturn]] void Exit_801AE58C(int32_t status);
