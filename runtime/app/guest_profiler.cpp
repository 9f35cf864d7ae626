/*
 * Samples the stack of one thread at a fixed rate, then turns the host addresses into function
 * names and percentages. The first OnFramePresented call reads the trigger and starts Run on a
 * detached thread. Run first collects raw addresses, and afterwards builds a table of translated
 * functions sorted by host address, through which the detail functions look up names. Those take
 * everything they need from the Report and their arguments, so they work without a live sampler.
 * The raw stacks go to a file and the summary to standard error, after which ReportWritten turns
 * true.
 */
#include "runtime/app/guest_profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

#include "runtime/core/guest_symbol_map.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/platform/host_folders.h"
#include "runtime/platform/thread_sampler.h"

namespace GuestProfiler {
namespace {

// Size of the frame buffer in Run. Deeper stacks lose their outermost callers.
constexpr int kMaxFrames = 24;
// These limits cut what is printed, not what is counted: percentages stay relative to all samples
// taken.
constexpr size_t kChainLines = 25;
constexpr size_t kFunctionLines = 60;
constexpr int kChainDepth = 5;

struct GuestRange {
  uint32_t first, last;
};
// Both ends are inclusive, and BuildTable walks them in steps of 4. A translated function outside
// them gets no table entry, so its samples would appear under the entry before it in host memory.
constexpr GuestRange kGuestRanges[] = {{0x80011B78u, 0x8031917Cu}, {0x80BF691Cu, 0x80C5A644u}};

std::atomic<bool> g_reportWritten{false};

// Cuts the result at 255 characters. The arguments go to a C variadic function, so strings must be
// passed with c_str().
std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Exact matches only: an address inside a function gives "". The search needs the symbol addresses
// in ascending order, with the names at the same indexes.
const char* GuestSymbolName(uint32_t guest) {
  const uint32_t* end = kGuestMapSymbolAddresses + kGuestMapSymbolCount;
  const uint32_t* it = std::lower_bound(kGuestMapSymbolAddresses, end, guest);
  return (it != end && *it == guest) ? kGuestMapSymbolNames[it - kGuestMapSymbolAddresses] : "";
}

bool InsideExe(const detail::Report& r, uint64_t a) { return a >= r.exeBase && a < r.exeEnd; }

// The last entry at or below the address, or null below the first.
const detail::TableEntry* EntryFor(const detail::Report& r, uint64_t a) {
  // With entries at 0x1000 and 0x1400, address 0x13FF gives the first, 0x1400 the second, and
  // 0xFFF null.
  auto it = std::upper_bound(r.table.begin(), r.table.end(), a,
                             [](uint64_t v, const detail::TableEntry& e) { return v < e.host; });
  return it == r.table.begin() ? nullptr : &*std::prev(it);
}

std::string EntryName(const detail::TableEntry& e) { return Format("%08X %s", e.guest, GuestSymbolName(e.guest)); }

std::string OutsideName(const detail::Report& r, uint64_t a) { return r.moduleName ? r.moduleName(a) : "[?]"; }

std::string FunctionName(const detail::Report& r, uint64_t a) {
  if (!InsideExe(r, a)) return OutsideName(r, a);
  const detail::TableEntry* e = EntryFor(r, a);
  return e ? EntryName(*e) : "[exe, before translated code]";
}

// The table knows where functions start but not where they end, so an address past the last start
// is shown as an offset: 0x401234 with exeBase 0x400000 gives "exe+1234". FunctionName gives such
// an address the last entry's name instead. The null test has to come first, as back() needs a
// table that isn't empty.
std::string ChainName(const detail::Report& r, uint64_t a) {
  const detail::TableEntry* e = EntryFor(r, a);
  if (!e || (a > r.table.back().host))
    return Format("exe+%llX", static_cast<unsigned long long>(a - r.exeBase));
  return EntryName(*e);
}

// Both callers pass a std::map, which is sorted by name. The stable sort keeps that order among
// equal counts, so the same samples print the same report.
template <class Map>
std::vector<std::pair<std::string, uint32_t>> ByCount(const Map& counts) {
  std::vector<std::pair<std::string, uint32_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

std::vector<detail::TableEntry> BuildTable() {
  std::vector<detail::TableEntry> table;
  for (const GuestRange& range : kGuestRanges) {
    for (uint64_t guest = range.first; guest <= range.last; guest += 4) {
      const TranslatedFunctionInfo* info =
          TranslatedFunctionRegistry::FindByAddressPtrSlow(static_cast<uint32_t>(guest));
      // The address comparison admits a function at its own start only, whatever the lookup
      // returns for addresses in the middle of one.
      if (info && info->hostFunction && info->address == guest)
        table.push_back({reinterpret_cast<uint64_t>(info->hostFunction), static_cast<uint32_t>(guest)});
    }
  }
  // EntryFor does a binary search on host addresses, and these need not follow the guest order in
  // which the table was filled.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.host < b.host; });
  return table;
}

std::string BracketedModuleName(uint64_t address) {
  const auto name = ThreadSampler::ModuleFileName(address);
  return name ? "[" + *name + "]" : "[?]";
}

// The first line of profile.txt beside the executable, at most 63 characters.
bool ReadTriggerFile(char (&fileValue)[64]) {
  const auto exe = HostFolders::ExecutablePath();
  if (!exe) return false;
  std::FILE* file = std::fopen((exe->parent_path() / "profile.txt").c_str(), "r");
  if (!file) return false;
  const bool read = std::fgets(fileValue, sizeof fileValue, file) != nullptr;
  std::fclose(file);
  return read;
}

}  // namespace

namespace detail {

// An address outside the executable becomes "-", so the depth of the stack stays readable:
// 0x401234, then a library frame, gives "1234 - " for exeBase 0x400000.
std::string FormatStackLine(const Report& report, const std::vector<uint64_t>& stack) {
  std::string line;
  for (uint64_t a : stack)
    line += InsideExe(report, a) ? Format("%llX ", static_cast<unsigned long long>(a - report.exeBase)) : "- ";
  return line + "\n";
}

// With no samples the lists are empty, so the divisions by samples are not reached and just the
// summary line comes out.
std::string FormatReport(const Report& report, const std::vector<std::vector<uint64_t>>& stacks,
                         const std::vector<std::pair<uint64_t, uint32_t>>& innermostCounts, uint32_t samples) {
  std::string out;
  std::map<std::string, uint32_t> chains;
  for (const auto& stack : stacks) {
    // Chains answer who called into a library or the system. Samples that stopped inside the
    // executable are left to the function list below.
    if (stack.empty() || InsideExe(report, stack[0])) continue;
    std::string chain;
    int taken = 0;
    bool inside = false;
    for (uint64_t a : stack) {
      if (!InsideExe(report, a)) {
        // Takes the first unbroken run of executable frames. A stack of libc, A, B, libm, C gives
        // "A < B", with C left out.
        if (inside) break;
        continue;
      }
      inside = true;
      if (!chain.empty()) chain += " < ";
      chain += ChainName(report, a);
      if (++taken == kChainDepth) break;
    }
    ++chains[FunctionName(report, stack[0]) + " from " + (chain.empty() ? "?" : chain)];
  }
  const auto sortedChains = ByCount(chains);
  for (size_t i = 0; i < sortedChains.size() && i < kChainLines; ++i)
    out += Format("[runtime] profile chain: %5.1f%%  %s\n", sortedChains[i].second * 100.0 / samples,
                  sortedChains[i].first.c_str());
  out += Format("[runtime] profile: %u samples, %zu translated functions\n", samples, report.table.size());
  std::map<std::string, uint32_t> functions;
  // Different addresses in one function share a name, so their counts are added up here.
  for (const auto& [address, count] : innermostCounts) functions[FunctionName(report, address)] += count;
  const auto sortedFunctions = ByCount(functions);
  for (size_t i = 0; i < sortedFunctions.size() && i < kFunctionLines; ++i)
    out += Format("[runtime] profile: %5.1f%%  %s\n", sortedFunctions[i].second * 100.0 / samples,
                  sortedFunctions[i].first.c_str());
  return out;
}

}  // namespace detail

// The trigger is looked at once: started is set before the checks, so a missing or bad trigger is
// not read again on later frames. The flag is a plain bool, which relies on calls coming from one
// thread.
void OnFramePresented() {
  static bool started = false;
  static char fileValue[64];
  if (started) return;
  started = true;

  const char* trigger = std::getenv("PIRROW_PROFILE");
  if (!trigger) {
    if (!ReadTriggerFile(fileValue)) return;
    trigger = fileValue;
  }
  double delay = 0, duration = 0;
  // "5:10" waits 5 seconds and then samples for 10. Writing the test as !(duration > 0) turns away
  // NaN as well as zero and negative values.
  if (std::sscanf(trigger, "%lf:%lf", &delay, &duration) != 2 || !(duration > 0)) return;

  // Must be taken here, on the thread to be sampled. Inside Run, CurrentThread would name the
  // sampler. It lives on the heap because this function returns before Run may have read it.
  auto* target = new ThreadSampler::Target(ThreadSampler::CurrentThread());
  std::thread(Run, static_cast<void*>(target), delay, duration).detach();
}

void Run(void* thread, double delaySeconds, double durationSeconds) {
  const ThreadSampler::Target target = *static_cast<ThreadSampler::Target*>(thread);
  using Clock = std::chrono::steady_clock;
  if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));

