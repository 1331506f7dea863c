#pragma once
// Shortest round-trip text for floating-point numbers, always with a fraction or an
// exponent ("1.0", "0.1", "1e20", "1.5e-7"), f32 and f64 each with their own shortest form.
// Non-finite values give "NaN", "inf" and "-inf".
#include <string>

namespace tamrix {

std::string format_f32(float v);
std::string format_f64(double v);

}  // namespace tamrix
