// Helpers shared by the example guest's parts: guest words as translated code
// reaches them (host base + address, big-endian), and native registration.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/core/contract.h"
#include "runtime/core/guest_memory_base.h"

namespace ExampleGuest {

// Copied, as guest words need not be 4-byte aligned.
inline uint32_t LoadWord(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, GuestFlatPointer(a), 4);
  return __builtin_bswap32(v);
}
inline void StoreWord(uint32_t a, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(GuestFlatPointer(a), &v, 4);
}
inline uint8_t* Bytes(uint32_t a) { return reinterpret_cast<uint8_t*>(GuestFlatPointer(a)); }
inline uint8_t LoadByte(uint32_t a) { return *Bytes(a); }
inline void StoreByte(uint32_t a, uint8_t v) { *Bytes(a) = v; }

// Registers a host routine of the example as a native at a guest address.
inline bool RegisterNative(uint32_t address, const char* name, GuestInvokeFn fn) {
  TranslatedFunctionRegistry::Register(
      {address, name, 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindNative});
  return true;
}

// Calls the guest function at `target` as a bl would, the arguments in r3
// upwards; the result is r3.
inline int32_t CallGuest(CpuContext* ctx, uint32_t target, std::initializer_list<uint32_t> args) {
  uint32_t r = 3;
  for (uint32_t a : args) ctx->r[r++] = a;
  InvokeIndirectCpu(target, ctx);
  return int32_t(ctx->r[3]);
}

// Lays NUL-terminated strings one after another in guest memory, each
// starting on a word.
class GuestStrings {
 public:
  explicit GuestStrings(uint32_t start) : start_(start), at_(start) {}
  void Reset() { at_ = start_; }
  uint32_t Put(const std::string& s) {
    const uint32_t address = at_;
    std::memcpy(Bytes(at_), s.c_str(), s.size() + 1);
    at_ = (at_ + uint32_t(s.size()) + 4) & ~3u;
    return address;
  }

 private:
  uint32_t start_, at_;
};

// Writes an I/O vector table of (address, size) pairs at `table`; its address.
inline uint32_t IoVectors(uint32_t table, std::initializer_list<std::pair<uint32_t, uint32_t>> vectors) {
  uint32_t at = table;
  for (const auto& [address, size] : vectors) {
    StoreWord(at, address);
    StoreWord(at + 4, size);
    at += 8;
  }
  return table;
}

}  // namespace ExampleGuest
