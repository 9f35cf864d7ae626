// Guest display-list calls: the walks over a list's packets, the per-thread
// scan cache, the applied-state cache of what the host GX last received, and
// the vertex-state snapshots that undo a walk before another walk of a list.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/video/gx_stream.h"

struct DlCpWrite {
  uint8_t reg;
  uint32_t value;
};

struct DlScanCacheEntry {
  uint32_t addr = 0;
  uint32_t size = 0;
  uint64_t vtxStateHash = 0;
  uint32_t maxIndex[26] = {};
  bool indexUsed[26] = {};
  uint32_t xfMaxIndex[26] = {};
  uint32_t xfLoadBytes[26] = {};
  bool xfUsed[26] = {};
  uint32_t vtxFmt = 8;
  bool mixedFormats = false;
  bool hasNestedCall = false;
  bool hasArrayCpWrite = false;
  bool hasCpWrite = false;
  bool scanOk = false;
  bool needsFlatten = false;
  bool flattened = false;
  bool flattenIdentity = false;
};

struct DlScanCacheRecord {
  DlScanCacheEntry entry;
  uint8_t containsDraw = 0;
  uint64_t contentHash = 0;
  uint64_t memVersion = 0;
  std::vector<DlCpWrite> cpWrites;
  std::vector<uint8_t> flat;
};

struct HleGxVertexStateSnapshot {
  int32_t vcd[26];
  VtxAttrFmt vat[8][26];
  GxArray arrays[26];
  uint32_t curVtxFmt;
  uint64_t vtxStateHash;
  uint8_t vtxStateHashDirty;
  uint32_t formatMask;
  uint8_t restoreDesc;
  uint8_t restoreArrays;
  uint8_t restoreVtxFmt;
};

// Recomputes the mirror's vertex-state hash when it is marked dirty.
uint64_t CurrentVtxStateHash();
uint64_t DlScanCacheKey(uint32_t canonicalAddress, uint32_t size, uint64_t vtxStateHash);
// Sum of the page write generations of a list; all ones when it cannot be tracked.
uint64_t DisplayListMemoryVersion(uint32_t canonicalAddress, uint32_t size);

uint32_t CalcDLVertexSize(uint32_t format);
bool ScanDisplayListMaxIndices(const uint8_t* list, uint32_t size, uint32_t (&maxIndex)[26], bool (&indexUsed)[26],
                               uint32_t (&xfMaxIndex)[26], uint32_t (&xfLoadBytes)[26], bool (&xfUsed)[26],
                               uint32_t* format, bool* mixedFormats, bool* hasNestedCall, bool* hasArrayCpWrite,
                               bool* hasCpWrite, std::vector<DlCpWrite>* writes);
// The list (and what it calls) parses and holds no draw and no array write.
bool DisplayListDrawFree(const uint8_t* list, uint32_t size, bool* hasCpWrite = nullptr);
// Appends the list with nested calls inlined (and array writes dropped when asked) to out.
bool FlattenDisplayList(const uint8_t* list, uint32_t size, bool dropArrayWrites, std::vector<uint8_t>& out,
                        bool* identity);
// Walks the list on the CPU into immediate-mode host calls.
void InterpretDisplayList(const uint8_t* list, uint32_t size);

HleGxVertexStateSnapshot CaptureGxVertexState();
HleGxVertexStateSnapshot CaptureGxVertexStateForCpWrites(const std::vector<DlCpWrite>& writes);
void RestoreGxVertexState(const HleGxVertexStateSnapshot& snapshot);

void StoreDlScanCache(uint32_t list, uint32_t size, uint64_t vtxStateHash, uint64_t contentHash, uint64_t memVersion,
                      const DlScanCacheEntry& entry, std::vector<DlCpWrite>&& writes, const uint8_t* flat,
                      uint32_t flatSize);
// This thread's record for the key, or null.
const DlScanCacheRecord* FindDlScanCache(uint64_t key);
uint64_t DlScanCacheRecords();
uint64_t DlScanCacheBytes();

void ApplyHaldenVtxDesc();
void ApplyHaldenVtxAttrFmt(uint32_t format);
void ApplyHaldenVtxAttrFmtForDisplayList(uint32_t format, bool mixedFormats);
bool ApplyHaldenArraysForDisplayList(const uint32_t (&maxIndex)[26], const bool (&indexUsed)[26], uint32_t format);
bool ApplyHaldenIndexedXFArraysForDisplayList(const uint32_t (&xfMaxIndex)[26], const uint32_t (&xfLoadBytes)[26],
                                              const bool (&xfUsed)[26]);
void SyncAppliedVtxStateFromHleReal();
// Forgets what the host was last given, so the next bound run pushes everything.
void InvalidateAppliedVtxState();
// Empties this thread's scan cache and forgets the applied state (a fresh host GX).
void ResetDisplayListCalls();

void GxNotifyDisplayListMemoryWrite(uint32_t address, uint32_t length);
// Resolves a host-list stub to the recorded bytes.
bool QxmHostDisplayList(const uint8_t* list, uint32_t size, const uint8_t*& data, uint32_t& bytes);

// How the last call ran, for tests and diagnostics.
enum class DlRunKind : uint8_t { None, Host, Direct, Bound, Interpreted, Skipped, Dropped };
struct DlCallStats {
  DlRunKind lastKind = DlRunKind::None;
  bool lastFromCache = false;
  uint64_t calls = 0, scans = 0, hashes = 0;
  uint64_t overBudget = 0;  // calls whose walks ran past the walk budget
};
// constinit: read without the TLS init wrapper, through which GCC 12's
// UndefinedBehaviorSanitizer null check branched on the wrapper's own test.
extern thread_local constinit DlCallStats g_dlCallStats;
