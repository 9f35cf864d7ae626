// A layout archive from arbitrary bytes: loading, then drawing and placing
// every pane, stays inside the bytes and bounded in time.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/netplay/game_layout.h"
#include "tests/netplay/headless_imgui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureHeadlessImGui();
  GameLayout::Layout layout;
  layout.SetFileReader([&](const std::string&, std::vector<uint8_t>& out) {
    out.assign(data, data + size);
    return size > 0;
  });
  layout.Load("fuzz.arc", "");
  ImGui::NewFrame();
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const GameLayout::View view{640, 360, 1.5f, 1.5f};
  for (const std::string& name : layout.PaneNames()) {
    layout.Draw(list, view, name, GameLayout::DrawParams{});
    float x, y, w, h;
    layout.PaneWorldRect(name, x, y, w, h);
    layout.PaneRect(name, x, y, w, h);
  }
  ImGui::EndFrame();
  return 0;
}
