// Shared by the disc-art tests: the fixture disc folder, a recording texture
// sink and a headless Dear ImGui frame whose background list is drawn into.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/game_layout.h"
#include "tests/netplay/headless_imgui.h"

namespace disc_art {

struct Upload {
  uint64_t id;
  uint32_t width, height;
  std::vector<uint8_t> rgba;
};

// Records every upload; ids count from 1000.
class RecordingSink {
 public:
  RecordingSink() {
    GameLayout::SetTextureSink([this](uint32_t w, uint32_t h, const uint8_t* rgba) -> uint64_t {
      if (w == 0 || h == 0) return 0;
      const uint64_t id = 1000 + uploads.size();
      uploads.push_back({id, w, h, std::vector<uint8_t>(rgba, rgba + size_t(w) * h * 4)});
      return id;
    });
  }
  ~RecordingSink() { GameLayout::SetTextureSink({}); }
  const Upload* Find(uint64_t id) const {
    for (const Upload& u : uploads)
      if (u.id == id) return &u;
    return nullptr;
  }
  std::vector<Upload> uploads;
};

inline void UseDiscArt() { RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT); }

// One ImGui context per test, 1280 x 720, a frame begun.
class ImGuiFrame {
 public:
  explicit ImGuiFrame(float width = 1280, float height = 720) : context_(CreateHeadlessImGui(width, height)) {
    ImGui::NewFrame();
  }
  ~ImGuiFrame() {
    ImGui::EndFrame();
    ImGui::DestroyContext(context_);
  }
  ImDrawList* List() { return ImGui::GetBackgroundDrawList(); }

 private:
  ImGuiContext* context_;
};

// The quads written since `firstVertex`: four vertices and six indices each.
struct Quad {
  ImDrawVert v[4];
  uint64_t texture;
};

inline std::vector<Quad> Quads(const ImDrawList* list, int firstVertex = 0) {
  std::vector<Quad> quads;
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    for (unsigned e = 0; e + 6 <= cmd.ElemCount; e += 6) {
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset + e;
      const int base = int(cmd.VtxOffset) + idx[0];
      if (base < firstVertex) continue;
      Quad q;
      for (int k = 0; k < 4; ++k) q.v[k] = list->VtxBuffer[base + k];
      q.texture = uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId));
      quads.push_back(q);
    }
  }
  return quads;
}

}  // namespace disc_art
