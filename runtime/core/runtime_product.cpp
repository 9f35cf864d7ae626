/*
 * Supplies one constant product descriptor, of kind 0, to its callers.
 */
#include "runtime/core/runtime_product.h"

namespace RuntimeProduct {

const Descriptor& Active() {
  static constexpr Descriptor kProduct{0, "Tarvik: Ostrevan"};
  return kProduct;
}

}  // namespace RuntimeProduct
