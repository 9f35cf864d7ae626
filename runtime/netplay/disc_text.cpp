// Text in disc fonts: lines, measuring, wrapping, UTF-8 input, drawing into
// Dear ImGui draw lists, and the view of the game picture.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "runtime/netplay/game_layout.h"
#include "runtime/netplay/imgui_calls.h"
#include "runtime/video/display_settings.h"

namespace GameLayout {

// The layout space is 456 units high and centred in the window, so the scale is the picture's
// height in pixels over 456. With a 1920 x 1080 window and mode 0 the picture is 4:3 and 1080
// high, giving about 2.37 pixels per unit. Without a Dear ImGui context both sides are 0 and so is
// the scale.
View GameView() {
  float w = 0, h = 0;
  if (ImGui::GetCurrentContext()) {
    w = ImGui::GetIO().DisplaySize.x;
    h = ImGui::GetIO().DisplaySize.y;
  }
  const int mode = DisplaySettings::Current().aspectMode;
  // The floor of 1 keeps the division valid for a window of zero height.
  const float shape = w / std::max(h, 1.0f);
  float picture;
  if (mode == 2 && DisplaySettings::GameWidescreen() && shape > 16.0f / 9.0f) {
    picture = h;  // filling a window wider than 16:9: the height limits
  } else {
    float ratio = 16.0f / 9.0f;
    if (!DisplaySettings::GameWidescreen() || mode == 0)
      ratio = 4.0f / 3.0f;
    else if (mode == 3)
      ratio = 2.39f;
    // A window wider than the picture is limited by its height, a narrower one by its width: 1000
    // x 1000 at 16:9 gives a picture 562.5 pixels high.
    picture = shape > ratio ? h : w / ratio;
  }
  return {w * 0.5f, h * 0.5f, picture / 456.0f, picture / 456.0f};
}

// Size 32 with a line feed of 30 and a font height of 24 gives 40. A font with no height gives 0
// instead of dividing by it.
float LineHeight(const Font& font, float size) {
  return font.height != 0 ? size * float(font.lineFeed) / float(font.height) : 0.0f;
}

// There is at least one line, even for empty text, and a trailing line feed adds an empty one.
// Characters without a glyph count neither in the text nor in the width. Spacing goes between
// characters only: advances 10 and 12 at scale 2 with spacing 3 give 20 + 3 + 24 = 47.
std::vector<TextLine> SplitLines(const Font& font, const std::u16string& text, float scale, float spacing) {
  std::vector<TextLine> lines(1);
  for (char16_t c : text) {
    if (c == u'\n') {
      lines.emplace_back();
      continue;
    }
    const Font::Glyph* glyph = font.Find(c);
    if (!glyph) continue;
    TextLine& line = lines.back();
    if (!line.text.empty()) line.width += spacing;
    line.text.push_back(c);
    line.width += scale * float(glyph->advance);
  }
  return lines;
}

namespace {
float Widest(const std::vector<TextLine>& lines) {
  float widest = 0;
  for (const TextLine& line : lines) widest = std::max(widest, line.width);
  return widest;
}
}  // namespace

float MeasureText(const Font& font, const std::u16string& text, float size) {
  if (!font.ready || font.width == 0) return 0.0f;
  return Widest(SplitLines(font, text, size / float(font.width), 0));
}

// Greedy wrapping that breaks at spaces only, so a word wider than maxWidth gets a line to itself,
// uncut. Leading spaces vanish because an empty line is simply replaced by the next word. Empty
// text gives no lines at all.
std::vector<std::u16string> WrapText(const Font& font, const std::u16string& text, float size, float maxWidth) {
  std::vector<std::u16string> out;
  std::u16string line;
  size_t start = 0;
  while (true) {
    const size_t space = text.find(u' ', start);
    const std::u16string word = text.substr(start, space == std::u16string::npos ? std::u16string::npos : space - start);
    if (line.empty()) {
      line = word;
    } else {
      std::u16string candidate = line + u' ' + word;
      if (MeasureText(font, candidate, size) > maxWidth) {
        out.push_back(std::move(line));
        line = word;
      } else {
        line = std::move(candidate);
      }
    }
    if (space == std::u16string::npos) break;
    start = space + 1;
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// The lead byte sets how many bytes follow, each adding six bits: C3 A9 becomes 0x03 << 6 | 0x29 =
// 0xE9. A sequence cut off by the end of the string stops there.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t lead = uint8_t(utf8[i++]);
    if (lead < 0x80) {
      out.push_back(char16_t(lead));
      continue;
    }
    int more;
    uint32_t value;
    if (lead >= 0xC0 && lead <= 0xDF) {
      more = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, value = lead & 0x0F;
    } else {
      more = 3, value = lead & 0x07;
    }
    for (; more > 0 && i < utf8.size(); --more) value = value << 6 | (uint8_t(utf8[i++]) & 0x3F);
    // One char16_t can't hold values from 0x10000 up, and no surrogate pairs are written.
    out.push_back(value >= 0x10000 ? u'?' : char16_t(value));
  }
  return out;
}

void DrawTextA(ImDrawList* list, const View& view, const Font& font, const std::u16string& text, float x, float y,
               float size, uint32_t topColour, uint32_t bottomColour, float alpha, int hAlign, int vAlign) {
  Rgba top = Unpack(topColour), bottom = Unpack(bottomColour);
  top.a *= alpha;
  bottom.a *= alpha;
  const float w = MeasureText(font, text, size);
  // Vertical alignment works from the height of one cell.
  const float h = font.height != 0 ? size * float(font.cellHeight) / float(font.height) : 0.0f;
  // Moves the anchor to the top-left corner that DrawTextLines expects: text 60 wide centred on x
  // = 100 starts at 70. Since y points up, middle and bottom alignment raise the top edge.
  x -= hAlign == 0 ? 0.0f : hAlign == 1 ? w / 2 : w;
  y += vAlign == 0 ? 0.0f : vAlign == 1 ? h / 2 : h;
  DrawTextLines(list, view, Mtx{}, font, text, x, y, w, h, 0, 0, size, size, 0, 0, top, bottom);
}

void DrawTextLines(ImDrawList* list, const View& view, const Mtx& m, const Font& font, const std::u16string& text,
                   float x, float y, float boxWidth, float boxHeight, int basePosition, int alignment, float sizeX,
                   float sizeY, float charSpace, float lineSpace, const Rgba& top, const Rgba& bottom) {
  if (!list || !font.ready || font.width == 0 || font.height == 0) return;
  const float scaleX = sizeX / float(font.width), scaleY = sizeY / float(font.height);
  const float step = float(font.lineFeed) * scaleY + lineSpace;
  // basePosition is a 3 x 3 grid counted row by row: 4 is column 1, row 1, the centre. Alignment 0
  // makes the lines follow that column; 1, 2 and the rest mean left, centre and right.
  const int horizontal = basePosition % 3;
  const int lineAlign = alignment == 0 ? horizontal : alignment == 1 ? 0 : alignment == 2 ? 1 : 2;

  // The lines as SplitLines lays them out, with each character's glyph looked
  // up once (a null entry ends a line), when the block or its lines are
  // placed by their widths; left-aligned text from the top needs none of it.
  // Reused buffers keep drawing free of allocations.
  const bool measured = horizontal != 0 || lineAlign != 0 || basePosition >= 3;
  thread_local std::vector<const Font::Glyph*> glyphs;
  thread_local std::vector<float> widths;
  glyphs.clear();
  // Starts with one line, so that widths.size() - 1 is the number of line feeds.
  widths.assign(1, 0.0f);
  float widest = 0;
  if (measured) {
    bool lineStarted = false;
    for (char16_t c : text) {
      if (c == u'\n') {
        glyphs.push_back(nullptr);
        widths.push_back(0.0f);
        lineStarted = false;
        continue;
      }
      const Font::Glyph* glyph = font.Find(c);
      if (!glyph) continue;
      if (lineStarted) widths.back() += charSpace;
      lineStarted = true;
      widths.back() += scaleX * float(glyph->advance);
      glyphs.push_back(glyph);
    }
    for (float w : widths) widest = std::max(widest, w);
  }

  const float blockX = horizontal == 0 ? 0.0f : horizontal == 1 ? (boxWidth - widest) / 2 : boxWidth - widest;
  float lineTop = y;
  if (basePosition >= 3) {
    // The first line takes a full cell and each further one a step. A 40 high block in a 100 high
    // box drops by 30 for the middle row and by 60 for the bottom.
    const float blockH = float(font.cellHeight) * scaleY + float(widths.size() - 1) * step;
    lineTop -= basePosition >= 6 ? boxHeight - blockH : (boxHeight - blockH) / 2;
  }
  const ImU32 topPacked = PackImGui(top), bottomPacked = PackImGui(bottom);
  // Window pixels: the view after the matrix.
  const float ax = m.a * view.scale, bx = m.b * view.scale, cx = view.x + m.tx * view.scale;
  // The y terms are negated because layout y points up and window y points down.
  const float ay = -m.c * view.scale, by = -m.d * view.scale, cy = view.y - m.ty * view.scale;
  auto toWindow = [&](float px, float py) { return ImVec2(ax * px + bx * py + cx, ay * px + by * py + cy); };
  const float cellDrop = float(font.cellHeight) * scaleY;

  size_t line = 0;
  // Reads widths[line], so line must be advanced before the call when a new line begins.
  auto penStart = [&] {
    const float w = measured ? widths[line] : 0.0f;
    return x + blockX + (lineAlign == 0 ? 0.0f : lineAlign == 1 ? (widest - w) / 2 : widest - w);
  };
  float pen = penStart();
  // A run of glyphs on one sheet shares one push: the draw list comes out as
  // with a push and pop per glyph (ImGui merges those into one command).
  uint64_t pushed = 0;
  bool anyPushed = false;
  const size_t count = measured ? glyphs.size() : text.size();
  for (size_t i = 0; i < count; ++i) {
    const Font::Glyph* g;
    if (measured) {
      g = glyphs[i];
    } else if (text[i] == u'\n') {
      g = nullptr;
    } else if (!(g = font.Find(text[i]))) {
      // Skipped as in the measuring pass, so both ways lay out the same characters.
      continue;
    }
    if (!g) {
      ++line;
      lineTop -= step;
      pen = penStart();
      continue;
    }
    if (g->sheet >= font.sheets.size()) continue;
    const float x0 = pen + float(g->left) * scaleX, x1 = x0 + float(g->glyphWidth) * scaleX;
    const float glyphBottom = lineTop - cellDrop;
    const uint64_t sheet = font.sheets[g->sheet];
    // The old sheet is popped before the next is pushed, so at most one push is open and the pop
    // after the loop balances it.
    if (!anyPushed || sheet != pushed) {
      if (anyPushed) detail::PopTexture(list);
      detail::PushTexture(list, sheet);
      pushed = sheet;
      anyPushed = true;
    }
    // The vertices go clockwise from the top left to match the indices ReserveQuad has written.
    // Top and bottom pairs take different colours, which shades the glyph vertically.
    ImDrawVert* v = detail::ReserveQuad(list);
    detail::SetVertex(v[0], toWindow(x0, lineTop), ImVec2(g->uvLeft, g->uvTop), topPacked);
    detail::SetVertex(v[1], toWindow(x1, lineTop), ImVec2(g->uvRight, g->uvTop), topPacked);
    detail::SetVertex(v[2], toWindow(x1, glyphBottom), ImVec2(g->uvRight, g->uvBottom), bottomPacked);
    detail::SetVertex(v[3], toWindow(x0, glyphBottom), ImVec2(g->uvLeft, g->uvBottom), bottomPacked);
    pen += charSpace + float(g->advance) * scaleX;
  }
  if (anyPushed) detail::PopTexture(list);
}

}  // namespace GameLayout
