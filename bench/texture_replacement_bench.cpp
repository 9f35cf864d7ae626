// Texture replacement: the index lookup a draw pays for every texture it
// resolves (the four probes of a miss, the first-probe hit) over 10,000
// indexed files, and PNG decoding against libpng's own simplified reader of
// the same file.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "halden/gfx/png.h"
#include "halden/gfx/texture_replacement.h"
#include "halden/halden.h"

namespace fs = std::filesystem;
namespace tr = halden::gfx::texture_replacement;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "replacement-bench-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// 10,000 indexed names (paletted, so a miss probes the palette wildcard too)
// and one button-icon set applied, so a miss takes all four probes.
struct IndexFixture {
  TempFolder dir;
  std::string config, cache;
  IndexFixture() {
    config = (dir.path / "config").string();
    cache = (dir.path / "cache").string();
    const fs::path root = dir.path / "config" / "texture_replacements";
    fs::create_directories(root);
    fs::create_directories(dir.path / "config" / "button_icons" / "xbox");
    for (uint64_t i = 0; i < 10000; ++i) {
      tr::RuntimeTextureKey k{0x9E3779B97F4A7C15ull * (i + 1), i + 1, 64, 32, true, 9};
      std::ofstream(root / tr::format_replacement_filename(k));
    }
    std::ofstream(dir.path / "config" / "button_icons" / "xbox" / "tex1_8x8_00000000000000aa_1.png");
    halden::g_config.configPath = config.c_str();
    halden::g_config.cachePath = cache.c_str();
    halden::g_config.textureReplacements = true;
    halden::set_log_level(HALDEN_LOG_WARNING);
    tr::build_index();
    tr::set_button_icon_style(0);
    tr::take_button_icon_style_change();
  }
  ~IndexFixture() {
    tr::shutdown();
    halden::g_config = HaldenConfig{};
  }
};

void BM_ReplacementLookup(benchmark::State& state, bool hit) {
  IndexFixture f;
  if (tr::replacement_stats().indexed != 10000) state.SkipWithError("index not built");
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t n = i++ % 10000;
    // The key as the lookup builds it from a texture object's values.
    tr::RuntimeTextureKey k;
    k.textureHash = hit ? 0x9E3779B97F4A7C15ull * (n + 1) : 0xC2B2AE3D27D4EB4Full * (n + 1);
    k.tlutHash = n + 1;
    k.width = 64;
    k.height = 32;
    k.isPaletted = true;
    k.format = 9;
    benchmark::DoNotOptimize(tr::find_replacement_path(k));
  }
}
BENCHMARK_CAPTURE(BM_ReplacementLookup, miss, false);
BENCHMARK_CAPTURE(BM_ReplacementLookup, hit, true);

// A 1024 x 1024 RGBA picture: smooth colours with some noise, so it
// compresses as a painted texture does.
struct PngFixture {
  TempFolder dir;
  fs::path file;
  explicit PngFixture(uint32_t side) {
    file = dir.path / "rgba.png";
    std::vector<uint8_t> pixels(size_t(side) * side * 4);
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) {
        uint8_t* p = &pixels[(size_t(y) * side + x) * 4];
        p[0] = uint8_t(x * 255 / side + rng() % 8);
        p[1] = uint8_t(y * 255 / side + rng() % 8);
        p[2] = uint8_t(128 + 100 * std::sin(x * 0.05) + rng() % 8);
        p[3] = uint8_t(255 - (x ^ y) % 64);
      }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = side;
    image.height = side;
    image.format = PNG_FORMAT_RGBA;
    png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr);
  }
};

void BM_PngLoad(benchmark::State& state, uint32_t side) {
  PngFixture f(side);
  for (auto _ : state) {
    auto t = halden::gfx::png::load_png_file(f.file);
    if (!t) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t->data.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * side * side * 4);
}
BENCHMARK_CAPTURE(BM_PngLoad, RGBA1024, 1024)->Unit(benchmark::kMillisecond);

void BM_LibpngSimpleRead(benchmark::State& state, uint32_t side) {
  PngFixture f(side);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, f.file.c_str())) state.SkipWithError("begin failed");
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * side * side * 4);
}
BENCHMARK_CAPTURE(BM_LibpngSimpleRead, RGBA1024, 1024)->Unit(benchmark::kMillisecond);

}  // namespace
