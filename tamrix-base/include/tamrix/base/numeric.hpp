#pragma once
// Numeric helpers with defined results for every input.
#include <cmath>
#include <concepts>
#include <limits>
#include <numbers>
#include <type_traits>

namespace tamrix {

// Float or integer to integer: NaN gives 0, values beyond the target's range give its limit,
// fractions are truncated toward zero.
template <std::integral To, class From>
  requires std::is_arithmetic_v<From>
constexpr To saturating_cast(From v) noexcept {
  using L = std::numeric_limits<To>;
  if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    // The limits as long double are exact for every integer width we use.
    if (static_cast<long double>(v) <= static_cast<long double>(L::min())) return L::min();
    if (static_cast<long double>(v) >= static_cast<long double>(L::max())) return L::max();
    return static_cast<To>(v);
  } else {
    if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
      if (v < L::min()) return L::min();
      if (v > L::max()) return L::max();
    } else if constexpr (std::is_signed_v<From>) {  // signed -> unsigned
      if (v < 0) return 0;
      if (static_cast<std::make_unsigned_t<From>>(v) > L::max()) return L::max();
    } else {  // unsigned -> signed
      if (v > static_cast<std::make_unsigned_t<To>>(L::max())) return L::max();
    }
    return static_cast<To>(v);
  }
}

// Clamp that is defined for every argument: min(max(v, lo), hi), so lo > hi yields hi. The
// result is always within the bounds: a NaN value counts as below lo (the quiet end of a gain,
// volume or level), never passing through into a chain that would spread it to every sample.
// Commands never bring one here: they are refused at the radio's door (types/command.hpp).
// Written as two compares, which NaN fails: a separate NaN test would take a float through the
// integer registers, on the recursion of every per-sample gain that is clamped with it.
template <class T>
constexpr T clamp_total(T v, T lo, T hi) noexcept {
  const T r = lo < v ? v : lo;
  return r > hi ? hi : r;
}

// Float to float with saturation at the target's finite range (NaN stays NaN).
template <std::floating_point To, std::floating_point From>
constexpr To saturating_float_cast(From v) noexcept {
  using L = std::numeric_limits<To>;
  if (std::isnan(v)) return L::quiet_NaN();
  if (v > static_cast<From>(L::max())) return L::max();
  if (v < static_cast<From>(L::lowest())) return L::lowest();
  return static_cast<To>(v);
}

// A full turn in radians.
template <std::floating_point T>
inline constexpr T kTwoPiV = T(2) * std::numbers::pi_v<T>;
inline constexpr double kTwoPi = kTwoPiV<double>;
inline constexpr float kTwoPiF = kTwoPiV<float>;

// A level in dB as a linear amplitude gain, 10^(dB/20), in the argument's precision.
inline double db_to_gain(double db) noexcept { return std::pow(10.0, db / 20.0); }
inline float db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }
// A linear amplitude gain in dB, 20·log10(gain); -inf for 0, NaN below. Callers floor tiny
// values first where a finite level matters.
inline double gain_to_db(double gain) noexcept { return 20.0 * std::log10(gain); }
inline float gain_to_db(float gain) noexcept { return 20.0f * std::log10(gain); }
// The amplitude A = 10^(dB/40) of shelving and peaking equaliser sections.
inline double db_to_eq_amplitude(double db) noexcept { return std::pow(10.0, db / 40.0); }

// Coefficient of a one-pole smoother with time constant tau_s (seconds) at rate fs:
// 1 - exp(-1 / (tau * fs)); state += (x - state) * coefficient.
inline double one_pole_coefficient(double tau_s, double fs) noexcept { return 1.0 - std::exp(-1.0 / (tau_s * fs)); }
inline float one_pole_coefficient(float tau_s, float fs) noexcept { return 1.0f - std::exp(-1.0f / (tau_s * fs)); }
// The same for a time constant already counted in samples; 1 (no smoothing) for none.
inline double one_pole_from_samples(double samples) noexcept {
  return samples > 0.0 ? 1.0 - std::exp(-1.0 / samples) : 1.0;
}

}  // namespace tamrix
