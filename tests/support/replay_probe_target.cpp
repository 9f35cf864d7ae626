// A fuzz target for the replay main's own test: it records the pointer and
// size of every call in $REPLAY_PROBE_LOG, and on the input "ovr" reads one
// byte past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FILE* log = std::fopen(std::getenv("REPLAY_PROBE_LOG"), "a")) {
    std::fprintf(log, "%s %zu\n", data ? "data" : "null", size);
    std::fclose(log);
  }
  if (size == 3 && std::memcmp(data, "ovr", 3) == 0) {
    volatile uint8_t past = data[3];
    (void)past;
  }
  return 0;
}
