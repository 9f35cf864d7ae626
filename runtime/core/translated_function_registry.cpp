/*
 * Keeps the records of callable guest functions and decides which one answers for an address.
 * Registration appends records and tracks the winner per address under a mutex. Finalize rebuilds
 * the indices, checks the generated dispatch table against the winners, freezes the registry and
 * publishes it; from then on lookups read without the lock. FindRaw serves dispatch from the
 * generated table and a sorted list of further winners, while the host and nearest lookups map an
 * address back to a record. The process-wide registry at the end forwards to one shared table.
 */
#include "runtime/core/translated_function_registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/platform/fatal_status.h"
#include "runtime/core/address_map.h"

// Written with release order once a table has been accepted and read with acquire order in
// FindRawByAddressPtrMiss, so a reader that sees the pointer also sees the table's contents.
std::atomic<const StaticIndirectDispatchTable*> g_publishedStaticIndirectDispatchTable{nullptr};

const char* TranslatedKindName(uint8_t kind) {
  switch (kind) {
    case kTranslatedKindBase: return "base translated";
    case kTranslatedKindMod: return "mod translated";
    case kTranslatedKindNative: return "native";
    default: return "unknown";
  }
}

// Used for records that come with priority 0. The gaps let a native function beat a mod and a mod
// beat the base by default, while an explicit priority can still fall between them.
uint32_t TranslatedKindDefaultPriority(uint8_t kind) {
  switch (kind) {
    case kTranslatedKindNative: return 10000;
    case kTranslatedKindMod: return 100;
    default: return 0;
  }
}

// Decides between kinds when priorities are equal, for example a base record explicitly given 100
// against a mod record with its default 100: the mod wins.
uint32_t TranslatedKindRank(uint8_t kind) {
  switch (kind) {
    case kTranslatedKindNative: return 2;
    case kTranslatedKindMod: return 1;
    default: return 0;
  }
}

namespace {

struct HostEntryRef {
  const void* host;
  uint32_t index;
};

// Compares priority, then kind, then stamp, and must stay strict: on a full tie the answer is
// false and the record registered earlier keeps the address.
bool TakesOver(const TranslatedFunctionInfo& candidate, const TranslatedFunctionInfo& winner) {
  if (candidate.priority != winner.priority) return candidate.priority > winner.priority;
  const uint32_t candidateRank = TranslatedKindRank(candidate.kind);
  const uint32_t winnerRank = TranslatedKindRank(winner.kind);
  if (candidateRank != winnerRank) return candidateRank > winnerRank;
  return candidate.stamp > winner.stamp;
}

bool OnlyTranslatedKinds(uint8_t kind) { return kind == kTranslatedKindBase || kind == kTranslatedKindMod; }

// Fatal paths run with the registry mutex already released, so the report (and
// anything it calls back into) cannot deadlock on it.
[[noreturn]] void FatalRegistration(const std::string& line, const char* title, const char* details) {
  std::fprintf(stderr, "[runtime] %s\n", line.c_str());
  std::fflush(stderr);
  ShowRuntimeFatalPopup(title, details);
  std::abort();
}

std::string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

}  // namespace

// All fields are guarded by the mutex until publication. After that nothing changes them, which is
// what allows lookups without the lock.
struct TranslatedFunctionTable::State {
  mutable std::mutex mutex;
  bool frozen = false;
  // Records are appended and never removed, and the indices below hold positions in this vector,
  // so they stay valid when it grows.
  std::vector<TranslatedFunctionInfo> registry;
  GuestAddressIndexMap addressIndex;
  // Every record at an address: the first one here, any further ones in
  // moreAddressEntries (rare: take-overs and mod records).
  GuestAddressIndexMap addressEntries;
  std::unordered_map<uint32_t, std::vector<uint32_t>> moreAddressEntries;
  // Registration appends here unsorted; the list is fit for binary search only after
  // RebuildIndicesLocked has sorted it.
  std::vector<HostEntryRef> hostIndex;
  // Sorted by address for the binary search in FindRaw.
  std::vector<RawDispatchRecord> dynamicRaw;
  uint64_t priorityOverrideCount = 0;
  const StaticIndirectDispatchTable* generatedTable = nullptr;

