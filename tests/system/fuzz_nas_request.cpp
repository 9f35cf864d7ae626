// The authentication-request hold over arbitrary chunkings: never more than
// 16384 bytes held, and what is sent plus what is held is the input in order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/system/network_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  uint32_t seed = data[0] | 1u;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::vector<uint8_t> pending, sent, replacement;
  while (p < end) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size_t(end - p), 1 + (seed >> 16) % 6000);
    replacement.clear();
    const int answer = NetworkHle::AccumulateNasRequest(pending, p, uint32_t(chunk), replacement);
    if (answer == 2) {
      sent.insert(sent.end(), replacement.begin(), replacement.end());
      if (!pending.empty()) std::abort();
    } else if (answer != 1) {
      std::abort();
    }
    if (pending.size() > 16384) std::abort();
    p += chunk;
  }
  sent.insert(sent.end(), pending.begin(), pending.end());
  if (sent.size() != size - 1 || !std::equal(sent.begin(), sent.end(), data + 1)) std::abort();
  return 0;
}
