/*
 * Reads TAMRIX_SIMD_WIDTH once, on first use, and keeps a cap of 2, 4 or, for anything else, 8.
 */
#include "tamrix/base/simd.hpp"

#include <cstdlib>
#include <cstring>

namespace tamrix {

int simd_width_cap() noexcept {
  static const int cap = [] {
    const char* v = std::getenv("TAMRIX_SIMD_WIDTH");
    if (v == nullptr) return 8;
    if (std::strcmp(v, "2") == 0) return 2;
    if (std::strcmp(v, "4") == 0) return 4;
    return 8;
  }();
  return cap;
}

}  // namespace tamrix
