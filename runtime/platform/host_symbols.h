// Stand-in for the debug-help symbol look-up of crash reports: the module of a
// host code address (dladdr) and the function symbol that contains it, from
// the dynamic table or, for functions not exported, the module's own ELF
// symbol table. Names are demangled.
#pragma once

#include <cstdint>
#include <string>

namespace HostSymbols {

struct Location {
  std::string module;         // full path; empty when no module holds the address
  uintptr_t moduleBase = 0;   // load bias of the module
  std::string symbol;         // empty when unknown
  uintptr_t symbolStart = 0;  // host address of the symbol
};

Location Describe(const void* address);

std::string Demangle(const char* name);

}  // namespace HostSymbols
