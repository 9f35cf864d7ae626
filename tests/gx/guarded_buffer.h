// A byte block that ends right before an inaccessible page, so that a decoder
// reading one byte past its input faults instead of passing unnoticed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gxtest {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::vector<std::uint8_t>& bytes);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::uint32_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  std::size_t mapSize_ = 0;
  std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace gxtest
