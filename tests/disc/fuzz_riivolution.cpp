// Arbitrary text as patch-set and selection documents.
#include <cstdint>
#include <string_view>

#include "runtime/disc/riivolution_contract.h"

using namespace RiivolutionContract;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto disc = ParseString(text)) {
    disc->IsValidForGame("GZ9E4W", 0, 0);
    // The same text serves as both documents here, so this step needs input that parses as each.
    if (auto config = ParseConfigString(text)) ApplyConfigDefaults(*disc, *config);
    ApplySelections(*disc, {{"", "a", 1}});
    for (const Patch& p : disc->GeneratePatches("GZ9E4W"))
      for (const File& f : p.files) MakeAbsoluteFromRelative("/r", "/r/riivolution", f.external);
  }
  // Parsed again on its own, so selection documents are tried even when the text is no patch set.
  ParseConfigString(text);
  return 0;
}
