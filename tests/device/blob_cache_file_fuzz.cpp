// Arbitrary bytes as a whole dawn_cache.db (any schema, or none): opening it
// never crashes, and the cache heals: a value stored is read back on the same
// start or, when the damage shows only later, on the next.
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
#include "tests/support/temp_folder.h"

namespace hw = halden::webgpu;

namespace {

const char kKey[] = "a pipeline the damaged file never held";

const std::string& Folder() {
  static const std::string folder = MakeTempFolder("blob_cache_file_fuzz");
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
  // Damage found on opening is healed on the same start; damage met later
  // turns the cache off for that run and is set aside when it closes, so the
  // next start stores and reads back.
  bool same = false;
  for (int start = 0; start < 2 && !same; ++start) {
    hw::store_to_cache(kKey, sizeof kKey, value.data(), value.size(), nullptr);
    same = ReadsBack(value);
    hw::cache_shutdown();
    // A start that lost the value must have found the damage and set it aside.
    if (!same && !std::filesystem::exists(Folder() + "/dawn_cache.db.damaged", ec)) std::abort();
  }
  if (!same || !ReadsBack(value)) std::abort();  // and the start after it still reads it
  hw::cache_shutdown();
  return 0;
}
