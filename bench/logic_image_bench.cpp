// Start-up cost of the game code image: the cache check digests the whole
// image (the game's is close to the 24 MiB overlay limit), and a rebuild
// links every module.
#include <benchmark/benchmark.h>

#include "runtime/core/logic_image.h"

namespace {

void BM_LogicImageSha256_24MiB(benchmark::State& state) {
  const LogicImage::Bytes image(24u << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(LogicImage::Sha256Hex(image));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_LogicImageSha256_24MiB)->Unit(benchmark::kMillisecond);

// A 64 KiB module with one ADDR16 pair per 16 bytes.
void BM_LogicImageLinkModule64KiB(benchmark::State& state) {
  LogicImage::Module module;
  module.text.assign(64 << 10, 0);
  module.symbols = {{"", 0}, {"local", 0x100}};
  for (uint32_t at = 0; at + 8 <= module.text.size(); at += 16) {
    for (uint32_t type : {6u, 4u}) {
      const uint32_t offset = at + (type == 6 ? 2 : 6);
      const uint32_t words[3] = {offset, 1u << 8 | type, 0};
      for (uint32_t w : words)
        for (int i = 3; i >= 0; --i) module.relocations.push_back(uint8_t(w >> (8 * i)));
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(LogicImage::LinkModule(module, 0x81800040));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(module.relocations.size() / 12));
}
BENCHMARK(BM_LogicImageLinkModule64KiB);

}  // namespace
