// Drawing loaded layouts into Dear ImGui draw lists: pane transforms, textured
// and tiled quads, window frames and text boxes.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/netplay/game_layout.h"
#include "runtime/netplay/imgui_calls.h"

namespace GameLayout {

namespace {

using Material = Layout::Material;

struct Corners {
  Rgba c[4];  // top-left, top-right, bottom-left, bottom-right
};

Rgba Mul(const Rgba& a, const Rgba& b) { return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a}; }
Rgba Mix(const Rgba& a, const Rgba& b, float t) {
  return {a.r + t * (b.r - a.r), a.g + t * (b.g - a.g), a.b + t * (b.b - a.b), a.a + t * (b.a - a.a)};
}

// Cut positions (0..1 along the quad) where the texture coordinate crosses
// an integer; just {0, 1} without repeat.
int Cuts(bool repeat, float c0, float c1, float* out) {
  // With repeat, c0 = 0 and c1 = 2.5 the integers 1 and 2 are crossed, giving 1 / 2.5 and 2 / 2.5:
  // the cuts are {0, 0.4, 0.8, 1} and the result is 4.
  int n = 0;
  out[n++] = 0;
  if (repeat && c0 != c1) {
    const double hi = std::max(c0, c1);
    // Starting one above the floor and stopping below hi leaves out integers that are themselves
    // end points, which would give pieces of zero width.
    double k = std::floor(double(std::min(c0, c1))) + 1;
    // The bound on n allows at most kMaxTileRepeats inner cuts, so with both ends there are
    // kMaxTileRepeats + 2 entries, which fit the arrays in Quad.
    for (; k < hi && n < kMaxTileRepeats + 1; k += 1) out[n++] = float((k - c0) / (double(c1) - c0));
    if (c1 < c0) std::reverse(out + 1, out + n);  // descending coordinates give descending cuts
  }
  out[n++] = 1;
  return n;
}

// Tiling is needed only when the range leaves 0..1 by more than 0.001, so rounding at an edge does
// not split a quad. A range of -0.5..1.5 counts as ceil(1.5) - floor(-0.5) = 3 repeats.
bool Repeats(const Material* mat, uint8_t wrap, float c0, float c1) {
  if (!mat || !mat->hasTexture || wrap == 0) return false;
  if (!(std::max(c0, c1) > 1.001f || std::min(c0, c1) < -0.001f)) return false;
  // Past this many repeats the quad draws untiled.
  return std::ceil(std::max(c0, c1)) - std::floor(std::min(c0, c1)) <= kMaxTileRepeats;
}

// Shifts one piece between two cuts back into a single copy of the texture: 2..3 becomes 0..1. For
// wrap 2 the odd copies are mirrored, so 1..2 becomes 1..0.
void Wrapped(bool repeat, uint8_t wrap, float& a, float& b) {
  if (!repeat) return;
  // A cut goes through float rounding and can land just under its integer; without the small bias
  // 0.99999 would floor to 0 and the piece would be taken from the wrong copy.
  const float base = std::floor(std::min(a, b) + 0.0001f);
  a -= base;
  b -= base;
  if (wrap == 2 && std::fmod(base, 2.0f) != 0) {
    a = 1 - a;
    b = 1 - b;
  }
}

// Borrows the view and the matrix from DrawPane's frame, so it must not outlive that call.
struct QuadContext {
  ImDrawList* list;
  const View& view;
  const float* m;  // a, b, c, d, tx, ty
  Rgba tint;
  float alpha;
};

// Draws an axis-aligned texture range over a transformed rectangle, one ImGui quad per tile. The
// corner arrays run top-left, top-right, bottom-left, bottom-right; s is read from the top corners
// and t from the left ones.
void Quad(const QuadContext& q, const Material* mat, const uint32_t colours[4], float x0, float y0, float x1,
          float y1, const float tc[4][2]) {
  float s0 = tc[0][0], t0 = tc[0][1], s1 = tc[1][0], t1 = tc[2][1];
  if (mat && (mat->scaleS != 1 || mat->scaleT != 1 || mat->translateS != 0 || mat->translateT != 0)) {
    // Scaling is about the texture's centre: scaleS = 2 turns 0..1 into -0.5..1.5. The vertical
    // translation is subtracted where the horizontal one is added.
    s0 = (s0 - 0.5f) * mat->scaleS + mat->translateS + 0.5f;
    s1 = (s1 - 0.5f) * mat->scaleS + mat->translateS + 0.5f;
    t0 = (t0 - 0.5f) * mat->scaleT + 0.5f - mat->translateT;
    t1 = (t1 - 0.5f) * mat->scaleT + 0.5f - mat->translateT;
  }
  // One NaN or infinity here would spread into the cuts and vertices, so the whole quad is
  // dropped.
  for (float v : {x0, y0, x1, y1, s0, s1, t0, t1})
    if (!std::isfinite(v)) return;

  Corners corners;
  const Rgba shade{q.tint.r, q.tint.g, q.tint.b, q.tint.a * q.alpha};
  for (int k = 0; k < 4; ++k) {
    Rgba c = Unpack(colours[k]);
    // The material colour replaces the vertex colour instead of multiplying it; the pane's tint
    // and alpha apply in both cases.
    if (mat && mat->hasMaterialColour && mat->colourFromMaterial) c = mat->materialColour;
    corners.c[k] = Mul(c, shade);
  }
  // A quad without a texture still samples one, the white texture, so that its colour comes
  // through unchanged. The material's white is multiplied in just for that case.
  const uint64_t texture = mat && mat->hasTexture ? mat->texture : WhiteTexture();
  if (mat && !mat->hasTexture)
    for (Rgba& c : corners.c) c = Mul(c, mat->white);

  // This has to follow the material's scale and translation, which can push a 0..1 range into
  // repeating.
  const bool repeatS = Repeats(mat, mat ? mat->wrapS : 0, s0, s1);
  const bool repeatT = Repeats(mat, mat ? mat->wrapT : 0, t0, t1);
  float sCuts[kMaxTileRepeats + 3], tCuts[kMaxTileRepeats + 3];
  const int sn = Cuts(repeatS, s0, s1, sCuts), tn = Cuts(repeatT, t0, t1, tCuts);

  const float* m = q.m;
  // Takes a fraction of the quad to pane space, through the matrix to layout space, then to the
  // screen. Layout y grows upwards and screen y downwards, hence the minus.
  auto point = [&](float p, float r) {
    const float lx = x0 + p * (x1 - x0), ly = y0 + r * (y1 - y0);
    const float X = m[0] * lx + m[1] * ly + m[4], Y = m[2] * lx + m[3] * ly + m[5];
    return ImVec2(q.view.x + X * q.view.scale, q.view.y - Y * q.view.scale);
  };
  // Four equal corners need no blending, so one packed colour serves the whole quad; otherwise a
  // cut gets the bilinear mix, so the gradient runs on across tiles.
  const bool uniform = std::memcmp(&corners.c[0], &corners.c[1], sizeof(Rgba)) == 0 &&
                       std::memcmp(&corners.c[0], &corners.c[2], sizeof(Rgba)) == 0 &&
                       std::memcmp(&corners.c[0], &corners.c[3], sizeof(Rgba)) == 0;
  const ImU32 flat = PackImGui(corners.c[0]);
  auto colour = [&](float p, float r) {
    if (uniform) return flat;
    const Rgba upper = Mix(corners.c[0], corners.c[1], p), lower = Mix(corners.c[2], corners.c[3], p);
    return ImU32(PackImGui(Mix(upper, lower, r)));
  };
  ImDrawList* list = q.list;
  for (int j = 0; j + 1 < tn; ++j) {
    const float tA = tCuts[j], tB = tCuts[j + 1];
    float vA = t0 + tA * (t1 - t0), vB = t0 + tB * (t1 - t0);
    Wrapped(repeatT, mat ? mat->wrapT : 0, vA, vB);
    for (int i = 0; i + 1 < sn; ++i) {
      const float sA = sCuts[i], sB = sCuts[i + 1];
      float uA = s0 + sA * (s1 - s0), uB = s0 + sB * (s1 - s0);
      Wrapped(repeatS, mat ? mat->wrapS : 0, uA, uB);
      detail::PushTexture(list, texture);
      ImDrawVert* v = detail::ReserveQuad(list);
      // The vertices go around the quad, so the bottom-right one comes third, unlike the order of
      // the corner arrays.
      detail::SetVertex(v[0], point(sA, tA), ImVec2(uA, vA), colour(sA, tA));
      detail::SetVertex(v[1], point(sB, tA), ImVec2(uB, vA), colour(sB, tA));
      detail::SetVertex(v[2], point(sB, tB), ImVec2(uB, vB), colour(sB, tB));
      detail::SetVertex(v[3], point(sA, tB), ImVec2(uA, vB), colour(sA, tB));
      detail::PopTexture(list);
    }
  }
}

// An index out of range gives null, which Quad and Frames take as a pane without a material.
const Material* MaterialAt(const Layout& layout, int32_t index) {
  return index >= 0 && size_t(index) < layout.materials.size() ? layout.materials[index].get() : nullptr;
}

// Draws the border as four strips that chase each other round the pane: the top-left piece runs
// along the top, the top-right down the right side, the bottom-right along the bottom and the
// bottom-left up the left side. The frame list must not be empty, as n - 1 below would wrap
// around; DrawPane checks this.
void Frames(const QuadContext& q, const Layout& layout, const Layout::Pane& pane, float left, float top,
            float right, float bottom, float w, float h) {
  const size_t n = pane.frames.size();
  const Material* mats[4];
  int flips[4];  // bit 0 flip s, bit 1 flip t
  auto flipOf = [](uint8_t v) { return v == 1 ? 1 : v == 2 ? 2 : v == 4 ? 3 : 0; };
  // A single frame is drawn as the top-left corner and mirrored for the others: s for the right
  // side, t for the bottom, both for bottom-right.
  if (n == 1) {
    for (int k = 0; k < 4; ++k) mats[k] = MaterialAt(layout, pane.frames[0].first);
    flips[0] = 0, flips[1] = 1, flips[2] = 2, flips[3] = 3;
  } else {
    // Missing corners reuse the last frame: two frames give 0, 1, 1, 1 and three give 0, 1, 2, 2.
    const size_t pick[4] = {0, 1, std::min<size_t>(2, n - 1), std::min<size_t>(3, n - 1)};
    for (int k = 0; k < 4; ++k) {
      mats[k] = MaterialAt(layout, pane.frames[pick[k]].first);
      flips[k] = flipOf(pane.frames[pick[k]].second);
    }
  }
  float cw[4], ch[4];
  for (int k = 0; k < 4; ++k) {
    const bool textured = mats[k] && mats[k]->hasTexture;
    cw[k] = textured ? float(mats[k]->textureWidth) : 16.0f;
    ch[k] = textured ? float(mats[k]->textureHeight) : 16.0f;
  }
  enum { TL, TR, BL, BR };
  // A corner is clamped to the pane, so a pane smaller than its frame texture does not get strips
  // that overshoot it.
  const float tlH = std::min(h, ch[TL]), trW = std::min(w, cw[TR]);
  const float brH = std::min(h, ch[BR]), blW = std::min(w, cw[BL]);
  const uint32_t white[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  auto draw = [&](int corner, float x0, float y0, float x1, float y1, float sA, float sB, float tA, float tB) {
    if (flips[corner] & 1) sA = 1 - sA, sB = 1 - sB;
    if (flips[corner] & 2) tA = 1 - tA, tB = 1 - tB;
    const float tc[4][2] = {{sA, tA}, {sB, tA}, {sA, tB}, {sB, tB}};
    Quad(q, mats[corner], white, x0, y0, x1, y1, tc);
  };
  // Coordinates are anchored at the pane's own corners and tile away from them. With w = 100, trW
  // = 20 and a 16 wide top-left texture the top strip is 80 wide and s runs 0..5; the bottom and
  // right strips count back from 1 in the same way.
  draw(TL, left, top, right - trW, top - tlH, 0, (w - trW) / cw[TL], 0, tlH / ch[TL]);
  draw(TR, right - trW, top, right, bottom + brH, 1 - trW / cw[TR], 1, 0, (h - brH) / ch[TR]);
  draw(BR, left + blW, bottom + brH, right, bottom, 1 - (w - blW) / cw[BR], 1, 1 - brH / ch[BR], 1);
  draw(BL, left, top - tlH, left + blW, bottom, 0, blW / cw[BL], 1 - (h - tlH) / ch[BL], 1);
}

template <typename Map, typename T>
T Override(const Map& map, const std::string& name, T fallback) {
  if (map.empty()) return fallback;
  const auto it = map.find(name);
  return it != map.end() ? T(it->second) : fallback;
}

}  // namespace

// Draws the named pane and its children as a root: the transforms and alpha of its own parents are
// left out. An unknown name or a layout that isn't loaded draws nothing.
void Layout::Draw(ImDrawList* list, const View& view, const std::string& paneName, const DrawParams& params) const {
  if (!list || !loaded) return;
  const auto it = byName.find(paneName);
  if (it == byName.end()) return;
  static const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
  DrawPane(list, view, *it->second, kIdentity, params.alpha, true, params, true);
}

void Layout::DrawPane(ImDrawList* list, const View& view, const Pane& pane, const float* p, float parentAlpha,
                      bool inheritAlpha, const DrawParams& params, bool topLevel) const {
  // Returning here hides the children too, even those an override marks visible.
  if (!Override(params.visible, pane.name, bool(pane.flags & 1))) return;
  float alpha = Override(params.alphas, pane.name, float(pane.alpha) / 255.0f);
  if (inheritAlpha) alpha *= parentAlpha;
  float sx = pane.scaleX, sy = pane.scaleY;
  // An override replaces both of the pane's scales, while params.scale below multiplies whatever
  // was chosen. The offset and that scale apply at the top pane alone and reach the children
  // through the matrix.
  if (const auto it = params.scales.find(pane.name); it != params.scales.end()) sx = sy = it->second;
  float px = pane.x, py = pane.y;
  if (topLevel) {
    px += params.offsetX;
    py += params.offsetY;
    sx *= params.scale;
    sy *= params.scale;
  }
  const float theta = pane.rotation * 0.01745329f;
  const float cs = pane.rotation == 0 ? 1.0f : std::cos(theta), sn = pane.rotation == 0 ? 0.0f : std::sin(theta);
  // Parent times translation times rotation times scale, so a point is scaled first and moved
  // last. With no parent transform and scale 1, a rotation of 90 takes (1, 0) to (0, 1), which is
  // counter-clockwise with y up.
  const float m[6] = {p[0] * cs * sx + p[1] * sn * sx, -p[0] * sn * sy + p[1] * cs * sy,
                      p[2] * cs * sx + p[3] * sn * sx, -p[2] * sn * sy + p[3] * cs * sy,
                      p[0] * px + p[1] * py + p[4], p[2] * px + p[3] * py + p[5]};
  float w = pane.width, h = pane.height;
  if (const auto it = params.sizes.find(pane.name); it != params.sizes.end()) w = it->second.first, h = it->second.second;
  // The base position is a cell of a 3 by 3 grid, column = value % 3 and row = value / 3. For 4
  // the pane is centred on its origin: left = -w / 2 and top = h / 2.
  const int horizontal = pane.basePosition % 3;
  const float left = horizontal == 0 ? 0.0f : horizontal == 1 ? -w / 2 : -w;
  const float top = pane.basePosition <= 2 ? 0.0f : pane.basePosition <= 5 ? h / 2 : h;
  const float right = left + w, bottom = top - h;
  const Rgba tint = Unpack(Override(params.colours, pane.name, 0xFFFFFFFFu));

  // A faint pane skips its own drawing but still visits its children, which may not inherit its
  // alpha.
  if (alpha > 0.001f) {
    const QuadContext q{list, view, m, tint, alpha};
    const Material* mat = MaterialAt(*this, pane.materialIndex);
    if (pane.kind == 1) {
      Quad(q, mat, pane.vertexColours, left, top, right, bottom, pane.texCoords);
    } else if (pane.kind == 3) {
      // Inflation is ordered left, right, top, bottom and moves the content's edges outwards; the
      // frame is drawn afterwards, over the content, at the pane's own bounds.
      Quad(q, mat, pane.vertexColours, left - pane.inflation[0], top + pane.inflation[2], right + pane.inflation[1],
           bottom - pane.inflation[3], pane.texCoords);
      if (!pane.frames.empty()) Frames(q, *this, pane, left, top, right, bottom, w, h);
    } else if (pane.kind == 2 && pane.fontIndex >= 0 && size_t(pane.fontIndex) < fonts.size() &&
               fonts[pane.fontIndex]) {
      const auto text = params.texts.find(pane.name);
      Rgba topColour = Mul(tint, Unpack(pane.textTopColour)), bottomColour = Mul(tint, Unpack(pane.textBottomColour));
      if (mat) {
        topColour = Mul(topColour, mat->white);
        bottomColour = Mul(bottomColour, mat->white);
      }
      // Text does not pass through Quad, which would apply the alpha, so it is multiplied in here.
      topColour.a *= alpha;
      bottomColour.a *= alpha;
      const Mtx mtx{m[0], m[1], m[2], m[3], m[4], m[5]};
      DrawTextLines(list, view, mtx, *fonts[pane.fontIndex], text != params.texts.end() ? text->second : pane.text,
                    left, top, w, h, pane.textPosition, pane.textAlignment, pane.fontSizeX, pane.fontSizeY,
                    pane.charSpace, pane.lineSpace, topColour, bottomColour);
    }
  }
  // Bit 2 of this pane's flags, not of the child's, decides whether the child's alpha is
  // multiplied by the alpha reached here.
  for (const Pane* child : pane.children)
    DrawPane(list, view, *child, m, alpha, (pane.flags & 2) != 0, params, false);
}

}  // namespace GameLayout
