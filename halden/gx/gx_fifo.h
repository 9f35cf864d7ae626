// The GX command buffer: the growable byte sink every GX API call appends
// console packets to, display-list capture, and drain().
#pragma once
#include <cstdint>
#include <cstring>

#include "halden/command_processor.h"

namespace halden::gx::fifo {

namespace detail {
extern std::uint8_t* sBufferData;
extern std::uint32_t sBufferSize;
extern std::uint32_t sBufferCapacity;
extern bool sInDisplayList;
extern bool sDlOverflow;
extern std::uint8_t* sDlBuffer;
extern std::uint32_t sDlSize;
extern std::uint32_t sDlWritePos;
}  // namespace detail

void init();
void write_data_grow(const void* src, std::uint32_t n);

// Appends n bytes, already in console byte order.
inline void write_bytes(const void* src, std::uint32_t n) {
  using namespace detail;
  if (n == 0) return;  // src may be null, and so may the buffers before their first use
  if (sInDisplayList) {
    // After the first item that does not fit, nothing more goes into the list,
    // so it never holds a packet with a gap before it.
    if (!sDlOverflow && std::uint64_t{sDlWritePos} + n <= sDlSize) {
      std::memcpy(sDlBuffer + sDlWritePos, src, n);
      sDlWritePos += n;
    } else {
      sDlOverflow = true;
    }
    return;
  }
  if (std::uint64_t{sBufferSize} + n <= sBufferCapacity) {
    std::memcpy(sBufferData + sBufferSize, src, n);
    sBufferSize += n;
  } else {
    write_data_grow(src, n);
  }
}
// Whether n bytes written at once would be cut by the display list's end (written
// piece by piece, the pieces before it would still go in).
inline bool would_cut(std::uint32_t n) {
  using namespace detail;
  return sInDisplayList && !sDlOverflow && std::uint64_t{sDlWritePos} + n > sDlSize;
}
inline void write_u8(std::uint8_t v) { write_bytes(&v, 1); }
inline void write_u16(std::uint16_t v) {
  v = __builtin_bswap16(v);
  write_bytes(&v, 2);
}
inline void write_u32(std::uint32_t v) {
  v = __builtin_bswap32(v);
  write_bytes(&v, 4);
}
inline void write_u64(std::uint64_t v) {
  v = __builtin_bswap64(v);
  write_bytes(&v, 8);
}

void begin_display_list(std::uint8_t* buffer, std::uint32_t size);
std::uint32_t end_display_list();
bool in_display_list();
const void* get_buffer_data();
std::uint32_t get_buffer_size();
void clear_buffer();
void drain();

}  // namespace halden::gx::fifo