  // Steps shared by registration and the rebuild: list the record under its
  // address, decide the winner, index its host code. Returns true on a take-over.
  bool Index(uint32_t index) {
    const TranslatedFunctionInfo& info = registry[index];
    if (!addressEntries.TryEmplace(info.address, index).second) moreAddressEntries[info.address].push_back(index);
    bool tookOver = false;
    // TryEmplace leaves an existing winner in place and returns its slot, which is then
    // overwritten if the new record outranks it.
    auto [winner, fresh] = addressIndex.TryEmplace(info.address, index);
    if (!fresh && TakesOver(info, registry[*winner])) {
      *winner = index;
      tookOver = true;
    }
    if (info.hostFunction) hostIndex.push_back({info.hostFunction, index});
    return tookOver;
  }

  // Two records are the same if address, kind, priority and stamp agree; name and host code are
  // not compared. The priority must already have its default filled in, as the stored ones do.
  bool IsDuplicate(const TranslatedFunctionInfo& info) const {
    const uint32_t* first = addressEntries.Find(info.address);
    if (!first) return false;
    auto same = [&](uint32_t i) {
      const TranslatedFunctionInfo& other = registry[i];
      return other.kind == info.kind && other.priority == info.priority && other.stamp == info.stamp;
    };
    if (same(*first)) return true;
    auto more = moreAddressEntries.find(info.address);
    if (more == moreAddressEntries.end()) return false;
    for (uint32_t i : more->second)
      if (same(i)) return true;
    return false;
  }

  // The caller must hold the mutex. Everything is replayed from the registry in registration
  // order, so the winners come out as before; Index's result is dropped here so that take-overs
  // are not counted twice.
  void RebuildIndicesLocked() {
    addressIndex.Clear();
    addressEntries.Clear();
    moreAddressEntries.clear();
    hostIndex.clear();
    dynamicRaw.clear();
    addressIndex.Reserve(registry.size());
    addressEntries.Reserve(registry.size());
    hostIndex.reserve(registry.size());
    for (uint32_t i = 0; i < registry.size(); ++i) Index(i);
    std::sort(hostIndex.begin(), hostIndex.end(),
              [](const HostEntryRef& a, const HostEntryRef& b) { return a.host < b.host; });
    dynamicRaw.reserve(generatedTable ? 256 : addressIndex.Size());
    addressIndex.ForEach([&](uint32_t, uint32_t index) {
      const TranslatedFunctionInfo& w = registry[index];
      // Winners without an invoke pointer or with other flags stay out of raw dispatch, though
      // FindByAddress still finds them.
      if (!w.invoke || w.flags != 1) return;
      // With a generated table, base and mod winners are served from there, so the list needs to
      // hold native ones alone.
      if (generatedTable && w.kind != kTranslatedKindNative) return;
      RawDispatchRecord raw{};
      raw.address = w.address;
      raw.invoke = w.invoke;
      raw.fprMask = w.fprMask & kFprMaskUsableBits;
      // Native winners ask for the general registers to be saved, except the one at
      // kOsLoadContextAddress; translated winners do not.
      raw.saveGprs = (w.kind == kTranslatedKindNative && w.address != kOsLoadContextAddress) ? 1 : 0;
      dynamicRaw.push_back(raw);
    });
    std::sort(dynamicRaw.begin(), dynamicRaw.end(),
              [](const RawDispatchRecord& a, const RawDispatchRecord& b) { return a.address < b.address; });
  }

  const TranslatedFunctionInfo* Winner(uint32_t address) const {
    const uint32_t* index = addressIndex.Find(address);
    return index ? &registry[*index] : nullptr;
  }

