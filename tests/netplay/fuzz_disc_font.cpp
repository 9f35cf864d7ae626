// A font file from arbitrary bytes (RFNT, or FONT when it says so): parsing,
// wrapping and drawing stay inside the bytes and bounded in time.
#include <imgui.h>

#include <cstddef>
#include <cstdint>

#include "runtime/netplay/game_layout.h"
#include "tests/netplay/headless_imgui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureHeadlessImGui();
  GameLayout::Font font;
  if (size >= 4 && data[0] == 'F' && data[1] == 'O' && data[2] == 'N' && data[3] == 'T')
    GameLayout::ParseFontBfn(data, size, font);
  else
    GameLayout::ParseRfnt(data, size, font);
  const std::u16string text = u"Host a room\nJoin 2 players, then wait";
  GameLayout::WrapText(font, text, 24, 120);
  GameLayout::MeasureText(font, text, 24);
  ImGui::NewFrame();
  GameLayout::DrawTextLines(ImGui::GetBackgroundDrawList(), GameLayout::View{640, 360, 1.5f, 1.5f},
                            GameLayout::Mtx{}, font, text, -100, 50, 200, 80, 4, 0, 24, 24, 1, 2,
                            GameLayout::Rgba{1, 1, 1, 1}, GameLayout::Rgba{1, 1, 1, 1});
  ImGui::EndFrame();
  return 0;
}
