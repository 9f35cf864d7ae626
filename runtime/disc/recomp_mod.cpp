/*
 * Collects what mods register and guards executable ranges against guest writes. Registering a
 * range marks its pages in three maps of growing page size, repeats this for the cached and
 * uncached mirrors, and installs a checker. A write is tested against the maps first, and only a
 * hit leads to the locked search of exact ranges; a forbidden write ends in a report and abort.
 * Initialisers are queued in two lists that each run once, so they must be registered before their
 * pass starts.
 */
#include "runtime/disc/recomp_mod.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "runtime/platform/fatal_status.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/disc_host.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/memory.h"
#include "runtime/platform/guest_flat.h"

namespace RecompMod {

namespace {

bool CheckGuardedWrite(uint32_t address, uint64_t size, uint64_t value);

// Not recursive: a function that holds it must not call another here that locks it.
std::mutex& ModMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Registry {
  std::vector<Initializer> memoryInitializers;
  bool memoryInitializersRan = false;
  std::vector<Initializer> postRelInitializers;
  bool postRelInitializersRan = false;
  std::vector<std::string> overlayRoots;
  std::string riivolutionXmlPath;
  std::vector<RiivolutionOptionSelection> selections;
  std::vector<ExecutableRange> executableRanges;
};

// Built on first use, so a registration made from another file's static constructor finds it
// ready.
Registry& State() {
  static Registry registry;
  return registry;
}

std::string Hex(uint32_t v, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, v);
  return text;
}

// The caller holds ModMutex. The duplicate test includes the name, so the same bounds under a
// second name make a second entry.
void AddExecutableRangeLocked(uint32_t begin, uint32_t end, const std::string& name) {
  if (end <= begin) return;
  for (const ExecutableRange& r : State().executableRanges)
    if (r.begin == begin && r.end == end && r.name == name) return;
  State().executableRanges.push_back({begin, end, name});
  // end is exclusive, so end - 1 gives the last page: 0x80004000-0x80005000 marks page 0x80004
  // alone.
  for (uint32_t p = begin >> 12; p <= (end - 1) >> 12; ++p) g_executableWriteGuardPages[p] = 1;
  for (uint32_t p = begin >> 20; p <= (end - 1) >> 20; ++p) {
    g_executableWriteGuardCoarsePages[p] = 1;
    MemoryInline::g_fullWritablePageBias[p] = 0;  // translated stores there take the slow path at once
  }
  for (uint32_t p = begin >> 16; p <= (end - 1) >> 16; ++p) g_executableWriteGuardMidPages[p] = 1;
  GuestFlat::RegisterExecutableRange(begin, end);
  InstallExecutableWriteCheck(&CheckGuardedWrite);
  g_executableWriteGuardEnabled = true;
}

// Adds the cached and uncached mirrors of a range given in one view of a memory.
void AddMirrors(uint32_t begin, uint32_t end, const std::string& name, const uint32_t (&views)[3][2],
                uint32_t memorySize, uint32_t cachedBase, uint32_t uncachedBase) {
  for (const auto& view : views) {
    // A range must lie wholly in one view to gain mirrors. In the MEM1 views 0x80004000-0x80005000
    // gives offset 0x4000, hence 0x80004000 under the cached name and 0xC0004000 under the
    // uncached one.
    if (begin < view[0] || end > view[1]) continue;
    const uint64_t offset = begin - view[0];
    const uint64_t size = uint64_t(end) - begin;
    if (offset + size > memorySize) return;
    AddExecutableRangeLocked(uint32_t(cachedBase + offset), uint32_t(cachedBase + offset + size), name + " [cached]");
    AddExecutableRangeLocked(uint32_t(uncachedBase + offset), uint32_t(uncachedBase + offset + size),
                             name + " [uncached]");
    return;
  }
}

// Half-open overlap test with sums in 64 bits, so a write near the top of memory does not wrap.
// Four bytes at 0x80001FFE end at 0x80002002 and so hit a range beginning at 0x80002000. The first
// registered match is returned as a copy, which outlives the lock.
std::optional<ExecutableRange> FindExecutableRange(uint32_t address, uint64_t size) {
  std::lock_guard lock(ModMutex());
  for (const ExecutableRange& r : State().executableRanges)
    if (address < r.end && uint64_t(r.begin) < uint64_t(address) + size) return r;
  return std::nullopt;
}

bool AnyMarked(const uint8_t* map, uint64_t first, uint64_t last) {
  for (uint64_t p = first; p <= last; ++p)
    if (map[p]) return true;
  return false;
}

// The guarded-page scans, coarse to fine; the top of the address space does not wrap.
bool TouchesGuardedPage(uint32_t address, uint64_t size) {
  // Size must be at least 1, as the last byte is address + size - 1.
  const uint64_t last = std::min<uint64_t>(uint64_t(address) + size - 1, 0xFFFFFFFFull);
  return AnyMarked(g_executableWriteGuardCoarsePages, address >> 20, last >> 20) &&
         AnyMarked(g_executableWriteGuardMidPages, address >> 16, last >> 16) &&
         AnyMarked(g_executableWriteGuardPages, address >> 12, last >> 12);
}

void RunOnce(std::vector<Initializer> Registry::*list, bool Registry::*ran, const char* what) {
  std::vector<Initializer> copy;
  {
    std::lock_guard lock(ModMutex());
    if (State().*ran) return;
    // The flag is set and the list copied under the lock, but the calls are made after its
    // release, as an initialiser may register ranges and so lock the same mutex. Setting the flag
    // first also keeps a nested or parallel call from running the list twice.
    State().*ran = true;
    copy = State().*list;
  }
  for (Initializer fn : copy) fn();
  if (!copy.empty()) std::fprintf(stderr, "[mod] Ran %zu recomp mod %s\n", copy.size(), what);
}

}  // namespace

