// The start-up screen: a full-window title card over the game's opening
// warning screen, drawn in the disc layouts' space. This game never arms it;
// it is kept for the runtime's other targets.
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "halden/halden.h"
#include "runtime/netplay/game_layout.h"
#include "runtime/overlay/overlay_internal.h"
#include "runtime/overlay/overlay_services.h"

namespace settings_overlay {
namespace {
// Null selects halden_load_png_rgba; LoadSprite makes that choice at each load.
testing::PngLoader g_pngLoader = nullptr;

// One uploaded picture. Texture 0 marks a name with nothing to draw, which DrawSprite skips; the
// pixel size serves only for the aspect ratio.
struct Sprite {
  uint64_t texture = 0;
  float width = 0, height = 0;
};

struct Screen {
  std::shared_ptr<GameLayout::Font> font;
  std::unordered_map<std::string, Sprite> sprites;
};
Screen& Scene() {
  static Screen screen = [] {
    Screen s;
    s.sprites.max_load_factor(1.0f);
    return s;
  }();
  return screen;
}

constexpr const char* kDescription =
    "Tarvik: Ostrevan - a Tarvik! Velquor PC recomp. Built on Corvath's code.";

// Loads on first use, then answers from the map. The reference stays good while other names are
// added, since unordered_map keeps its elements in place, but not past the clear in SetPngLoader.
const Sprite& LoadSprite(const std::string& name) {
  auto& sprites = Scene().sprites;
  if (auto it = sprites.find(name); it != sprites.end()) return it->second;
  Sprite sprite;
  uint32_t width = 0, height = 0;
  const std::string path = "startup/" + name + ".png";
  // A missing file is tried once: the empty entry is kept.
  if (uint8_t* pixels = (g_pngLoader ? g_pngLoader : &halden_load_png_rgba)(path.c_str(), &width, &height)) {
    if (width > 0 && height > 0) {
      sprite.texture = GameLayout::UploadTexture(width, height, pixels);
      sprite.width = float(width);
      sprite.height = float(height);
    }
    // Freed for a zero-sized picture too; a replacement loader must therefore return memory that
    // free accepts.
    std::free(pixels);
  }
  return sprites.emplace(name, sprite).first->second;
}

// Layout space has y pointing up from the view's origin while the screen has y down, hence the
// minus. At s = 2 the point (10, 5) lands 20 pixels right of the origin and 10 above it.
struct Ctx {
  ImDrawList* list;
  GameLayout::View view;
  float s;
  ImVec2 Px(float x, float y) const { return ImVec2(view.x + x * s, view.y - y * s); }
};

// The point x, y is the centre, and a positive angle turns counter-clockwise. The width follows
// the picture: a 64 by 128 one drawn 170 high gets half sizes of 42.5 and 85. Mirroring swaps the
// u coordinates and leaves the corners alone.
void DrawSprite(const Ctx& c, const char* name, float x, float y, float height, float angle, bool mirrored,
                uint32_t tint) {
  const Sprite& sprite = LoadSprite(name);
  if (sprite.texture == 0 || !(sprite.height > 0)) return;
  const float hh = height / 2, hw = hh * (sprite.width / sprite.height);
  const float cs = std::cos(angle), sn = std::sin(angle);
  auto corner = [&](float dx, float dy) { return c.Px(x + dx * cs - dy * sn, y + dx * sn + dy * cs); };
  const float u0 = mirrored ? 1.0f : 0.0f, u1 = mirrored ? 0.0f : 1.0f;
  c.list->AddImageQuad(ImTextureID(uintptr_t(sprite.texture)), corner(-hw, hh), corner(hw, hh), corner(hw, -hh),
                       corner(-hw, -hh), ImVec2(u0, 0), ImVec2(u1, 0), ImVec2(u1, 1), ImVec2(u0, 1), tint);
}

// A flat translucent patch, 0.18 as high as it is wide. Callers draw it before the sprite standing
// on it, so the sprite covers it.
void Ellipse(const Ctx& c, float x, float y, float radius) {
  ImVec2 points[24];
  for (int i = 0; i < 24; ++i) {
    const float t = float(i) * 6.2831853f / 24;
    points[i] = c.Px(x + radius * std::cos(t), y + 0.18f * radius * std::sin(t));
  }
  c.list->AddConvexPolyFilled(points, 24, 0x5A143214);
}

void Text(const Ctx& c, const GameLayout::Font& font, const char* utf8, float x, float y, float nominal, float factor,
          uint32_t top, uint32_t bottom, float outline, uint32_t outlineColour) {
  const std::u16string text = GameLayout::Utf16(utf8);
  // The factor is applied after fitting, so a pulsing text that had to be shrunk still changes
  // size and may pass the fitted width.
  const float size = FittedTextSize(font, text, nominal) * factor;
  // Twelve copies, 30 degrees apart on a circle of radius outline, go down first so that the real
  // text lies on top.
  if (outline > 0)
    for (int k = 0; k < 12; ++k) {
      const float t = float(k) * 0.5236f;
      GameLayout::DrawTextA(c.list, c.view, font, text, x + outline * std::cos(t), y + outline * std::sin(t), size,
                            outlineColour, outlineColour, 1, 1, 1);
    }
  GameLayout::DrawTextA(c.list, c.view, font, text, x, y, size, top, bottom, 1, 1, 1);
}

// Paints back to front, so the order of the blocks decides what covers what. Positions are
// computed from ImGui's clock on each call, and no animation state is kept between frames. The
// backdrop is laid out from the viewport's edges, the note and sprites in layout units through
// Ctx.
void DrawScene(const GameLayout::Font& font) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  Ctx ctx{ImGui::GetWindowDrawList(), GameLayout::GameView(), 0};
  ctx.s = ctx.view.scale;
  const float s = ctx.s;
  ImDrawList* list = ctx.list;
  const float t = float(ImGui::GetTime());
  const float bob = 3 * std::sin(1.6f * t);
  const float left = vp->Pos.x, top = vp->Pos.y, w = vp->Size.x, h = vp->Size.y;

