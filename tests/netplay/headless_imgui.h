// A Dear ImGui context without a renderer, as the disc-art tests, fuzz
// targets and benchmarks draw into it: a display size, the font atlas built,
// and draw lists allowed to open new vertex offsets past 64K vertices.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "runtime/netplay/game_layout.h"

inline ImGuiContext* CreateHeadlessImGui(float width = 1280, float height = 720) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.IniFilename = nullptr;
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  return context;
}

// The fuzz targets' context and a counting texture sink, made once per process.
inline void EnsureHeadlessImGui() {
  static const bool ready = [] {
    CreateHeadlessImGui();
    GameLayout::SetTextureSink([n = uint64_t(1)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
    return true;
  }();
  (void)ready;
}