void RegisterMemoryInitializer(Initializer fn) {
  if (!fn) return;
  std::lock_guard lock(ModMutex());
  State().memoryInitializers.push_back(fn);
}

void RegisterPostRelInitializer(Initializer fn) {
  if (!fn) return;
  std::lock_guard lock(ModMutex());
  State().postRelInitializers.push_back(fn);
}

void RegisterDvdOverlayRoot(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  const std::filesystem::path base =
      RuntimeConfigFile::ExecutableDirectory().value_or(std::filesystem::current_path(ec));
  // Normalising is textual, so a/../b and b compare equal in the duplicate test below.
  const std::string resolved = (base / root).lexically_normal().string();  // absolute roots stand as they are
  std::lock_guard lock(ModMutex());
  for (const std::string& r : State().overlayRoots)
    if (r == resolved) return;
  State().overlayRoots.push_back(resolved);
}

void RegisterRiivolutionXml(const char* path) {
  if (!path || !*path) return;
  std::lock_guard lock(ModMutex());
  // A later registration replaces the earlier one.
  State().riivolutionXmlPath = path;
}

void RegisterRiivolutionOption(const char* section, const char* option, uint32_t choice) {
  if (!option || !*option) return;
  const std::string s = section ? section : "";
  std::lock_guard lock(ModMutex());
  for (RiivolutionOptionSelection& e : State().selections)
    if (e.section == s && e.option == option) {
      // The same section and option registered again updates the choice in place, so a pair
      // appears once.
      e.choice = choice;
      return;
    }
  State().selections.push_back({s, option, choice});
}

void RegisterExecutableRange(uint32_t begin, uint32_t end, const char* name) {
  if (end <= begin) return;
  {
    std::lock_guard lock(ModMutex());
    std::string n = name && *name ? std::string(name) : "0x" + Hex(begin, 0) + "-0x" + Hex(end, 0);
    AddExecutableRangeLocked(begin, end, n);
    static const uint32_t kMem1Views[3][2] = {{0, 0x01800000}, {0x80000000, 0x81800000}, {0xC0000000, 0xC1800000}};
    static const uint32_t kMem2Views[3][2] = {{0x10000000, 0x18000000}, {0x90000000, 0x98000000}, {0xD0000000, 0xD8000000}};
    AddMirrors(begin, end, n, kMem1Views, 0x01800000, 0x80000000, 0xC0000000);
    AddMirrors(begin, end, n, kMem2Views, 0x08000000, 0x90000000, 0xD0000000);
  }
  Memory::RefreshWritableFastPathsForExecutableRanges();
}

