#pragma once
// Hot loops are built twice on x86-64: for the baseline CPU and for AVX2 with FMA, the copy
// picked once at load time. The shipped binary stays runnable on any x86-64. Not under
// ThreadSanitizer: the load-time pick runs before its runtime is set up and crashes the program.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(TAMRIX_NO_MULTIVERSION) && \
    !defined(__SANITIZE_THREAD__)
// Set where the copies are built, for code that picks its own copy at run time instead.
#define TAMRIX_HAS_MULTIVERSION 1
#define TAMRIX_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
// Loops that gain from wider vectors also get an AVX-512 copy.
#define TAMRIX_MULTIVERSION_WIDE __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TAMRIX_HAS_MULTIVERSION 0
#define TAMRIX_MULTIVERSION
#define TAMRIX_MULTIVERSION_WIDE
#endif

namespace tamrix {
// The widest vector, in doubles (2, 4 or 8), that kernels picked at run time may use: 8 unless
// TAMRIX_SIMD_WIDTH says less, so that the narrower copies can be run on a wider CPU. Read once.
int simd_width_cap() noexcept;
}  // namespace tamrix
