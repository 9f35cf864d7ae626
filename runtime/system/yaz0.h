// Yaz0 decoding (the published format: a 16-byte header holding the decoded
// size at bytes 4-7, then groups of one code byte and eight literal or
// back-reference steps). The core runs over any source and output; the
// guest replacement EGG_Decomp_decodeSZS_80218c2c turns its failures into a
// fatal report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Yaz0 {

enum class Outcome : uint8_t {
  Decoded,
  BackReferenceBeforeOutput,
  Overran,
  SourceEnded,  // only a bounded source runs out; guest memory never does
};

inline constexpr uint32_t kHeaderSize = 16;

inline uint32_t DeclaredSize(const uint8_t* header) {
  return uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
}

// A source over host bytes that reports its end.
struct SpanSource {
  const uint8_t* at;
  const uint8_t* end;
  bool Next(uint8_t& b) {
    if (at == end) return false;
    b = *at++;
    return true;
  }
};

// An output of `size` bytes at a host pointer.
struct PointerOutput {
  uint8_t* base;
  uint32_t size;
  void Put(uint32_t n, uint8_t b) { base[n] = b; }
  void Copy(uint32_t n, uint32_t distance, uint32_t length) {
    uint8_t* to = base + n;
    const uint8_t* from = to - distance;
    if (distance >= 8 && size - n - length >= 8) {
      // Whole words: each one reads only bytes already written, and the last may
      // spill up to 7 bytes that later steps overwrite, all inside the size.
      for (uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
    } else if (distance == 1) {
      std::memset(to, *from, length);
    } else {
      for (uint32_t i = 0; i < length; ++i) to[i] = from[i];  // overlapping: repeats the last bytes
    }
  }
};

// Decodes `size` bytes of the stream that follows the header. Nothing is
// written at or past `size`; a back-reference that would is Overran.
template <class Source, class Output>
Outcome Decode(Source& source, Output& output, uint32_t size) {
  uint32_t n = 0;
  if (size == 0) return Outcome::Decoded;
  for (;;) {
    uint8_t code;
    if (!source.Next(code)) return Outcome::SourceEnded;
    for (int bit = 0; bit < 8; ++bit, code <<= 1) {
      if (code & 0x80) {
        uint8_t b;
        if (!source.Next(b)) return Outcome::SourceEnded;
        output.Put(n++, b);
      } else {
        uint8_t b0, b1;
        if (!source.Next(b0) || !source.Next(b1)) return Outcome::SourceEnded;
        const uint32_t distance = ((uint32_t(b0) & 0x0F) << 8 | b1) + 1;
        uint32_t length = b0 >> 4;
        if (length == 0) {
          uint8_t extra;
          if (!source.Next(extra)) return Outcome::SourceEnded;
          length = uint32_t(extra) + 18;
        } else {
          length += 2;
        }
        if (distance > n) return Outcome::BackReferenceBeforeOutput;
        if (length > size - n) return Outcome::Overran;
        output.Copy(n, distance, length);
        n += length;
      }
      if (n >= size) return Outcome::Decoded;
    }
  }
}

// Host bytes holding a header and stream into `output` (the declared size of
// room); a size of 0 or with its top bit set decodes nothing.
inline Outcome DecodeBuffer(const uint8_t* data, size_t length, uint8_t* output, uint32_t& size) {
  if (length < kHeaderSize) return Outcome::SourceEnded;
  size = DeclaredSize(data);
  if (size == 0 || (size & 0x80000000u)) return Outcome::Decoded;
  SpanSource source{data + kHeaderSize, data + length};
  PointerOutput out{output, size};
  return Decode(source, out, size);
}

}  // namespace Yaz0
