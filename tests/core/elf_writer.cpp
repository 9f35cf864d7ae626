/*
 * Serialises code, symbols and relocations into a 32-bit big-endian PowerPC relocatable object
 * held in one growing byte vector. The 52-byte header comes first, then the section contents, then
 * the section header table, whose offset is written back into the header once it is known. Name
 * offsets are taken from the size of each string table just before a name is appended.
 */
#include "tests/core/elf_writer.h"

namespace corvath::testing {

// Grows the buffer when the word does not fit, so writing at b.size() appends; Put16 needs its two
// bytes to exist already.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

namespace {
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Align(std::vector<uint8_t>& b) { b.resize((b.size() + 3) & ~size_t{3}); }
}  // namespace

std::vector<uint8_t> WriteElfObject(const ElfObjectSpec& spec) {
  const std::vector<std::string> names = {"", ".text", ".rela.text", ".symtab", ".strtab", ".shstrtab"};
  std::vector<uint8_t> out(52, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  Put16(out, 0x10, 1);   // ET_REL
  Put16(out, 0x12, 20);  // EM_PPC
  Put32(out, 0x14, 1);

  struct Placed {
    uint32_t offset, size;
  };
  std::vector<Placed> placed(names.size(), {0, 0});
  auto add = [&](size_t index, const std::vector<uint8_t>& bytes) {
    Align(out);
    placed[index] = {uint32_t(out.size()), uint32_t(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
  };

  std::vector<uint8_t> shstrtab;
  std::vector<uint32_t> nameAt;
  for (const std::string& n : names) {
    nameAt.push_back(uint32_t(shstrtab.size()));
    // Just the stored name changes; the section keeps its index and contents, so a lookup by the
    // usual name misses it.
    std::string written = n == spec.renameSection && !n.empty() ? n + "_gone" : n;
    shstrtab.insert(shstrtab.end(), written.begin(), written.end());
    shstrtab.push_back(0);
  }
  std::vector<uint8_t> strtab(1, 0), symtab(16, 0);
  for (const ElfSymbol& s : spec.symbols) {
    const size_t at = symtab.size();
    symtab.resize(at + 16, 0);
    Put32(symtab, at, uint32_t(strtab.size()));
    Put32(symtab, at + 4, s.value);
    strtab.insert(strtab.end(), s.name.begin(), s.name.end());
    strtab.push_back(0);
  }
  std::vector<uint8_t> rela;
  for (const ElfRelocation& r : spec.relocations) {
    const size_t at = rela.size();
    Put32(rela, at, r.offset);
    // The symbol index sits above the 8-bit type: symbol 1 with type 10 gives 0x10A.
    Put32(rela, at + 4, r.symbol << 8 | r.type);
    Put32(rela, at + 8, uint32_t(r.addend));
  }
  add(1, spec.text);
  add(2, rela);
  add(3, symtab);
  add(4, strtab);
  add(5, shstrtab);
  // Applied after placement, so the recorded offset moves while the bytes stay where they are.
  placed[1].offset += spec.textOffsetShift;

  Align(out);
  Put32(out, 0x20, uint32_t(out.size()));
  Put16(out, 0x28, 52);
  Put16(out, 0x2E, 40);
  Put16(out, 0x30, uint16_t(names.size()));
  Put16(out, 0x32, 5);
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t at = out.size();
    out.resize(at + 40, 0);
    Put32(out, at, nameAt[i]);
    Put32(out, at + 16, placed[i].offset);
    Put32(out, at + 20, placed[i].size);
  }
  return out;
}

}  // namespace corvath::testing
