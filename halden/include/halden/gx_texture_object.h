// Host texture object: the console register words plus the host fields the
// renderer keys its caches on.
#pragma once
#include <cstdint>

struct GXTexObj_ {
  std::uint32_t mode0 = 0;
  std::uint32_t mode1 = 0;
  std::uint32_t image0 = 0xFF000000;
  std::uint32_t image3 = 0;
  void* userData = nullptr;
  const void* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
  std::uint32_t tlut = 0;
  std::uint32_t id = 0;
  std::uint32_t dataVersion = 0;
  std::uint8_t flags = 0;
};
