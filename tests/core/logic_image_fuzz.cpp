// Untrusted container bytes through ELF extraction, placement and relocation:
// no crash, and nothing but the loader's own errors.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/core/logic_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> kErrors = {
      "truncated ELF header", "bad ELF section table", "ELF section missing", "ELF section out of range",
      "logic module key collision", "logic overlay full", "bad relocation", "branch out of range"};
  LogicImage::ModuleMap modules;
  try {
    LogicImage::ExtractModules({data, size}, modules);
    LogicImage::BuildOverlay(modules);
  } catch (const std::runtime_error& e) {
    if (!kErrors.count(e.what())) std::abort();
  }
  return 0;
}
