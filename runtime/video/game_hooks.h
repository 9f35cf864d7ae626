#pragma once
#include <cstdint>
#include <unordered_map>

struct CpuContext;
// The game's visibility-region lookup for the camera.
void TarvikPvs_FindCameraRegion(CpuContext* ctx);
// The camera's view window: r3 camera, f1/f2 width and height; the getters write to r4/r5.
void Tarvik_CameraSetViewWindow(CpuContext* ctx);
void Tarvik_CameraGetViewWindow(CpuContext* ctx);
void Tarvik_EFCameraGetViewWindow(CpuContext* ctx);
// r3 scene argument, r4 sphere centre, f1 radius: r3 = 0 outside, 1 inside, 2 crossing a plane.
void TarvikCull_IsSphereInFrustrum(CpuContext* ctx);
// The game's code-module allocator and release, called by its loader.
void LogicAlloc_Tarvik(CpuContext* ctx);
void LogicFree_Tarvik(CpuContext* ctx);

// A code module whose translated code is built in: placed at `base`.
struct LogicModule {
  uint64_t digest;
  uint32_t base;
  uint32_t size;
};
// Produced with the translated code (empty without one).
extern const LogicModule kLogicModules[];
extern const uint32_t kLogicModuleCount;
const std::unordered_map<uint64_t, LogicModule>& ModulesByKey();
// FNV-1a 64 over the bytes of two sections of a module file in guest memory.
uint64_t LogicModuleDigest(uint32_t fileBase, uint32_t sectionA, uint32_t sectionB);
