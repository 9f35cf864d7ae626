/*
 * Links relocatable PowerPC modules into one overlay and attaches it to a GameCube executable as
 * an extra section. ExtractModules finds ELF objects inside larger files and stores them by
 * content hash, PlaceModules gives each an address, and BuildOverlay links them there behind a few
 * small veneers. AttachOverlay then redirects two call sites in main.dol to veneers and enters the
 * overlay in the header. Malformed input is mostly refused by throwing, whereas LoadSections,
 * which copies a finished image into memory, skips sections that don't fit.
 */
#include "runtime/core/logic_image.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace LogicImage {

namespace {

// The ELF magic followed by the 32-bit class, big-endian data and version 1, so other kinds of ELF
// file don't match.
constexpr uint8_t kElfSignature[7] = {0x7F, 'E', 'L', 'F', 0x01, 0x02, 0x01};
constexpr size_t kElfHeaderSize = 52;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 16;
constexpr size_t kRelocationSize = 12;
// The DOL header holds three tables of 18 words: file offsets at 0x00, addresses at 0x48 and sizes
// at 0x90.
constexpr int kDolSections = 18;

[[noreturn]] void Throw(const char* text) { throw std::runtime_error(text); }

// Doesn't check the range: the caller must make sure that four bytes exist at `at`.
uint32_t Be32(std::span<const uint8_t> b, uint64_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Be16(std::span<const uint8_t> b, uint64_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Bytes from `at` to the first zero byte or the end; empty past the end.
std::string ZeroTerminated(std::span<const uint8_t> b, uint64_t at) {
  if (at >= b.size()) return {};
  auto begin = b.begin() + static_cast<std::ptrdiff_t>(at);
  auto end = std::find(begin, b.end(), uint8_t{0});
  return std::string(begin, end);
}

// A view of one ELF object inside a larger file. Offsets stored in the object count from its own
// start, so `start` is added to each. The viewed bytes must outlive it.
struct ElfObject {
  std::span<const uint8_t> file;
  uint64_t start;
  uint64_t sectionTable;
  std::unordered_map<std::string, uint16_t> names;

  // Reads one word of a section header: offset 0 is the name, 16 the file offset and 20 the size.
  // For section 2 and offset 16 that is 2 * 40 + 16 = 96 bytes into the table.
  uint64_t Field(uint16_t section, uint32_t offset) const {
    return Be32(file, start + sectionTable + uint64_t(section) * kSectionHeaderSize + offset);
  }

  Bytes Section(const char* name) const {
    auto it = names.find(name);
    if (it == names.end()) Throw("ELF section missing");
    const uint64_t offset = Field(it->second, 16);
    const uint64_t size = Field(it->second, 20);
    // The values are 32 bits wide and summed in 64, so a huge offset or size can't wrap around and
    // pass.
    if (start + offset + size > file.size()) Throw("ELF section out of range");
    auto from = file.begin() + static_cast<std::ptrdiff_t>(start + offset);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(size));
  }
};

void ParseObject(std::span<const uint8_t> file, uint64_t s, ModuleMap& modules) {
  if (s + kElfHeaderSize > file.size()) Throw("truncated ELF header");
  // The ELF header keeps the section table's offset at 0x20, the section count at 0x30 and the
  // index of the name section at 0x32.
  ElfObject elf{file, s, Be32(file, s + 0x20), {}};
  const uint16_t count = Be16(file, s + 0x30);
  const uint16_t stringSection = Be16(file, s + 0x32);
  if (stringSection >= count || s + elf.sectionTable + kSectionHeaderSize * count > file.size())
    Throw("bad ELF section table");

  const uint64_t names = s + elf.Field(stringSection, 16);
  for (uint16_t i = 0; i < count; ++i)
    elf.names[ZeroTerminated(file, names + elf.Field(i, 0))] = i;

  Module module;
  module.text = elf.Section(".text");
  module.relocations = elf.Section(".rela.text");
  const Bytes symtab = elf.Section(".symtab");
  const Bytes strtab = elf.Section(".strtab");
  // Every symbol is kept in table order, even unnamed ones, because relocations refer to symbols
  // by index.
  module.symbols.reserve(symtab.size() / kSymbolSize);
  for (size_t at = 0; at + kSymbolSize <= symtab.size(); at += kSymbolSize)
    module.symbols.emplace_back(ZeroTerminated(strtab, Be32(symtab, at)), Be32(symtab, at + 4));

  const uint64_t key = ModuleKey(module.text, module.relocations);
  auto it = modules.find(key);
  // The same module may turn up in several files and then simply replaces its equal. Different
  // code under one key stops the build, as one of the two would be lost.
  if (it != modules.end() && it->second.text != module.text) Throw("logic module key collision");
  modules[key] = std::move(module);
}

void ApplyRelocation(Bytes& text, const Module& module, uint32_t base, std::span<const uint8_t> entry) {
  const uint32_t offset = Be32(entry, 0);
  const uint32_t info = Be32(entry, 4);
  const uint32_t addend = Be32(entry, 8);  // two's complement: wrapping arithmetic below
  // The upper 24 bits are the symbol index and the low 8 the type: 0x050A means symbol 5, type 10.
  const uint32_t symbol = info >> 8;
  if (symbol >= module.symbols.size() || uint64_t(offset) + 4 > text.size()) Throw("bad relocation");

  const auto& [name, value] = module.symbols[symbol];
  // These two are matched by name because their code lies in the game executable. Branches to them
  // go to the veneers, other references get kDeadFeed, and any other symbol is taken as an offset
  // into this module's text.
  const bool copy = name == "memcpy";
  const bool fill = name == "memset";
  uint8_t* at = text.data() + offset;
  const uint32_t absolute = (copy || fill) ? kDeadFeed : base + value + addend;
  switch (info & 0xFF) {
    case 1:  // R_PPC_ADDR32
      Put32(at, absolute);
      break;
    case 4:  // R_PPC_ADDR16_LO
      Put16(at, uint16_t(absolute));
      break;
    case 6:  // R_PPC_ADDR16_HA
      // The low half is later added as a signed number, so the high half is rounded up when bit 15
      // is set. For 0x80128000 it becomes 0x8013, and 0x80130000 - 0x8000 gives the address back.
      Put16(at, uint16_t((absolute >> 16) + ((absolute >> 15) & 1)));
      break;
    case 10: {  // R_PPC_REL24
      const uint32_t place = base + offset;
      // Within a module the base cancels out, so only a branch to a veneer depends on where the
      // module lies.
      const uint32_t displacement = copy   ? kCopyVeneer - place
                                    : fill ? kFillVeneer - place
                                           : value + addend - offset;
      const int32_t signedDisplacement = static_cast<int32_t>(displacement);
      // A branch holds a signed 26-bit distance, which reaches 32 MiB either way.
      if (signedDisplacement < -0x2000000 || signedDisplacement >= 0x2000000) Throw("branch out of range");
      const uint32_t word = Be32(text, offset);
      // Keeps the opcode and the two low flag bits, so a call stays a call and a plain branch
      // stays plain.
      Put32(at, (word & 0xFC000003u) | (displacement & 0x03FFFFFCu));
      break;
    }
    case 26:  // R_PPC_REL32
      Put32(at, (copy || fill) ? kDeadFeed : value + addend - offset);
      break;
    default:
      break;  // other types are left alone
  }
}

}  // namespace

uint64_t ModuleKey(std::span<const uint8_t> text, std::span<const uint8_t> relocations) {
  // 64-bit FNV-1a over the code and then its relocations, both still unlinked, so the key doesn't
  // depend on the module's final address.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (auto part : {text, relocations})
    for (uint8_t b : part) {
      hash ^= b;
      hash *= 0x100000001B3ull;
    }
  return hash;
}

void ExtractModules(std::span<const uint8_t> file, ModuleMap& modules) {
  if (file.size() < sizeof kElfSignature) return;
  auto from = file.begin();
  while (true) {
    auto hit = std::search(from, file.end(), std::begin(kElfSignature), std::end(kElfSignature));
    if (hit == file.end()) return;
    const uint64_t s = static_cast<uint64_t>(hit - file.begin());
    ParseObject(file, s, modules);
    // The object's length isn't needed to go on. Its first byte occurs only once in the signature,
    // so no other match can begin in the four bytes skipped.
    from = hit + 4;
  }
}

std::vector<Placement> PlaceModules(const ModuleMap& modules, uint32_t* end) {
  std::vector<Placement> placements;
  placements.reserve(modules.size());
  uint64_t base = kFirstModuleBase;
  // The map's iteration order fixes the layout, and with it every linked address and the digest of
  // the image.
  for (const auto& [key, module] : modules) {
    // A base past the limit is refused below, after the loop; 64 bits keep it from wrapping.
    placements.push_back({key, static_cast<uint32_t>(base)});
    // Rounds up to the next multiple of 32: base 0x1000 with 0x45 bytes of code puts the next
    // module at 0x1060.
    base = (base + module.text.size() + 31) & ~uint64_t{31};
  }
  if (base > kOverlayLimit) Throw("logic overlay full");
  if (end) *end = static_cast<uint32_t>(base);
  return placements;
}

Bytes LinkModule(const Module& module, uint32_t base) {
  // Works on a copy, so the module stays unlinked and can be linked again at another base.
  Bytes text = module.text;
  std::span<const uint8_t> relocations(module.relocations);
  for (size_t at = 0; at + kRelocationSize <= relocations.size(); at += kRelocationSize)
    ApplyRelocation(text, module, base, relocations.subspan(at, kRelocationSize));
  return text;
}

// Backward distances wrap and are masked: from 0x80004100 to 0x80004000 without link gives
// 0x4BFFFF00. The range isn't checked, so both ends must lie within 32 MiB of each other.
uint32_t BranchWord(uint32_t from, uint32_t to, bool link) {
  return 0x48000000u | ((to - from) & 0x03FFFFFCu) | (link ? 1u : 0u);
}

Bytes BuildOverlay(const ModuleMap& modules, std::vector<Placement>* placementsOut) {
  uint32_t end = kFirstModuleBase;
  std::vector<Placement> placements = PlaceModules(modules, &end);
  // Index 0 stands for kOverlayBase, and the gaps between modules stay zero.
  Bytes image(end - kOverlayBase, 0);
  // The allocation and free veneers return at once, so the redirected calls come straight back.
  Put32(&image[kAllocVeneer - kOverlayBase], 0x4E800020);  // blr
  Put32(&image[kFreeVeneer - kOverlayBase], 0x4E800020);
  // Jumps without link, so the game's function returns directly to the module that called the
  // veneer.
  Put32(&image[kCopyVeneer - kOverlayBase], BranchWord(kCopyVeneer, kGameMemcpy, false));
  Put32(&image[kFillVeneer - kOverlayBase], BranchWord(kFillVeneer, kGameMemset, false));
  for (const Placement& p : placements) {
    Bytes text = LinkModule(modules.at(p.key), p.base);
    std::copy(text.begin(), text.end(), image.begin() + (p.base - kOverlayBase));
  }
  if (placementsOut) *placementsOut = std::move(placements);
  return image;
}

uint64_t DolOffsetOf(std::span<const uint8_t> dol, uint32_t address) {
  if (dol.size() < 256) Throw("address outside main.dol");
  for (int i = 0; i < kDolSections; ++i) {
    const uint32_t offset = Be32(dol, 0x00 + 4 * i);
    const uint32_t start = Be32(dol, 0x48 + 4 * i);
    const uint32_t size = Be32(dol, 0x90 + 4 * i);
    // Empty entries are passed over, and the 64-bit sum keeps a section's end from wrapping. With
    // start 0x80003100 and file offset 0x100, address 0x80003120 lies at 0x120.
    if (size != 0 && start <= address && uint64_t(address) < uint64_t(start) + size)
      return uint64_t(address - start) + offset;
  }
  Throw("address outside main.dol");
}

Bytes AttachOverlay(Bytes dol, std::span<const uint8_t> overlay, const ExpectedCallWords& words) {
  constexpr const char* kNotExpected = "main.dol is not the expected game executable";
  // Words 0x08, 0x50 and 0x98 describe section 2, which must be unused because the overlay takes
  // it.
  if (dol.size() < 256 || Be32(dol, 0x08) != 0 || Be32(dol, 0x98) != 0) Throw(kNotExpected);
  const uint64_t allocAt = DolOffsetOf(dol, kAllocCallSite);
  const uint64_t freeAt = DolOffsetOf(dol, kFreeCallSite);
  // A site that the header maps past the end of the file is not this executable either.
  if (allocAt + 4 > dol.size() || freeAt + 4 > dol.size()) Throw(kNotExpected);
  // Comparing the original words also refuses an executable whose call sites were already
  // redirected.
  if (Be32(dol, allocAt) != words.allocCall || Be32(dol, freeAt) != words.freeCall) Throw(kNotExpected);

  Put32(&dol[allocAt], BranchWord(kAllocCallSite, kAllocVeneer, true));
  Put32(&dol[freeAt], BranchWord(kFreeCallSite, kFreeVeneer, true));
  // The overlay starts on a 32-byte boundary of the file: a size of 0x1005 is padded to 0x1020.
  dol.resize((dol.size() + 31) & ~size_t{31}, 0);
  const uint32_t offset = static_cast<uint32_t>(dol.size());
  dol.insert(dol.end(), overlay.begin(), overlay.end());
  Put32(&dol[0x08], offset);
  Put32(&dol[0x50], kOverlayBase);
  Put32(&dol[0x98], static_cast<uint32_t>(overlay.size()));
  return dol;
}

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  CryptoPP::SHA256 sha;
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.CalculateDigest(digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // High digit first and in lower case, the form in which the expected digest is compared as text.
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

int LoadSections(std::span<const uint8_t> dol, const std::function<bool(uint32_t, uint64_t)>& contains,
                 const std::function<uint8_t*(uint32_t, uint64_t)>& pointer) {
  if (dol.size() < 256) return 0;
  int copied = 0;
  for (int i = 0; i < kDolSections; ++i) {
    const uint64_t offset = Be32(dol, 0x00 + 4 * i);
    const uint32_t address = Be32(dol, 0x48 + 4 * i);
    const uint64_t size = Be32(dol, 0x90 + 4 * i);
    // `pointer` is asked only for ranges that `contains` accepted. Skipped sections aren't
    // reported, so the returned count is the only sign of them.
    if (size == 0 || offset + size > dol.size() || !contains(address, size)) continue;
    std::memcpy(pointer(address, size), dol.data() + offset, size);
    ++copied;
  }
  return copied;
}

}  // namespace LogicImage
