// Helpers shared by the decoders of the command processor.
#pragma once
#include <bit>
#include <cstring>

#include "halden/gx/command_processor.h"
#include "halden/log.h"

namespace halden::gx::fifo::detail {

extern const Module Log;

inline u16 rd16(const u8* p, bool be) {
  u16 v;
  std::memcpy(&v, p, 2);
  return be ? __builtin_bswap16(v) : v;
}
inline u32 rd32(const u8* p, bool be) {
  u32 v;
  std::memcpy(&v, p, 4);
  return be ? __builtin_bswap32(v) : v;
}
inline u64 rd64(const u8* p, bool be) {
  u64 v;
  std::memcpy(&v, p, 8);
  return be ? __builtin_bswap64(v) : v;
}
inline float as_float(u32 v) { return std::bit_cast<float>(v); }
inline u32 bits(u32 v, u32 lo, u32 count) { return (v >> lo) & ((1u << count) - 1u); }

inline void mark_dirty() { g_gxState.stateDirty = true; }
inline void mark_dirty_epoch() {
  g_gxState.stateDirty = true;
  g_gxState.new_epoch();
}

// Clears the XF shadow's valid bit of register reg (0x1000-0x105F).
inline void forget_xf_reg(u32 reg) {
  const u32 n = reg - 0x1000;
  g_gxState.xfRegsKnown[n >> 6] &= ~(u64{1} << (n & 63));
}

// 32-bit FNV-1a over bytes.
inline u32 fnv1a(const u8* p, u64 n) {
  u32 h = 0x811C9DC5u;
  for (u64 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

// The single-precision value nearest 1/255, so that 255 gives exactly 1.0.
constexpr float kInv255 = 1.0f / 255.0f;

}  // namespace halden::gx::fifo::detail
