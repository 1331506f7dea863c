#include "tamrix/spectrum/fft_plans.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tamrix/spectrum/processor.hpp"

namespace tamrix::spectrum {
namespace {

using cd = std::complex<double>;
namespace fs = std::filesystem;

std::vector<cd> two_tones(std::size_t n) {
  std::vector<cd> x(n);
  for (std::size_t t = 0; t < n; ++t)
    x[t] = std::polar(0.5, 2 * std::numbers::pi * 17.3 * static_cast<double>(t) / static_cast<double>(n)) +
           std::polar(1e-4, -2 * std::numbers::pi * 40.0 * static_cast<double>(t) / static_cast<double>(n));
  return x;
}

struct TempFolder {
  fs::path path = fs::temp_directory_path() /
                  ("tamrix-plans-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A processor built before the measured plan exists takes it at its next frame, and its frames
// read as the estimate plan's did; the wisdom lands in a folder made for it, whole.
TEST(FftPlans, ProcessorTakesTheMeasuredPlanAndWisdomIsKept) {
  constexpr std::size_t n = 256;
  const auto x = two_tones(n);
  SpectrumProcessor p(n, SpectrumWindow::BlackmanHarris);
  const auto before = p.process(x);
  TempFolder tmp;
  const fs::path wisdom = tmp.path / "cache" / "tamrix-gui" / "fftw-wisdom";
  measure_fft_plans({n, 3, 0}, wisdom);  // sizes that are no powers of two are passed over
  const auto after = p.process(x);
  ASSERT_EQ(after.bins.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(after.bins[i], before.bins[i], 1e-4) << "bin " << i;
  ASSERT_TRUE(fs::exists(wisdom));
  EXPECT_GT(fs::file_size(wisdom), 0u);
  for (const auto& e : fs::directory_iterator(wisdom.parent_path())) EXPECT_EQ(e.path(), wisdom);
  // A wisdom file that cannot be written is no error: the plan is made all the same.
  SpectrumProcessor q(128, SpectrumWindow::Hann);
  const auto estimated = q.process(x);
  measure_fft_plans({128}, "/proc/no-such/folder/wisdom");
  EXPECT_FALSE(fs::exists("/proc/no-such/folder/wisdom"));
  const auto measured = q.process(x);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(measured.bins[i], estimated.bins[i], 1e-4) << "bin " << i;
}

// Planned in the background: the caller returns at once and the processor keeps producing
// frames until the plan is there, then runs on it.
TEST(FftPlans, BackgroundPlanningServesFramesMeanwhile) {
  constexpr std::size_t n = 512;
  const auto x = two_tones(n);
  SpectrumProcessor p(n, SpectrumWindow::Hann);
  const auto first = p.process(x);
  TempFolder tmp;
  measure_fft_plans_in_background({n}, tmp.path / "fftw-wisdom");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(tmp.path / "fftw-wisdom") && std::chrono::steady_clock::now() < deadline) {
    const auto f = p.process(x);
    ASSERT_NEAR(f.bins[n / 2 + 17], first.bins[n / 2 + 17], 1e-4);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(fs::exists(tmp.path / "fftw-wisdom"));
  const auto last = p.process(x);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(last.bins[i], first.bins[i], 1e-4) << "bin " << i;
}

}  // namespace
}  // namespace tamrix::spectrum
