// What the guest-memory fuzz targets share: big-endian words taken from the
// input, and addresses that mostly fall inside the window the vectors point into.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/memory.h"

namespace fuzz_guest {

constexpr uint32_t kTable = 0x80300000;
constexpr uint32_t kWindow = 0x80310000;
constexpr uint32_t kWindowSize = 0x10000;

inline uint32_t Take32(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v = v << 8 | *p++;
  return v;
}

// Mostly addresses inside the window; a flag picks a raw one (0, unmapped, anything).
inline uint32_t Address(uint32_t raw) { return raw & 1 ? raw : kWindow + (raw >> 1) % kWindowSize; }

// `count` vectors of the table from the input, lengths up to twice the window.
inline void FillTable(uint32_t count, const uint8_t*& p, const uint8_t* end) {
  std::memset(Memory::GetPointer(kTable, 8 * 16), 0, 8 * 16);
  for (uint32_t i = 0; i < count; ++i) {
    Memory::Write32(kTable + 8 * i, Address(Take32(p, end)));
    Memory::Write32(kTable + 8 * i + 4, Take32(p, end) % (2 * kWindowSize));
  }
}

// The rest of the input fills the window from its start.
inline void FillWindow(const uint8_t* p, const uint8_t* end) {
  const size_t rest = std::min<size_t>(size_t(end - p), kWindowSize);
  std::memset(Memory::GetPointer(kWindow, kWindowSize), 0, kWindowSize);
  if (rest) std::memcpy(Memory::GetPointer(kWindow, rest), p, rest);
}

}  // namespace fuzz_guest
