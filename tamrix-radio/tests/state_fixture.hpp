/*
 * Builds a radio from a made-up Hermes device and keeps its pipelines, spectrum processors and
 * queue receivers together. A test passes a command to the fixture, which applies it synchronously
 * to that state, then drains the resulting events and filters them by type.
 */
#pragma once
// A radio with its pipelines and spectrum processors, and its event queue read back in order.
#include <vector>

#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/radio/tx_pipeline.hpp"
#include "tamrix/spectrum/processor.hpp"

namespace tamrix::radio::test {

inline protocol::DiscoveredDevice hermes(std::uint8_t receivers = 2) {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(127, 0, 0, 1, 1024);
  d.mac = {0x00, 0x1c, 0xc0, 0xa2, 0x13, 0x05};
  d.board = protocol::HpsdrBoard::Hermes;
  d.firmware = 72;
  d.receivers = receivers;
  return d;
}

struct RadioFixture {
  explicit RadioFixture(types::DspProfile profile = types::DspProfile::full(), std::uint8_t receivers = 2)
      : radio(std::move(Radio::create(hermes(receivers))).value()),
        events(std::move(radio.take_event_rx()).value()),
        commands(std::move(radio.take_command_rx()).value()),
        rx(build_rx_pipeline(profile, radio.state.receivers[0].mode, 48'000, 1024)),
        tx(build_tx_pipeline(profile, radio.state.tx.mode, 1024)),
        rx_spectrum(4096, 3),
        tx_spectrum(4096, 3) {
    radio.state.dsp_profile = profile;
  }

  // Empties the queue without waiting, so a second call returns just what was sent since the
  // first.
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e).value());
    return out;
  }
  std::vector<types::RadioCommand> queued() {
    std::vector<types::RadioCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(c).value());
    return out;
  }
  // Bypasses the command queue: what is passed here does not come from `commands`, which queued()
  // reads.
  void apply(const types::RadioCommand& c) {
    apply_state(radio, c, rx, tx, rx_spectrum, tx_spectrum, radio.state.sample_rate, block_size);
  }

  // Must stay declared before the receivers and pipelines, since members initialise in declaration
  // order and theirs read from it.
  Radio radio;
  runtime::Receiver<RadioEvent> events;
  runtime::Receiver<types::RadioCommand> commands;
  RxPipeline rx;
  TxPipeline tx;
  spectrum::SpectrumProcessor rx_spectrum;
  spectrum::SpectrumProcessor tx_spectrum;
  // Matches the 1024 given to both pipeline builders; changing it later does not rebuild them.
  std::uint64_t block_size = 1024;
};

// Copies out the events holding an E, keeping their order; empty if none match.
template <class E>
std::vector<E> of(const std::vector<RadioEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (auto* p = e.get_if<E>()) out.push_back(*p);
  return out;
}

}  // namespace tamrix::radio::test
