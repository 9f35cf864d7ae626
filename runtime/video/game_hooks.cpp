// This game's own functions that the bridge replaces: the camera's view-window
// setter and getters, widened to the player's aspect so that the game draws a
// wider picture and still reads back the window it set; the sphere-in-frustum
// test and the camera-region lookup of its visible sets, each with a switch
// that turns culling off; and the allocation of its code modules, so that a
// module whose translation is built in lands where it was translated for.
#include "runtime/video/game_hooks.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/abi_trampoline.h"
#include "runtime/core/contract_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/guest_console.h"
#include "runtime/video/display_settings.h"

namespace {

void WriteF32(uint32_t address, float value) { Memory::WriteFloat32(address, value); }

// The ratio of the player's aspect to 4:3. An aspect of 16:9 gives 1.3333, and an aspect of zero
// or less gives 1, which leaves widths as they are.
float WideningFactor() { return g_gameCameraAspect > 0 ? g_gameCameraAspect * 0.75f : 1.0f; }

}  // namespace

void Tarvik_CameraSetViewWindow(CpuContext* ctx) {
  static const bool log = std::getenv("CAMERA_LOG") != nullptr;
  static uint32_t n = 0;
  float w = float(ctx->f[1]), h = float(ctx->f[2]);
  if (log && n < 60) {
    ++n;
    std::fprintf(stderr, "[gx] [camera] set %.4f x %.4f\n", w, h);
  }
  // Only windows about 4:3 or wider and less than 8 units wide are widened; 0.7508 instead of 0.75
  // leaves room for rounding. With a factor of 1.3333, 1.0 x 0.75 is stored as 1.3333 x 0.75,
  // while a square 1.0 x 1.0 is stored unchanged.
  if (w > 0 && w < 8 && h <= w * 0.7508f) w *= WideningFactor();
  WriteF32(ctx->r[3] + 228, w);
  WriteF32(ctx->r[3] + 232, h);
  ctx->r[3] = 0;
}

void Tarvik_CameraGetViewWindow(CpuContext* ctx) {
  float w = Memory::ReadFloat32(ctx->r[3] + 228);
  const float h = Memory::ReadFloat32(ctx->r[3] + 232);
  const float factor = WideningFactor();
  // The setter's test, rewritten for a width that is already widened. A stored 1.3333 x 0.75 reads
  // back as 1.0 x 0.75; a stored 1.0 x 1.0 fails, since 0.563 is below 1.0, and is returned as it
  // is. The two conditions must change together.
  if (w > 0 && w < factor * 8 && w * 0.7508f / factor >= h) w /= factor;
  WriteF32(ctx->r[4], w);
  WriteF32(ctx->r[5], h);
  ctx->f[0] = h;
}

// Reads another pair of fields than the setter writes (268 and 272, not 228 and 232), so no
// widening is undone here.
void Tarvik_EFCameraGetViewWindow(CpuContext* ctx) {
  WriteF32(ctx->r[4], Memory::ReadFloat32(ctx->r[3] + 268));
  WriteF32(ctx->r[5], Memory::ReadFloat32(ctx->r[3] + 272));
}

// ---- sphere-in-frustum test --------------------------------------------------------------------

namespace {

constexpr uint32_t kFrustumFn = 0x80090D30;
// Added to the unsigned r13, a negative offset wraps modulo 2^32 and so lands below it.
constexpr int32_t kCullMarkerOffset = -23188;  // r13-relative small-data word
constexpr int32_t kCullSceneOffset = -23056;
constexpr uint32_t kCullMarker = 0x8017E528;

// A guest call as a bl at `site` makes it.
void CallGuest(CpuContext* ctx, uint32_t target, uint32_t site) {
  // The callee finds in LR the return address that the guest's own call would leave: site
  // 0x80090D6C gives 0x80090D70. This overwrites LR, so callers must have saved theirs first.
  ctx->lr = site + 4;
  InvokeIndirectCpu(target, ctx);
}

inline double Lfs(uint32_t address) { return double(Memory::ReadFloat32(address)); }
inline void Stfs(uint32_t address, double v) { Memory::WriteFloat32(address, float(v)); }

}  // namespace

