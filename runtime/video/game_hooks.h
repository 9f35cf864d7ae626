#pragma once
struct CpuContext;
// The game's visibility-region lookup for the camera.
void TarvikPvs_FindCameraRegion(CpuContext* ctx);
