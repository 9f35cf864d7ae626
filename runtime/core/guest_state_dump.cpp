/*
 * Turns guest registers, stack and memory into crash-report text and raw image files. Register and
 * stack values go through PrintGuestValue, which adds a function or symbol name and any text the
 * value holds or points to. The stack dumps start from r1 and read words through the page tables,
 * treating an unreadable address as a missing value. The snapshot writer instead checks whole
 * regions with Memory::Contains and copies them to disk.
 */
#include "runtime/core/guest_state_dump.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>

#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_symbol_map.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/platform/mod_memory.h"

using namespace MemoryInline;

namespace {

// Host byte of a guest address through the plain tables, or null.
const uint8_t* Readable(uint32_t a, uint32_t n) {
  // Pages are 1 MiB: 0x80123456 is offset 0x23456 in page 0x801.
  const uint32_t page = a >> 20;
  // The bias is stored one too high so that 0 can mean "no full page"; the - 1 takes that back
  // out.
  if (const uint64_t bias = g_fullPageBias[page]) return reinterpret_cast<const uint8_t*>(bias + a - 1);
  const PageTableEntry& e = g_pageTable[page];
  // A partly backed page counts as readable only if all n bytes lie below its size.
  if (e.host && (a & 0xFFFFF) + n <= e.size) return e.host + (a & 0xFFFFF);
  return nullptr;
}

// Guest words are big-endian; the result is in host order, and an unreadable address gives
// nullopt, so that a stored 0 stays distinguishable.
std::optional<uint32_t> ReadWord(uint32_t a) {
  if (const uint8_t* p = Readable(a, 4)) return LoadBigEndian<uint32_t>(p);
  return std::nullopt;
}

std::string HexUpper(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

std::string Hex2(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

struct Symbol {
  uint32_t address;
  const char* name;
};

// The last map entry at or below v, within 64 KiB.
std::optional<Symbol> NearestSymbol(uint32_t v) {
  const uint32_t count = kGuestMapSymbolCount;
  if (count == 0) return std::nullopt;
  const uint32_t* begin = kGuestMapSymbolAddresses;
  // upper_bound finds the first address above v, so the entry before it is the last one at or
  // below v. Its result equals begin when v lies below the whole map. This relies on the addresses
  // being ascending.
  const uint32_t* it = std::upper_bound(begin, begin + count, v);
  if (it == begin) return std::nullopt;
  const size_t i = size_t(it - begin) - 1;
  if (v - begin[i] > 0xFFFF) return std::nullopt;
  return Symbol{begin[i], kGuestMapSymbolNames[i]};
}

// Writes at most one <name>, choosing whichever of registry function and map symbol starts closer
// below v. With a function at 0x80012000 and v = 0x80012010, a symbol at 0x80012008 wins as
// name+0x8, while one at 0x80011000 loses to the function's name+0x10. Nothing is written if
// neither lies within 64 KiB.
void PrintAnnotation(std::ostream& out, uint32_t v) {
  const std::optional<Symbol> symbol = NearestSymbol(v);
  // Dereferences symbol, so it may be called only where symbol is known to hold a value.
  auto symbolText = [&](bool alwaysOffset) {
    std::string s = "<" + std::string(symbol->name);
    if (alwaysOffset || v != symbol->address) s += "+0x" + HexUpper(v - symbol->address);
    return s + ">";
  };
  if (const TranslatedFunctionInfo* exact = TranslatedFunctionRegistry::FindByAddressPtrSlow(v)) {
    out << ((symbol && symbol->address >= exact->address) ? symbolText(false) : "<" + std::string(exact->name) + ">");
    return;
  }
  const std::optional<TranslatedFunctionInfo> nearest = TranslatedFunctionRegistry::FindNearestByAddress(v);
  if (nearest && v - nearest->address <= 0xFFFF) {
    if (symbol && symbol->address >= nearest->address) out << symbolText(false);
    else out << "<" << nearest->name << "+0x" << HexUpper(v - nearest->address) << ">";
    return;
  }
  // No translated function is near, so the offset is printed even when it is +0x0.
  if (symbol) out << symbolText(true);
}

// Tries the value itself as four characters first, so 0x4D454D31 prints ('MEM1'), and only then as
// the address of a C string.
void PrintTextHint(std::ostream& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  if (Printable(b[0]) && Printable(b[1]) && Printable(b[2]) && Printable(b[3])) {
    out << "('" << char(b[0]) << char(b[1]) << char(b[2]) << char(b[3]) << "')";
    return;
  }
  std::string run;
  for (uint32_t i = 0;; ++i) {
    // Looked up again for each byte, because the string may run into another page. An unreadable
    // or unprintable byte before the terminator rejects the whole run, which keeps binary data out
    // of the report.
    const uint8_t* p = Readable(v + i, 1);
    if (!p) return;
    if (*p == 0) break;
    if (!Printable(*p)) return;
    run += char(*p);
    if (run.size() == 48) {
      out << "(\"" << run << "...\")";
      return;
    }
  }
  // One or two characters are too likely to be chance to be worth printing.
  if (run.size() >= 3) out << "(\"" << run << "\")";
}

// A heuristic: a word counts as code if it is a function's entry or less than 64 KiB past the
// nearest one, so return addresses inside a function qualify.
bool IsCodeReference(uint32_t w) {
  if (TranslatedFunctionRegistry::FindByAddressPtrSlow(w)) return true;
  const std::optional<TranslatedFunctionInfo> nearest = TranslatedFunctionRegistry::FindNearestByAddress(w);
  return nearest && w - nearest->address < 0x10000;
}

}  // namespace

std::string Hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

// Starts with a space so that calls can be chained on one line; an empty label leaves out the
// "label=" part.
void PrintGuestValue(std::ostream& out, std::string_view label, uint32_t value) {
  out << " ";
  if (!label.empty()) out << label << "=";
  out << "0x" << Hex32(value);
  PrintAnnotation(out, value);
  PrintTextHint(out, value);
}

// Makes two passes from sp: the first 16 words raw, stopping at an unreadable one, then 512 words
// (2 KiB) filtered for code references, skipping unreadable ones and ending after 32 hits.
void DumpGuestStackHints(std::ostream& out, uint32_t sp) {
  if (sp == 0) return;
  out << "[runtime] Stack words:";
  for (uint32_t off = 0; off <= 0x3C; off += 4) {
    const std::optional<uint32_t> w = ReadWord(sp + off);
    if (!w) break;
    out << " +" << Hex2(off) << "=0x" << Hex32(*w);
  }
  out << "\n";
  int printed = 0;
  for (uint32_t off = 0; off <= 0x7FC && printed < 32; off += 4) {
    const std::optional<uint32_t> w = ReadWord(sp + off);
    if (!w || !IsCodeReference(*w)) continue;
    // The heading waits for the first hit, so a stack without code references leaves no empty
    // line.
    if (printed++ == 0) out << "[runtime] Stack code refs:";
    out << " +" << HexUpper(off) << ":";
    PrintGuestValue(out, "", *w);
  }
  if (printed) out << "\n";
}

// Follows the PowerPC frame chain, in which the word at a frame's stack pointer is the address of
// the caller's frame. Each round prints one frame and moves to prev.
void DumpGuestBackchain(std::ostream& out, uint32_t sp) {
  if (sp == 0) return;
  out << "[runtime] Stack backchain:\n";
  uint32_t s = sp;
  for (int n = 0;; ++n) {
    const std::optional<uint32_t> chain = ReadWord(s);
    // A zero link ends the chain in the same way as an unreadable one, and both print as unmapped.
    if (!chain || *chain == 0) {
      out << "[runtime]   #" << n << " sp=0x" << Hex32(s) << " prev=(unmapped)\n";
      return;
    }
    const uint32_t prev = *chain;
    // Unsigned, so a link pointing downwards wraps to a huge size: s = 0x80400000 with prev =
    // 0x803FFF00 gives 0xFFFFFF00, which fails the 128 KiB limit below.
    const uint32_t size = prev - s;
    out << "[runtime]   #" << n << " sp=0x" << Hex32(s) << " prev=0x" << Hex32(prev) << " size=0x" << HexUpper(size);
    if (size <= 0x20000) {
      // A function saves its return address in its caller's frame, at prev + 4, not in its own.
      if (const std::optional<uint32_t> savedLr = ReadWord(prev + 4)) PrintGuestValue(out, "savedLR", *savedLr);
      out << " tail:";
      // Covers the top 64 bytes of this frame, then the caller's link and saved LR words; a
      // negative m wraps correctly in the 32-bit addition.
      for (int m = -0x40; m <= 4; m += 4) {
        if (const std::optional<uint32_t> w = ReadWord(prev + uint32_t(m)))
          out << " " << (m < 0 ? "-" : "+") << Hex2(uint32_t(m < 0 ? -m : m)) << "=0x" << Hex32(*w);
      }
    }
    out << "\n";
    // A link to itself has size 0 and passes the size test, so prev <= s is what stops that loop.
    // At most 12 frames are printed.
    if (prev <= s || size > 0x20000 || n >= 11) return;
    s = prev;
  }
}

namespace SystemBridge {

void DumpCpuState(std::ostream& out, const CpuContext* ctx) {
  if (!ctx) {
    out << "[runtime] CPU context unavailable; registers could not be dumped.\n";
    return;
  }
  // Translated code does not keep ctx->pc up to date, so the running function's address is taken
  // from the execution tracking; 0 means none is recorded.
  const uint32_t active = RecompMod::CurrentTranslatedExecutionAddress();
  if (active) {
    out << "[runtime] Active translated target: ";
    PrintGuestValue(out, "guest", active);
    out << "\n";
  }
  out << "[runtime] Guest refs:";
  const std::pair<const char*, uint32_t> refs[] = {
      {"pc", ctx->pc},     {"lr", ctx->lr},     {"ctr", ctx->ctr},   {"r12", ctx->r[12]},
      {"r3", ctx->r[3]},   {"r4", ctx->r[4]},   {"r5", ctx->r[5]},   {"r15", ctx->r[15]},
      {"r16", ctx->r[16]}, {"r18", ctx->r[18]}, {"r26", ctx->r[26]}, {"r27", ctx->r[27]},
  };
  for (const auto& [name, value] : refs) PrintGuestValue(out, name, value);
  out << "\n";
  if (active && active != ctx->pc)
    out << "[runtime] Note: active translated target differs from ctx->pc; ctx->pc may be stale without PC tracing.\n";
  DumpGuestStackHints(out, ctx->r[1]);
  DumpGuestBackchain(out, ctx->r[1]);
  out << "[runtime] PC=0x" << Hex32(ctx->pc) << " LR=0x" << Hex32(ctx->lr) << " CTR=0x" << Hex32(ctx->ctr)
      << " CR=0x" << Hex32(ctx->cr) << " XER=0x" << Hex32(ctx->xer) << "\n";
  out << "[runtime] SRR0=0x" << Hex32(ctx->srr0) << " SRR1=0x" << Hex32(ctx->srr1) << "\n";
  out << "[runtime] SP(r1)=0x" << Hex32(ctx->r[1]) << " R2=0x" << Hex32(ctx->r[2]) << " R13=0x" << Hex32(ctx->r[13])
      << "\n";
  for (int k = 0; k < 32; k += 8) {
    char head[48];
    std::snprintf(head, sizeof head, "[runtime] GPR%02d-%02d: ", k, k + 7);
    out << head;
    for (int i = k; i < k + 8; ++i) {
      char cell[24];
      std::snprintf(cell, sizeof cell, "r%02d=0x", i);
      out << (i > k ? " " : "") << cell << Hex32(ctx->r[i]);
    }
    out << "\n";
  }
}

void DumpCpuState(const CpuContext* ctx) {
  DumpCpuState(std::cerr, ctx);
  std::cerr.flush();
}

void DumpGuestStack(std::ostream& out, const CpuContext* ctx) {
  if (!ctx) return;
  DumpGuestStackHints(out, ctx->r[1]);
  DumpGuestBackchain(out, ctx->r[1]);
}

// Explains a failed jump in words. A null target prints nothing, whereas a target holding 0 is the
// null-call case, and only there is r3 examined as a possible missing object.
void DumpCrashHeuristics(std::ostream& out, const CpuContext* ctx, const uint32_t* target) {
  if (!ctx || !target) return;
  if (*target != 0) {
    out << "[runtime] The guest jumped to 0x" << HexUpper(*target)
        << ", which is not a translated function entry. If the value looks like readable text or a data pointer, a "
           "function pointer or vtable was overwritten (guest memory stomp).\n";
    return;
  }
  out << "[runtime] The guest jumped to address 0 - almost always a virtual call through a bad object, or a callback "
         "pointer that was never set.\n";
  if (ctx->r[3] == 0)
    out << "[runtime] r3 (the C++ 'this' pointer) is NULL at the call. A very common cause is an unchecked guest heap "
           "allocation failure: every \"heap (...)->alloc(size(...))\" OSReport line above is a FAILED allocation "
           "(the number after 'free' is the bytes actually left in that heap). If those lines are present, the heap "
           "was exhausted before this crash.\n";
}

namespace {

// Crash folders hold guest memory images: private to the user.
void EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return;
  // Parents come first, since mkdir creates one level only; the recursion ends at an existing
  // folder or an empty path. Folders that already exist keep their mode.
  EnsurePrivateFolder(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

// The caller must have checked that the whole range is mapped. A file that could not be opened
// also ends in false.
bool WriteImage(const std::filesystem::path& path, uint32_t base, uint64_t length) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(Memory::GetPointer(base, length)), std::streamsize(length));
  // Closing flushes the buffer, so a late failure such as a full disk still shows in the returned
  // state.
  file.close();
  return bool(file);
}

}  // namespace

void WriteGuestMemorySnapshot(std::ostream& log, const std::filesystem::path& path) {
  EnsurePrivateFolder(path.parent_path());
  if (Memory::Contains(0x80000000u, 0x1800000u)) {
    const bool ok = WriteImage(path, 0x80000000u, 0x1800000u);
    log << "[runtime] MEM1 snapshot written to " << path.string() << (ok ? "" : " (write failed)") << "\n";
  }
  uint64_t mem2 = 0;
  // The larger size is tried first, because a 128 MiB region would also satisfy the 64 MiB test
  // and be cut short.
  if (Memory::Contains(0x90000000u, 0x8000000u)) mem2 = 0x8000000u;
  else if (Memory::Contains(0x90000000u, 0x4000000u)) mem2 = 0x4000000u;
  else return;
  std::filesystem::path mem2Path = path;
  // += appends without a separator, so "x.bin" becomes "x.bin.mem2" beside the first image.
  mem2Path += ".mem2";
  const bool ok = WriteImage(mem2Path, 0x90000000u, mem2);
  log << "[runtime] MEM2 snapshot written to " << mem2Path.string() << (ok ? "" : " (write failed)") << "\n";
}

}  // namespace SystemBridge
