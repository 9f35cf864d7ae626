// Guest-RAM write generations and the texture and palette shadows. DMA-like
// writes (disc, ARAM, card reads, cache-block operations) and the renderer's
// own writes bump the page counters; CPU stores do not, as on the console a
// CPU-written list or texture reaches the GPU only through a cache flush,
// which reports itself here.
#include "runtime/video/texture_shadows.h"

#include <algorithm>
#include <cstdio>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_stream.h"

// Here rather than with the gather pipe, so the DMA reporters pull in no decoder.
uint32_t CanonicalizeGxMainRamAddress(uint32_t a) {
  // Folds the cached and uncached views of both memories into one physical address, so ranges can
  // be compared: 0x80003100 and 0xC0003100 both give 0x3100, and 0x90001000 gives 0x10001000.
  // Other addresses come back unchanged, and a second pass alters nothing.
  if (a < 0x01800000u || (a >= 0x10000000u && a <= 0x17FFFFFFu)) return a;
  if (a >= 0x80000000u && a <= 0x817FFFFFu) return a & 0x01FFFFFFu;
  if (a >= 0x90000000u && a <= 0x97FFFFFFu) return a & 0x17FFFFFFu;
  if ((a >= 0xC0000000u && a <= 0xC17FFFFFu) || (a >= 0xD0000000u && a <= 0xD7FFFFFFu)) return a - 0xC0000000u;
  return a;
}