  std::unordered_map<uint64_t, uint32_t> innermost;
  std::vector<std::vector<uint64_t>> stacks;
  uint32_t samples = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(durationSeconds));
  uint64_t frames[kMaxFrames];
  // Due times are counted from the start and not from the last sample, so a late sample doesn't
  // shift the ones after it. A duration of one second allows at most 999 samples, the first at 1
  // ms.
  for (Clock::time_point due = start + std::chrono::milliseconds(1); due < end; due += std::chrono::milliseconds(1)) {
    while (Clock::now() < due) std::this_thread::yield();
    const int n = ThreadSampler::CaptureStack(target, frames, kMaxFrames);
    // A failed capture isn't counted, so percentages refer to stacks that were really read.
    if (n <= 0) continue;
    ++innermost[frames[0]];
    stacks.emplace_back(frames, frames + n);
    ++samples;
  }

  detail::Report report;
  // Built after sampling, so the address-by-address scan can't delay a sample.
  report.table = BuildTable();
  const ThreadSampler::ImageRange image = ThreadSampler::ExecutableImage();
  report.exeBase = image.base;
  report.exeEnd = image.end;
  report.moduleName = BracketedModuleName;

  if (std::FILE* file = std::fopen("profile_stacks.txt", "w")) {
    for (const auto& stack : stacks) std::fputs(detail::FormatStackLine(report, stack).c_str(), file);
    std::fclose(file);
  }
  std::vector<std::pair<uint64_t, uint32_t>> counts(innermost.begin(), innermost.end());
  std::fputs(detail::FormatReport(report, stacks, counts, samples).c_str(), stderr);
  std::fflush(stderr);
  // Stored last, with release order paired with the acquire in ReportWritten: a thread that sees
  // true knows the output before it was done.
  g_reportWritten.store(true, std::memory_order_release);
}

bool ReportWritten() { return g_reportWritten.load(std::memory_order_acquire); }

}  // namespace GuestProfiler
