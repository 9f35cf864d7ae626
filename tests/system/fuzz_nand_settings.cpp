// RuntimeNandSettings::Read on any bytes: no crash, and what it reads is a map
// of non-empty keys.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/system/nand_settings.h"
#include "tests/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = [] {
    const std::filesystem::path p = MakeTempFolder("corvath-fuzz-settings");
    std::filesystem::create_directories(RuntimeNandSettings::FilePath(p).parent_path());
    return p;
  }();
  // Registered after `root` is built, so it runs before `root` is destroyed.
  static const bool cleanup = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }) == 0;
  (void)cleanup;
  std::ofstream(RuntimeNandSettings::FilePath(root), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  const auto map = RuntimeNandSettings::Read(root);
  if (size < RuntimeNandSettings::kFileSize && map) std::abort();
  if (map) {
    for (const auto& [key, value] : *map)
      if (key.empty() || key.find('=') != std::string::npos || key.find('\n') != std::string::npos) std::abort();
    RuntimeNandSettings::HasIdentity(*map);
  }
  return 0;
}
