// Arbitrary bytes as a .gci save in a card folder: loading and reading it never crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/disc/card/card_gci_folder.h"
#include "tests/support/temp_folder.h"

using namespace halden::card;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // static, so every run in the process shares one folder path; the folder is deleted at the end
  // of a run and made again on the next.
  static const std::filesystem::path folder = MakeTempFolder("corvath-fuzz-gci");
  std::filesystem::create_directories(folder);
  // The name carries the maker and game codes passed to InitCard below.
  const auto file = folder / "4W-GZ9E-fuzz.gci";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    // The inner block destroys the card before its folder is removed.
    CardGciFolder card;
    card.open(folder);
    card.InitCard("GZ9E", "4W");
    FileHandle h;
    if (card.openFile(0u, h) == kCardReady) {
      CardStat st;
      card.getStatus(h.index, st);
      card.seek(h, 0, SeekOrigin::End);
      card.seek(h, 8, SeekOrigin::Begin);
      uint8_t buffer[256];
      card.fileRead(h, buffer, sizeof buffer);
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
