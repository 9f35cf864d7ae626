// Disc layouts and text drawn into an ImGui draw list, read against ImGui's
// own AddImageQuad and AddText for the same number of quads and glyphs.
// The fixtures are those disc_art.py writes for the tests.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/game_layout.h"
#include "runtime/netplay/imgui_calls.h"
#include "tests/netplay/headless_imgui.h"

namespace {

// Draws a disc layout window and a line of text into an ImGui draw list, and times ImGui's own
// calls on comparable work. One Scene holds the loaded layout, font and text for all four
// benchmarks, and its constructor opens an ImGui frame that must stay open while they run. Each
// benchmark owns its draw list and resets it before every pass, so geometry does not pile up
// between iterations.
struct Scene {
  Scene() {
    CreateHeadlessImGui();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(1)));
    ImGui::NewFrame();  // kept open: the draw lists need the frame's shared data
    // Textures get the ids 100, 101, 102 and so on, which keeps them distinct from each other and
    // from the font atlas's 1. The pixels are ignored.
    GameLayout::SetTextureSink([n = uint64_t(100)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
#ifdef DISC_ART_ROOT
    // Without DISC_ART_ROOT nothing is loaded, Ready stays false and the benchmarks that need disc
    // art skip themselves.
    RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT);
    window.Load("/Layout/yesnoWindow/yesnoWindow.arc", "");
    font = GameLayout::LoadFont("kv7t00_MessageFont_32_I4.brfnt");
#endif
    // The widget's window with its button: four frames, the pictures and two
    // 12-glyph text boxes.
    params.visible["T_questionS_00"] = false;
    params.visible["N_otehonText_00"] = false;
  }
  // An empty list as a frame starts it.
  void Reset(ImDrawList& list) {
    // The reset also empties the clip and texture stacks, so both need a fresh entry before
    // anything is drawn.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  }
  bool Ready() const { return window.loaded && GameLayout::FontReady(font.get()); }

  GameLayout::Layout window;
  std::shared_ptr<GameLayout::Font> font;
  GameLayout::DrawParams params;
  const GameLayout::View view{640, 360, 720.0f / 456, 720.0f / 456};
  // 64 characters, all ASCII, so the narrow copy made for ImGui has the same length.
  const std::u16string line = u"Host a room for 2 to 4 players; the others join from the lobby!!";
};

Scene& TheScene() {
  // Built on first use, which also creates the ImGui context; call this before asking ImGui for
  // its shared data.
  static Scene scene;
  return scene;
}

int Commands(const ImDrawList& list) {
  int n = 0;
  // ImGui can leave an empty command at the end of a list, so only commands with indices count.
  for (const ImDrawCmd& cmd : list.CmdBuffer) n += cmd.ElemCount != 0;
  return n;
}

}  // namespace

static void BM_LayoutDrawWindow(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.Ready()) return state.SkipWithError("disc art fixtures missing");
  ImDrawList list(ImGui::GetDrawListSharedData());
  int quads = 0;
  for (auto _ : state) {
    s.Reset(list);
    s.window.Draw(&list, s.view, "N_yesnoWindow_00", s.params);
    // Four vertices make a quad, so 48 vertices would count as 12. The reset in each pass keeps
    // this the count of a single draw.
    quads = list.VtxBuffer.Size / 4;
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["quads"] = quads;
  state.SetItemsProcessed(int64_t(state.iterations()) * quads);
}
BENCHMARK(BM_LayoutDrawWindow);

// The same quads, with the same textures in the same order, through AddImageQuad.
static void BM_ImGuiImageQuads(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.Ready()) return state.SkipWithError("disc art fixtures missing");
  ImDrawList list(ImGui::GetDrawListSharedData());
  s.Reset(list);
  // An untimed draw supplies the geometry that the loop below replays.
  s.window.Draw(&list, s.view, "N_yesnoWindow_00", s.params);
  struct Quad {
    ImTextureID texture;
    ImVec2 p[4], uv[4];
    ImU32 col;
  };
  std::vector<Quad> quads;
  for (const ImDrawCmd& cmd : list.CmdBuffer)
    for (unsigned e = 0; e + 6 <= cmd.ElemCount; e += 6) {
      // Six indices describe one quad, so e = 6 is the command's second. Its first index, moved by
      // the command's vertex offset, finds the first corner, and the other three are read from the
      // vertices right after it.
      const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset + list.IdxBuffer[int(cmd.IdxOffset + e)];
      // AddImageQuad takes one colour, so the first corner's colour serves for the whole quad.
      quads.push_back({cmd.TextureId, {v[0].pos, v[1].pos, v[2].pos, v[3].pos}, {v[0].uv, v[1].uv, v[2].uv, v[3].uv},
                       v[0].col});
    }
  for (auto _ : state) {
    s.Reset(list);
    for (const Quad& q : quads) {
      GameLayout::detail::CleanUpperState();  // ImGui at its best: no SSE/AVX transitions
      list.AddImageQuad(q.texture, q.p[0], q.p[1], q.p[2], q.p[3], q.uv[0], q.uv[1], q.uv[2], q.uv[3], q.col);
    }
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["quads"] = double(quads.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(quads.size()));
}
BENCHMARK(BM_ImGuiImageQuads);

static void BM_DiscTextGlyphs(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.Ready()) return state.SkipWithError("disc art fixtures missing");
  ImDrawList list(ImGui::GetDrawListSharedData());
  int commands = 0;
  for (auto _ : state) {
    s.Reset(list);
    GameLayout::DrawTextLines(&list, s.view, GameLayout::Mtx{}, *s.font, s.line, -300, 100, 600, 40, 0, 0, 16, 16,
                              0, 0, GameLayout::Rgba{1, 1, 1, 1}, GameLayout::Rgba{1, 1, 1, 1});
    // Shows whether the line was batched: the fewer commands for the same glyphs, the better they
    // were merged.
    commands = Commands(list);
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.counters["draw_commands"] = commands;
  // Items are characters of the line, spaces included, as in the ImGui text benchmark.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.line.size()));
}
BENCHMARK(BM_DiscTextGlyphs);

static void BM_ImGuiTextGlyphs(benchmark::State& state) {
  // No Ready check here: this one uses ImGui's font alone and runs without the fixtures.
  Scene& s = TheScene();
  const std::string text(s.line.begin(), s.line.end());
  ImDrawList list(ImGui::GetDrawListSharedData());
  for (auto _ : state) {
    s.Reset(list);
    GameLayout::detail::CleanUpperState();
    list.AddText(ImVec2(100, 100), 0xFFFFFFFF, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ImGuiTextGlyphs);
