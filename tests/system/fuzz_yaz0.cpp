// The Yaz0 decoder core on any bytes: it reads only the input and writes only
// the declared size (the buffers are exactly that long, so the sanitizer sees
// any step past them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/system/yaz0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < Yaz0::kHeaderSize) return 0;
  const std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  std::memcpy(input.get(), data, size);
  // A larger declared size decodes its first MiB.
  const uint32_t declared = Yaz0::DeclaredSize(input.get());
  const uint32_t limit = declared & 0x80000000u ? 0 : (declared < (1u << 20) ? declared : (1u << 20));
  const std::unique_ptr<uint8_t[]> output(new uint8_t[limit ? limit : 1]);
  Yaz0::SpanSource source{input.get() + Yaz0::kHeaderSize, input.get() + size};
  Yaz0::PointerOutput out{output.get(), limit};
  const Yaz0::Outcome outcome = limit ? Yaz0::Decode(source, out, limit) : Yaz0::Outcome::Decoded;
  if (int(outcome) > int(Yaz0::Outcome::SourceEnded)) std::abort();
  return 0;
}
