#pragma once
struct CpuContext;
// The game's visibility-region lookup for the camera.
void TarvikPvs_FindCameraRegion(CpuContext* ctx);
// The camera's view window: r3 camera, f1/f2 width and height; the getters write to r4/r5.
void Tarvik_CameraSetViewWindow(CpuContext* ctx);
void Tarvik_CameraGetViewWindow(CpuContext* ctx);
void Tarvik_EFCameraGetViewWindow(CpuContext* ctx);