  // Returns an empty string if table and registry agree, else the first mismatch. The first pass
  // requires each entry to be the current winner, the second requires each translated winner with
  // an invoke pointer to have an entry.
  std::string CheckGeneratedTable() const {
    const StaticIndirectDispatchTable* t = generatedTable;
    if (!t->profile || !t->segments || !t->entries || t->count == 0)
      return "Invalid generated indirect dispatch table";
    const std::string profile = t->profile;
    for (uint64_t i = 0; i < t->count; ++i) {
      const RawDispatchRecord& entry = t->entries[i];
      // Entries must be word-aligned and strictly ascending, which rules out duplicates. The
      // lookup must return this very entry, which also proves that the table's segments lead to
      // it.
      const bool malformed = (entry.address & 3) != 0 || !entry.invoke ||
                             (i > 0 && entry.address <= t->entries[i - 1].address) ||
                             LookupStaticIndirectDispatch(t, entry.address) != &entry;
      if (malformed)
        return "Malformed generated indirect dispatch entry " + std::to_string(i) + " for profile '" + profile + "'";
      const TranslatedFunctionInfo* w = Winner(entry.address);
      if (!w)
        return "Generated indirect dispatch target 0x" + Hex(entry.address) + " is not registered for profile '" +
               profile + "'";
      // The table may hold translated kinds alone, so a native winner at the address, or an entry
      // that asks for a register save, makes it stale.
      if (!OnlyTranslatedKinds(w->kind) || w->invoke != entry.invoke ||
          (w->fprMask & kFprMaskUsableBits) != entry.fprMask || entry.saveGprs == 1)
        return "Stale generated indirect dispatch winner at 0x" + Hex(entry.address) + " for profile '" + profile +
               "'";
    }
    // Registration order keeps the report deterministic.
    for (uint32_t i = 0; i < registry.size(); ++i) {
      const TranslatedFunctionInfo& r = registry[i];
      // The dereference relies on RebuildIndicesLocked having run: it gives every registered
      // address a winner, so Find can't return null here.
      if (!OnlyTranslatedKinds(r.kind) || !r.invoke || *addressIndex.Find(r.address) != i) continue;
      if (!LookupStaticIndirectDispatch(t, r.address))
        return "Generated indirect dispatch profile '" + profile + "' omits translated winner 0x" + Hex(r.address);
    }
    return {};
  }
};

TranslatedFunctionTable::TranslatedFunctionTable() : state_(std::make_unique<State>()) {}
TranslatedFunctionTable::~TranslatedFunctionTable() = default;

void TranslatedFunctionTable::Register(TranslatedFunctionInfo info) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.frozen) {
    // Released by hand because FatalRegistration does not return, and the lock's destructor would
    // not run before the report.
    lock.unlock();
    FatalRegistration("ERROR: Attempted to register function after registry was finalized: 0x" + Hex(info.address) +
                          " '" + (info.name ? info.name : "") + "'",
                      "translated function registration failed",
                      "A translated function was registered after guest execution had already been finalized.");
  }
  if (!info.name) info.name = "";
  // Has to come before the duplicate test: a mod record with priority 0 and one with an explicit
  // 100 are then recognised as the same.
  if (info.priority == 0) info.priority = TranslatedKindDefaultPriority(info.kind);
  if (s.IsDuplicate(info)) {
    std::fprintf(stderr, "[runtime] Duplicate %s registration for %s (0x%x) ignored\n", TranslatedKindName(info.kind),
                 info.name, info.address);
    return;
  }
  // Index looks the record up by its position, so it must be in the vector first.
  s.registry.push_back(info);
  if (s.Index(static_cast<uint32_t>(s.registry.size() - 1))) ++s.priorityOverrideCount;
}

void TranslatedFunctionTable::RegisterBulk(const BulkTranslatedFunctionRecord* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const BulkTranslatedFunctionRecord& row = rows[i];
    TranslatedFunctionInfo info{};
    info.address = row.address;
    info.name = row.name ? row.name : "";
    info.stamp = row.stamp;
    info.priority = row.priority;
    // A mask of 0 means that no floating-point registers are put back.
    info.fprMask = row.noFprMask ? 0 : (row.fprMask & kFprMaskUsableBits);
    // The same function pointer serves as the call target and as the start address for
    // FindByHostAddress.
    info.hostFunction = reinterpret_cast<const void*>(row.function);
    info.invoke = row.function;
    info.flags = row.flags;
    info.kind = row.kind;
    // Takes the lock anew for each row, so other threads may register or look up between two rows.
    Register(info);
  }
}