namespace GxGuestWrite {

// One counter per 64 KiB of physical address, so kPageCount must cover kTrackedEnd >> 16, which is
// 6144 pages.
std::atomic<uint32_t> g_generations[kPageCount];

namespace {

constexpr uint64_t kTrackedEnd = 0x18000000;

void BumpPages(uint32_t physical, uint64_t length) {
  if (physical > kTrackedEnd - 1) return;
  // length must be at least 1: with 0 at physical 0 the subtraction wraps and every tracked page
  // is bumped. Two bytes at 0x1FFFF touch pages 1 and 2; a range running past the end is clipped.
  const uint64_t last = std::min<uint64_t>(uint64_t(physical) + length - 1, kTrackedEnd - 1);
  for (uint64_t page = physical >> 16; page <= last >> 16; ++page)
    g_generations[page].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t PhysicalRangeGeneration(uint32_t physical, uint64_t length) {
  // A range partly outside the tracked space is refused as a whole, since a sum over the tracked
  // part could not vouch for the rest.
  if (length == 0 || uint64_t(physical) + length > kTrackedEnd) return kUntracked;
  uint64_t sum = 0;
  const uint64_t last = (uint64_t(physical) + length - 1) >> 16;
  // Bumps only add, so short of a counter wrapping, an equal sum means no reported write in
  // between. A write elsewhere in the same 64 KiB page also moves it.
  for (uint64_t page = physical >> 16; page <= last; ++page) sum += g_generations[page].load(std::memory_order_relaxed);
  // The cap keeps a real sum from being mistaken for kUntracked.
  return std::min<uint64_t>(sum, kUntracked - 1);
}

void BumpPhysical(uint32_t physical, uint64_t length) { BumpPages(physical, length); }

}  // namespace GxGuestWrite

void GxNotifyGuestRamDmaWrite(uint32_t address, uint32_t length) {
  if (length == 0) return;
  MarkTexObjsDirtyForRange(address, length);
  MarkTlutObjsDirtyForRange(address, length);
  // The two markers translate the address themselves, while BumpPhysical expects a physical one.
  GxGuestWrite::BumpPhysical(CanonicalizeGxMainRamAddress(address), length);
}

// ---- texture shadows ---------------------------------------------------------------------------

std::mutex g_texObjMutex;
// Only the two range markers lock in this file. The lookup and create functions do not, so a
// caller sharing these tables between threads has to hold the matching mutex.
std::mutex g_tlutObjMutex;
// An unordered_map leaves its elements in place when it rehashes, so the memo, the interval list
// and the queue can hold raw slot pointers. Erasing an entry would leave them dangling unless the
// memo is reset and a full rebuild is forced.
std::unordered_map<uint32_t, TexObjSlot> g_TexObjMeta;
std::vector<TexObjIntervalEntry> g_texObjIntervals;
// An upper bound that only a rebuild lowers. After removals it may be too large, which lengthens
// the backward search but misses nothing.
uint32_t g_texObjIntervalMaxSize = 0;
std::vector<TexObjSlot*> g_texObjIntervalsPending;
// Starts true, so the first range marking builds the list from the whole map.
bool g_texObjIntervalsRebuildAll = true;
std::map<uint32_t, TlutObjMeta> g_TlutObjMeta;
std::map<uint32_t, std::unique_ptr<HleTlutObj>> g_HostTlutObjMap;
uint64_t g_tlutObjBoundsStart = 0, g_tlutObjBoundsEnd = 0;
bool g_tlutObjBoundsDirty = true;

namespace {

// Remembers the last slot found or created. Misses are not remembered, so a slot created later is
// still seen.
TexObjSlot* g_texObjSlotMemo = nullptr;
uint32_t g_texObjSlotMemoAddr = 0;

constexpr uint32_t kFilterLut[8] = {0, 2, 4, 0, 1, 3, 5, 0};

void LogInvalidObject(const char* kind, uint32_t object) {
  const CpuContext* ctx = g_currentCpuContext;  // null off guest threads
  std::fprintf(stderr, "[gx] GXTex: invalid %s @0x%08X (PC=0x%08X, LR=0x%08X, CTR=0x%08X)\n", kind, object,
               ctx ? ctx->pc : 0, ctx ? ctx->lr : 0, ctx ? ctx->ctr : 0);
  std::fflush(stderr);
}

// The interval the slot's image data occupies; false when it has none.
bool WantedInterval(const TexObjSlot& slot, uint32_t& start, uint32_t& size) {
  const TexObjMeta& m = slot.meta;
  if (!IsUsableTexObjMeta(m)) return false;
  // Clamped first because converting an out-of-range float to uint8_t is undefined; the cast then
  // drops the fraction, so 4.5 counts as 4.
  const float lod = std::clamp(m.maxLod, 0.0f, 255.0f);
  size = GXGetTexBufferSize(m.width, m.height, m.format, m.mipmap != 0, uint8_t(lod));
  if (size == 0) return false;
  start = CanonicalizeGxMainRamAddress(m.imageAddress);
  return true;
}

std::vector<TexObjIntervalEntry>::iterator FindInterval(uint32_t start, uint32_t guestObject) {
  const TexObjIntervalEntry key{start, 0, guestObject, nullptr};
  auto it = std::lower_bound(g_texObjIntervals.begin(), g_texObjIntervals.end(), key, TexObjIntervalLess);
  if (it != g_texObjIntervals.end() && it->start == start && it->guestObject == guestObject) return it;
  return g_texObjIntervals.end();
}

void InsertInterval(TexObjSlot& slot, uint32_t start, uint32_t size) {
  const TexObjIntervalEntry e{start, size, slot.guestObject, &slot};
  g_texObjIntervals.insert(
      std::lower_bound(g_texObjIntervals.begin(), g_texObjIntervals.end(), e, TexObjIntervalLess), e);
  // The slot records where it was filed, because its metadata may have changed by the time the
  // entry must be found and removed.
  slot.intervalStart = start;
  slot.intervalSize = size;
  slot.inIntervals = 1;
  g_texObjIntervalMaxSize = std::max(g_texObjIntervalMaxSize, size);
}

bool RemoveInterval(uint32_t start, uint32_t guestObject) {
  auto it = FindInterval(start, guestObject);
  if (it == g_texObjIntervals.end()) return false;
  g_texObjIntervals.erase(it);
  return true;
}

// Brings one queued slot's entry up to date; the number of changes (0 or 1).
int ApplyQueuedSlot(TexObjSlot& slot) {
  slot.pendingInterval = 0;
  uint32_t start = 0, size = 0;
  if (!WantedInterval(slot, start, size)) {
    int changes = 0;
    if (slot.inIntervals && RemoveInterval(slot.intervalStart, slot.guestObject)) changes = 1;
    slot.inIntervals = 0;
    slot.intervalStart = slot.intervalSize = 0;
    return changes;
  }
  if (!slot.inIntervals) {
    InsertInterval(slot, start, size);
    return 1;
  }
  // start is part of the sort key, so a moved image needs its entry taken out and inserted again.
  if (start != slot.intervalStart) {
    RemoveInterval(slot.intervalStart, slot.guestObject);
    InsertInterval(slot, start, size);
    return 1;
  }
  // Size plays no part in the order, so a new one is written in place and does not count as a
  // change to the list.
  if (size == slot.intervalSize) return 0;
  auto it = FindInterval(start, slot.guestObject);
  if (it == g_texObjIntervals.end()) {
    InsertInterval(slot, start, size);
    return 1;
  }
  it->size = size;
  it->slot = &slot;
  slot.intervalSize = size;
  g_texObjIntervalMaxSize = std::max(g_texObjIntervalMaxSize, size);
  return 0;
}

}  // namespace

// Bit f of the constant is set when format f is known. The highest set bit is 60, and the bound
// also keeps the shift below 64.
bool IsKnownTexFormat(uint32_t format) { return format < 61 && ((0x16011FCD004A477Full >> format) & 1); }
// The unsigned subtraction wraps for formats below 8, so one comparison accepts exactly 8, 9 and
// 10.
bool IsPaletteTexFormat(uint32_t format) { return format - 8 < 3; }
bool IsKnownTlutFormat(uint32_t format) { return format < 3; }

bool IsUsableTexObjMeta(const TexObjMeta& m) {
  return m.imageAddress && m.width && m.height && IsKnownTexFormat(m.format);
}

bool SameTexObjFields(const TexObjMeta& a, const TexObjMeta& b) {
  // Addresses are compared in physical form, so a cached and an uncached pointer to one image
  // match. dataDirty is left out because it tracks the image's contents, not its description.
  return CanonicalizeGxMainRamAddress(a.imageAddress) == CanonicalizeGxMainRamAddress(b.imageAddress) &&
         a.width == b.width && a.height == b.height && a.format == b.format && a.wrapS == b.wrapS &&
         a.wrapT == b.wrapT && a.tlutName == b.tlutName && a.minFilter == b.minFilter && a.magFilter == b.magFilter &&
         a.minLod == b.minLod && a.maxLod == b.maxLod && a.lodBias == b.lodBias && a.maxAniso == b.maxAniso &&
         a.biasClamp == b.biasClamp && a.edgeLod == b.edgeLod && a.mipmap == b.mipmap && a.userData == b.userData;
}

TexObjMeta ExtractTexObjMetaFromGuest(uint32_t o) {
  uint32_t w[7];
  uint8_t flags;
  try {
    for (uint32_t i = 0; i < 7; ++i) w[i] = Memory::Read32(o + 4 * i);
    flags = GuestRead8(o + 31);
  } catch (const Memory::AccessViolation&) {
    return TexObjMeta{};
  }
  uint32_t format = w[5];
  if (!IsKnownTexFormat(format)) {
    // When word 5 names no known format, the four-bit field in word 2 is tried, and only values
    // that IsKnownTexFormat accepts are taken.
    const uint32_t hw = (w[2] >> 20) & 0xF;
    if (hw <= 6 || hw == 8 || hw == 9 || hw == 10 || hw == 14) format = hw;
  }
  // Without flag bit 1, an object lacking a known format or an address counts as not set up and
  // yields empty metadata.
  if (!(flags & 2) && (!IsKnownTexFormat(format) || (w[3] & 0xFFFFFF) == 0)) return TexObjMeta{};
  TexObjMeta m;
  // The address is stored in 32-byte units: 0x18000 becomes 0x300000. Width and height below are
  // stored less one, so 639 means 640.
  m.imageAddress = (w[3] << 5) & 0x1FFFFFE0u;
  m.width = uint16_t((w[2] & 0x3FF) + 1);
  m.height = uint16_t(((w[2] >> 10) & 0x3FF) + 1);
  m.format = format;
  m.wrapS = w[0] & 3;
  m.wrapT = (w[0] >> 2) & 3;
  m.tlutName = w[6];
  m.minFilter = kFilterLut[(w[0] >> 5) & 7];
  m.magFilter = (w[0] >> 4) & 1;
  // LOD limits are in sixteenths, so 40 means 2.5. The bias is a signed byte in thirty-seconds, so
  // 0xF0 means -0.5.
  m.minLod = float(w[1] & 0xFF) * 0.0625f;
  m.maxLod = float((w[1] >> 8) & 0xFF) * 0.0625f;
  m.lodBias = float(int8_t(uint8_t(w[0] >> 9))) * 0.03125f;
  m.maxAniso = (w[0] >> 19) & 3;
  m.biasClamp = (w[0] >> 21) & 1;
  m.edgeLod = ((w[0] >> 8) & 1) ? 0 : 1;
  m.mipmap = flags & 1;
  m.userData = w[4];
  m.dataDirty = 1;
  return m;
}

bool ReadTexObjShadow(uint32_t o, uint64_t words[4]) {
  try {
    // Copies the raw 32 bytes of the guest object, which lets a later call spot a rewrite without
    // decoding. On a fault the words may be partly filled, so the result must be checked.
    for (uint32_t i = 0; i < 4; ++i) words[i] = Memory::Read64(o + 8 * i);
  } catch (const Memory::AccessViolation&) {
    return false;
  }
  return true;
}

TexObjSlot* FindTexObjSlot(uint32_t o) {
  if (g_texObjSlotMemo && g_texObjSlotMemoAddr == o) return g_texObjSlotMemo;
  auto it = g_TexObjMeta.find(o);
  if (it == g_TexObjMeta.end()) return nullptr;
  g_texObjSlotMemo = &it->second;
  g_texObjSlotMemoAddr = o;
  return &it->second;
}

TexObjSlot& FindOrCreateTexObjSlot(uint32_t o) {
  if (TexObjSlot* s = FindTexObjSlot(o)) return *s;
  if (g_TexObjMeta.empty()) {
    g_TexObjMeta.max_load_factor(1.0f);
    g_TexObjMeta.reserve(1024);
  }
  TexObjSlot& slot = g_TexObjMeta[o];
  slot.guestObject = o;
  g_texObjSlotMemo = &slot;
  g_texObjSlotMemoAddr = o;
  return slot;
}

void QueueTexObjSlot(TexObjSlot& slot) {
  // A due rebuild visits each slot anyway, and the flag keeps a slot from being queued twice.
  if (g_texObjIntervalsRebuildAll || slot.pendingInterval) return;
  slot.pendingInterval = 1;
  g_texObjIntervalsPending.push_back(&slot);
}

TexObjMeta& GetTexObjMeta(uint32_t o) {
  TexObjSlot& slot = FindOrCreateTexObjSlot(o);
  // The caller gets a writable reference, so the slot is queued before it changes. The interval is
  // worked out only when the next range marking drains the queue, and so reflects the new fields.
  QueueTexObjSlot(slot);
  slot.shadowValid = ReadTexObjShadow(o, slot.shadow);
  return slot.meta;
}

bool TryGetOrExtractTexObjMeta(uint32_t o, TexObjMeta& out) {
  TexObjSlot* slot = FindTexObjSlot(o);
  if (!slot) {
    // Decodes without creating a slot, so a mere query does not grow the map.
    out = ExtractTexObjMetaFromGuest(o);
    return out.width && out.height;
  }
  if (!IsUsableTexObjMeta(slot->meta)) {
    const TexObjMeta fresh = ExtractTexObjMetaFromGuest(o);
    if (IsUsableTexObjMeta(fresh)) {
      QueueTexObjSlot(*slot);
      slot->meta = fresh;
      slot->shadowValid = ReadTexObjShadow(o, slot->shadow);
    }
    out = slot->meta;
    return true;
  }
  uint64_t words[4];
  // Unchanged guest bytes mean the slot is current, and decoding is skipped.
  if (ReadTexObjShadow(o, words) && slot->shadowValid && std::equal(words, words + 4, slot->shadow)) {
    out = slot->meta;
    return true;
  }
  const TexObjMeta fresh = ExtractTexObjMetaFromGuest(o);
  // The bytes changed but describe the same texture, or nothing usable; the slot's metadata stands
  // and only the shadow is refreshed.
  if (!IsUsableTexObjMeta(fresh) || SameTexObjFields(fresh, slot->meta)) {
    slot->shadowValid = ReadTexObjShadow(o, slot->shadow);
    out = slot->meta;
    return true;
  }
  const TexObjMeta& old = slot->meta;
  // Only these fields decide which bytes make up the image. If just wrap or filter changed, the
  // old dirty flag carries over; otherwise the data counts as new. The result goes to out, and the
  // slot stays as it was.
  const bool sameData = CanonicalizeGxMainRamAddress(fresh.imageAddress) ==
                            CanonicalizeGxMainRamAddress(old.imageAddress) &&
                        fresh.width == old.width && fresh.height == old.height && fresh.format == old.format &&
                        fresh.mipmap == old.mipmap && fresh.maxLod == old.maxLod;
  out = fresh;
  out.dataDirty = sameData ? old.dataDirty : 1;
  return true;
}

GXTexObj_* CreateHostTexObj(uint32_t o) {
  TexObjSlot& slot = FindOrCreateTexObjSlot(o);
  if (!slot.hostObject) {
    slot.hostObject = std::make_unique<HostTexObj>();
  } else if (slot.hostObject->created) {
    GXDestroyTexObj(&slot.hostObject->obj);
    *slot.hostObject = HostTexObj{};
  }
  slot.hostObject->obj = GXTexObj_{};
  slot.hostObject->created = 1;
  // TryGetHostTexObj hides the object until MarkHostTexObjConstructed is called, so a
  // half-initialised one is not handed out.
  slot.hostObject->constructed = 0;
  return &slot.hostObject->obj;
}

GXTexObj_* GetHostTexObj(uint32_t o) {
  if (GXTexObj_* host = TryGetHostTexObj(o)) return host;
  LogInvalidObject("GXTexObj", o);
  GXTexObj_* host = CreateHostTexObj(o);
  const TexObjMeta fresh = ExtractTexObjMetaFromGuest(o);
  if (IsUsableTexObjMeta(fresh)) {
    if (const void* p = GuestToHostPtr(fresh.imageAddress, 0)) {
      if (IsPaletteTexFormat(fresh.format))
        GXInitTexObjCI(host, p, fresh.width, fresh.height, fresh.format, fresh.wrapS & 3, fresh.wrapT & 3,
                       fresh.mipmap != 0, fresh.tlutName);
      else
        GXInitTexObj(host, p, fresh.width, fresh.height, fresh.format, fresh.wrapS & 3, fresh.wrapT & 3,
                     fresh.mipmap != 0);
    }
  }
  // Set even when the guest object gave nothing usable, so later calls return this object without
  // logging again.
  FindTexObjSlot(o)->hostObject->constructed = 1;
  return host;
}

GXTexObj_* TryGetHostTexObj(uint32_t o) {
  TexObjSlot* slot = FindTexObjSlot(o);
  if (!slot || !slot->hostObject || !slot->hostObject->constructed) return nullptr;
  return &slot->hostObject->obj;
}

void MarkHostTexObjConstructed(uint32_t o) {
  TexObjSlot* slot = FindTexObjSlot(o);
  if (slot && slot->hostObject) slot->hostObject->constructed = 1;
}

bool TexObjIntervalLess(const TexObjIntervalEntry& a, const TexObjIntervalEntry& b) {
  // Several objects may share one image address; the guest object breaks the tie, so a pair of
  // start and object finds one exact entry.
  return a.start < b.start || (a.start == b.start && a.guestObject < b.guestObject);
}

void RebuildTexObjIntervalsLocked() {
  g_texObjIntervals.clear();
  g_texObjIntervals.reserve(g_TexObjMeta.size());
  g_texObjIntervalMaxSize = 0;
  for (auto& [object, slot] : g_TexObjMeta) {
    // Flags are cleared here and the queue at the end, keeping the two in step.
    slot.pendingInterval = 0;
    uint32_t start = 0, size = 0;
    if (WantedInterval(slot, start, size)) {
      g_texObjIntervals.push_back({start, size, object, &slot});
      slot.intervalStart = start;
      slot.intervalSize = size;
      slot.inIntervals = 1;
      g_texObjIntervalMaxSize = std::max(g_texObjIntervalMaxSize, size);
    } else {
      slot.inIntervals = 0;
      slot.intervalStart = slot.intervalSize = 0;
    }
  }
  std::sort(g_texObjIntervals.begin(), g_texObjIntervals.end(), TexObjIntervalLess);
  g_texObjIntervalsRebuildAll = false;
  g_texObjIntervalsPending.clear();
}

void MarkTexObjsDirtyForRange(uint32_t address, uint32_t length) {
  if (length == 0) return;
  InvalidateEfbCopyDestinationsForRange(address, length);
  const uint64_t a = CanonicalizeGxMainRamAddress(address);
  std::lock_guard lock(g_texObjMutex);
  if (g_texObjIntervalsRebuildAll) {
    RebuildTexObjIntervalsLocked();
  } else {
    const size_t n = g_texObjIntervalsPending.size();
    int changes = 0;
    bool rebuilt = false;
    for (size_t i = 0; i < n; ++i) {
      changes += ApplyQueuedSlot(*g_texObjIntervalsPending[i]);
      // Each change shifts part of a sorted vector, so after 64 of them with at least 65 slots
      // still waiting, one full sort takes over. A queue of 128 cannot reach this; one of 129 can.
      if (changes >= 64 && n - i - 1 >= 65) {
        RebuildTexObjIntervalsLocked();
        rebuilt = true;
        break;
      }
    }
    if (!rebuilt) g_texObjIntervalsPending.clear();
  }
  const uint64_t end = a + length;
  const TexObjIntervalEntry key{uint32_t(a), 0, 0, nullptr};
  auto p = std::lower_bound(g_texObjIntervals.begin(), g_texObjIntervals.end(), key,
                            [](const TexObjIntervalEntry& e, const TexObjIntervalEntry& k) { return e.start < k.start; });
  // Entries that start before the write overlap it only if they reach past a. The largest size
  // bounds how far back to look: with 0x8000 and a write at 0x20000, the search stops at a start
  // of 0x18000 or lower.
  for (auto it = p; it != g_texObjIntervals.begin();) {
    --it;
    if (a >= uint64_t(it->start) + g_texObjIntervalMaxSize) break;
    if (a < uint64_t(it->start) + it->size) it->slot->meta.dataDirty = 1;
  }
  for (auto it = p; it != g_texObjIntervals.end() && it->start < end; ++it) it->slot->meta.dataDirty = 1;
}

TlutObjMeta& GetTlutObjMeta(uint32_t o) {
  // The caller may change the palette through the reference, so the combined bounds count as stale
  // from here on.
  g_tlutObjBoundsDirty = true;
  return g_TlutObjMeta[o];
}

GXTlutObj* CreateHostTlutObj(uint32_t o) {
  std::unique_ptr<HleTlutObj>& entry = g_HostTlutObjMap[o];
  if (!entry) {
    entry = std::make_unique<HleTlutObj>();
  } else if (entry->created) {
    GXDestroyTlutObj(&entry->obj);
    *entry = HleTlutObj{};
  }
  entry->obj = GXTlutObj{};
  entry->created = 1;
  entry->constructed = 0;
  return &entry->obj;
}

GXTlutObj* GetHostTlutObj(uint32_t o) {
  auto it = g_HostTlutObjMap.find(o);
  if (it != g_HostTlutObjMap.end() && it->second && it->second->constructed) return &it->second->obj;
  LogInvalidObject("GXTlutObj", o);
  GXTlutObj* host = CreateHostTlutObj(o);
  // The guest palette is not decoded here: the object stays zeroed, and marking it constructed
  // stops the message from repeating.
  g_HostTlutObjMap[o]->constructed = 1;
  return host;
}

void MarkHostTlutObjConstructed(uint32_t o) {
  auto it = g_HostTlutObjMap.find(o);
  if (it != g_HostTlutObjMap.end() && it->second) it->second->constructed = 1;
}

namespace {
bool TlutMetaValid(const TlutObjMeta& m) { return m.paletteAddress && m.entryCount && m.format <= 2; }
}  // namespace

void MarkTlutObjsDirtyForRange(uint32_t address, uint32_t length) {
  if (length == 0) return;
  const uint64_t a = CanonicalizeGxMainRamAddress(address);
  std::lock_guard lock(g_tlutObjMutex);
  if (g_tlutObjBoundsDirty) {
    uint64_t lo = ~uint64_t(0), hi = 0;
    for (const auto& [object, m] : g_TlutObjMeta) {
      if (!TlutMetaValid(m)) continue;
      const uint64_t s = CanonicalizeGxMainRamAddress(m.paletteAddress);
      lo = std::min(lo, s);
      // Entries take two bytes, so a palette of 256 covers 512 bytes.
      hi = std::max(hi, s + uint64_t(2) * m.entryCount);
    }
    // With no valid palette hi stays 0, both bounds become 0, and the test below returns early.
    g_tlutObjBoundsStart = hi ? lo : 0;
    g_tlutObjBoundsEnd = hi;
    g_tlutObjBoundsDirty = false;
  }
  const uint64_t end = a + length;
  if (!(g_tlutObjBoundsStart < g_tlutObjBoundsEnd && a < g_tlutObjBoundsEnd && g_tlutObjBoundsStart < end)) return;
  for (auto& [object, m] : g_TlutObjMeta) {
    if (!TlutMetaValid(m)) continue;
    const uint64_t s = CanonicalizeGxMainRamAddress(m.paletteAddress);
    // Both ranges are half-open, so a write that ends where the palette starts does not mark it.
    if (s < end && a < s + uint64_t(2) * m.entryCount) m.dirty = 1;
  }
}
