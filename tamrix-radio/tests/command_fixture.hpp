/*
 * Lets a test drive the command handler and the IQ path without a network link or sound card. A
 * command goes to a task on the runtime, and run() blocks until it finishes, so the test thread
 * and the task don't use the loop at the same time. Output collects in channels and rings held by
 * the fixture. Reading them takes the entries away, so a second read shows only what came later.
 */
#pragma once
// The run loop's record as a connection leaves it, with a link whose commands the test reads,
// a playback ring and a transmit ring. Commands run on a runtime task one at a time; IQ items
// are fed on the test thread in between. Events and link commands read back as short texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "run/loop.hpp"
#include "state_fixture.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::radio::test {

using Cmd = protocol::Protocol1Command;

// No catch-all case is given, so a new command kind stops the build here until it has a text.
inline std::string describe(const Cmd& c) {
  return std::visit(Overload{
                        [](const Cmd::SetRxFrequency& x) { return fmt::format("RxFreq({},{})", x.index, x.hz); },
                        [](const Cmd::SetTxFrequency& x) { return fmt::format("TxFreq({})", x.hz); },
                        [](const Cmd::SetSampleRate& x) { return fmt::format("SampleRate({})", x.hz); },
                        [](const Cmd::SetNddc& x) { return fmt::format("Nddc({})", x.count); },
                        [](const Cmd::SetDrive& x) { return fmt::format("Drive({})", x.level); },
                        [](const Cmd::SetPtt& x) { return fmt::format("Ptt({})", x.on); },
                        [](const Cmd::SetCwMode& x) { return fmt::format("CwMode({})", x.on); },
                        [](const Cmd::SetAttenuation& x) { return fmt::format("Attenuation({})", x.db); },
                        [](const Cmd::SetLnaGain& x) { return fmt::format("Lna({})", x.gain); },
                        [](const Cmd::Stop&) { return std::string("Stop"); },
                    },
                    c.v);
}

inline std::string describe(const RadioEvent& e) {
  // The names are looked up by variant index, so their order must match RadioEvent's alternatives.
  // Too many names fail to compile, but a missing one leaves a null pointer at the end.
  static constexpr std::array<const char*, RadioEvent::kVariantCount> kNames = {
      "Connected",      "Disconnected",  "Ptt",           "Tune",          "TunePower",    "RfGain",
      "SquelchLevel",   "RxFrequency",   "RxMode",        "RxFilter",      "RxMeter",      "TxMeters",
      "DspLoad",        "LinkStatus",    "DspProfileChanged", "SampleRateChanged", "VfoChanged", "RxState",
      "TxState",        "Reconnecting",  "Reconnected",   "CwKey",         "KeymapInput",  "SwrTrip",
      "MicCaptured",    "TxLoopStatus",  "TxLoopRecorded", "IqCalibration", "Capabilities", "ModelRecords",
      "SampleRates",    "RxOnlyBands",   "StatusText",    "SessionValues"};
  const std::string name = kNames[e.index()];
  // Events with values worth checking get them in the text; the others fall through to the bare
  // name.
  if (auto* x = e.get_if<ev::Ptt>()) return fmt::format("Ptt({})", x->on);
  if (auto* x = e.get_if<ev::TunePower>()) return fmt::format("TunePower({})", x->percent);
  if (auto* x = e.get_if<ev::SquelchLevel>()) return fmt::format("SquelchLevel({})", x->percent);
  if (auto* x = e.get_if<ev::RxFrequency>()) return fmt::format("RxFrequency({},{})", x->rx, x->hz);
  if (auto* x = e.get_if<ev::RxMode>()) return fmt::format("RxMode({},{})", x->rx, x->mode);
  if (auto* x = e.get_if<ev::RxFilter>()) return fmt::format("RxFilter({},{},{})", x->rx, x->low_hz, x->high_hz);
  if (auto* x = e.get_if<ev::SampleRateChanged>()) return fmt::format("SampleRateChanged({})", x->hz);
  // The width of 6 includes the 0x prefix, so a mask of 16 reads 0x0010.
  if (auto* x = e.get_if<ev::Capabilities>()) return fmt::format("Capabilities({:#06x})", x->caps.mode_mask);
  if (auto* x = e.get_if<ev::MicCaptured>()) return fmt::format("MicCaptured({})", x->samples.size());
  if (auto* x = e.get_if<ev::TxLoopRecorded>()) return fmt::format("TxLoopRecorded({})", x->samples.size());
  if (auto* x = e.get_if<ev::TxLoopStatus>())
    return fmt::format("TxLoopStatus({},{},{},{})", x->length_s, x->capacity_s, x->recording, x->playing);
  return name;
}