void TranslatedFunctionTable::RegisterStaticTable(const StaticIndirectDispatchTable* table) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.frozen) {
    lock.unlock();
    FatalRegistration("ERROR: Generated indirect dispatch table registered after finalization",
                      "translated dispatch initialization failed",
                      "A generated indirect-dispatch table was registered after the function registry was finalized.");
  }
  // Registering the same table again is accepted; a second, different one ends the process.
  if (s.generatedTable && s.generatedTable != table) {
    lock.unlock();
    FatalRegistration("ERROR: Multiple generated indirect dispatch profiles were linked",
                      "translated dispatch initialization failed",
                      "Multiple generated indirect-dispatch profiles were linked into the same product.");
  }
  s.generatedTable = table;
}

// A second call after success just repeats the count and returns. A mismatch with the generated
// table throws before the freeze, leaving the registry unpublished.
void TranslatedFunctionTable::Finalize() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.priorityOverrideCount != 0)
    std::fprintf(stderr, "[runtime] %llu registration(s) took over an address by priority\n",
                 static_cast<unsigned long long>(s.priorityOverrideCount));
  if (s.frozen) return;
  s.RebuildIndicesLocked();
  std::string error = s.generatedTable ? s.CheckGeneratedTable() : std::string();
  if (!error.empty()) {
    lock.unlock();
    throw std::runtime_error("[runtime] " + error);
  }
  // These lists served duplicate detection, which ends with the freeze. Swapping with an empty map
  // also frees the buckets, which clear() need not do.
  s.addressEntries.Release();
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(s.moreAddressEntries);
  s.frozen = true;
  // Must come last: a reader that sees the flag skips the mutex and relies on all the writes above
  // being visible.
  published_.store(true, std::memory_order_release);
}

const StaticIndirectDispatchTable* TranslatedFunctionTable::GeneratedTable() const {
  std::lock_guard lock(state_->mutex);
  return state_->generatedTable;
}

uint64_t TranslatedFunctionTable::PriorityOverrideCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->priorityOverrideCount;
}

size_t TranslatedFunctionTable::RecordCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->registry.size();
}

const TranslatedFunctionInfo* TranslatedFunctionTable::FindByAddress(uint32_t address) const {
  // Before publication the lock covers the search but not the use of the result: a later
  // registration can grow the vector and leave the returned pointer dangling.
  if (Published()) return state_->Winner(address);
  std::lock_guard lock(state_->mutex);
  return state_->Winner(address);
}

const RawDispatchRecord* TranslatedFunctionTable::FindRaw(uint32_t address) const {
  // Raw records exist for dispatch only after Finalize; until then each address is a miss.
  if (!Published()) return nullptr;
  const State& s = *state_;
  // The generated table can go first without hiding a native function, since Finalize rejects an
  // entry whose address a native record has won.
  if (const RawDispatchRecord* entry = LookupStaticIndirectDispatch(s.generatedTable, address)) return entry;
  auto it = std::lower_bound(s.dynamicRaw.begin(), s.dynamicRaw.end(), address,
                             [](const RawDispatchRecord& r, uint32_t a) { return r.address < a; });
  return (it != s.dynamicRaw.end() && it->address == address) ? &*it : nullptr;
}

