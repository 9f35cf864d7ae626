// Plain byte views and owned byte blocks passed between the renderer's modules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace halden {

// Non-owning view of `count` elements. Texture uploads read a count of
// 0xFFFFFFFF as a source whose length is not bounded.
template <typename T>
struct ArrayRef {
  const T* data = nullptr;
  uint64_t count = 0;

  ArrayRef() = default;
  ArrayRef(const T* d, uint64_t n) : data(d), count(n) {}
  const T& operator[](uint64_t i) const { return data[i]; }
  uint64_t size() const { return count; }
  bool empty() const { return count == 0; }
};

// A byte block; an owned one is released with free(). The empty buffer has a
// null pointer and the owned flag set.
struct ByteBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool owned = true;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept
      : data(std::exchange(o.data, nullptr)), size(std::exchange(o.size, 0)),
        capacity(std::exchange(o.capacity, 0)), owned(std::exchange(o.owned, true)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data = std::exchange(o.data, nullptr);
      size = std::exchange(o.size, 0);
      capacity = std::exchange(o.capacity, 0);
      owned = std::exchange(o.owned, true);
    }
    return *this;
  }
  ~ByteBuffer() { reset(); }

  // A zero-filled owned block of exactly `n` bytes; empty when n is 0 or the
  // allocation fails.
  static ByteBuffer zeroed(uint64_t n) {
    ByteBuffer b;
    if (n == 0 || n > SIZE_MAX) return b;
    b.data = static_cast<uint8_t*>(std::calloc(1, size_t(n)));
    if (b.data) b.size = b.capacity = n;
    return b;
  }

  // An owned block of exactly `n` bytes whose contents are left as they are,
  // for writers that fill every byte; empty when n is 0 or the allocation fails.
  // `align`, a power of two, lets vector writers start on a cache line (malloc's
  // 16 bytes split every other 32-byte store in two).
  static ByteBuffer uninitialized(uint64_t n, size_t align = alignof(std::max_align_t)) {
    ByteBuffer b;
    if (n == 0 || n > SIZE_MAX - align) return b;
    b.data = static_cast<uint8_t*>(align <= alignof(std::max_align_t)
                                       ? std::malloc(size_t(n))
                                       : std::aligned_alloc(align, (size_t(n) + align - 1) & ~(align - 1)));
    if (b.data) b.size = b.capacity = n;
    return b;
  }

  void reset() {
    if (owned) std::free(data);
    data = nullptr;
    size = capacity = 0;
    owned = true;
  }
  bool empty() const { return data == nullptr || size == 0; }
  // Appends n bytes. An owned block grows; a view that would run past its
  // capacity ends the process, since it points into memory it cannot grow.
  void append(const void* src, uint64_t n) {
    if (n == 0) return;  // src may be null, and an empty block has no data to copy into
    if (size + n > capacity) {
      if (!owned) std::abort();
      uint64_t want = capacity ? capacity : 64;
      while (want < size + n) want *= 2;
      auto* grown = static_cast<uint8_t*>(std::realloc(data, size_t(want)));
      if (!grown) std::abort();
      data = grown;
      capacity = want;
    }
    __builtin_memcpy(data + size, src, size_t(n));
    size += n;
  }
  // A non-owned view of `cap` bytes at `p`, empty so far.
  static ByteBuffer view(uint8_t* p, uint64_t cap) {
    ByteBuffer b;
    b.data = p;
    b.capacity = cap;
    b.owned = false;
    return b;
  }
  ArrayRef<uint8_t> ref() const { return {data, size}; }
};

}  // namespace halden
