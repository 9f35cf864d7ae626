// Which product variant this build is; a few subsystems switch on its kind.
#pragma once

#include <cstdint>
#include <string_view>

namespace RuntimeProduct {

struct Descriptor {
  uint32_t kind;           // 0 base product, 1 the sibling mod-distribution profile
  std::string_view title;  // display title
};

const Descriptor& Active();

}  // namespace RuntimeProduct