std::optional<TranslatedFunctionInfo> TranslatedFunctionTable::FindByHostAddress(const void* host) const {
  State& s = *state_;
  std::unique_lock<std::mutex> lock;
  if (!Published()) {
    // Before publication the index is rebuilt and searched under the lock, so a
    // registration on another thread cannot move the vector under the search.
    lock = std::unique_lock(s.mutex);
    s.RebuildIndicesLocked();
  }
  const auto& index = s.hostIndex;
  // Finds the first start beyond host; the one before it is the last start at or below. If there
  // is none, host lies before all registered code.
  auto it = std::upper_bound(index.begin(), index.end(), host,
                             [](const void* h, const HostEntryRef& e) { return h < e.host; });
  if (it == index.begin()) return std::nullopt;
  const auto found = std::prev(it);
  const auto start = reinterpret_cast<uintptr_t>(found->host);
  // A function is taken to reach up to the next start. With starts at 0x1000 and 0x1800, 0x17FF
  // belongs to the first. The last one has no successor and gets a limit of 256 KiB.
  const uintptr_t end = it != index.end() ? reinterpret_cast<uintptr_t>(it->host) : start + 0x40000;
  if (reinterpret_cast<uintptr_t>(host) >= end) return std::nullopt;
  return s.registry[found->index];
}

// Scans all records for the highest address at or below the given one, with no limit on the
// distance. Among records at the same address the earliest registered is returned, which need not
// be the winner.
std::optional<TranslatedFunctionInfo> TranslatedFunctionTable::FindNearestByAddress(uint32_t address) const {
  const State& s = *state_;
  std::unique_lock<std::mutex> lock;
  if (!Published()) lock = std::unique_lock(s.mutex);
  const TranslatedFunctionInfo* best = nullptr;
  for (const TranslatedFunctionInfo& r : s.registry) {
    if (r.address > address) continue;
    if (!best || address - r.address < address - best->address) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

// The process registry.

// Never destroyed: records stay valid for threads and exit paths that still
// look functions up while the process ends.
TranslatedFunctionTable& TranslatedFunctionRegistry::Instance() {
  static TranslatedFunctionTable* table = new TranslatedFunctionTable;
  return *table;
}

void TranslatedFunctionRegistry::Register(TranslatedFunctionInfo info) { Instance().Register(info); }

void TranslatedFunctionRegistry::Finalize() {
  TranslatedFunctionTable& table = Instance();
  table.Finalize();
  // Set only after the table itself is published. If Finalize throws, this is not reached and the
  // flag stays as it was.
  if (table.Published()) lookupPublished_.store(true, std::memory_order_release);
}

const TranslatedFunctionInfo* TranslatedFunctionRegistry::FindByAddressPtrSlow(uint32_t address) {
  return Instance().FindByAddress(address);
}

const RawDispatchRecord* TranslatedFunctionRegistry::FindRawByAddressPtrSlow(uint32_t address) {
  return Instance().FindRaw(address);
}

const RawDispatchRecord* TranslatedFunctionRegistry::FindRawByAddressPtrMiss(uint32_t address,
                                                                             IndirectRawDispatchMemoEntry& slot) {
  const StaticIndirectDispatchTable* table = g_publishedStaticIndirectDispatchTable.load(std::memory_order_acquire);
  const RawDispatchRecord* record = LookupStaticIndirectDispatch(table, address);
  if (!record) record = FindRawByAddressPtrSlow(address);
  // Stores the outcome under the address, a null record included.
  slot = {1, address, record};
  return record;
}

std::optional<TranslatedFunctionInfo> TranslatedFunctionRegistry::FindByHostAddress(const void* host) {
  return Instance().FindByHostAddress(host);
}

std::optional<TranslatedFunctionInfo> TranslatedFunctionRegistry::FindNearestByAddress(uint32_t address) {
  return Instance().FindNearestByAddress(address);
}

void RegisterBulkTranslatedFunctions(const BulkTranslatedFunctionRecord* rows, size_t count) {
  TranslatedFunctionRegistry::Instance().RegisterBulk(rows, count);
}

void RegisterStaticIndirectDispatchTable(const StaticIndirectDispatchTable* table) {
  TranslatedFunctionTable& registry = TranslatedFunctionRegistry::Instance();
  // Comes before the store below, so a table that is refused ends the process and is never visible
  // to dispatch.
  registry.RegisterStaticTable(table);
  g_publishedStaticIndirectDispatchTable.store(table, std::memory_order_release);
}
