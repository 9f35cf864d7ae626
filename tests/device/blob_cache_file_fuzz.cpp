// Arbitrary bytes as a whole dawn_cache.db (any schema, or none): opening it
// never crashes, and the same start still stores a value and reads it back,
// as does the next start.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/webgpu/blob_cache.h"

namespace hw = halden::webgpu;

namespace {

const char kKey[] = "a pipeline the damaged file never held";

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/blob_cache_file_fuzz_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return folder;
}

// The stored value read back whole.
bool ReadsBack(const std::vector<uint8_t>& value) {
  if (hw::load_from_cache(kKey, sizeof kKey, nullptr, 0, nullptr) != value.size()) return false;
  std::vector<uint8_t> out(value.size());
  return hw::load_from_cache(kKey, sizeof kKey, out.data(), out.size(), nullptr) == value.size() && out == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halden::g_config.cachePath = Folder().c_str();
  halden::set_log_level(HALDEN_LOG_FATAL);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove(e.path(), ec);
  if (FILE* f = std::fopen((Folder() + "/dawn_cache.db").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<uint8_t> value(300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t("compiled blob "[i % 14]);
  hw::store_to_cache(kKey, sizeof kKey, value.data(), value.size(), nullptr);
  if (!ReadsBack(value)) std::abort();
  hw::cache_shutdown();
  if (!ReadsBack(value)) std::abort();  // the next start
  hw::cache_shutdown();
  return 0;
}
