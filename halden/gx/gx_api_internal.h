// Packet writers and bit helpers shared by the GX API units.
#pragma once
#include <bit>
#include <cstdint>

#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"

namespace halden::gx::api {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Replaces bits [shift, shift + size) of w with v.
constexpr u32 set_field(u32 w, u32 shift, u32 size, u32 v) {
  const u32 mask = (size >= 32 ? ~0u : ((1u << size) - 1)) << shift;
  return (w & ~mask) | ((v << shift) & mask);
}
constexpr u32 get_field(u32 w, u32 shift, u32 size) {
  return (w >> shift) & (size >= 32 ? ~0u : ((1u << size) - 1));
}

inline void put32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

// Each packet goes out as one write, so a full display list never keeps half of it.
inline void write_bp(u32 word) {
  u8 b[5] = {0x61};
  put32(b + 1, word);
  fifo::write_bytes(b, 5);
  __gx->bpSent = 1;
}
inline void write_cp(u8 reg, u32 value) {
  u8 b[6] = {0x08, reg};
  put32(b + 2, value);
  fifo::write_bytes(b, 6);
}
void write_xf_words(u16 addr, const u32* values, u32 count);

// The next texture and palette object identities; 0 once all are used up.
extern u32 g_nextTexObjId;
extern u32 g_nextTlutObjId;
inline void write_xf(u16 addr, u32 value) {
  write_xf_words(addr, &value, 1);
  __gx->bpSent = 0;
}
void write_xf_floats(u16 addr, const float* values, u32 count);

// Begins a host extension packet in a local buffer.
struct ExtPacket {
  u8 b[64];
  u32 n = 0;
  explicit ExtPacket(u16 sub) {
    b[n++] = 0x50;
    u16v(sub);
  }
  ExtPacket& u8v(u8 v) {
    b[n++] = v;
    return *this;
  }
  ExtPacket& u16v(u16 v) {
    b[n++] = u8(v >> 8);
    b[n++] = u8(v);
    return *this;
  }
  ExtPacket& u32v(u32 v) {
    put32(b + n, v);
    n += 4;
    return *this;
  }
  ExtPacket& u64v(u64 v) {
    u32v(u32(v >> 32));
    return u32v(u32(v));
  }
  ExtPacket& ptr(const void* p) { return u64v(reinterpret_cast<std::uintptr_t>(p)); }
  void send() const { fifo::write_bytes(b, n); }
};

inline void flush_if_dirty() {
  if (__gx->dirtyState != 0) __GXSetDirtyState();
}
inline void send_flush_prim_if_needed() {
  if ((u32{__gx->vtxSizeWord} << 16 | __gx->bpSent) != 0) __GXSendFlushPrim();
}

}  // namespace halden::gx::api

namespace halden::gx::api {
// Writes one attribute's fields into the three attribute-table words of a format.
void SETVAT(u32& a, u32& b, u32& c, u32 attr, u32 cnt, u32 type, u8 frac);
}  // namespace halden::gx::api
