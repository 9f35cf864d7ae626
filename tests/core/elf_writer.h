// Writes small big-endian PowerPC ELF relocatable objects for loader tests,
// including deliberately broken ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvath::testing {

struct ElfSymbol {
  std::string name;
  uint32_t value;
};

struct ElfRelocation {
  uint32_t offset;
  uint32_t symbol;  // index into the symbol table (0 is the null symbol)
  uint8_t type;
  int32_t addend;
};

struct ElfObjectSpec {
  std::vector<uint8_t> text;
  std::vector<ElfSymbol> symbols;  // after the null symbol
  std::vector<ElfRelocation> relocations;
  std::string renameSection;       // a section name to misspell ("" for none)
  uint32_t textOffsetShift = 0;    // moves .text's recorded offset (out of range)
};

std::vector<uint8_t> WriteElfObject(const ElfObjectSpec& spec);

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t Get32(const std::vector<uint8_t>& b, size_t at);

}  // namespace corvath::testing
