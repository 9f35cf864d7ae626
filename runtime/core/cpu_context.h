// The register file of the emulated PowerPC processor. Its layout is part of the
// translated-code contract: generated code addresses fields by offset.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext {
  uint32_t r[32];   // r1 = stack pointer, r2/r13 = small-data anchors
  uint32_t cr;      // CR0 in bits 31-28 ... CR7 in bits 3-0; LT=8 GT=4 EQ=2 SO=1
  uint32_t lr;
  uint32_t ctr;
  uint32_t xer;     // SO=bit31 OV=bit30 CA=bit29, bits 6-0 string byte count
  uint32_t fpscr;   // PowerPC layout; NI = 4
  uint32_t pc;      // resume address of a loaded guest context; not kept by translated code
  double f[32];
  uint32_t gqr[8];
  uint32_t hid0;
  uint32_t hid1;
  uint32_t hid2;
  uint32_t srr0;
  uint32_t srr1;
};

static_assert(offsetof(CpuContext, r) == 0);
static_assert(offsetof(CpuContext, cr) == 128);
static_assert(offsetof(CpuContext, lr) == 132);
static_assert(offsetof(CpuContext, ctr) == 136);
static_assert(offsetof(CpuContext, xer) == 140);
static_assert(offsetof(CpuContext, fpscr) == 144);
static_assert(offsetof(CpuContext, pc) == 148);
static_assert(offsetof(CpuContext, f) == 152);
static_assert(offsetof(CpuContext, gqr) == 408);
static_assert(offsetof(CpuContext, hid0) == 440);
static_assert(offsetof(CpuContext, hid1) == 444);
static_assert(offsetof(CpuContext, hid2) == 448);
static_assert(offsetof(CpuContext, srr0) == 452);
static_assert(offsetof(CpuContext, srr1) == 456);
static_assert(sizeof(CpuContext) == 464);

// Per host thread; guest fibers share the main thread's.
extern thread_local constinit CpuContext* g_currentCpuContext;
extern thread_local constinit uint8_t g_tessaryHostNiActive;
extern thread_local constinit double g_tessaryNiFlushThreshold;

CpuContext* GetPersistentCpuContext();
void InitializePersistentCpuContext();
CpuContext* CurrentCpuContext();
void TessaryApplyHostNiMode(uint32_t fpscr);

// The thread's NI flag and flush threshold for a host mode with or without
// flush-to-zero.
inline void TessarySetNiState(bool ni) {
  g_tessaryHostNiActive = ni ? 1 : 0;
  g_tessaryNiFlushThreshold = ni ? 0x1p-126 : 0.0;  // the smallest normal single
}

// TessaryApplyHostNiMode given the MXCSR now in force (reading it stalls).
// Inline: every guest thread switch applies it.
inline void TessaryApplyHostNiMode(uint32_t fpscr, uint32_t mxcsr) {
  constexpr uint32_t kFpscrNi = 4, kMxcsrFtzDaz = 0x8040;
  const bool ni = (fpscr & kFpscrNi) != 0;
  const uint32_t word = ni ? (mxcsr | kMxcsrFtzDaz) : (mxcsr & ~kMxcsrFtzDaz);
  if (word != mxcsr) __builtin_ia32_ldmxcsr(word);
  TessarySetNiState(ni);
}

struct CpuContextScope {
  explicit CpuContextScope(CpuContext* ctx);
  ~CpuContextScope();
  CpuContextScope(const CpuContextScope&) = delete;
  CpuContextScope& operator=(const CpuContextScope&) = delete;

  CpuContext* previous;
  uint32_t savedMxcsr;
};

struct GuestInterruptCallbackContext {
  GuestInterruptCallbackContext();
  ~GuestInterruptCallbackContext();
  GuestInterruptCallbackContext(const GuestInterruptCallbackContext&) = delete;
  GuestInterruptCallbackContext& operator=(const GuestInterruptCallbackContext&) = delete;

  CpuContext context;
  CpuContext* previous;
  uint32_t savedMxcsr;
};
