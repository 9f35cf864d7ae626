// The process-wide map from guest entry addresses to host code. Generated
// tables and the runtime's native replacements register during static
// construction; Finalize checks the generated dispatch table against the
// winners and publishes, after which lookups take no lock and registration is
// fatal. Row layouts below are part of the translated-code contract.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct CpuContext;

using GuestInvokeFn = void (*)(CpuContext*);

constexpr uint8_t kTranslatedKindBase = 0;
constexpr uint8_t kTranslatedKindMod = 1;
constexpr uint8_t kTranslatedKindNative = 2;

// The OSLoadContext replacement never returns to its caller's registers, so no
// dispatch path guards r14-r31 around it.
constexpr uint32_t kOsLoadContextAddress = 0x8014B12C;

// Only f14-f31 can be guarded.
constexpr uint32_t kFprMaskUsableBits = 0xFFFFC000u;

struct TranslatedFunctionInfo {
  uint32_t address;
  const char* name;  // never null
  uint64_t stamp;
  uint32_t priority;  // 0 = the kind's default
  uint32_t fprMask;
  const void* hostFunction;
  GuestInvokeFn invoke;
  uint8_t flags;  // 1 = may be reached through a raw dispatch record
  uint8_t kind;
};

struct RawDispatchRecord {
  uint32_t address;
  uint32_t pad0;
  GuestInvokeFn invoke;
  uint32_t fprMask;
  uint8_t saveGprs;
  uint8_t pad1[3];
};
static_assert(sizeof(RawDispatchRecord) == 24);
static_assert(offsetof(RawDispatchRecord, invoke) == 8);
static_assert(offsetof(RawDispatchRecord, fprMask) == 16);
static_assert(offsetof(RawDispatchRecord, saveGprs) == 20);

struct BulkTranslatedFunctionRecord {
  uint32_t address;
  uint32_t pad0;
  const char* name;
  GuestInvokeFn function;
  uint8_t kind;
  uint8_t noFprMask;
  uint8_t pad1[2];
  uint32_t fprMask;
  uint32_t priority;
  uint32_t pad2;
  uint64_t stamp;
  uint8_t flags;
  uint8_t pad3[7];
};
static_assert(sizeof(BulkTranslatedFunctionRecord) == 56);
static_assert(offsetof(BulkTranslatedFunctionRecord, name) == 8);
static_assert(offsetof(BulkTranslatedFunctionRecord, function) == 16);
static_assert(offsetof(BulkTranslatedFunctionRecord, kind) == 24);
static_assert(offsetof(BulkTranslatedFunctionRecord, noFprMask) == 25);
static_assert(offsetof(BulkTranslatedFunctionRecord, fprMask) == 28);
static_assert(offsetof(BulkTranslatedFunctionRecord, priority) == 32);
static_assert(offsetof(BulkTranslatedFunctionRecord, stamp) == 40);
static_assert(offsetof(BulkTranslatedFunctionRecord, flags) == 48);

struct StaticIndirectDispatchPage {
  uint32_t firstEntry;
  uint16_t entryCount;
  uint16_t pad;
};
static_assert(sizeof(StaticIndirectDispatchPage) == 8);

struct StaticIndirectDispatchSegment {
  const StaticIndirectDispatchPage* pages;  // null: no entries in this segment
  uint16_t firstPage;                       // address bits 23-12 of pages[0]
  uint16_t pageCount;
  uint32_t pad;
};
static_assert(sizeof(StaticIndirectDispatchSegment) == 16);

struct StaticIndirectDispatchTable {
  const char* profile;
  const StaticIndirectDispatchSegment* segments;  // 256 rows, by address >> 24
  const RawDispatchRecord* entries;               // strictly ascending addresses
  uint64_t count;
};
static_assert(sizeof(StaticIndirectDispatchTable) == 32);

