/*
 * Copies the input flush against the end of the writable part of an anonymous mapping whose last
 * page is inaccessible, so reading one byte past the copy faults; the destructor unmaps
 * everything.
 */
#include "tests/gx/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace gxtest {

GuardedBuffer::GuardedBuffer(const std::vector<std::uint8_t>& bytes) {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  // The spare page keeps the body non-empty for empty input.
  const std::size_t body = (bytes.size() + page - 1) / page * page + page;
  mapSize_ = body + page;
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* base = static_cast<std::uint8_t*>(map_);
  mprotect(base + body, page, PROT_NONE);
  data_ = base + body - bytes.size();
  size_ = std::uint32_t(bytes.size());
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, mapSize_); }

}  // namespace gxtest
