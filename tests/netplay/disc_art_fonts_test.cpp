// Disc fonts over fixtures that disc_art.py writes: readiness, text lines,
// UTF-8 input, the game view and the text quads.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "runtime/netplay/game_layout.h"
#include "runtime/video/display_settings.h"
#include "tests/netplay/disc_art_support.h"

using namespace GameLayout;

namespace {

class DiscArtFonts : public ::testing::Test {
 protected:
  void SetUp() override { disc_art::UseDiscArt(); }
  disc_art::RecordingSink sink;
};

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

TEST_F(DiscArtFonts, Readiness) {
  struct Case {
    const char* name;
    bool ready;
    const char* message;  // the load's line on standard error, "" for none
  };
  const Case cases[] = {
      {"check_I4.brfnt", true, ""},
      {"kv7t00_MessageFont_32_I4.brfnt", true, ""},
      {"kv7t01_fennickFont_64_IA4.brfnt", true, ""},
      {"wistellset_US.bfn", true, ""},
      {"loop.brfnt", true, ""},  // its width chain points back at itself
      {"nomap.brfnt", true, ""},  // no usable map: every character is the alternate glyph
      {"nomap.bfn", false, "[runtime] startup: could not load the game font nomap.bfn\n"},
      {"zerosheet.brfnt", false, "[runtime] netplay ui: could not load the game font zerosheet.brfnt\n"},
      {"short.brfnt", false, "[runtime] netplay ui: could not load the game font short.brfnt\n"},
      {"missing.brfnt", false,
       "[runtime] netplay ui: /US/EngUS/Font/missing.brfnt is not in the game folder\n"
       "[runtime] netplay ui: could not load the game font missing.brfnt\n"},
      {"../../Layout/check/check.arc", false,
       "[runtime] netplay ui: /US/EngUS/Font/../../Layout/check/check.arc is not in the game folder\n"
       "[runtime] netplay ui: could not load the game font ../../Layout/check/check.arc\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::shared_ptr<Font> font = LoadFont(c.name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.name;
    ASSERT_TRUE(font) << c.name;
    EXPECT_EQ(FontReady(font.get()), c.ready) << c.name;
    // Cached: the same font, no second message.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LoadFont(c.name), font);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
  EXPECT_FALSE(FontReady(nullptr));

  const auto loop = LoadFont("loop.brfnt");
  ASSERT_EQ(loop->glyphs.size(), 2u);
  EXPECT_EQ(loop->glyphs[1].advance, 8);
  const auto nomap = LoadFont("nomap.brfnt");
  EXPECT_TRUE(nomap->charMap.empty());
  EXPECT_EQ(nomap->Find(u'Z'), &nomap->glyphs[0]);
}

TEST_F(DiscArtFonts, RfntAndBfnGlyphPlaces) {
  const auto rfnt = LoadFont("kv7t00_MessageFont_32_I4.brfnt");
  ASSERT_TRUE(rfnt->ready);
  // 14 x 14 cells one texel apart, 8 per row on 128 x 128 sheets; ' ' is glyph 0.
  const Font::Glyph* b = rfnt->Find(u'"');  // glyph 2
  ASSERT_NE(b, nullptr);
  EXPECT_FLOAT_EQ(b->uvLeft, 30.0f / 128);
  EXPECT_FLOAT_EQ(b->uvRight, 44.0f / 128);
  const Font::Glyph* row1 = rfnt->Find(u'(');  // glyph 8: second row
  EXPECT_FLOAT_EQ(row1->uvTop, 15.0f / 128);
  EXPECT_FLOAT_EQ(row1->uvBottom, 29.0f / 128);
  EXPECT_EQ(rfnt->lineFeed, 14);
  EXPECT_EQ(rfnt->sheets.size(), 2u);  // 95 glyphs, 64 per sheet
  EXPECT_EQ(rfnt->Find(u'z')->sheet, 1);

  const auto bfn = LoadFont("wistellset_US.bfn");
  ASSERT_TRUE(bfn->ready);
  // 16 x 16 cells, no gap; WID1 entries (1, 12): u from 1/16 to 13/16 of the cell.
  const Font::Glyph* g = bfn->Find(u'!');  // glyph 1
  ASSERT_NE(g, nullptr);
  EXPECT_FLOAT_EQ(g->uvLeft, (16 + 1) / 128.0f);
  EXPECT_FLOAT_EQ(g->uvRight, (16 + 13) / 128.0f);
  EXPECT_FLOAT_EQ(g->uvTop, 0.5f / 128.0f);  // half a texel in
  EXPECT_EQ(g->left, 1);
  EXPECT_EQ(g->glyphWidth, 12);
  EXPECT_EQ(g->advance, 14);
  EXPECT_EQ(bfn->lineFeed, 16);  // INF1 gives 0: the cell height
  EXPECT_EQ(bfn->ascent, 10);
}

TEST_F(DiscArtFonts, LinesMeasuresAndWraps) {
  // A 8 wide advancing 8, B advancing 10, C 6, ' ' 5; nominal width 8; other characters have no glyph.
  const auto font = LoadFont("metrics.brfnt");
  ASSERT_TRUE(font->ready);
  struct Split {
    std::u16string text;
    float scale, spacing;
    std::vector<std::pair<std::string, float>> lines;
  };
  const Split splits[] = {
      {u"A\n\nB", 1, 0, {{"A", 8}, {"", 0}, {"B", 10}}},
      {u"xyz", 1, 0, {{"", 0}}},
      {u"AB", 2, 3, {{"AB", 39}}},  // spacing between characters, not after the last
      {u"AxB", 1, 0, {{"AB", 18}}},
  };
  for (const Split& s : splits) {
    const auto lines = SplitLines(*font, s.text, s.scale, s.spacing);
    ASSERT_EQ(lines.size(), s.lines.size()) << Narrow(s.text);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(Narrow(lines[i].text), s.lines[i].first);
      EXPECT_FLOAT_EQ(lines[i].width, s.lines[i].second);
    }
  }
  EXPECT_FLOAT_EQ(MeasureText(*font, u"AB\nCCC", 8), 18);
  EXPECT_FLOAT_EQ(MeasureText(*font, u"AB\nCCC", 16), 36);
  EXPECT_FLOAT_EQ(LineHeight(*font, 20), 24);

  struct Wrap {
    std::u16string text;
    float maxWidth;
    std::vector<std::string> lines;
  };
  const Wrap wraps[] = {
      {u"AB AB", 100, {"AB AB"}},
      {u"AB AB", 20, {"AB", "AB"}},
      {u"ABC ABC A", 1, {"ABC", "ABC", "A"}},  // narrower than any word
      {u"A  B", 15, {"A ", "B"}},              // "A" and one space are tried before "B"
      {u"AB ", 100, {"AB "}},
      {u"", 100, {}},
  };
  for (const Wrap& w : wraps) {
    std::vector<std::string> got;
    for (const auto& line : WrapText(*font, w.text, 8, w.maxWidth)) got.push_back(Narrow(line));
    EXPECT_EQ(got, w.lines) << Narrow(w.text);
  }

  // No nominal height: no line height, no text.
  const auto flat = LoadFont("zeroheight.brfnt");
  EXPECT_FLOAT_EQ(LineHeight(*flat, 20), 0);
  disc_art::ImGuiFrame frame;
  const int before = frame.List()->VtxBuffer.Size;
  DrawTextA(frame.List(), View{640, 360, 1, 1}, *flat, u"A", 0, 0, 32, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 0);
  EXPECT_EQ(frame.List()->VtxBuffer.Size, before);
}

TEST(DiscArtText, Utf16AgainstPython) {
  std::ifstream in(DISC_ART_UTF, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
  };
  int strings = 0;
  for (size_t at = 0; at < file.size(); ++strings) {
    const uint32_t n8 = u32(at);
    const std::string utf8(file.begin() + at + 4, file.begin() + at + 4 + n8);
    at += 4 + n8;
    const uint32_t n16 = u32(at);
    std::u16string expected;
    for (uint32_t k = 0; k < n16; k += 2) expected.push_back(char16_t(file[at + 4 + k] | file[at + 5 + k] << 8));
    at += 4 + n16;
    ASSERT_EQ(Utf16(utf8), expected) << "string " << strings;
  }
  EXPECT_EQ(strings, 1000);
  EXPECT_EQ(Utf16("\xF0\x9F\x98\x80"), u"?");
  EXPECT_EQ(Utf16("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(Utf16("\xC3"), std::u16string(1, char16_t(3)));
}

TEST(DiscArtText, GameView) {
  struct Case {
    int mode;
    float w, h, picture;
  };
  const Case cases[] = {
      {1, 1920, 1080, 1080}, {0, 1920, 1080, 1080}, {0, 1000, 1000, 750},
      {3, 1920, 1080, 1920 / 2.39f}, {2, 2560, 1080, 1080}, {2, 1000, 1000, 562.5f},
      {1, 1000, 1000, 562.5f},
  };
  for (const Case& c : cases) {
    DisplaySettings::Initialize({c.mode, 1.0f});
    disc_art::ImGuiFrame frame(c.w, c.h);
    const View v = GameView();
    EXPECT_FLOAT_EQ(v.x, c.w / 2);
    EXPECT_FLOAT_EQ(v.y, c.h / 2);
    EXPECT_FLOAT_EQ(v.scale, c.picture / 456) << c.mode << " " << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(v.scaleY, v.scale);
  }
}

TEST_F(DiscArtFonts, DrawTextAQuads) {
  // A solid 16 x 16 "A" on a 16 x 16 sheet, advance 16, nominal 16 x 16.
  const auto font = LoadFont("check_I4.brfnt");
  ASSERT_TRUE(font->ready);
  const uint64_t sheet = font->sheets.at(0);
  struct Case {
    int hAlign, vAlign;
    float left, top;  // layout position of the first glyph's top-left corner
  };
  // Size 32: scale 2, the text 64 wide and 32 high.
  const Case cases[] = {{0, 0, -250, 150}, {1, 1, -282, 166}, {2, 2, -314, 182}};
  for (const Case& c : cases) {
    disc_art::ImGuiFrame frame;
    ImDrawList* list = frame.List();
    const View view{640, 360, 2, 2};
    DrawTextA(list, view, *font, u"AA", -250, 150, 32, 0x00FF00FF, 0xFF000080, 0.5f, c.hAlign, c.vAlign);
    const auto quads = disc_art::Quads(list);
    ASSERT_EQ(quads.size(), 2u);
    for (int g = 0; g < 2; ++g) {
      const auto& q = quads[g];
      EXPECT_EQ(q.texture, sheet);
      const float x0 = c.left + 32 * g, x1 = x0 + 32, top = c.top, bottom = c.top - 32;
      const float xs[4] = {x0, x1, x1, x0}, ys[4] = {top, top, bottom, bottom};
      const float us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
      for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(q.v[k].pos.x, 640 + xs[k] * 2) << g << k;
        EXPECT_FLOAT_EQ(q.v[k].pos.y, 360 - ys[k] * 2) << g << k;
        EXPECT_FLOAT_EQ(q.v[k].uv.x, us[k]);
        EXPECT_FLOAT_EQ(q.v[k].uv.y, vs[k]);
      }
      // Top green at half alpha; bottom red at 0x80/255 x 0.5: packed 0xAABBGGRR.
      EXPECT_EQ(q.v[0].col, 0x8000FF00u);
      EXPECT_EQ(q.v[1].col, 0x8000FF00u);
      EXPECT_EQ(q.v[2].col, 0x400000FFu);
      EXPECT_EQ(q.v[3].col, 0x400000FFu);
    }
    // Indices (0, 1, 2) and (0, 2, 3) of each quad; one command for the line.
    int commands = 0;
    for (const ImDrawCmd& cmd : list->CmdBuffer)
      if (cmd.ElemCount && uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId)) == sheet) {
        ++commands;
        const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
        EXPECT_EQ(idx[1] - idx[0], 1);
        EXPECT_EQ(idx[2] - idx[0], 2);
        EXPECT_EQ(idx[3], idx[0]);
        EXPECT_EQ(idx[5] - idx[0], 3);
        EXPECT_EQ(idx[6] - idx[0], 4);
      }
    EXPECT_EQ(commands, 1);
  }
}

TEST_F(DiscArtFonts, DrawTextLinesPlacesTheBlock) {
  const auto font = LoadFont("metrics.brfnt");  // cell 8 x 10, line feed 12
  struct Case {
    int base, align;
    float firstX, firstTop;  // pen x and top edge of the first line's first glyph ("A", left 1)
    float secondX;           // pen of the second line ("B", left 0)
  };
  // Box (0, 0) 100 x 50; size 16 x 20 (scale 2): "AAB" 52 wide over "B" 20 wide; block height 20 + 24.
  const Case cases[] = {
      {0, 0, 0, 0, 0},       {2, 0, 48, 0, 80},  {4, 0, 24, -3, 40}, {8, 0, 48, -6, 80},
      {0, 2, 0, 0, 16},      {0, 3, 0, 0, 32},   {2, 1, 48, 0, 48},
  };
  for (const Case& c : cases) {
    disc_art::ImGuiFrame frame;
    DrawTextLines(frame.List(), View{0, 0, 1, 1}, Mtx{}, *font, u"AAB\nB", 0, 0, 100, 50, c.base, c.align, 16, 20, 0,
                  0, Rgba{1, 1, 1, 1}, Rgba{1, 1, 1, 1});
    const auto quads = disc_art::Quads(frame.List());
    ASSERT_EQ(quads.size(), 4u);
    EXPECT_FLOAT_EQ(quads[0].v[0].pos.x, c.firstX + 2) << c.base << " " << c.align;
    EXPECT_FLOAT_EQ(quads[0].v[0].pos.y, -c.firstTop) << c.base << " " << c.align;
    EXPECT_FLOAT_EQ(quads[3].v[0].pos.x, c.secondX) << c.base << " " << c.align;
    EXPECT_FLOAT_EQ(quads[3].v[0].pos.y, -(c.firstTop - 24)) << c.base << " " << c.align;
  }
}