// Runs guest routines on the object found for r3, then tests the sphere against six planes stored
// in that object. The callees are guest code, so arguments, saved registers and the stack frame
// have to be real guest state and not just host locals.
void TarvikCull_IsSphereInFrustrum(CpuContext* ctx) {
  static const bool noCull = std::getenv("GAME_NOCULL") != nullptr;
  // Leaves before the frame is built, so the stack and the marker word stay untouched and every
  // sphere counts as inside.
  if (noCull) {
    ctx->r[3] = 1;
    return;
  }
  // Prologue: a 64-byte frame with LR, r30, r31 and f31 (also as a pair under GQR0).
  const uint32_t sp = ctx->r[1] - 64;
  Memory::Write32(sp, ctx->r[1]);
  ctx->r[1] = sp;
  ctx->r[0] = ctx->lr;
  // sp + 68 is the caller's r1 + 4, the slot the PowerPC calling convention reserves in the
  // caller's frame for the callee's LR.
  Memory::Write32(sp + 68, ctx->r[0]);
  Memory::Write64(sp + 0x30, std::bit_cast<uint64_t>(ctx->f[31]));
  guest::PsqStoreStack<0, 0>(ctx, sp + 0x38, std::bit_cast<uint64_t>(ctx->f[31]));
  Memory::Write32(sp + 0x2C, ctx->r[31]);
  Memory::Write32(sp + 0x28, ctx->r[30]);
  // The radius and the centre pointer move to registers that callees must preserve, because f1 and
  // r4 may be overwritten by the guest calls below.
  ctx->f[31] = ctx->f[1];
  ctx->r[30] = ctx->r[4];
  ctx->r[4] = ctx->r[3];
  ctx->r[0] = kCullMarker;
  // The marker stays in this word while the guest calls and the test run; the epilogue sets it
  // back to zero. A new exit between the two would have to clear it as well.
  Memory::Write32(ctx->r[13] + kCullMarkerOffset, ctx->r[0]);
  ctx->r[3] = Memory::Read32(ctx->r[13] + kCullSceneOffset);
  CallGuest(ctx, 0x800F1658, kFrustumFn + 0x3C);
  ctx->r[31] = ctx->r[3];
  ctx->r[0] = Memory::Read32(ctx->r[31] + 844);
  if (ctx->r[0] != 0) {
    ctx->r[5] = 0x80180000;
    CallGuest(ctx, 0x80090F00, kFrustumFn + 0x50);
  }
  ctx->r[3] = Memory::Read32(ctx->r[31] + 16);
  CallGuest(ctx, 0x8007BC54, kFrustumFn + 0x58);
  ctx->r[4] = ctx->r[3];
  ctx->r[3] = ctx->r[31] + 720;
  // r5 is the address from which the loop below reads its planes, so these calls must stay ahead
  // of it.
  ctx->r[5] = ctx->r[31] + 848;
  CallGuest(ctx, 0x8004A2E0, kFrustumFn + 0x68);
  ctx->r[3] = ctx->r[31];
  CallGuest(ctx, 0x800F080C, kFrustumFn + 0x70);

  // The test, on the centre and radius copied into the frame.
  const uint32_t centre = ctx->r[30];
  for (uint32_t i = 0; i < 3; ++i) Stfs(sp + 8 + 4 * i, Lfs(centre + 4 * i));
  Stfs(sp + 20, ctx->f[31]);
  const double x = Lfs(sp + 8), y = Lfs(sp + 12), z = Lfs(sp + 16), radius = Lfs(sp + 20);
  const double negRadius = -radius;
  uint32_t result = 1;
  // Each plane takes 16 bytes: a normal and a distance. With radius 2, a signed distance of 3 is
  // wholly outside and ends the loop with 0, -1 touches the plane and gives 2, and -5 leaves the
  // result alone. After a 2 the loop goes on, because a later plane can still reject the sphere.
  for (uint32_t plane = 0; plane < 6 && result != 0; ++plane) {
    const uint32_t p = ctx->r[31] + 848 + 16 * plane;
    // The order and the single-precision steps matter: other rounding could put a sphere that just
    // touches a plane into another class.
    double d = PpcFmulsInline(Lfs(p), x);
    d = PPC_Fmadds(Lfs(p + 4), y, d);
    d = PPC_Fmadds(Lfs(p + 8), z, d);
    d = PPC_Fsubs(d, Lfs(p + 12));
    ctx->f[0] = d;
    if (d > radius) result = 0;
    else if (d >= negRadius) result = 2;
  }
  ctx->f[1] = radius;
  ctx->f[2] = negRadius;
  ctx->r[3] = result;

  // Epilogue.
  ctx->r[0] = 0;
  Memory::Write32(ctx->r[13] + kCullMarkerOffset, ctx->r[0]);
  ctx->f[31] = std::bit_cast<double>(Memory::Read64(sp + 0x30));
  ctx->r[31] = Memory::Read32(sp + 0x2C);
  ctx->r[30] = Memory::Read32(sp + 0x28);
  ctx->r[0] = Memory::Read32(sp + 68);
  ctx->lr = ctx->r[0];
  ctx->r[1] = sp + 64;
}

