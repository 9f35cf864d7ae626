// Open-addressing map from guest address to a record index, for the registry's
// indices: one probe sequence over a flat array, no allocation per entry, and
// read-only lookups safe from any thread once the map no longer changes.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

class GuestAddressIndexMap {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  const uint32_t* Find(uint32_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  uint32_t* Find(uint32_t key) { return const_cast<uint32_t*>(std::as_const(*this).Find(key)); }

  // Inserts when absent; returns the value slot and whether it was inserted.
  std::pair<uint32_t*, bool> TryEmplace(uint32_t key, uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == kEmpty) {
        s = {key, value};
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }

  void Reserve(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
  }
  void Clear() {
    for (Slot& s : slots_) s.value = kEmpty;
    size_ = 0;
  }
  void Release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    mask_ = 0;
    shift_ = 32;
  }
  size_t Size() const { return size_; }

  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Slot& s : slots_)
      if (s.value != kEmpty) fn(s.key, s.value);
  }

 private:
  struct Slot {
    uint32_t key;
    uint32_t value;
  };

  // Multiplicative hash; the high bits are the well-mixed ones.
  size_t Home(uint32_t key) const { return static_cast<uint32_t>((key >> 2) * 0x9E3779B1u) >> shift_; }

  void Rehash(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
    size_ = 0;
    for (const Slot& s : old)
      if (s.value != kEmpty) TryEmplace(s.key, s.value);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 32;
  size_t size_ = 0;
};
