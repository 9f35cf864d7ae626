/*
 * Draws the netplay screens' widgets in canvas units, x to the right and y upwards, onto the
 * canvas's ImGui draw list. Panels and buttons are panes of two layout archives, resized and
 * recoloured for each call, while arrows, the gear and the veil are plain ImGui shapes. GetAssets
 * loads archives and fonts on first use and the drawing functions share that one set. Animation
 * takes its phase from a frame counter, and ButtonPair also appends to g_hits, so what it draws
 * and what a tap reaches are set together.
 */
#include "runtime/netplay/netplay_widgets.h"

#include <imgui.h>

#include <cmath>

#include "runtime/netplay/netplay_ui.h"

namespace NetplayUi {

// Filled here by ButtonPair alone; Button, Arrow and Gear draw without registering a region, so a
// screen using them directly has to push its own.
std::vector<Hit> g_hits;

Assets& GetAssets() {
  static Assets assets;
  if (!assets.loaded) {
    // Set before loading, so the loads run once per process and a failed one is not tried again on
    // the next frame.
    assets.loaded = true;
    assets.window.Load("/Layout/yesnoWindow/yesnoWindow.arc", "");
    assets.cursor.Load("/Layout/select_cursor/select_cursor.arc", "");
    assets.messageFont = GameLayout::LoadFont("kv7t00_MessageFont_32_I4.brfnt");
    assets.titleFont = GameLayout::LoadFont("kv7t01_fennickFont_64_IA4.brfnt");
  }
  return assets;
}

namespace {

ImVec2 ToWindow(const Canvas& c, float x, float y) {
  // Canvas y grows upwards and window y downwards, hence the minus sign on y only.
  return ImVec2(c.view.x + x * c.view.scale, c.view.y - y * c.view.scale);
}

// Expects rgb with a clear top byte and alphaByte within 0 to 255, since the two are simply
// joined: 0x0A2030 with 220 gives 0xDC0A2030. ImGui's default packing has red in the lowest byte,
// so 0x3CE6FF is a yellow.
uint32_t WithAlpha(uint32_t rgb, float alphaByte) { return rgb | uint32_t(int(alphaByte)) << 24; }

}  // namespace

void Veil(const Canvas& c) {
  GetAssets();
  c.list->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, uint32_t(int(110 * c.alpha)) << 24);
}

void Window(const Canvas& c, float height, float width) {
  Assets& a = GetAssets();
  GameLayout::DrawParams p;
  p.alpha = c.alpha;
  p.visible["T_questionS_00"] = false;
  p.visible["N_button_00"] = false;
  p.visible["N_otehonText_00"] = false;
  // The given width and height are those of the background; the pane around it is larger, so a 500
  // by 300 window gets a 514 by 308 outer pane.
  p.sizes["P_bg_00"] = {width, height};
  p.sizes["P_stripe_00"] = {width + 2, height};
  p.sizes["W_yesnoWindow_00"] = {width + 14, height + 8};
  a.window.Draw(c.list, c.view, "N_yesnoWindow_00", p);
}

void Text(const Canvas& c, const std::string& text, float x, float y, float size, int hAlign, uint32_t colour) {
  Assets& a = GetAssets();
  if (!GameLayout::FontReady(a.messageFont.get())) return;
  const std::u16string u = GameLayout::Utf16(text);
  // The shadow lies 2.5 units right and down and must be drawn first, or it would cover the text.
  GameLayout::DrawTextA(c.list, c.view, *a.messageFont, u, x + 2.5f, y - 2.5f, size, 0x30200AFF, 0x30200AFF,
                        0.55f * c.alpha, hAlign, 1);
  GameLayout::DrawTextA(c.list, c.view, *a.messageFont, u, x, y, size, colour, colour, c.alpha, hAlign, 1);
}

void Title(const Canvas& c, const std::string& text, float y, float size) {
  Assets& a = GetAssets();
  if (!GameLayout::FontReady(a.titleFont.get())) return;
  GameLayout::DrawTextA(c.list, c.view, *a.titleFont, GameLayout::Utf16(text), 0, y, size, 0xFFFF00FF, 0xFF8C00FF,
                        c.alpha, 1, 1);
}

