// Linked with -Wl,--wrap=malloc so that one allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "halden/gx/gx_fifo.h"

extern "C" void* __real_malloc(std::size_t);

namespace {
bool g_failNextMalloc = false;
}

extern "C" void* __wrap_malloc(std::size_t n) {
  if (g_failNextMalloc) {
    g_failNextMalloc = false;
    return nullptr;
  }
  return __real_malloc(n);
}

namespace f = halden::gx::fifo;

TEST(FifoAllocation, FailedInitLeavesAnEmptyBufferThatStillGrows) {
  f::init();
  const std::uint8_t bytes[8] = {0x61, 0x00, 0x00, 0x00, 0x01, 0x61, 0x00, 0x00};
  f::write_bytes(bytes, 5);
  ASSERT_EQ(f::get_buffer_size(), 5u);

  g_failNextMalloc = true;
  EXPECT_THROW(f::init(), std::bad_alloc);
  g_failNextMalloc = false;
  // No storage is left, so nothing may claim bytes or room in it.
  ASSERT_EQ(f::get_buffer_data(), nullptr);
  ASSERT_EQ(f::get_buffer_size(), 0u);
  ASSERT_EQ(f::detail::sBufferCapacity, 0u);

  f::write_bytes(bytes, 8);
  ASSERT_EQ(f::get_buffer_size(), 8u);
  EXPECT_EQ(std::memcmp(f::get_buffer_data(), bytes, 8), 0);
  f::init();
  EXPECT_EQ(f::detail::sBufferCapacity, 65536u);
}
