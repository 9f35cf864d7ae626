// Arbitrary bytes as a raw card image: opening and walking it never crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/disc/card/card_raw_file.h"
#include "tests/support/temp_folder.h"

using namespace halden::card;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = MakeTempFolder("corvath-fuzz-card") + "/card.raw";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  // Empty input still leaves an empty file, which open has to cope with.
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    CardRawFile card;
    card.InitCard("GZ9E", "4W");
    if (card.open(path)) {
      card.getError();
      int32_t bytes, entries;
      card.getFreeBlocks(bytes, entries);
      // Every read is limited to this buffer, whatever size the directory entry claims.
      uint8_t buffer[3 * kBlockSize];
      for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
        FileHandle h;
        // Damaged or unused entries are expected, so the walk goes on to the next one.
        if (card.openFile(i, h) != kCardReady) continue;
        CardStat st;
        card.getStatus(i, st);
        card.fileRead(h, buffer, sizeof buffer);
      }
      FileHandle h;
      // Tries to add a file on top of whatever directory and block state the input left.
      card.createFile("fuzz", 100, h);
    }
    card.close();
  }
  std::remove(path.c_str());
  return 0;
}
