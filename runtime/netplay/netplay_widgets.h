// The drawing pieces of the netplay screens: a window frame, buttons and
// selection brackets from the disc's layout archives, text in the disc's
// fonts, and a few shapes of their own. Tappable widgets register hit regions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/netplay/game_layout.h"

struct ImDrawList;

namespace NetplayUi {

struct Canvas {
  ImDrawList* list = nullptr;
  GameLayout::View view;
  float alpha = 1;
};

struct Assets {
  bool loaded = false;
  GameLayout::Layout window;
  GameLayout::Layout cursor;
  std::shared_ptr<GameLayout::Font> messageFont;
  std::shared_ptr<GameLayout::Font> titleFont;
};
Assets& GetAssets();

// One tappable region: centre, full size, the item a tap focuses (-1 none)
// and the menu bits it adds.
struct Hit {
  float x, y, w, h;
  int32_t focus;
  uint32_t bits;
};
static_assert(sizeof(Hit) == 24);
extern std::vector<Hit> g_hits;

inline constexpr uint32_t kMenuLeft = 0x01, kMenuRight = 0x02, kMenuUp = 0x04, kMenuDown = 0x08,
                          kMenuConfirm = 0x10, kMenuBack = 0x20;

void Veil(const Canvas& c);
void Window(const Canvas& c, float height, float width);
void Text(const Canvas& c, const std::string& text, float x, float y, float size, int hAlign, uint32_t colour);
void Title(const Canvas& c, const std::string& text, float y, float size);
void Button(const Canvas& c, const std::string& label, float x, float y, float width, bool focused, bool enabled,
            int frame, float textSize, float height);
void ButtonPair(const Canvas& c, const std::string& left, const std::string& right, float windowHeight, int focus,
                bool leftEnabled);
void Arrow(const Canvas& c, float x, float y, bool right, bool pulse, bool enabled);
void Gear(const Canvas& c, float x, float y);

}  // namespace NetplayUi
