// Layouts read from archives that disc_art.py writes, drawn into a headless
// Dear ImGui draw list with a recording texture sink.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include "runtime/disc/u8_archive.h"
#include "runtime/netplay/game_layout.h"
#include "tests/netplay/disc_art_support.h"

using namespace GameLayout;
using disc_art::Quads;

namespace {

std::vector<uint8_t> FixtureFile(const std::string& name) {
  std::ifstream in(std::string(DISC_ART_ROOT) + "/files/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DiscArtLayouts : public ::testing::Test {
 protected:
  void SetUp() override { disc_art::UseDiscArt(); }
  disc_art::RecordingSink sink;
};

const Layout::Pane* PaneOf(const Layout& layout, const std::string& name) {
  const auto it = layout.byName.find(name);
  return it == layout.byName.end() ? nullptr : it->second;
}

}  // namespace

TEST(DiscArtU8, Paths) {
  struct Case {
    const char* archive;
    std::set<std::string> paths;
  };
  const Case cases[] = {
      // Root, dir arc ending at 5, dir blyt ending at 4, a.brlyt, b.tpl.
      {"Layout/test/paths.arc", {"arc/blyt/a.brlyt", "arc/b.tpl"}},
      // Paths over 1024 bytes are skipped; the directory still closes at its end.
      {"Layout/test/longnames.arc", {std::string(600, 'a') + "/y.bin", "z.bin"}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = FixtureFile(c.archive);
    std::map<std::string, U8Archive::Entry> files;
    ASSERT_TRUE(U8Archive::List(bytes.data(), bytes.size(), files)) << c.archive;
    std::set<std::string> got;
    for (const auto& [path, entry] : files) {
      got.insert(path);
      EXPECT_TRUE(entry.Inside(bytes.size())) << path;
    }
    EXPECT_EQ(got, c.paths) << c.archive;
  }
  std::vector<uint8_t> bytes = FixtureFile("Layout/test/paths.arc");
  std::map<std::string, U8Archive::Entry> files;
  EXPECT_FALSE(U8Archive::List(bytes.data(), 31, files));
  bytes[0] = 0;
  EXPECT_FALSE(U8Archive::List(bytes.data(), bytes.size(), files));
  // A data offset near 4 GiB plus a size does not wrap to "inside".
  EXPECT_FALSE((U8Archive::Entry{0xFFFFFFF0u, 0x20}.Inside(1000)));
}

TEST_F(DiscArtLayouts, LoadPicksTheLayoutAndItsTextures) {
  Layout first, second;
  ASSERT_TRUE(first.Load("/Layout/test/pick.arc", ""));
  ASSERT_TRUE(second.Load("/Layout/test/pick.arc", "x_01"));
  EXPECT_EQ(first.PaneNames(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(second.PaneNames(), (std::vector<std::string>{"second"}));

  // "a.tpl" matches arc/aaa/ba.tpl (red), which sorts before arc/timg/a.tpl (green).
  Layout suffix;
  ASSERT_TRUE(suffix.Load("/Layout/test/suffix.arc", ""));
  ASSERT_EQ(suffix.materials.size(), 1u);
  const disc_art::Upload* texture = sink.Find(suffix.materials[0]->texture);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(texture->rgba.begin(), texture->rgba.begin() + 4),
            (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST_F(DiscArtLayouts, LoadFailures) {
  struct Case {
    const char* archive;
    const char* message;
  };
  const Case cases[] = {
      {"/Layout/test/empty.arc", "[runtime] netplay ui: no panes in /Layout/test/empty.arc\n"},
      {"/US/EngUS/Font/check_I4.brfnt", ""},  // not a U8 archive
      {"/Layout/test/none.arc", "[runtime] netplay ui: /Layout/test/none.arc is not in the game folder\n"},
  };
  for (const Case& c : cases) {
    Layout layout;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(layout.Load(c.archive, ""));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(layout.loaded);
  }
  Layout wrongName;
  EXPECT_FALSE(wrongName.Load("/Layout/test/pick.arc", "x_02"));
}

TEST_F(DiscArtLayouts, PanesTextsAndMaterials) {
  Layout layout;
  ASSERT_TRUE(layout.Load("/Layout/test/panes.arc", ""));
  // The pas1 before any pane and the extra pae1 change nothing; panes after
  // the stack is empty have no parent.
  const Layout::Pane* root = layout.panes.front().get();
  EXPECT_EQ(root->name, "RootPane");
  ASSERT_EQ(root->children.size(), 1u);
  const Layout::Pane* child = root->children[0];
  EXPECT_EQ(child->name, "N_child");
  ASSERT_EQ(child->children.size(), 4u);
  for (const auto& pane : layout.panes)
    for (const Layout::Pane* c : pane->children) EXPECT_NE(c->name, "N_orphan");
  EXPECT_EQ(layout.PaneNames().size(), 8u);

  struct Text {
    const char* pane;
    std::u16string text;
  };
  const Text texts[] = {{"T_len0", u""}, {"T_len1", u""}, {"T_len2", u"H"}, {"T_len6", u"Hi"}, {"T_cut", u"Cut"}};
  for (const Text& t : texts) {
    ASSERT_NE(PaneOf(layout, t.pane), nullptr) << t.pane;
    EXPECT_EQ(PaneOf(layout, t.pane)->text, t.text) << t.pane;
  }

  // White (1, 0, 0, 1) turns white texels red; the plain material uploads the
  // texture unchanged, and a material naming the same texture shares that upload.
  ASSERT_EQ(layout.materials.size(), 3u);
  const auto& plain = *layout.materials[0];
  const auto& red = *layout.materials[1];
  const auto& same = *layout.materials[2];
  ASSERT_TRUE(plain.hasTexture && red.hasTexture && same.hasTexture);
  EXPECT_EQ(same.texture, plain.texture);
  EXPECT_NE(red.texture, plain.texture);
  EXPECT_EQ(sink.uploads.size(), 2u);
  const auto* plainPixels = sink.Find(plain.texture);
  const auto* redPixels = sink.Find(red.texture);
  ASSERT_TRUE(plainPixels && redPixels);
  EXPECT_EQ(plainPixels->width, 4u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(plainPixels->rgba.begin() + 4 * i, plainPixels->rgba.begin() + 4 * i + 4),
              (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(redPixels->rgba.begin() + 4 * i, redPixels->rgba.begin() + 4 * i + 4),
              (std::vector<uint8_t>{255, 0, 0, 255}));
  }

  // The child at (10, 0) with scale 2 under the root at (100, 50) with scale 0.5.
  float x, y, w, h;
  ASSERT_TRUE(layout.PaneWorldRect("N_child", x, y, w, h));
  EXPECT_FLOAT_EQ(x, 105);
  EXPECT_FLOAT_EQ(y, 50);
  EXPECT_FLOAT_EQ(w, 30);
  EXPECT_FLOAT_EQ(h, 20);
  ASSERT_TRUE(layout.PaneRect("N_child", x, y, w, h));
  EXPECT_FLOAT_EQ(x, 10);
  EXPECT_FLOAT_EQ(w, 60);
  EXPECT_FALSE(layout.PaneWorldRect("N_orphan", x, y, w, h));  // outside the tree
  EXPECT_FALSE(layout.PaneWorldRect("nothing", x, y, w, h));
}

TEST_F(DiscArtLayouts, DeepNestingIsCut) {
  Layout layout;
  ASSERT_TRUE(layout.Load("/Layout/test/deep.arc", ""));
  ASSERT_EQ(layout.panes.size(), 201u);
  // L1..L64 nest one level each; pas1 past 64 levels is ignored with its pae1.
  const Layout::Pane* l63 = PaneOf(layout, "L63");
  ASSERT_NE(l63, nullptr);
  EXPECT_EQ(l63->children.size(), 136u);
  EXPECT_EQ(l63->children.back()->name, "L199");
  for (const Layout::Pane* c : l63->children) EXPECT_TRUE(c->children.empty());
  float x, y, w, h;
  EXPECT_TRUE(layout.PaneWorldRect("L199", x, y, w, h));
  EXPECT_FALSE(layout.PaneWorldRect("after", x, y, w, h));
  disc_art::ImGuiFrame frame;
  layout.Draw(frame.List(), View{640, 360, 1, 1}, "L0", DrawParams{});
}

class DiscArtDrawing : public DiscArtLayouts {
 protected:
  void SetUp() override {
    DiscArtLayouts::SetUp();
    ASSERT_TRUE(layout.Load("/Layout/test/draw.arc", ""));
  }
  std::vector<disc_art::Quad> Draw(const std::string& pane, const DrawParams& params = {}) {
    ImDrawList* list = frame.List();
    const int before = list->VtxBuffer.Size;
    layout.Draw(list, view, pane, params);
    return Quads(list, before);
  }
  Layout layout;
  disc_art::ImGuiFrame frame;
  const View view{640, 360, 2, 2};
};

TEST_F(DiscArtDrawing, PicturePlacement) {
  auto quads = Draw("P_rect");
  ASSERT_EQ(quads.size(), 1u);
  const float xs[4] = {540, 740, 740, 540}, ys[4] = {310, 310, 410, 410};
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(quads[0].v[k].pos.x, xs[k]);
    EXPECT_FLOAT_EQ(quads[0].v[k].pos.y, ys[k]);
  }
  EXPECT_EQ(quads[0].texture, WhiteTexture());
  EXPECT_EQ(quads[0].v[0].col, 0xFFFFFFFFu);

  // Root offset, scale, tint and alpha from the parameters.
  DrawParams params;
  params.offsetX = 10;
  params.scale = 2;
  params.alpha = 0.5f;
  params.colours["P_rect"] = 0xFF0000FF;
  quads = Draw("P_rect", params);
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_FLOAT_EQ(quads[0].v[0].pos.x, 640 + (10 - 100) * 2);
  EXPECT_FLOAT_EQ(quads[0].v[2].pos.x, 640 + (10 + 100) * 2);
  EXPECT_FLOAT_EQ(quads[0].v[2].pos.y, 360 + 50 * 2);
  EXPECT_EQ(quads[0].v[0].col, 0x800000FFu);
  params = {};
  params.sizes["P_rect"] = {10, 20};
  quads = Draw("P_rect", params);
  EXPECT_FLOAT_EQ(quads.at(0).v[0].pos.x, 630);
  EXPECT_FLOAT_EQ(quads.at(0).v[0].pos.y, 340);

  // A 90 degree rotation takes local (1, 0) to layout (0, 1).
  quads = Draw("N_rot");
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_NEAR(quads[0].v[1].pos.x, 640, 1e-4);
  EXPECT_NEAR(quads[0].v[1].pos.y, 358, 1e-4);

  // Untextured material: its white tints the white texture.
  quads = Draw("P_untex");
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].texture, WhiteTexture());
  EXPECT_EQ(quads[0].v[0].col, 0xFF0080FFu);
}

TEST_F(DiscArtDrawing, VisibilityAndAlpha) {
  DrawParams params;
  params.visible["P_hiddenchild"] = true;
  EXPECT_TRUE(Draw("N_hidden", params).empty());
  params.visible["N_hidden"] = true;
  EXPECT_EQ(Draw("N_hidden", params).size(), 1u);
  EXPECT_TRUE(Draw("N_fade").empty());  // alpha 0 passed on through bit 1
  auto kept = Draw("N_keep");           // alpha 0 without bit 1: the child keeps its own
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].v[0].col >> 24, 255u);
  params = {};
  params.alphas["N_fade"] = 0.5f;
  auto faded = Draw("N_fade", params);
  ASSERT_EQ(faded.size(), 1u);
  EXPECT_EQ(faded[0].v[0].col >> 24, 128u);
}

TEST_F(DiscArtDrawing, Tiling) {
  struct Case {
    const char* pane;
    std::vector<std::pair<float, float>> u;  // u of each cell's left and right vertices
    std::vector<float> x;                    // window x of each cell's left edge
  };
  const Case cases[] = {
      {"P_rep", {{0, 1}, {0, 1}, {0, 0.5f}}, {540, 620, 700}},
      {"P_mir", {{0, 1}, {1, 0}, {0, 0.5f}}, {540, 620, 700}},
      {"P_clamp", {{0, 2.5f}}, {540}},
      {"P_edge", {{-0.0005f, 1.0005f}}, {540}},
      {"P_huge", {{0, 1e9f}}, {540}},  // too many repeats: untiled
      {"P_nan", {}, {}},
  };
  for (const Case& c : cases) {
    const auto quads = Draw(c.pane);
    ASSERT_EQ(quads.size(), c.u.size()) << c.pane;
    for (size_t i = 0; i < quads.size(); ++i) {
      EXPECT_NEAR(quads[i].v[0].uv.x, c.u[i].first, 1e-5) << c.pane << " cell " << i;
      EXPECT_NEAR(quads[i].v[1].uv.x, c.u[i].second, 1e-5) << c.pane << " cell " << i;
      EXPECT_NEAR(quads[i].v[0].pos.x, c.x[i], 1e-3) << c.pane << " cell " << i;
      EXPECT_EQ(quads[i].texture, layout.materials[0]->texture);
    }
  }
}

TEST_F(DiscArtDrawing, WindowFrame) {
  const auto quads = Draw("W_frame");
  // The content (no material: the white texture), then four corners.
  ASSERT_EQ(quads.size(), 5u);
  EXPECT_EQ(quads[0].texture, WhiteTexture());
  const uint64_t frameTexture = layout.materials[4]->texture;
  for (int k = 1; k < 5; ++k) EXPECT_EQ(quads[k].texture, frameTexture);
  // Top-left: 76 x 24 units from (-50, 30), s from 0 to 76/24, t from 0 to 1.
  const auto& tl = quads[1];
  EXPECT_FLOAT_EQ(tl.v[0].pos.x, 640 - 100);
  EXPECT_FLOAT_EQ(tl.v[1].pos.x, 640 + 26 * 2);
  EXPECT_FLOAT_EQ(tl.v[0].pos.y, 360 - 60);
  EXPECT_FLOAT_EQ(tl.v[2].pos.y, 360 - 12);
  EXPECT_FLOAT_EQ(tl.v[1].uv.x, 76.0f / 24);
  EXPECT_FLOAT_EQ(tl.v[2].uv.y, 1);
  // Top-right mirrors s: from 1 to 0 over (26..50, 30..-6), t from 0 to 1.5.
  const auto& tr = quads[2];
  EXPECT_FLOAT_EQ(tr.v[0].uv.x, 1);
  EXPECT_FLOAT_EQ(tr.v[1].uv.x, 0);
  EXPECT_FLOAT_EQ(tr.v[2].uv.y, 1.5f);
  EXPECT_FLOAT_EQ(tr.v[2].pos.y, 360 + 12);
  // Bottom-left flips t.
  EXPECT_FLOAT_EQ(quads[4].v[0].uv.y, 1 - (1 - 36.0f / 24));
}

TEST_F(DiscArtDrawing, TextBoxes) {
  EXPECT_TRUE(Draw("T_nofont").empty());
  EXPECT_EQ(Draw("T_font").size(), 2u);
  DrawParams params;
  params.texts["T_font"] = u"Four";
  EXPECT_EQ(Draw("T_font", params).size(), 4u);
}

// Past 64K vertices ImGui starts a new vertex offset: every quad still points
// at its own four vertices.
TEST_F(DiscArtDrawing, ManyQuadsKeepTheirVertices) {
  ImDrawList* list = frame.List();
  for (int i = 0; i < 7000; ++i) layout.Draw(list, view, "P_rep", DrawParams{});
  ASSERT_GT(list->VtxBuffer.Size, 80000);
  const auto quads = Quads(list);
  ASSERT_EQ(quads.size(), 21000u);
  for (size_t i = 0; i < quads.size(); ++i) {
    const float left = i % 3 == 0 ? 540 : i % 3 == 1 ? 620 : 700;
    ASSERT_FLOAT_EQ(quads[i].v[0].pos.x, left) << i;
    ASSERT_FLOAT_EQ(quads[i].v[0].pos.y, 350) << i;
  }
}

// The set the netplay widgets draw: the pane names they look up and fonts
// that load.
TEST_F(DiscArtLayouts, WidgetArchivesAndFonts) {
  struct Case {
    const char* archive;
    std::vector<std::string> panes;
  };
  const Case cases[] = {
      {"/Layout/yesnoWindow/yesnoWindow.arc",
       {"N_yesnoWindow_00", "T_questionS_00", "N_button_00", "N_otehonText_00", "P_bg_00", "P_stripe_00",
        "W_yesnoWindow_00", "P_centerBase_00", "W_button_02", "P_shadow_02", "T_center_00", "T_center_01"}},
      {"/Layout/select_cursor/select_cursor.arc", {"N_cursor_00", "N_LU_00", "N_RU_00", "N_LD_00", "N_RD_00"}},
  };
  for (const Case& c : cases) {
    Layout layout;
    ASSERT_TRUE(layout.Load(c.archive, "")) << c.archive;
    for (const std::string& name : c.panes) EXPECT_NE(PaneOf(layout, name), nullptr) << c.archive << " " << name;
    for (const auto& material : layout.materials) EXPECT_TRUE(material->name == "M_text" || material->hasTexture);
  }
  for (const char* font : {"kv7t00_MessageFont_32_I4.brfnt", "kv7t01_fennickFont_64_IA4.brfnt", "wistellset_US.bfn"})
    EXPECT_TRUE(FontReady(LoadFont(font).get())) << font;

  // Four frames with flips none, s, t and both.
  Layout window;
  ASSERT_TRUE(window.Load("/Layout/yesnoWindow/yesnoWindow.arc", ""));
  disc_art::ImGuiFrame frame;
  window.Draw(frame.List(), View{640, 360, 1, 1}, "W_yesnoWindow_00", DrawParams{});
  const auto quads = Quads(frame.List());
  ASSERT_EQ(quads.size(), 5u);
  EXPECT_FLOAT_EQ(quads[1].v[0].uv.x, 0);  // top-left as stored
  EXPECT_FLOAT_EQ(quads[2].v[0].uv.x, 1);  // top-right flipped in s
  EXPECT_FLOAT_EQ(quads[2].v[1].uv.x, 0);
  EXPECT_FLOAT_EQ(quads[3].v[1].uv.x, 0);  // bottom-right flipped in s and t
  EXPECT_FLOAT_EQ(quads[3].v[2].uv.y, 0);
  EXPECT_FLOAT_EQ(quads[4].v[2].uv.y, 0);  // bottom-left flipped in t
  EXPECT_FLOAT_EQ(quads[4].v[0].uv.x, 0);
}