// Takes the command by value, so it lives in this coroutine's frame until the handling ends. The
// loop is only referenced and must outlive the task.
inline runtime::Task<run_detail::CommandOutcome> handle_owned(run_detail::RunLoop& loop, types::RadioCommand c) {
  auto handling = run_detail::handle_command(loop, c);
  co_return co_await std::move(handling);
}

struct CommandFixture {
  explicit CommandFixture(std::uint8_t receivers = 2,
                          std::function<void(Radio&)> prepare = {})
      : radio(std::move(Radio::create(hermes(receivers))).value()),
        event_rx(std::move(radio.take_event_rx()).value()) {
    // Changes made by the test come before the VFOs are resolved and the loop is built, so both
    // start from the prepared state.
    if (prepare) prepare(radio);
    resolve_vfos(radio.state);
    loop = std::make_unique<run_detail::RunLoop>(radio, RunOptions{});
    loop->rx_acc.emplace(loop->rx_input_block);
    loop->rx_spectrum_acc.emplace(run_detail::kSpectrumFft);
    // Nothing empties this ring until take_played() is called, so it needs room for all audio a
    // test produces.
    auto [w, r] = audio::make_ring<float>(1 << 22);
    loop->playback = std::move(w);
    played = std::move(r);
    // The fixture shares the ring with the link's producer, so a test can look at the transmitted
    // IQ.
    tx_ring = std::make_shared<SpscRing<Iq>>(1 << 20);
    auto [ctx, crx] = runtime::Channel<Cmd>::bounded(4096);
    protocol::LinkHandles h;
    h.tx_iq = protocol::TxIqProducer(tx_ring);
    h.commands = std::move(ctx);
    loop->link = std::move(h);
    link_rx = std::move(crx);
  }

  run_detail::CommandOutcome run(types::RadioCommand c) {
    // Joining here makes commands strictly sequential. On a timeout the expectation fails and
    // Continue is returned only to give the caller a value.
    auto handle = rt.handle().spawn(handle_owned(*loop, std::move(c)));
    // Generous: a rebuild at the highest rate takes a while on a loaded machine.
    auto r = handle.join_for(std::chrono::seconds(240));
    EXPECT_TRUE(r.ok()) << "the command did not finish";
    return r.ok() ? r.value() : run_detail::CommandOutcome::Continue;
  }
  // Link commands since the last call.
  std::vector<std::string> link() {
    std::vector<std::string> out;
    while (auto c = link_rx.try_recv()) out.push_back(describe(*c));
    return out;
  }
  // Events since the last call, without the meters the receive path sends.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // The filtered meter events are taken from the channel too, so a later raw_events() call won't
    // find them.
    for (const auto& e : raw_events())
      if (!e.is<ev::RxMeter>() && !e.is<ev::DspLoad>()) out.push_back(describe(e));
    return out;
  }
  std::vector<RadioEvent> raw_events() {
    std::vector<RadioEvent> out;
    while (auto e = event_rx.try_recv()) out.push_back(std::move(e).value());
    return out;
  }
  // Received IQ at the radio's rate, in items of 63 samples.
  void feed(std::size_t samples, std::size_t item = 63) {
    std::vector<Iq> block(item, Iq{0.001, 0.0});
    // The last item is cut to what remains: 100 samples go in as 63 and 37. The item size must be
    // above zero, or the loop never advances.
    for (std::size_t done = 0; done < samples; done += item)
      run_detail::on_iq_block(*loop, std::span<const Iq>(block.data(), std::min(item, samples - done)));
  }
  // Empties the playback ring and returns the number of samples, not frames.
  std::size_t take_played() {
    std::vector<float> out(played.size());
    return played.pop(out);
  }

  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  Radio radio;
  runtime::Receiver<RadioEvent> event_rx;
  // Built on radio, so it is declared after it and destroyed before it. The runtime comes first in
  // the list and therefore goes last.
  std::unique_ptr<run_detail::RunLoop> loop;
  runtime::Receiver<Cmd> link_rx;
  audio::SampleReader played;
  std::shared_ptr<SpscRing<Iq>> tx_ring;
};

}  // namespace tamrix::radio::test
