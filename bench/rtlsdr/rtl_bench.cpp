// Byte-to-complex conversion of one 65,536-byte block (per sample), beside VOLK converting the
// same bytes to floats; and read_block at 2.4 MS/s through the fake usbfs kernel, reported as
// the share of one core it takes (all threads: caller, event thread, simulated device).
#include <benchmark/benchmark.h>
#include <time.h>
#include <volk/volk.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "fake_usbfs.hpp"
#include "sim_dongle.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/rtl.hpp"
#include "tamrix/devices/usb_host.hpp"

namespace {

constexpr std::size_t kBlock = 65536;

std::vector<std::uint8_t> random_bytes() {
  std::vector<std::uint8_t> b(kBlock);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_ConvertIq(benchmark::State& state) {
  const auto bytes = random_bytes();
  std::vector<std::complex<double>> out;
  out.reserve(kBlock / 2);
  for (auto _ : state) {
    tamrix::devices::rtl_convert_iq(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock / 2));
}
BENCHMARK(BM_ConvertIq);

// Anchor: VOLK's signed byte to float conversion of the same block (half the output width, no
// offset), the nearest packaged kernel.
void BM_VolkBytesToFloat(benchmark::State& state) {
  const auto bytes = random_bytes();
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    volk_8i_s32f_convert_32f(out.data(), reinterpret_cast<const std::int8_t*>(bytes.data()), 127.5f, kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock / 2));
}
BENCHMARK(BM_VolkBytesToFloat);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ReadBlock2400k(benchmark::State& state) {
  tamrix::log::init(tamrix::log::Filter::parse("error"), false);
  auto kernel = std::make_shared<tamrix::usb::fake::FakeKernel>();
  using namespace tamrix::usb::fake;
  auto& dev = kernel->add_device(
      "/dev/bus/usb/001/005",
      concat({device_descriptor(0x0BDA, 0x2838),
              config_descriptor(1, 1, concat({interface_descriptor(0, 0, 1), endpoint_descriptor(0x81, 2, 512)}))}));
  tamrix::rtlsdr::sim::SimDongle sim(dev);
  sim.add_r82xx(0x34);
  const auto bytes = random_bytes();
  dev.set_in_source(0x81, [&](std::span<std::uint8_t> buf) -> std::optional<int> {
    std::memcpy(buf.data(), bytes.data(), std::min(buf.size(), bytes.size()));
    return static_cast<int>(buf.size());
  });
  // The sysfs record is made up: only its bus and address matter to the fake kernel.
  tamrix::devices::RtlRadioEntry entry;
  entry.sample_rate = 2'400'000;
  struct Provider final : tamrix::devices::UsbHostProvider {
    int fd;
    tamrix::Result<tamrix::devices::UsbOpenedDevice, tamrix::devices::UsbHostError> open_device(
        std::span<const tamrix::usb::VidPid>, const std::optional<std::string>&) override {
      return tamrix::devices::UsbOpenedDevice{std::nullopt, std::nullopt, std::nullopt, fd, nullptr};
    }
  };
  auto provider = std::make_shared<Provider>();
  provider->fd = kernel->open_node("/dev/bus/usb/001/005");
  auto src = tamrix::devices::open_rtlsdr_with(entry, kernel, "/nonexistent", provider);
  if (!src.ok()) {
    state.SkipWithError(src.error().message().c_str());
    return;
  }
  std::vector<std::complex<double>> out;
  std::size_t samples = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    auto n = src->read_block(out);
    samples += n.ok() ? *n : 0;
  }
  const double cpu = process_cpu_seconds() - cpu0;
  state.counters["core_share_at_2.4MSps"] = samples ? cpu / (static_cast<double>(samples) / 2.4e6) : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}
BENCHMARK(BM_ReadBlock2400k)->Unit(benchmark::kMicrosecond);

}  // namespace
