#pragma once
// What the processor and the measured plans share inside the component.
#include <fftw3.h>

#include <cstddef>

namespace tamrix::spectrum::plans {

// Makes FFTW's planner thread safe, once, before our first plan: other components plan on other
// threads at the same time.
void init_planner();

// The measured in-place forward plan of size n, or null while there is none. Made on an array
// from fftw_malloc, so it runs on any other such array of that size (fftw_execute_dft).
fftw_plan measured_plan(std::size_t n) noexcept;

}  // namespace tamrix::spectrum::plans
