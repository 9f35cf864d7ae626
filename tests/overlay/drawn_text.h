// The texts a Dear ImGui frame drew, read back from its draw data: each glyph
// quad is matched by its texture coordinates against the font atlas, and
// glyphs that follow each other on one line join into one text, a single
// blank restored from its gap; a wider gap (two blanks or more, or the
// spacing between widgets) starts a new text. An oracle that knows nothing
// of the code drawing.
#pragma once

#include <imgui.h>

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvath::testing {

struct DrawnText {
  std::string text;
  ImVec2 min, max;
  ImU32 colour = 0;  // of the first glyph
  ImVec2 Centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

inline std::vector<DrawnText> DrawnTexts(const ImDrawData* data) {
  std::vector<DrawnText> out;
  if (!data) return out;
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  std::map<std::tuple<float, float, float, float>, const ImFontGlyph*> byUv;
  for (const ImFontGlyph& g : font->Glyphs)
    if (g.Visible) byUv[{g.U0, g.V0, g.U1, g.V1}] = &g;
  const float space = font->FindGlyph(' ')->AdvanceX;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    float penEnd = 0, lineTop = 0, scale = 1;
    bool open = false;
    for (const ImDrawCmd& cmd : list->CmdBuffer)
    // Triangle by triangle: a shape of odd triangles (an arrow) must not shift the quads after it.
    for (unsigned i = cmd.IdxOffset, step = 3; i + 2 < cmd.IdxOffset + cmd.ElemCount; i += step) {
      step = 3;
      if (i + 5 >= cmd.IdxOffset + cmd.ElemCount) continue;
      const ImDrawIdx* q = &list->IdxBuffer[int(i)];
      const unsigned a = cmd.VtxOffset + q[0];
      // A glyph is a quad a, a+1, a+2 / a, a+2, a+3.
      if (!(q[1] == q[0] + 1 && q[2] == q[0] + 2 && q[3] == q[0] && q[4] == q[0] + 2 && q[5] == q[0] + 3)) continue;
      if (int(a) + 3 >= list->VtxBuffer.Size) continue;
      step = 6;
      const ImDrawVert& v0 = list->VtxBuffer[int(a)];
      const ImDrawVert& v2 = list->VtxBuffer[int(a) + 2];
      auto it = byUv.find({v0.uv.x, v0.uv.y, v2.uv.x, v2.uv.y});
      if (it == byUv.end()) {
        open = false;
        continue;
      }
      const ImFontGlyph& g = *it->second;
      const float s = g.X1 != g.X0 ? (v2.pos.x - v0.pos.x) / (g.X1 - g.X0) : 1.0f;
      const float pen = v0.pos.x - g.X0 * s;
      const float top = v0.pos.y - g.Y0 * s;
      const float gap = pen - penEnd;
      if (open && std::fabs(top - lineTop) < 1.0f && std::fabs(s - scale) < 0.01f && gap > -1.0f &&
          gap < space * s * 1.5f) {
        DrawnText& t = out.back();
        if (gap > space * s * 0.5f) t.text += ' ';
        t.max = ImVec2(std::max(t.max.x, v2.pos.x), std::max(t.max.y, v2.pos.y));
      } else {
        out.push_back({"", v0.pos, v2.pos, v0.col});
        lineTop = top;
        scale = s;
        open = true;
      }
      DrawnText& t = out.back();
      t.text += char(g.Codepoint < 128 ? g.Codepoint : '?');
      t.min = ImVec2(std::min(t.min.x, v0.pos.x), std::min(t.min.y, v0.pos.y));
      penEnd = pen + g.AdvanceX * s;
    }
  }
  return out;
}

// The first text that equals `text`, or null.
inline const DrawnText* FindText(const std::vector<DrawnText>& texts, std::string_view text) {
  for (const DrawnText& t : texts)
    if (t.text == text) return &t;
  return nullptr;
}

// The first text that contains `part`, or null.
inline const DrawnText* FindTextContaining(const std::vector<DrawnText>& texts, std::string_view part) {
  for (const DrawnText& t : texts)
    if (t.text.find(part) != std::string::npos) return &t;
  return nullptr;
}

// Vertices of solid shapes (not glyphs) of one colour, over every draw list.
inline std::vector<ImDrawVert> VerticesOfColour(const ImDrawData* data, ImU32 colour) {
  std::vector<ImDrawVert> out;
  for (int l = 0; data && l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == colour) out.push_back(v);
  return out;
}

// Whether the text `next` directly follows a text `first`.
inline bool FollowedBy(const std::vector<DrawnText>& texts, std::string_view first, std::string_view next) {
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    if (texts[i].text == first && texts[i + 1].text == next) return true;
  return false;
}

inline int CountText(const std::vector<DrawnText>& texts, std::string_view text) {
  int n = 0;
  for (const DrawnText& t : texts) n += t.text == text;
  return n;
}

}  // namespace corvath::testing