void RunMemoryInitializers() {
  RunOnce(&Registry::memoryInitializers, &Registry::memoryInitializersRan, "memory initializer(s)");
}
void RunPostRelInitializers() {
  RunOnce(&Registry::postRelInitializers, &Registry::postRelInitializersRan, "post-REL initializer(s)");
}

const std::vector<std::string>& DvdOverlayRoots() { return State().overlayRoots; }
const std::string& RiivolutionXml() { return State().riivolutionXmlPath; }
const std::vector<RiivolutionOptionSelection>& RiivolutionOptionSelections() { return State().selections; }
std::vector<ExecutableRange> ExecutableRanges() {
  std::lock_guard lock(ModMutex());
  return State().executableRanges;
}

void ReportForbiddenExecutableWrite(uint32_t address, uint64_t size, uint64_t value, const ExecutableRange& range) {
  std::fprintf(stderr, "[mod] FATAL unsupported executable write\n");
  std::fprintf(stderr, "  address: 0x%08X\n", address);
  std::fprintf(stderr, "  value:   0x%016llX\n", static_cast<unsigned long long>(value));
  std::fprintf(stderr, "  width:   %llu\n", static_cast<unsigned long long>(size));
  std::fprintf(stderr, "  range:   0x%08X-0x%08X %s\n", range.begin, range.end, range.name.c_str());
  if (const CpuContext* ctx = g_currentCpuContext) {
    std::fprintf(stderr, "  caller pc: 0x%08X\n", ctx->pc);
    std::fprintf(stderr, "  caller lr: 0x%08X\n", ctx->lr);
    // Flushed before the dump, popup and abort, since abort need not flush open streams.
    std::fflush(stderr);
    SystemBridge::DumpCpuState(ctx);
  } else {
    std::fprintf(stderr, "  caller pc: unavailable\n");
  }
  std::fprintf(stderr, "  reason: executable runtime writes are forbidden\n");
  std::fflush(stderr);
  ShowRuntimeFatalPopup("forbidden executable memory write",
                        "The game stopped because translated code attempted to write to executable memory at 0x" +
                            Hex(address, 0) + ". Runtime executable patches are not supported in this build.");
  std::abort();
}

void CheckExecutableWrite(uint32_t address, uint64_t size, uint64_t value) {
  // The unlocked page tests come first, and the mutex is taken only for a guarded page. Such a
  // page can also hold ordinary data, so the exact range decides.
  if (size == 0 || !g_executableWriteGuardEnabled || !TouchesGuardedPage(address, size)) return;
  if (auto range = FindExecutableRange(address, size)) ReportForbiddenExecutableWrite(address, size, value, *range);
}

namespace {

// Installed as the write checker. It returns false when nothing forbids the write and otherwise
// does not return, as the report is noreturn.
bool CheckGuardedWrite(uint32_t address, uint64_t size, uint64_t value) {
  if (!TouchesGuardedPage(address, size)) return false;
  const auto range = FindExecutableRange(address, size);
  if (!range) return false;
  // Mirror entries keep the name before their suffix, so the exception covers them too.
  if (range->name.find("Vostrel.rel") != std::string::npos) {
    if (const CpuContext* ctx = g_currentCpuContext) {
      const uint32_t lr = ctx->lr;
      // The link register tells the caller. Both windows include their ends, so 0x8000A3FF passes
      // and 0x8000A400 goes on to the report; with no CPU context there is no exception.
      if ((lr >= 0x8000A000 && lr <= 0x8000A3FF) || (lr >= 0x801A6000 && lr <= 0x801A6FFF)) return false;
    }
  }
  ReportForbiddenExecutableWrite(address, size, value, *range);
}

}  // namespace

}  // namespace RecompMod
