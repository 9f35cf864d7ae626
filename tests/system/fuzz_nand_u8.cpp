// U8 extraction on any bytes: no crash, and a result lies inside the archive.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/system/nand_host_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto found = RuntimeNand::ExtractFromU8(data, size, RuntimeNand::kFaceLibResourceName);
  if (found && found->size() > size) std::abort();
  if (found && !found->empty() && std::search(data, data + size, found->begin(), found->end()) == data + size)
    std::abort();
  return 0;
}