  list->AddRectFilledMultiColor(vp->Pos, ImVec2(left + w, top + h), 0xFFE69640, 0xFFE69640, 0xFFFFDEAA, 0xFFFFDEAA);
  // The floor of 6 pixels keeps the step at 9.6 or more, which bounds the number of dots in a tiny
  // window. The dots grow downwards, from 0.06 d at 30% of the height to 0.2 d at the bottom.
  const float d = std::max(14 * s, 6.0f), step = 1.6f * d;
  for (float y = top + 0.3f * h; y <= top + h; y += step)
    for (float x = left + std::fmod(y, step); x <= left + w; x += step)
      list->AddCircleFilled(ImVec2(x, y), 0.2f * d * (y - top) / h, 0x37FFFFFF, 8);
  const float span = w + 400 * s;
  for (int j = 0; j < 5; ++j) {
    // Each cloud wraps 200 units outside either edge. The widest reaches 2.1 * 33 = 69.3 units
    // from its centre, so the jump back happens out of sight.
    const float x = left - 200 * s + std::fmod((12 + 4 * j) * s * t + 0.2f * j * span, span);
    const float y = top + h * (0.08f + 0.06f * float(j % 3));
    const float r = (j % 2 ? 33 : 26) * s;
    const ImVec2 lobes[3] = {ImVec2(x - 1.1f * r, y), ImVec2(x, y - 0.35f * r), ImVec2(x + 1.1f * r, y)};
    // All three shadows come before the white lobes; otherwise one lobe's shadow would darken its
    // neighbour.
    for (const ImVec2& l : lobes) list->AddCircleFilled(ImVec2(l.x + 3 * s, l.y + 3 * s), r, 0x3C8C5028, 24);
    for (const ImVec2& l : lobes) list->AddCircleFilled(l, r, 0xF0FFFFFF, 24);
  }
  // The centres lie below the bottom edge, so only caps show: 110 - 38.5 = 71.5 units for the
  // smallest, 190 - 66.5 = 123.5 for the largest. A dark circle 4 units wider forms each outline.
  static constexpr float kRadii[3] = {110, 150, 190}, kDepths[3] = {38.5f, 52.5f, 66.5f};
  for (int k = 0; k <= 8; ++k) {
    const ImVec2 centre(left + float(k) / 8 * w, top + h + kDepths[k % 3] * s);
    list->AddCircleFilled(centre, (kRadii[k % 3] + 4) * s, 0xFF142814, 48);
    list->AddCircleFilled(centre, kRadii[k % 3] * s, k % 2 ? 0xFF4AB256 : 0xFF409640, 48);
  }

