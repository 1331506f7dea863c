#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "planner.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/spectrum/fft_plans.hpp"

namespace tamrix::spectrum {

namespace {

// One slot per power of two; a plan, once made, serves until the process ends.
std::atomic<fftw_plan> g_measured[64];
// One measuring pass at a time, so that a size is never measured twice.
std::mutex g_measuring;

void measure(const std::vector<std::size_t>& sizes, const std::filesystem::path& wisdom_file) {
  plans::init_planner();
  const std::lock_guard lock(g_measuring);
  std::vector<std::size_t> todo;
  for (std::size_t n : sizes)
    if (std::has_single_bit(n) && n <= (std::size_t{1} << 30) && !plans::measured_plan(n)) todo.push_back(n);
  if (todo.empty()) return;
  if (!wisdom_file.empty()) fftw_import_wisdom_from_filename(wisdom_file.c_str());
  bool measured = false;
  for (std::size_t n : todo) {
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    if (!buf) continue;
    const int size = static_cast<int>(n);
    // Only wisdom: planned at once when the file knew the size.
    fftw_plan plan = fftw_plan_dft_1d(size, buf, buf, FFTW_FORWARD, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (!plan) {
      plan = fftw_plan_dft_1d(size, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
      measured = plan != nullptr;
    }
    // The plan keeps no pointer to the array it was made on: runs name their own arrays.
    fftw_free(buf);
    if (plan) g_measured[std::countr_zero(n)].store(plan, std::memory_order_release);
  }
  if (!measured || wisdom_file.empty()) return;
  // Written beside the file and renamed over it, so that a reader never sees half of it.
  std::error_code ec;
  std::filesystem::create_directories(wisdom_file.parent_path(), ec);
  std::filesystem::path part = wisdom_file;
  part += ".part." + std::to_string(::getpid());
  if (fftw_export_wisdom_to_filename(part.c_str()) == 0) {
    TAMRIX_DEBUG("tamrix_spectrum", "FFT wisdom not saved to {}", part.string());
    std::filesystem::remove(part, ec);
    return;
  }
  std::filesystem::rename(part, wisdom_file, ec);
  if (ec) {
    TAMRIX_DEBUG("tamrix_spectrum", "FFT wisdom not saved to {}: {}", wisdom_file.string(), ec.message());
    std::filesystem::remove(part, ec);
  }
}

}  // namespace

namespace plans {

void init_planner() {
  static std::once_flag once;
  std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

fftw_plan measured_plan(std::size_t n) noexcept {
  if (!std::has_single_bit(n)) return nullptr;
  return g_measured[std::countr_zero(n)].load(std::memory_order_acquire);
}

}  // namespace plans

void measure_fft_plans_in_background(std::vector<std::size_t> sizes, std::filesystem::path wisdom_file) {
  plans::init_planner();
  // Detached: a window closed while it measures does not wait for it.
  std::thread([sizes = std::move(sizes), wisdom_file = std::move(wisdom_file)] {
    measure(sizes, wisdom_file);
  }).detach();
}

void measure_fft_plans(const std::vector<std::size_t>& sizes, const std::filesystem::path& wisdom_file) {
  measure(sizes, wisdom_file);
}

}  // namespace tamrix::spectrum
