// Arbitrary bytes as Config.toml: reading never crashes and no exception
// escapes, and the line editor copes with whatever it finds.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "runtime/config/runtime_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream sink;
  static const bool quiet = [] {
    std::cerr.rdbuf(sink.rdbuf());
    return true;
  }();
  (void)quiet;
  sink.str({});

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  RuntimeConfigFile::ParseConfig(in, "fuzz.toml");

  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("corvath-fuzz-config-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  RuntimeConfigFile::WriteSettingAt(file, "controller", "expr_jump", RuntimeConfigFile::FormatString(bytes.substr(0, 32)));
  std::filesystem::remove(file);
  return 0;
}