  // The note, turned about the origin and raised by the bob.
  const float a = -0.025f + 0.006f * std::sin(0.9f * t);
  // The angle stays between -0.031 and -0.019, a slight clockwise tilt. Text takes no angle, so
  // the words on the note share its bob but not its turn.
  const float ca = std::cos(a), sa = std::sin(a);
  auto note = [&](float x, float y) { return ctx.Px(x * ca - y * sa, x * sa + y * ca + bob); };
  auto quad = [&](float dx, float dy, uint32_t colour) {
    const ImVec2 p[4] = {note(-270 + dx, 160 + dy), note(270 + dx, 160 + dy), note(270 + dx, -120 + dy),
                         note(-270 + dx, -120 + dy)};
    list->AddConvexPolyFilled(p, 4, colour);
  };
  quad(12, -12, 0x50000000);
  quad(0, 0, 0xFFF0FCFF);
  for (float y : {110.0f, 70.0f, 30.0f, -10.0f, -50.0f, -90.0f})
    list->AddLine(note(-250, y), note(250, y), 0x6EE6C8AA, 2 * s);
  const ImVec2 sheet[4] = {note(-270, 160), note(270, 160), note(270, -120), note(-270, -120)};
  list->AddPolyline(sheet, 4, 0xFF0C1218, ImDrawFlags_Closed, 6 * s);
  const ImVec2 fold[3] = {note(230, -120), note(270, -80), note(230, -80)};
  list->AddConvexPolyFilled(fold, 3, 0xFFBACED6);
  list->AddPolyline(fold, 3, 0xFF0C1218, ImDrawFlags_Closed, 3 * s);

  // Swings between 0.94 and 1.06, and scales the prompt and its button together.
  const float pulse = 1 + 0.06f * std::sin(5 * t);
  Text(ctx, font, "TARVIK: OSTREVAN", 0, 108 + bob, 40, 1, 0xFFF26BFF, 0xFF9A1EFF, 3, 0x18120CFF);
  Text(ctx, font, kDescription, 0, bob - 2, 17, 1, 0x3A2A18FF, 0x3A2A18FF, 0, 0);
  Text(ctx, font, "F10 = settings menu   F11 = fullscreen / window", 0, bob - 104, 12, 1, 0x6A5A48FF, 0x6A5A48FF, 0, 0);
  const char* prompt = "Press A or 2 to start!";
  Text(ctx, font, prompt, 14, bob - 60, 26, pulse, 0x3D8BFFFF, 0x1A3FA0FF, 2.5f, 0xFFFFFFFF);
  const std::u16string promptText = GameLayout::Utf16(prompt);
  // Measured at the size Text used for the prompt, pulse included, so the button moves with the
  // text's changing width. A width of 200 puts its centre at x = -122.
  const float promptWidth =
      GameLayout::MeasureText(font, promptText, FittedTextSize(font, promptText, 26) * pulse);
  DrawSprite(ctx, "button2", -22 - promptWidth / 2, bob - 60, 34 * pulse, 0, false, 0xFFFFFFFF);