// One slot of the per-thread dispatch memos; a null record remembers an
// address known to have none.
struct IndirectRawDispatchMemoEntry {
  uint8_t valid;
  uint32_t address;
  const RawDispatchRecord* record;
};
struct IndirectResolvedDispatchMemoEntry {
  uint8_t valid;
  uint32_t address;
  const TranslatedFunctionInfo* record;
};

extern std::atomic<const StaticIndirectDispatchTable*> g_publishedStaticIndirectDispatchTable;

// Two array lookups and a binary search within one 4 KiB page's entries.
inline const RawDispatchRecord* LookupStaticIndirectDispatch(const StaticIndirectDispatchTable* table,
                                                             uint32_t address) {
  if (!table || !table->segments || !table->entries || table->count == 0) return nullptr;
  const StaticIndirectDispatchSegment& segment = table->segments[address >> 24];
  if (!segment.pages) return nullptr;
  const int32_t page = static_cast<int32_t>((address >> 12) & 0xFFF) - segment.firstPage;
  if (page < 0 || page >= segment.pageCount) return nullptr;
  const StaticIndirectDispatchPage& row = segment.pages[page];
  if (row.firstEntry > table->count || table->count - row.firstEntry < row.entryCount) return nullptr;
  const RawDispatchRecord* first = table->entries + row.firstEntry;
  const RawDispatchRecord* last = first + row.entryCount;
  const RawDispatchRecord* it = std::lower_bound(
      first, last, address, [](const RawDispatchRecord& r, uint32_t a) { return r.address < a; });
  return (it != last && it->address == address) ? it : nullptr;
}

const char* TranslatedKindName(uint8_t kind);
uint32_t TranslatedKindDefaultPriority(uint8_t kind);
uint32_t TranslatedKindRank(uint8_t kind);

// One registry. The process has one (behind TranslatedFunctionRegistry);
// separate instances exist only so tools and benchmarks can build and
// finalise sets of their own.
class TranslatedFunctionTable {
 public:
  TranslatedFunctionTable();
  ~TranslatedFunctionTable();
  TranslatedFunctionTable(const TranslatedFunctionTable&) = delete;
  TranslatedFunctionTable& operator=(const TranslatedFunctionTable&) = delete;

  void Register(TranslatedFunctionInfo info);
  void RegisterBulk(const BulkTranslatedFunctionRecord* rows, size_t count);
  void RegisterStaticTable(const StaticIndirectDispatchTable* table);
  // Throws std::runtime_error when the generated table disagrees with the winners.
  void Finalize();

  bool Published() const { return published_.load(std::memory_order_acquire); }
  const StaticIndirectDispatchTable* GeneratedTable() const;
  uint64_t PriorityOverrideCount() const;
  size_t RecordCount() const;

  const TranslatedFunctionInfo* FindByAddress(uint32_t address) const;
  const RawDispatchRecord* FindRaw(uint32_t address) const;
  std::optional<TranslatedFunctionInfo> FindByHostAddress(const void* host) const;
  std::optional<TranslatedFunctionInfo> FindNearestByAddress(uint32_t address) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> published_{false};
};

class TranslatedFunctionRegistry {
 public:
  static void Register(TranslatedFunctionInfo info);
  static void Finalize();

  static const TranslatedFunctionInfo* FindByAddressPtrSlow(uint32_t address);
  static const RawDispatchRecord* FindRawByAddressPtrSlow(uint32_t address);
  static const RawDispatchRecord* FindRawByAddressPtrMiss(uint32_t address, IndirectRawDispatchMemoEntry& slot);
  static std::optional<TranslatedFunctionInfo> FindByHostAddress(const void* host);
  static std::optional<TranslatedFunctionInfo> FindNearestByAddress(uint32_t address);

  static TranslatedFunctionTable& Instance();

  // Set once Finalize has published; the dispatch memos are used only then.
  static inline std::atomic<bool> lookupPublished_{false};
};

void RegisterBulkTranslatedFunctions(const BulkTranslatedFunctionRecord* rows, size_t count);
void RegisterStaticIndirectDispatchTable(const StaticIndirectDispatchTable* table);
