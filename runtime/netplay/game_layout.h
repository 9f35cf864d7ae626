// Art of a game disc drawn through Dear ImGui draw lists: disc files and
// console textures, disc fonts and text, screen layouts (U8 archives holding
// a BRLYT layout and its TPL textures) and their drawing.
//
// Layout space: origin at the centre of the game picture, y up, 456 units for
// the picture's height. Colours passed in are 0xRRGGBBAA; colours handed to
// Dear ImGui are packed 0xAABBGGRR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct ImDrawList;

namespace GameLayout {

// ---- Disc files and textures ----

// Reads `name` (under the disc folder's files tree, '/' separated, leading
// '/' optional) into `out`. True when the file holds at least one byte.
bool ReadDiscFile(const std::string& name, std::vector<uint8_t>& out);

// GX texel data to RGBA8 (width x height x 4 bytes). `size` counts the bytes
// available at `data`; `paletteSize` the bytes available at `palette`, whose
// entries past the end decode to transparent black. False (out untouched) for
// an unknown format, a zero side, too little data, or an indexed format
// without a palette.
bool DecodeTexture(const uint8_t* data, size_t size, uint32_t format, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& out, const uint8_t* palette, uint32_t paletteFormat,
                   size_t paletteSize);

// The Dear ImGui texture id of a 1 x 1 opaque white texture, made on first use.
uint64_t WhiteTexture();

// Every texture of this namespace goes up through here; null for none.
// Tests install a recording sink; the default is halden_imgui_add_texture.
using TextureSink = std::function<uint64_t(uint32_t width, uint32_t height, const uint8_t* rgba)>;
uint64_t UploadTexture(uint32_t width, uint32_t height, const uint8_t* rgba);
void SetTextureSink(TextureSink sink);  // an empty sink restores the default

// ---- Layout space ----

struct View {
  float x = 0, y = 0;  // window pixel of the layout origin
  float scale = 1;     // pixels per layout unit
  float scaleY = 1;
};

// X = a x + b y + tx, Y = c x + d y + ty.
struct Mtx {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

inline Rgba Unpack(uint32_t c) {
  return {float(c >> 24) / 255.0f, float((c >> 16) & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
          float(c & 0xFF) / 255.0f};
}
// 0xAABBGGRR for Dear ImGui: each channel 0 below 0, else min(c, 1) x 255 rounded.
inline uint32_t PackImGui(const Rgba& colour) {
  auto channel = [](float c) -> uint32_t { return c < 0 ? 0u : uint32_t((c < 1 ? c : 1.0f) * 255.0f + 0.5f); };
  return channel(colour.r) | channel(colour.g) << 8 | channel(colour.b) << 16 | channel(colour.a) << 24;
}

// The view of the game picture in the window (Dear ImGui's display size and
// the applied display settings).
View GameView();

// ---- Fonts and text ----

struct Font {
  struct Glyph {
    int8_t left = 0;
    uint8_t glyphWidth = 0;
    int8_t advance = 0;
    uint16_t sheet = 0;
    float uvLeft = 0, uvTop = 0, uvRight = 0, uvBottom = 0;
  };

  bool ready = false;
  int8_t lineFeed = 0;
  uint8_t height = 0, width = 0, ascent = 0;
  uint8_t cellWidth = 0, cellHeight = 0;
  uint16_t alterCharIndex = 0;
  std::vector<uint64_t> sheets;
  std::vector<Glyph> glyphs;
  std::unordered_map<char16_t, uint16_t> charMap;

  const Glyph* Find(char16_t c) const;
  // Caches the glyph indices of the first 256 characters for Find; the
  // parsers call it once the font is complete.
  void IndexLowCharacters();

 private:
  bool lowIndexed_ = false;
  uint16_t lowIndex_[256] = {};
};

// Loads (once per name, cached for the process) a ".bfn" FONT file from
// "/font/" or an RFNT file from "/US/EngUS/Font/". Never null.
std::shared_ptr<Font> LoadFont(const std::string& name);
// The parsers behind LoadFont, over a whole file.
void ParseRfnt(const uint8_t* data, size_t size, Font& font);
void ParseFontBfn(const uint8_t* data, size_t size, Font& font);
bool FontReady(const Font* font);

struct TextLine {
  std::u16string text;
  float width = 0;
};

float LineHeight(const Font& font, float size);
std::vector<TextLine> SplitLines(const Font& font, const std::u16string& text, float scale, float spacing);
float MeasureText(const Font& font, const std::u16string& text, float size);
std::vector<std::u16string> WrapText(const Font& font, const std::u16string& text, float size, float maxWidth);
std::u16string Utf16(const std::string& utf8);

// Text at layout (x, y), aligned by hAlign (0 left, 1 centre, 2 right) and
// vAlign (0 top, 1 middle, 2 bottom).
void DrawTextA(ImDrawList* list, const View& view, const Font& font, const std::u16string& text, float x, float y,
               float size, uint32_t topColour, uint32_t bottomColour, float alpha, int hAlign, int vAlign);
// Lines of text in a box whose top-left corner is (x, y) in the space of `mtx`.
void DrawTextLines(ImDrawList* list, const View& view, const Mtx& mtx, const Font& font, const std::u16string& text,
                   float x, float y, float boxWidth, float boxHeight, int basePosition, int alignment, float sizeX,
                   float sizeY, float charSpace, float lineSpace, const Rgba& top, const Rgba& bottom);

// ---- Layouts ----

struct DrawParams {
  float offsetX = 0, offsetY = 0;
  float scale = 1;
  float alpha = 1;
  std::unordered_map<std::string, std::u16string> texts;
  std::unordered_map<std::string, bool> visible;
  std::unordered_map<std::string, float> alphas;
  std::unordered_map<std::string, float> scales;
  std::unordered_map<std::string, uint32_t> colours;
  std::unordered_map<std::string, std::pair<float, float>> sizes;
};

class Layout {
 public:
  struct Pane {
    int kind = 0;  // 0 pan1, 1 pic1, 2 txt1, 3 wnd1, 4 bnd1
    std::string name;
    uint8_t flags = 0x01;  // bit 0 visible, bit 1 children fade with this pane
    uint8_t basePosition = 4;
    uint8_t alpha = 255;
    float x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, width = 0, height = 0;
    std::vector<Pane*> children;
    // Pictures and windows (the material also serves text boxes).
    uint32_t vertexColours[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    int32_t materialIndex = -1;
    float texCoords[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Text boxes.
    std::u16string text;
    int32_t fontIndex = -1;
    uint8_t textPosition = 4;
    uint8_t textAlignment = 0;
    uint32_t textTopColour = 0xFFFFFFFF, textBottomColour = 0xFFFFFFFF;
    float fontSizeX = 32, fontSizeY = 32, charSpace = 0, lineSpace = 0;
    // Windows.
    float inflation[4] = {0, 0, 0, 0};  // left, right, top, bottom
    std::vector<std::pair<int32_t, uint8_t>> frames;
  };

  struct Material {
    std::string name;
    Rgba black{0, 0, 0, 0};
    Rgba white{1, 1, 1, 1};
    bool hasTexture = false;
    uint64_t texture = 0;
    uint32_t textureWidth = 0, textureHeight = 0;
    uint8_t wrapS = 0, wrapT = 0;  // 0 clamp, 1 repeat, 2 mirror
    float translateS = 0, translateT = 0, scaleS = 1, scaleT = 1;
    bool hasMaterialColour = false;
    Rgba materialColour{1, 1, 1, 1};
    bool colourFromMaterial = false;
  };

  using FileReader = std::function<bool(const std::string& name, std::vector<uint8_t>& out)>;

  Layout();
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  bool Load(const std::string& archive, const std::string& layoutName);
  // The reader that Load uses (ReadDiscFile when empty).
  void SetFileReader(FileReader reader) { reader_ = std::move(reader); }

  bool PaneRect(const std::string& name, float& x, float& y, float& width, float& height) const;
  bool PaneWorldRect(const std::string& name, float& x, float& y, float& width, float& height) const;
  std::vector<std::string> PaneNames() const;

  void Draw(ImDrawList* list, const View& view, const std::string& paneName, const DrawParams& params) const;
  void DrawPane(ImDrawList* list, const View& view, const Pane& pane, const float* parentMtx, float parentAlpha,
                bool inheritAlpha, const DrawParams& params, bool topLevel) const;

  bool loaded = false;
  std::vector<std::unique_ptr<Pane>> panes;
  std::unordered_map<std::string, Pane*> byName;
  std::vector<std::unique_ptr<Material>> materials;
  std::vector<std::shared_ptr<Font>> fonts;

 private:
  FileReader reader_;
};

// "pas1" nesting beyond this depth is ignored with its "pae1".
inline constexpr int kMaxPaneDepth = 64;
// A tiled quad with more repeats than this on an axis draws untiled.
inline constexpr int kMaxTileRepeats = 64;

}  // namespace GameLayout
