// The draw-list calls of the disc-art drawing loops. Debian builds Dear ImGui
// for plain SSE while we build for AVX2: SSE code entered with the upper
// halves of the ymm registers dirty pays a state transition on its vector
// instructions (several times the cost of the call here), so each call
// clears them first.
#pragma once

#include <imgui.h>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <cstdint>

namespace GameLayout::detail {

inline void CleanUpperState() {
#if defined(__AVX__)
  _mm256_zeroupper();
#endif
}

inline void PushTexture(ImDrawList* list, uint64_t id) {
  CleanUpperState();
  list->PushTextureID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(id)));
}

inline void PopTexture(ImDrawList* list) {
  CleanUpperState();
  list->PopTextureID();
}

// Reserves one quad and writes its indices (0, 1, 2) and (0, 2, 3), counted
// from the vertex index the reserve leaves (it restarts at 0 when ImGui opens
// a new vertex offset past 64K vertices).
// Returns the four vertices to fill (top-left, top-right, bottom-right,
// bottom-left); written through a local pointer so the compiler keeps the
// caller's values in registers.
inline ImDrawVert* ReserveQuad(ImDrawList* list) {
  CleanUpperState();
  list->PrimReserve(6, 4);
  const ImDrawIdx base = ImDrawIdx(list->_VtxCurrentIdx);
  // The reserved space is the end of each buffer. Reading it from the buffers
  // rather than the two write pointers that PrimReserve has just stored keeps
  // the compiler from loading both pointers at once, which store forwarding
  // cannot serve.
  ImDrawIdx* idx = list->IdxBuffer.Data + (list->IdxBuffer.Size - 6);
  idx[0] = base;
  idx[1] = ImDrawIdx(base + 1);
  idx[2] = ImDrawIdx(base + 2);
  idx[3] = base;
  idx[4] = ImDrawIdx(base + 2);
  idx[5] = ImDrawIdx(base + 3);
  list->_IdxWritePtr = idx + 6;
  ImDrawVert* vtx = list->VtxBuffer.Data + (list->VtxBuffer.Size - 4);
  list->_VtxWritePtr = vtx + 4;
  list->_VtxCurrentIdx += 4;
  return vtx;
}

inline void SetVertex(ImDrawVert& v, const ImVec2& pos, const ImVec2& uv, ImU32 col) {
  v.pos = pos;
  v.uv = uv;
  v.col = col;
}

}  // namespace GameLayout::detail
