// Any bytes as Dolphin's GCPadNew.ini: reading a section never fails on the
// content, yields only trimmed keys and non-empty values, and the import of
// what it read counts no more controls than there were pairs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/input_expr.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dolphin_ini fuzz: %s\n", what);
    std::abort();
  }
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    RuntimeConfigFile::EnsureConfigFile();
    return (std::filesystem::temp_directory_path() / ("dolphin_ini_fuzz." + std::to_string(getpid()))).string();
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr, "cannot write the input");
  Require(std::fwrite(data, 1, size, f) == size, "short write");
  std::fclose(f);
  for (int n = 1; n <= 4; ++n) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string device, error;
    const bool ok = InputExpr::ReadDolphinConfig(path, n, pairs, device, error);
    if (!ok) {
      Require(error == "[GCPad" + std::to_string(n) + "] not found in " + path, "unexpected reader error");
      continue;
    }
    for (const auto& [key, value] : pairs) {
      Require(!value.empty(), "an empty value kept");
      Require(key != "Device", "the device line kept as a pair");
      Require(key.empty() || (!Blank(key.front()) && !Blank(key.back())), "an untrimmed key");
      Require(!Blank(value.front()) && !Blank(value.back()), "an untrimmed value");
    }
    // Each import writes Config.toml, so only small sections are imported.
    if (pairs.size() > 16) continue;
    std::string summary;
    const int imported = InputBindings::ImportDolphinConfig(path, n, n - 1, summary, error);
    Require(imported >= 0 && size_t(imported) <= pairs.size(), "imported more controls than pairs");
    Require(summary.rfind("Imported " + std::to_string(imported) + " controls", 0) == 0, "summary text");
  }
  std::remove(path.c_str());
  return 0;
}
