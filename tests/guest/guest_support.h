// Helpers shared by the example guest's parts: guest words as translated code
// reaches them (host base + address, big-endian), and native registration.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/core/contract.h"
#include "runtime/platform/guest_memory_base.h"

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

// Reads a whole disc file to `buffer` as the game does: the path at guest
// address `path` to its entry, a fast open into `fileInfo`, one read whose
// completion `callback` stores its result to the word `done`, polled through
// the drive status until then; the file's length.
inline uint32_t ReadDiscFile(CpuContext* ctx, uint32_t path, uint32_t fileInfo, uint32_t done, uint32_t callback,
                             uint32_t buffer) {
  constexpr uint32_t kDvdConvertPathToEntrynum = 0x80012100;  // the disc demo's
  constexpr uint32_t kDvdFastOpen = 0x80012300;
  constexpr uint32_t kDvdReadAsyncPrio = 0x80152898;
  constexpr uint32_t kDvdGetDriveStatus = 0x80154A10;
  CallGuest(ctx, kDvdConvertPathToEntrynum, {path});
  ctx->r[4] = fileInfo;
  InvokeIndirectCpu(kDvdFastOpen, ctx);
  const uint32_t length = LoadWord(fileInfo + 52);
  StoreWord(done, 0xFFFFFFFF);
  CallGuest(ctx, kDvdReadAsyncPrio, {fileInfo, buffer, (length + 31) & ~31u, 0, callback, 2});
  while (LoadWord(done) == 0xFFFFFFFF) InvokeIndirectCpu(kDvdGetDriveStatus, ctx);
  return length;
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

// The SDK's GXSetCopyClear as the game's translated copy runs it: three BP
// writes (colour red/alpha, green/blue, depth) stored to the gather pipe.
inline void SetCopyClear(const uint8_t (&rgba)[4], uint32_t depth) {
  const uint32_t words[3] = {0x4Fu << 24 | uint32_t(rgba[3]) << 8 | rgba[0],
                             0x50u << 24 | uint32_t(rgba[1]) << 8 | rgba[2], 0x51u << 24 | (depth & 0xFFFFFF)};
  for (uint32_t w : words) {
    guest::PipeWrite8(0x61);
    guest::PipeWrite32(w);
  }
}

}  // namespace ExampleGuest
