#pragma once
// A simulated FLEX-1500 behind the fake usbfs kernel, and a transport built on it the way the
// opening builds one, driven turn by turn on the test thread with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <thread>

#include "fake_usbfs.hpp"
#include "sim_flex1500.hpp"
#include "tamrix/open/flex.hpp"

namespace tamrix::open::testing {

using namespace std::chrono_literals;
using flex1500::Opcode;
using protocol::Iq;
using protocol::Protocol1Command;

inline const std::string kFlexSysfs = TAMRIX_TEST_DATA "/sysfs-flex";
inline const std::string kNoFlexSysfs = TAMRIX_TEST_DATA "/sysfs-noflex";

template <class F>
bool eventually(F&& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// The mean frequency of a tone (Hz at 48 kHz) from its phase steps.
inline double tone_hz(std::span<const Iq> z) {
  Iq acc(0, 0);
  for (std::size_t n = 1; n < z.size(); ++n) acc += z[n] * std::conj(z[n - 1]);
  return std::arg(acc) * 48000.0 / (2.0 * std::numbers::pi);
}

// Power at `hz` relative to the power at −hz, in dB.
inline double image_rejection_db(std::span<const Iq> z, double hz) {
  Iq pos(0, 0), neg(0, 0);
  for (std::size_t n = 0; n < z.size(); ++n) {
    const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
    pos += z[n] * std::polar(1.0, -ph);
    neg += z[n] * std::polar(1.0, ph);
  }
  return 20.0 * std::log10(std::abs(pos) / std::max(std::abs(neg), 1e-300));
}

class FlexRig : public ::testing::Test {
 protected:
  static constexpr const char* kNode = "/dev/bus/usb/001/010";

  std::shared_ptr<usb::fake::FakeKernel> kernel = std::make_shared<usb::fake::FakeKernel>();
  usb::fake::FakeDevice& fake = kernel->add_device(kNode, flex1500::sim::flex_descriptors());
  flex1500::sim::SimFlex1500 sim{fake};
};

class TransportTest : public FlexRig {
 public:  // the stop table drives the fixture from its cases
  std::shared_ptr<std::atomic<std::int64_t>> clock_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  runtime::Sender<Protocol1Command> commands;
  runtime::Receiver<std::vector<Iq>> iq;
  runtime::Receiver<protocol::Protocol1Status> status;
  std::shared_ptr<SpscRing<Iq>> ring = std::make_shared<SpscRing<Iq>>(kFlexTxRing);
  std::unique_ptr<Flex1500Transport> t;
  std::size_t tone_pos = 0;

  static Flex1500TransportSettings settings(std::uint32_t lo = 3800, bool dc = true) {
    Flex1500TransportSettings s;
    s.rx_frequency = 7'074'000;
    s.tx_frequency = 7'074'000;
    s.lo_offset_hz = lo;
    s.dc_block = dc;
    s.drive = 1.0;
    return s;
  }

  void advance(std::chrono::nanoseconds d) { clock_ns->fetch_add(d.count()); }

  // Opens the radio as the opening leaves it (TX filter sent) and starts the streams.
  void make(Flex1500TransportSettings s = settings()) {
    ring = std::make_shared<SpscRing<Iq>>(kFlexTxRing);
    auto dev = usb::Device::from_fd(kernel->open_node(kNode), kernel);
    ASSERT_TRUE(dev.ok());
    auto flex = flex1500::Flex1500::open_interface(*dev);
    ASSERT_TRUE(flex.ok());
    ASSERT_TRUE(flex->select_tx_filter().ok());
    ASSERT_TRUE(flex->set_tx_frequency(s.tx_frequency).ok());
    auto rx_ep = flex->interface().endpoint(flex1500::kRxEndpoint, usb::TransferType::Isochronous);
    auto tx_ep = flex->interface().endpoint(flex1500::kTxEndpoint, usb::TransferType::Isochronous);
    ASSERT_TRUE(rx_ep.ok() && tx_ep.ok());

    auto [ctx, crx] = runtime::Channel<Protocol1Command>::bounded(kFlexCommandQueue);
    auto [itx, irx] = runtime::Channel<std::vector<Iq>>::bounded(kFlexIqQueue);
    auto [stx, srx] = runtime::Channel<protocol::Protocol1Status>::bounded(kFlexStatusQueue);
    commands = std::move(ctx);
    iq = std::move(irx);
    status = std::move(srx);

    Flex1500TransportTiming timing;
    timing.rx_wait = 5s;  // a delivered transfer is always there; empty waits shorten it
    timing.status_interval = std::chrono::hours(1);
    timing.reinit_pause = 1ms;
    timing.now = [c = clock_ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c->load())); };
    Flex1500TransportEnds ends{std::move(crx), std::move(itx), std::move(stx), ring, nullptr};
    t = std::make_unique<Flex1500Transport>(std::move(flex).value(), std::move(rx_ep).value(), std::move(tx_ep).value(),
                                            std::move(ends), std::move(s), std::move(timing));
    t->start();
    sim.clear_requests();
  }

  std::optional<Flex1500StopReason> feed(const std::vector<usb::fake::IsoPacket>& packets) {
    EXPECT_TRUE(sim.deliver_rx(packets));
    return t->turn();
  }
  std::optional<Flex1500StopReason> feed_tone(double hz = 1000.0, double amplitude = 0.5) {
    auto p = flex1500::sim::tone_packets(hz, amplitude, tone_pos);
    tone_pos += 8 * flex1500::sim::kSamplesPerPacket;
    return feed(p);
  }
  static std::vector<usb::fake::IsoPacket> zeros() {
    return std::vector<usb::fake::IsoPacket>(8, usb::fake::IsoPacket{std::vector<std::uint8_t>(192, 0), 0});
  }
  static std::vector<usb::fake::IsoPacket> failed() {
    return std::vector<usb::fake::IsoPacket>(8, usb::fake::IsoPacket{{}, -EPROTO});
  }

  void command(Protocol1Command c) { ASSERT_TRUE(commands.try_send(std::move(c)).ok()); }

  std::vector<Iq> take_blocks() {
    std::vector<Iq> all;
    for (;;) {
      auto b = iq.try_recv();
      if (!b) break;
      all.insert(all.end(), b->begin(), b->end());
    }
    return all;
  }

  // The latest status report (after one more turn), or none.
  std::optional<protocol::Protocol1Status> latest_status() {
    std::optional<protocol::Protocol1Status> last;
    for (;;) {
      auto s = status.try_recv();
      if (!s) break;
      last = *s;
    }
    return last;
  }

  // The last keying command's argument: 1 keyed, 0 unkeyed, -1 none.
  int last_key() const {
    const auto keys = sim.sent(Opcode::Key);
    return keys.empty() ? -1 : static_cast<int>(keys.back().a);
  }
};

}  // namespace tamrix::open::testing
