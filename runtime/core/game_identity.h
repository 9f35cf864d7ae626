// Which game image a translation was made from: part of what translated code
// includes (runtime/core/contract.h).
#pragma once

// ---------------------------------------------------------------------------
// Game identity
//
// Only the translation knows which image it was made from, so the guest
// program defines these; the runtime only declares them.
// ---------------------------------------------------------------------------
#include <cstdint>

// SHA-256 of the finished main_logic.dol, 64 lower-case hex characters.
extern const char kLogicDolSha256[65];
// The instruction words main.dol holds at its code-module allocation call
// (guest 0x800E7AE8) and free call (guest 0x800E796C) in the translated revision.
extern const uint32_t kExpectedLogicAllocCallWord;
extern const uint32_t kExpectedLogicFreeCallWord;
