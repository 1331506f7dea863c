#pragma once
// Measured FFT plans for the spectrum processor. A processor plans its transform at once with
// FFTW's estimate; a measured plan (FFTW times candidate algorithms, tens to hundreds of
// milliseconds a size) is made here, away from the caller, and every processor of that size
// takes it at its next frame. FFTW's wisdom, kept in a file, lets later starts plan at once.
#include <cstddef>
#include <filesystem>
#include <vector>

namespace tamrix::spectrum {

// Plans `sizes` (powers of two; others are ignored) with FFTW_MEASURE on a thread of its own and
// returns at once. The wisdom file is read first, when there is one, and written back (its folder
// made) when a size had to be measured; an empty path keeps no wisdom. Sizes planned before are
// skipped.
void measure_fft_plans_in_background(std::vector<std::size_t> sizes, std::filesystem::path wisdom_file);

// The same on the calling thread: returns when the plans are in place.
void measure_fft_plans(const std::vector<std::size_t>& sizes, const std::filesystem::path& wisdom_file);

}  // namespace tamrix::spectrum
