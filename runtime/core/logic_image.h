// The linked game code image: the disc's executable plus the game's run-time
// code modules (PowerPC ELF relocatable objects found in ".ghr" files), linked
// at fixed addresses from 0x81800040 and appended as text section 2. Pure
// byte-buffer code: the disc folder and guest memory are handled by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace LogicImage {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kOverlayBase = 0x81800000;      // the logic overlay
inline constexpr uint32_t kFirstModuleBase = 0x81800040;  // after the four veneers
inline constexpr uint32_t kOverlayLimit = 0x83000000;
inline constexpr uint32_t kAllocVeneer = 0x81800000;
inline constexpr uint32_t kFreeVeneer = 0x81800008;
inline constexpr uint32_t kCopyVeneer = 0x81800010;
inline constexpr uint32_t kFillVeneer = 0x81800018;
inline constexpr uint32_t kGameMemcpy = 0x80011B78;  // the copy veneer's target in main.dol
inline constexpr uint32_t kGameMemset = 0x80011A8C;  // the fill veneer's target
inline constexpr uint32_t kAllocCallSite = 0x800E7AE8;  // main.dol's call of the module allocator
inline constexpr uint32_t kFreeCallSite = 0x800E796C;   // and of the module free routine
inline constexpr uint32_t kDeadFeed = 0xDEADFEED;       // data reference to memcpy/memset

struct Module {
  Bytes text;         // ".text"
  Bytes relocations;  // ".rela.text"
  std::vector<std::pair<std::string, uint32_t>> symbols;  // ".symtab" in table order, index 0 included
};

using ModuleMap = std::map<uint64_t, Module>;

struct Placement {
  uint64_t key;
  uint32_t base;
};

// The two original instruction words at the patch sites of the expected game revision.
struct ExpectedCallWords {
  uint32_t allocCall;  // at kAllocCallSite
  uint32_t freeCall;   // at kFreeCallSite
};

// FNV-1a 64 over the text bytes, continued over the relocation bytes.
uint64_t ModuleKey(std::span<const uint8_t> text, std::span<const uint8_t> relocations);

// Adds every ELF object found in one container file's bytes; throws
// std::runtime_error with the loader's texts ("truncated ELF header", ...).
void ExtractModules(std::span<const uint8_t> file, ModuleMap& modules);

// Ascending key order from 0x81800040, each base 32-byte aligned; *end is the
// address after the last module. Throws "logic overlay full" past 0x83000000.
std::vector<Placement> PlaceModules(const ModuleMap& modules, uint32_t* end);

// The module's text with its relocations applied for the given base.
Bytes LinkModule(const Module& module, uint32_t base);

// The overlay from 0x81800000: veneers, then every module at its place.
Bytes BuildOverlay(const ModuleMap& modules, std::vector<Placement>* placements = nullptr);

// Checks main.dol, patches its two module calls to the veneers and appends the
// overlay as text section 2. Throws "main.dol is not the expected game executable".
Bytes AttachOverlay(Bytes mainDol, std::span<const uint8_t> overlay, const ExpectedCallWords& words);

// File offset of a guest address inside a DOL; throws "address outside main.dol".
uint64_t DolOffsetOf(std::span<const uint8_t> dol, uint32_t address);

// Relative branch (I-form) from `from` to `to`, with or without link.
uint32_t BranchWord(uint32_t from, uint32_t to, bool link);

std::string Sha256Hex(std::span<const uint8_t> bytes);

// Copies each DOL section that lies inside the file and inside guest memory
// (contains(address, size)) to pointer(address, size). Returns sections copied.
int LoadSections(std::span<const uint8_t> dol,
                 const std::function<bool(uint32_t, uint64_t)>& contains,
                 const std::function<uint8_t*(uint32_t, uint64_t)>& pointer);

}  // namespace LogicImage
