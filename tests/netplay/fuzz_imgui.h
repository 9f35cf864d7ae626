// The fuzz targets' headless Dear ImGui context (1280 x 720) and a counting
// texture sink, made once per process.
#pragma once

#include <imgui.h>

#include "runtime/netplay/game_layout.h"

inline void EnsureHeadlessImGui() {
  static const bool ready = [] {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.IniFilename = nullptr;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    GameLayout::SetTextureSink([n = uint64_t(1)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
    return true;
  }();
  (void)ready;
}
