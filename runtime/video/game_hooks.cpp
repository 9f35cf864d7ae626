// This game's own functions that the bridge replaces: the camera's view-window
// setter and getters, widened to the player's aspect so that the game draws a
// wider picture and still reads back the window it set.
#include "runtime/video/game_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/abi_trampoline.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/guest_console.h"
#include "runtime/video/display_settings.h"

namespace {

void WriteF32(uint32_t address, float value) { Memory::WriteFloat32(address, value); }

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
  if (w > 0 && w < 8 && h <= w * 0.7508f) w *= WideningFactor();
  WriteF32(ctx->r[3] + 228, w);
  WriteF32(ctx->r[3] + 232, h);
  ctx->r[3] = 0;
}

void Tarvik_CameraGetViewWindow(CpuContext* ctx) {
  float w = Memory::ReadFloat32(ctx->r[3] + 228);
  const float h = Memory::ReadFloat32(ctx->r[3] + 232);
  const float factor = WideningFactor();
  if (w > 0 && w < factor * 8 && w * 0.7508f / factor >= h) w /= factor;
  WriteF32(ctx->r[4], w);
  WriteF32(ctx->r[5], h);
  ctx->f[0] = h;
}

void Tarvik_EFCameraGetViewWindow(CpuContext* ctx) {
  WriteF32(ctx->r[4], Memory::ReadFloat32(ctx->r[3] + 268));
  WriteF32(ctx->r[5], Memory::ReadFloat32(ctx->r[3] + 272));
}

void func_80058860(CpuContext* ctx) { Tarvik_CameraSetViewWindow(ctx); }
void func_8005884C(CpuContext* ctx) { Tarvik_CameraGetViewWindow(ctx); }
void func_800F0768(CpuContext* ctx) { Tarvik_EFCameraGetViewWindow(ctx); }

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
  return true;
}();

}  // namespace