// ---- camera-region lookup ----------------------------------------------------------------------

namespace {

constexpr uint32_t kRegionFn = 0x801047DC;
constexpr uint32_t kOutsideBoxFn = 0x8004A788;
// The pairs fill bytes 8 to 199 of the frame, room for 24 of 8 bytes; the six saved registers
// follow at 200 to 223.
constexpr uint32_t kRegionStackBase = 8, kRegionSaveArea = 200;

// 1 when the point lies outside the box.
uint32_t PointOutside(CpuContext* ctx, uint32_t box, uint32_t site) {
  // Expects the address of the point in r30, where the lookup keeps it. r3, r4 and LR are
  // overwritten.
  ctx->r[3] = box;
  ctx->r[4] = ctx->r[30];
  CallGuest(ctx, kOutsideBoxFn, site);
  return ctx->r[3];
}

}  // namespace

// Tries the region passed in r5 first and returns it if the point is still inside. Otherwise it
// walks the region tree depth first, skipping boxes that do not hold the point, and returns the
// first marked node it reaches, or 0 if there is none.
void TarvikPvs_FindCameraRegion(CpuContext* ctx) {
  static const bool noPvs = std::getenv("GAME_NOPVS") != nullptr;
  // Gives the same answer as a search that finds no region.
  if (noPvs) {
    ctx->r[3] = 0;
    return;
  }
  // Prologue: a 224-byte frame with LR and r26-r31.
  const uint32_t sp = ctx->r[1] - 224;
  Memory::Write32(sp, ctx->r[1]);
  ctx->r[1] = sp;
  ctx->r[0] = ctx->lr;
  Memory::Write32(sp + 228, ctx->r[0]);
  for (uint32_t r = 26; r < 32; ++r) Memory::Write32(sp + kRegionSaveArea + 4 * (r - 26), ctx->r[r]);
  ctx->r[31] = ctx->r[3];
  ctx->r[30] = ctx->r[4];
  ctx->r[29] = ctx->r[5];

  uint32_t result = 0;
  if (ctx->r[29] != 0 && PointOutside(ctx, ctx->r[29] + 16, kRegionFn + 0x2C) == 0) {
    result = ctx->r[29];
  } else {
    // r28 the child, r27 the end of its block, r26 the top of the stack of pairs in the frame.
    const uint32_t root = Memory::Read32(ctx->r[31] + 72);
    ctx->r[28] = Memory::Read32(root + 44);
    // A block holds eight children of 48 bytes each, 384 in all.
    ctx->r[27] = ctx->r[28] + 384;
    ctx->r[26] = sp + kRegionStackBase;
    for (;;) {
      if (ctx->r[28] == ctx->r[27]) {
        // The block is used up. With an empty stack the search ends with 0; otherwise it resumes
        // in the parent's block, since boxes tried later may also hold the point.
        if (ctx->r[26] == sp + kRegionStackBase) break;
        ctx->r[26] -= 8;
        ctx->r[28] = Memory::Read32(ctx->r[26]);
        ctx->r[27] = Memory::Read32(ctx->r[26] + 4);
        continue;
      }
      if (PointOutside(ctx, ctx->r[28] + 16, kRegionFn + 0x88) != 0) {
        ctx->r[28] += 48;
        continue;
      }
      // Bit 0 marks a node that is itself the answer; any other node is entered through its child
      // pointer at offset 44.
      if (MemoryInline::ReadResolvedFallback<uint8_t>(ctx->r[28] + 41) & 1) {
        result = ctx->r[28];
        break;
      }
      // The stack stops below the register save area: a deeper tree is not searched further.
      if (ctx->r[26] + 8 > sp + kRegionSaveArea) {
        ctx->r[28] += 48;
        continue;
      }
      // Saves the next sibling, not this node, or the search would enter the same node again after
      // the pop.
      Memory::Write32(ctx->r[26], ctx->r[28] + 48);
      Memory::Write32(ctx->r[26] + 4, ctx->r[27]);
      ctx->r[26] += 8;
      const uint32_t children = Memory::Read32(ctx->r[28] + 44);
      ctx->r[28] = children;
      ctx->r[27] = children + 384;
    }
  }
  ctx->r[3] = result;
  for (uint32_t r = 26; r < 32; ++r) ctx->r[r] = Memory::Read32(sp + kRegionSaveArea + 4 * (r - 26));
  ctx->r[0] = Memory::Read32(sp + 228);
  ctx->lr = ctx->r[0];
  ctx->r[1] = sp + 224;
}

