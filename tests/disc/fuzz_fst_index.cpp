// Arbitrary bytes as the disc's sys/fst.bin.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/disc/disc_index.h"
#include "tests/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = MakeTempFolder("corvath-fuzz-fst");
  std::filesystem::create_directories(root / "sys");
  {
    // The block closes the stream, so the bytes are written out before LoadFstIndex reads them.
    std::ofstream out(root / "sys" / "fst.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // The index is global, so it is emptied on both sides of the load and no input sees the last
  // one's entries.
  ResetDiscIndex();
  LoadFstIndex(root, {});
  ResetDiscIndex();
  std::filesystem::remove_all(root);
  return 0;
}
