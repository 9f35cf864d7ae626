// What the bridge knows of guest RAM that changes behind the renderer: a write
// counter per 64 KiB physical page, and the shadows of the game's texture and
// palette objects, found by the guest RAM their data occupies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "halden/gx_api.h"

namespace GxGuestWrite {
inline constexpr uint32_t kPageCount = 6144;  // physical 0x00000000-0x17FFFFFF
inline constexpr uint64_t kUntracked = ~uint64_t(0);

struct Alias {
  uint8_t* host = nullptr;
  uint64_t size = 0;
  uint32_t guestBase = 0;
};
extern Alias g_aliases[2];
extern std::atomic<uint32_t> g_generations[kPageCount];

// Fills the aliases and, when both exist, hands the renderer the two hooks.
void InstallHaldenHooks();
uint64_t GuestWriteGenerationHook(const void* hostAddress, uint64_t length);
void GuestWriteNotifyHook(const void* hostAddress, uint64_t length);
// The counter sum of a physical range; kUntracked past the tracked space.
uint64_t PhysicalRangeGeneration(uint32_t physical, uint64_t length);
// Adds 1 to the counters of the pages a physical range touches.
void BumpPhysical(uint32_t physical, uint64_t length);
}  // namespace GxGuestWrite

struct TexObjMeta {
  uint32_t imageAddress = 0;  // physical
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  uint32_t wrapS = 0, wrapT = 0;
  uint32_t tlutName = 0;
  uint32_t minFilter = 0, magFilter = 0;
  float minLod = 0, maxLod = 0, lodBias = 0;
  uint32_t maxAniso = 0;
  uint8_t biasClamp = 0, edgeLod = 0, mipmap = 0;
  uint32_t userData = 0;
  uint8_t dataDirty = 1;
};

struct HostTexObj {
  GXTexObj_ obj{};
  uint8_t created = 0;
  uint8_t constructed = 0;
};

struct TexObjSlot {
  TexObjMeta meta;
  uint32_t guestObject = 0;
  std::unique_ptr<HostTexObj> hostObject;
  uint64_t shadow[4] = {};
  uint8_t shadowValid = 0;
  uint32_t intervalStart = 0, intervalSize = 0;
  uint8_t inIntervals = 0, pendingInterval = 0;
};

struct TexObjIntervalEntry {
  uint32_t start;
  uint32_t size;
  uint32_t guestObject;
  TexObjSlot* slot;
};

struct TlutObjMeta {
  uint32_t paletteAddress = 0;  // physical
  uint16_t entryCount = 0;
  uint32_t format = 0;
  uint8_t dirty = 1;
};

struct HleTlutObj {
  GXTlutObj obj{};
  uint8_t created = 0;
  uint8_t constructed = 0;
};

extern std::mutex g_texObjMutex;
extern std::mutex g_tlutObjMutex;
// Slots live in node storage, so their addresses stay valid as the map grows.
extern std::unordered_map<uint32_t, TexObjSlot> g_TexObjMeta;
extern std::vector<TexObjIntervalEntry> g_texObjIntervals;
extern uint32_t g_texObjIntervalMaxSize;
extern std::vector<TexObjSlot*> g_texObjIntervalsPending;
extern bool g_texObjIntervalsRebuildAll;
extern std::map<uint32_t, TlutObjMeta> g_TlutObjMeta;
extern std::map<uint32_t, std::unique_ptr<HleTlutObj>> g_HostTlutObjMap;
extern uint64_t g_tlutObjBoundsStart, g_tlutObjBoundsEnd;
extern bool g_tlutObjBoundsDirty;

bool IsKnownTexFormat(uint32_t format);
bool IsPaletteTexFormat(uint32_t format);
bool IsKnownTlutFormat(uint32_t format);
bool IsUsableTexObjMeta(const TexObjMeta& meta);
// Equal in every field but dataDirty, image addresses folded, LODs as numbers.
bool SameTexObjFields(const TexObjMeta& a, const TexObjMeta& b);

TexObjMeta ExtractTexObjMetaFromGuest(uint32_t guestObject);
bool ReadTexObjShadow(uint32_t guestObject, uint64_t words[4]);

// The callers of these hold g_texObjMutex.
TexObjSlot* FindTexObjSlot(uint32_t guestObject);
TexObjSlot& FindOrCreateTexObjSlot(uint32_t guestObject);
void QueueTexObjSlot(TexObjSlot& slot);
TexObjMeta& GetTexObjMeta(uint32_t guestObject);
bool TryGetOrExtractTexObjMeta(uint32_t guestObject, TexObjMeta& out);
GXTexObj_* CreateHostTexObj(uint32_t guestObject);
GXTexObj_* GetHostTexObj(uint32_t guestObject);
GXTexObj_* TryGetHostTexObj(uint32_t guestObject);
void MarkHostTexObjConstructed(uint32_t guestObject);
void RebuildTexObjIntervalsLocked();
bool TexObjIntervalLess(const TexObjIntervalEntry& a, const TexObjIntervalEntry& b);
// Takes g_texObjMutex itself.
void MarkTexObjsDirtyForRange(uint32_t guestAddress, uint32_t length);

// The callers of these hold g_tlutObjMutex.
TlutObjMeta& GetTlutObjMeta(uint32_t guestObject);
GXTlutObj* CreateHostTlutObj(uint32_t guestObject);
GXTlutObj* GetHostTlutObj(uint32_t guestObject);
void MarkHostTlutObjConstructed(uint32_t guestObject);
// Takes g_tlutObjMutex itself.
void MarkTlutObjsDirtyForRange(uint32_t guestAddress, uint32_t length);
