// Any bytes as an input script: parsing ends, every event presses something
// on a port 0 to 3 and ends at or after its start, and the scripted remote
// count stays within 1 to 4.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/input/scripted_input.h"

namespace {
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "input_script fuzz: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const WiiRemoteInput::ScriptState s = WiiRemoteInput::ParseScript(text, size % 2 ? "9" : nullptr);
  Require(s.active == !text.empty(), "active exactly for a non-empty text");
  Require(s.remoteCount >= 1 && s.remoteCount <= 4, "remote count within 1 to 4");
  for (const auto& e : s.events) {
    Require(e.buttons != 0 && (e.buttons & ~0x9F1Fu) == 0, "only remote bits, never none");
    Require(e.channel <= 3 && e.channel < s.remoteCount, "channel among the scripted remotes");
    Require(e.end >= e.start, "the end never wraps before the start");
  }
  return 0;
}
