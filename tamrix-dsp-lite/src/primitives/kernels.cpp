#include "kernels.hpp"

#include <cstring>

#include "tamrix/base/simd.hpp"

namespace tamrix::dsp_lite::detail {

namespace {
// Eight lanes; two SSE2 registers in the baseline copy, one AVX2 register in the other.
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using S8 = std::int16_t __attribute__((vector_size(16)));

template <class V, class T>
inline V load(const T* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
inline void store(T* p, V v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
inline I8 widen(const std::int16_t* p) noexcept { return __builtin_convertvector(load<S8>(p), I8); }
}  // namespace

// 32 outputs stay in registers while every tap passes over them.
TAMRIX_MULTIVERSION
void tap_sum(const float* taps, const float* const* src, std::size_t nk, std::size_t n, float* acc) noexcept {
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    F8 a0 = load<F8>(acc + j), a1 = load<F8>(acc + j + 8), a2 = load<F8>(acc + j + 16), a3 = load<F8>(acc + j + 24);
    for (std::size_t k = 0; k < nk; ++k) {
      const float t = taps[k];
      const F8 tv = {t, t, t, t, t, t, t, t};
      const float* s = src[k] + j;
      a0 += tv * load<F8>(s);
      a1 += tv * load<F8>(s + 8);
      a2 += tv * load<F8>(s + 16);
      a3 += tv * load<F8>(s + 24);
    }
    store(acc + j, a0);
    store(acc + j + 8, a1);
    store(acc + j + 16, a2);
    store(acc + j + 24, a3);
  }
  for (; j + 8 <= n; j += 8) {
    F8 a = load<F8>(acc + j);
    for (std::size_t k = 0; k < nk; ++k) {
      const float t = taps[k];
      a += F8{t, t, t, t, t, t, t, t} * load<F8>(src[k] + j);
    }
    store(acc + j, a);
  }
  for (; j < n; ++j) {
    float a = acc[j];
    for (std::size_t k = 0; k < nk; ++k) a += taps[k] * src[k][j];
    acc[j] = a;
  }
}

TAMRIX_MULTIVERSION
void tap_sum(const std::int32_t* taps, const std::int16_t* const* src, std::size_t nk, std::size_t n,
             std::int32_t* acc) noexcept {
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    I8 a0 = load<I8>(acc + j), a1 = load<I8>(acc + j + 8), a2 = load<I8>(acc + j + 16), a3 = load<I8>(acc + j + 24);
    for (std::size_t k = 0; k < nk; ++k) {
      const std::int32_t t = taps[k];
      const I8 tv = {t, t, t, t, t, t, t, t};
      const std::int16_t* s = src[k] + j;
      a0 += tv * widen(s);
      a1 += tv * widen(s + 8);
      a2 += tv * widen(s + 16);
      a3 += tv * widen(s + 24);
    }
    store(acc + j, a0);
    store(acc + j + 8, a1);
    store(acc + j + 16, a2);
    store(acc + j + 24, a3);
  }
  for (; j < n; ++j) {
    std::int32_t a = acc[j];
    for (std::size_t k = 0; k < nk; ++k) a += taps[k] * static_cast<std::int32_t>(src[k][j]);
    acc[j] = a;
  }
}

TAMRIX_MULTIVERSION
void tap_sum_difference(const std::int32_t* taps, const std::int16_t* const* a, const std::int16_t* const* b,
                        std::size_t nk, std::size_t n, std::int32_t* acc) noexcept {
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    I8 a0 = load<I8>(acc + j), a1 = load<I8>(acc + j + 8), a2 = load<I8>(acc + j + 16), a3 = load<I8>(acc + j + 24);
    for (std::size_t k = 0; k < nk; ++k) {
      const std::int32_t t = taps[k];
      const I8 tv = {t, t, t, t, t, t, t, t};
      const std::int16_t* p = a[k] + j;
      const std::int16_t* q = b[k] + j;
      a0 += tv * (widen(p) - widen(q));
      a1 += tv * (widen(p + 8) - widen(q + 8));
      a2 += tv * (widen(p + 16) - widen(q + 16));
      a3 += tv * (widen(p + 24) - widen(q + 24));
    }
    store(acc + j, a0);
    store(acc + j + 8, a1);
    store(acc + j + 16, a2);
    store(acc + j + 24, a3);
  }
  for (; j < n; ++j) {
    std::int32_t s = acc[j];
    for (std::size_t k = 0; k < nk; ++k) s += taps[k] * (static_cast<std::int32_t>(a[k][j]) - b[k][j]);
    acc[j] = s;
  }
}

}  // namespace tamrix::dsp_lite::detail