// ---- code modules ------------------------------------------------------------------------------

const std::unordered_map<uint64_t, LogicModule>& ModulesByKey() {
  static const std::unordered_map<uint64_t, LogicModule> modules = [] {
    std::unordered_map<uint64_t, LogicModule> m;
    m.reserve(kLogicModuleCount);
    // If a digest occurs twice, emplace keeps the first row.
    for (uint32_t i = 0; i < kLogicModuleCount; ++i) m.emplace(kLogicModules[i].digest, kLogicModules[i]);
    return m;
  }();
  return modules;
}

uint64_t LogicModuleDigest(uint32_t fileBase, uint32_t sectionA, uint32_t sectionB) {
  uint64_t h = 0xCBF29CE484222325ull;
  // One hash runs through both sections, A before B; swapping them gives a different digest. Empty
  // sections add nothing.
  for (const uint32_t header : {sectionA, sectionB}) {
    const uint32_t offset = Memory::Read32(header + 16), size = Memory::Read32(header + 20);
    if (size == 0) continue;
    const uint8_t* bytes = Memory::GetPointer(fileBase + offset, size);
    if (!bytes) throw Memory::AccessViolation(fileBase + offset, size, "not guest memory");
    for (uint32_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  }
  return h;
}

// Besides the size in r3 it depends on registers of the calling loader: r28 the file base, r25 one
// section header, and r31 plus r26 times 40 the other. It therefore only works when called from
// that place.
void LogicAlloc_Tarvik(CpuContext* ctx) {
  static uint32_t logged = 0;
  const uint32_t size = ctx->r[3];
  uint64_t digest;
  try {
    digest = LogicModuleDigest(ctx->r[28], ctx->r[25], ctx->r[31] + ctx->r[26] * 40);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("runtime", "LogicAlloc_Tarvik", e);
    // r3 still holds the size, so the guest's own allocator can take over the request.
    InvokeIndirectCpu(0x80070AA0, ctx);
    return;
  }
  const auto& modules = ModulesByKey();
  // The requested size is not part of the hash, so it must match as well before the fixed address
  // is handed out.
  if (const auto it = modules.find(digest); it != modules.end() && it->second.size == size) {
    if (logged < 64) {
      ++logged;
      std::fprintf(stderr, "[runtime] [logic] module %016llX -> 0x%08X (%u bytes)\n",
                   static_cast<unsigned long long>(digest), it->second.base, size);
    }
    ctx->r[3] = it->second.base;
    return;
  }
  std::fprintf(stderr, "[runtime] [logic] UNKNOWN module %016llX (%u bytes): heap copy, it will not be translated\n",
               static_cast<unsigned long long>(digest), size);
  InvokeIndirectCpu(0x80070AA0, ctx);
}

void LogicFree_Tarvik(CpuContext* ctx) {
  const uint32_t address = ctx->r[3];
  // Every base in kLogicModules must lie in this range, or its release would hand the guest heap a
  // block it never allocated.
  if (address >= 0x81800000u && address <= 0x82FFFFFFu) return;  // built-in modules stay
  InvokeIndirectCpu(0x800707BC, ctx);
}

// These names carry the guest addresses at which the same functions are registered below.
void func_80058860(CpuContext* ctx) { Tarvik_CameraSetViewWindow(ctx); }
void func_8005884C(CpuContext* ctx) { Tarvik_CameraGetViewWindow(ctx); }
void func_800F0768(CpuContext* ctx) { Tarvik_EFCameraGetViewWindow(ctx); }
void func_80090D30(CpuContext* ctx) { TarvikCull_IsSphereInFrustrum(ctx); }
void func_801047DC(CpuContext* ctx) { TarvikPvs_FindCameraRegion(ctx); }

namespace {

template <auto Fn>
TranslatedFunctionInfo Row(uint32_t address, const char* name, uint32_t fprMask) {
  return {address, name, 0, 0, fprMask, reinterpret_cast<const void*>(Fn), &AbiRawCpuThunk<Fn>::Invoke, 1,
          kTranslatedKindNative};
}

// Registered in this order; the guest console's write routine is at this game's address.
const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register(Row<&ConsoleWrite_HLE_80015500>(0x80141220, "ConsoleWrite_HLE_80015500", 0));
  TranslatedFunctionRegistry::Register(
      Row<&Tarvik_CameraSetViewWindow>(0x80058860, "Tarvik_CameraSetViewWindow", kFprMaskUsableBits));
  TranslatedFunctionRegistry::Register(
      Row<&Tarvik_CameraGetViewWindow>(0x8005884C, "Tarvik_CameraGetViewWindow", kFprMaskUsableBits));
  TranslatedFunctionRegistry::Register(
      Row<&Tarvik_EFCameraGetViewWindow>(0x800F0768, "Tarvik_EFCameraGetViewWindow", kFprMaskUsableBits));
  TranslatedFunctionRegistry::Register(
      Row<&TarvikCull_IsSphereInFrustrum>(0x80090D30, "TarvikCull_IsSphereInFrustrum", kFprMaskUsableBits));
  TranslatedFunctionRegistry::Register(Row<&LogicAlloc_Tarvik>(0x81800000, "LogicAlloc_Tarvik", kFprMaskUsableBits));
  TranslatedFunctionRegistry::Register(Row<&LogicFree_Tarvik>(0x81800008, "LogicFree_Tarvik", kFprMaskUsableBits));
  return true;
}();

const NativeRegistrationRow kVisibilityRows[] = {
    CORVATH_NATIVE_ROW(0x801047DC, TarvikPvs_FindCameraRegion, kFprMaskUsableBits),
};
const bool kVisibilityRegistered = RegisterNativeRows(kVisibilityRows);

}  // namespace