void Button(const Canvas& c, const std::string& label, float x, float y, float width, bool focused, bool enabled,
            int frame, float textSize, float height) {
  Assets& a = GetAssets();
  const float pulse = std::sin(float(frame) * 0.12f);
  // A focused button swings between 1.00 and 1.04 of its size, one cycle taking about 52 frames;
  // an unfocused one rests at 0.94. The label size is multiplied by the same factor so that it
  // stays in proportion.
  const float scale = focused ? 1.02f + 0.02f * pulse : 0.94f;
  const float alpha = c.alpha * (enabled ? 1.0f : 0.55f);
  GameLayout::DrawParams p;
  p.offsetX = x;
  p.offsetY = y + 118;
  p.scale = scale;
  p.alpha = alpha;
  p.scales["P_centerBase_00"] = 1;
  p.sizes["P_centerBase_00"] = {width, height};
  p.sizes["W_button_02"] = {width + 5, height + 10};
  p.sizes["P_shadow_02"] = {width, height};
  p.visible["T_center_00"] = false;
  p.visible["T_center_01"] = false;
  if (!enabled) p.colours["P_centerBase_00"] = 0xB0B0B0FF;
  a.window.Draw(c.list, c.view, "P_centerBase_00", p);
  Canvas text = c;
  text.alpha = alpha;
  Text(text, label, x, y, textSize * scale, 1, 0xFFFFFFFF);
  if (!focused) return;
  // The brackets stand 3 to 6 units outside the scaled button and breathe with it. For a 232 by 53
  // button at pulse 0, ha is 31.53 and hb is 122.82. They use the canvas alpha, so a disabled
  // button that has focus still shows them undimmed.
  const float m = 4.5f + 1.5f * pulse;
  const float ha = scale * height / 2 + m;
  const float hb = scale * width / 2 + m;
  GameLayout::DrawParams q;
  q.alpha = c.alpha;
  const struct {
    const char* pane;
    float dx, dy;
  } corners[] = {{"N_LU_00", -hb + 67, -42 + ha},
                 {"N_RU_00", hb - 67, -42 + ha},
                 {"N_LD_00", -hb + 67, 42 - ha},
                 {"N_RD_00", hb - 67, 42 - ha}};
  for (const auto& corner : corners) {
    q.offsetX = x + corner.dx;
    q.offsetY = y + corner.dy;
    a.cursor.Draw(c.list, c.view, corner.pane, q);
  }
}

void ButtonPair(const Canvas& c, const std::string& left, const std::string& right, float windowHeight, int focus,
                bool leftEnabled) {
  // Measured from the window's bottom edge, so the row stays 43 units above it at any height: a
  // 300 high window puts it at -107.
  const float y = 43 - windowHeight / 2;
  const int frames = State().frames;
  Button(c, left, -126, y, 232, focus == 0, leftEnabled, frames, 30, 53);
  Button(c, right, 126, y, 232, focus == 1, true, frames, 30, 53);
  // The regions are a little larger than the 232 by 53 buttons. They are added whatever
  // leftEnabled says, as that flag changes only the look of the left button.
  g_hits.push_back({-126, y, 240, 60, 0, kMenuConfirm});
  g_hits.push_back({126, y, 240, 60, 1, kMenuConfirm});
}

void Arrow(const Canvas& c, float x, float y, bool right, bool pulse, bool enabled) {
  GetAssets();
  const float s = c.view.scale;
  const float g = pulse ? s * (1.06f + 0.06f * std::sin(float(State().frames) * 0.12f)) : s;
  // A negative d mirrors the triangle to point left, while g keeps the height positive.
  const float d = right ? g : -g;
  const ImVec2 p = ToWindow(c, x, y);
  const float dim = enabled ? 1.0f : 0.45f;
  const uint32_t fill = WithAlpha(enabled ? 0x3CE6FF : 0xAAAAAA, 255 * dim * c.alpha);
  const uint32_t line = WithAlpha(0x0A2030, 220 * dim * c.alpha);
  const ImVec2 tip(p.x + 14 * d, p.y), b1(p.x - 10 * d, p.y - 15 * g), b2(p.x - 10 * d, p.y + 15 * g);
  c.list->AddTriangleFilled(tip, b1, b2, fill);
  c.list->AddTriangle(tip, b1, b2, line, 2.5f * s);
}

void Gear(const Canvas& c, float x, float y) {
  GetAssets();
  const float s = c.view.scale;
  const ImVec2 centre = ToWindow(c, x, y);
  const uint32_t colour = WithAlpha(0x283E46, 235 * c.alpha);
  for (int i = 0; i < 8; ++i) {
    // Eight teeth at steps of an eighth of a turn. The lambda maps a distance along the tooth's
    // axis and one across it to window coordinates.
    const float t = float(i) * 0.7853982f;
    const float ux = std::cos(t), uy = std::sin(t), nx = -uy, ny = ux;
    auto at = [&](float along, float across) {
      return ImVec2(centre.x + along * s * ux + across * s * nx, centre.y + along * s * uy + across * s * ny);
    };
    c.list->AddQuadFilled(at(9.36f, 3.38f), at(15.34f, 3.38f), at(15.34f, -3.38f), at(9.36f, -3.38f), colour);
  }
  // The thick outline forms a ring from radius 5.33 to 10.79, leaving the hole open; the teeth
  // start at 9.36, inside the ring, so no gap shows between them.
  c.list->AddCircle(centre, 8.06f * s, colour, 24, 5.46f * s);
}

}  // namespace NetplayUi