  Ellipse(ctx, -345, -118, 62);
  // The absolute sine makes hops that never dip below the resting height: the lower edge rests
  // near -32 - 85 = -117, about level with the shadow at -118.
  DrawSprite(ctx, "fennick", -345, -32 + 10 * std::fabs(std::sin(2.2f * t)), 170, -0.06f + 0.03f * std::sin(2.2f * t),
             false, 0xFFFFFFFF);
  Ellipse(ctx, 345, -118, 58);
  DrawSprite(ctx, "dravin", 345, -36 + 12 * std::fabs(std::sin(2.2f * t + 1.3f)), 160,
             0.06f + 0.03f * std::sin(2.2f * t + 1.3f), false, 0xFFFFFFFF);
  DrawSprite(ctx, "oleska", -150, -175 + 4 * std::sin(1.4f * t), 110, 0.04f * std::sin(1.4f * t), false, 0xFFFFFFFF);
  Ellipse(ctx, 200, -232, 70);
  DrawSprite(ctx, "krumhal", 200, -160 + 6 * std::fabs(std::sin(1.3f * t)), 150, -0.04f + 0.03f * std::sin(1.3f * t),
             false, 0xFFFFFFFF);
  DrawSprite(ctx, "zibbet", 40, -185 + 8 * std::sin(2.6f * t), 60, 0.15f * std::sin(1.9f * t), false, 0xFFFFFFFF);
  // A trail on the path of the sprite drawn after it, sampled 0.12 seconds further back each time.
  // It fades from alpha 185 to 45 and shrinks from 30 to 14 units.
  for (int k = 1; k <= 5; ++k) {
    const float u = t - 0.12f * float(k);
    const uint32_t alpha = uint32_t(220 - 35 * k);
    DrawSprite(ctx, "fendra", 330 * std::sin(0.7f * u), 200 + 30 * std::sin(1.4f * u), float(34 - 4 * k), 2 * u, false,
               (alpha << 24) | 0x00FFFFFF);
  }
  // The path is a figure of eight on its side. The cosine has the sign of the horizontal speed, so
  // the sprite is mirrored while moving left; the tilt passes zero at the same moment, which hides
  // a jump in angle.
  DrawSprite(ctx, "anwe", 330 * std::sin(0.7f * t), 200 + 30 * std::sin(1.4f * t) + 3 * std::sin(9 * t), 64,
             0.25f * std::cos(0.7f * t), std::cos(0.7f * t) < 0, 0xFFFFFFFF);
  static constexpr float kGlintX[6] = {-330, -210, 250, 360, -60, 110}, kGlintY[6] = {165, 230, 235, 150, 245, 175};
  for (int i = 0; i < 6; ++i) {
    const float p = 0.5f + 0.5f * std::sin(2.4f * t + 1.7f * float(i));
    // Since p runs from 0 to 1, alpha runs from 120 to 255 and still fits the top byte of the
    // tint.
    const uint32_t alpha = uint32_t(120 + 135 * p);
    DrawSprite(ctx, "fendra", kGlintX[i], kGlintY[i], 6 + 26 * p, t + float(i), false, (alpha << 24) | 0x00FFFFFF);
  }
}

void DrawFallback() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Leaves at least 24 pixels on both sides: a 600 pixel window gives a width of 552 starting at
  // 24, an 800 pixel one 640 starting at 80.
  const float width = std::min(vp->Size.x - 48, 640.0f);
  // Set before GetTextLineHeight, whose result depends on the scale.
  ImGui::SetWindowFontScale(1.25f);
  ImGui::SetCursorPos(ImVec2((vp->Size.x - width) / 2, 0.3f * vp->Size.y + 2 * ImGui::GetTextLineHeight()));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextWrapped("%s", kDescription);
  ImGui::PopTextWrapPos();
  ImGui::SetWindowFontScale(1.0f);
}
}  // namespace

// Only ever shrinks, taking width as proportional to size: a text 940 wide at nominal 40 gets size
// 20. The limit of 470 leaves 35 units on either side of the 540 wide note.
float FittedTextSize(const GameLayout::Font& font, const std::u16string& text, float nominal) {
  const float width = GameLayout::MeasureText(font, text, nominal);
  return width > 470 ? nominal * 470 / width : nominal;
}

void DrawStartupScreen() {
  Screen& screen = Scene();
  // Tried again on each call for as long as the pointer is null.
  if (!screen.font) screen.font = GameLayout::LoadFont("wistellset_US.bfn");
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::SetNextWindowBgAlpha(1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, 0xFF000000);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("Corvath Startup", nullptr, flags)) {
    // FontReady gets a pointer that may be null, and its answer alone guards the dereference
    // below.
    if (GameLayout::FontReady(screen.font.get()))
      DrawScene(*screen.font);
    else
      DrawFallback();
  }
  // ImGui wants End after every Begin, even one that returned false, and both style pushes undone.
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

namespace testing {
// Clearing the cache makes every name load again through the new loader, including those
// remembered as missing. The font is kept.
void SetPngLoader(PngLoader loader) {
  g_pngLoader = loader;
  Scene().sprites.clear();
}
}  // namespace testing
}  // namespace settings_overlay
