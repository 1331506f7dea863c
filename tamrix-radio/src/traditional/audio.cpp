// The traditional radio's audio: the sound-card thread and the network audio pumps.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "tamrix/audio/engine_thread.hpp"
#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {
namespace {

using InputResult = devices::TraditionalInputResult;
using OutputResult = devices::TraditionalOutputResult;

// The interval is built on the first call and kept in the shared slot, so later calls continue the
// same schedule instead of starting a new one. The result is always true, so a pump driven by this
// ticker ends only on a closed channel or a failed send.
runtime::Task<bool> interval_tick(std::shared_ptr<std::optional<runtime::Interval>> interval) {
  if (!*interval) interval->emplace(kNetworkTxTick, runtime::MissedTick::Skip);
  auto tick = (*interval)->tick();
  (void)co_await std::move(tick);
  co_return true;
}

}  // namespace

AudioStartRequest audio_start_request(const TraditionalRadio& radio) {
  AudioStartRequest r;
  r.input = radio.settings.audio_in;
  r.output = radio.settings.audio_out;
  r.host = radio.audio_host;
  return r;
}

// Only the two dropped handoffs have a fixed text. A card error shows its detail without a prefix,
// because the Card case leaves the switch and reaches the last return.
std::string AudioLinkError::message() const {
  switch (code) {
    case Code::Spawn: return fmt::format("audio thread spawn: {}", detail);
    case Code::DroppedRx: return "audio thread dropped rx handoff";
    case Code::DroppedTx: return "audio thread dropped tx handoff";
    case Code::Card: break;
  }
  return detail;
}

// The input report is awaited before the output report, and the link is built only when both are
// good. If the input fails, the output report is never read.
runtime::Task<Result<AudioLink, AudioLinkError>> spawn_audio_thread(AudioStartRequest request) {
  using Outcome = Result<AudioLink, AudioLinkError>;
  using C = AudioLinkError::Code;
  auto in = runtime::oneshot<InputResult>();
  auto out = runtime::oneshot<OutputResult>();
  auto stop = runtime::Channel<audio::EngineThreadStop>::unbounded();  // only its closing counts
  auto ended = runtime::Channel<audio::EngineThreadStop>::bounded(1);
  // std::function needs a copyable callable, so the two report senders and the stop receiver are
  // held through shared pointers. The body moves them out, which means it can run only once.
  auto in_tx = std::make_shared<devices::TraditionalInputReport>(std::move(in.first));
  auto out_tx = std::make_shared<devices::TraditionalOutputReport>(std::move(out.first));
  auto stop_rx = std::make_shared<audio::EngineStopReceiver>(std::move(stop.second));
  std::function<void()> body = [in_tx, out_tx, stop_rx, input = request.input, output = request.output,
                                host = request.host]() mutable {
    devices::traditional_audio_thread_body(std::move(*in_tx), std::move(*out_tx), std::move(*stop_rx), input, output,
                                           host);
  };
  auto launched = audio::detail::launch_engine_thread("traditional-radio-audio", std::move(body),
                                                      std::move(ended.first));
  if (!launched) co_return Outcome(Err{AudioLinkError{C::Spawn, std::move(launched).error()}});
  // From here every early return drops the control, which ends a thread still running.
  audio::EngineThreadControl control(std::move(stop.first), std::move(ended.second));

  auto rx_wait = in.second.recv();
  std::optional<InputResult> rx = co_await std::move(rx_wait);
  // An empty optional means the sender went away without a report, while a report that holds an
  // error comes from opening the card. The two cases get different codes for that reason.
  if (!rx) co_return Outcome(Err{AudioLinkError{C::DroppedRx, {}}});
  if (!rx->ok()) co_return Outcome(Err{AudioLinkError{C::Card, rx->error().message()}});

  auto tx_wait = out.second.recv();
  std::optional<OutputResult> tx = co_await std::move(tx_wait);
  if (!tx) co_return Outcome(Err{AudioLinkError{C::DroppedTx, {}}});
  if (!tx->ok()) co_return Outcome(Err{AudioLinkError{C::Card, tx->error().message()}});

  devices::TraditionalInput input = std::move(*rx).value();
  devices::TraditionalOutput output = std::move(*tx).value();
  AudioLink link;
  // The control moves into the link, so from here the link's lifetime decides how long the thread
  // may run.
  link.stop = std::move(control);
  link.rx = RxAudioHandoff{std::move(input.ring), kTraditionalSampleRate, input.channels};
  link.tx = TxAudioHandoff{std::move(output.ring), kTraditionalSampleRate, output.channels};
  co_return Outcome(std::move(link));
}

// The pump ends when the channel closes and has nothing more to give. It never waits for space in
// the ring, so a slow reader costs samples but does not hold up the channel.
runtime::Task<void> network_rx_audio_pump(runtime::Receiver<std::vector<float>> blocks, audio::SampleWriter ring) {
  for (;;) {
    auto next = blocks.recv();
    std::optional<std::vector<float>> block = co_await std::move(next);
    if (!block) co_return;
    (void)ring.push(std::span<const float>(*block));  // what does not fit is dropped
  }
}

// The slot starts empty and is shared by all copies of the returned ticker, so they advance one
// common interval.
PumpTicker network_tx_ticker() {
  auto interval = std::make_shared<std::optional<runtime::Interval>>();
  return [interval] { return interval_tick(interval); };
}

runtime::Task<void> network_tx_audio_pump(audio::SampleReader ring, runtime::Sender<std::vector<float>> blocks,
                                          PumpTicker ticker) {
  std::vector<float> scratch(kNetworkTxChunk);
  for (;;) {
    auto tick = ticker();
    const bool more = co_await std::move(tick);
    // The channel is checked before the pop, so samples are not taken from the ring for a receiver
    // already known to be gone.
    if (!more || blocks.is_closed()) co_return;
    const std::size_t n = ring.pop(std::span<float>(scratch));
    if (n == 0) continue;
    // The block gets exactly the n samples popped, so a part-filled ring gives a short block
    // without padding. The scratch buffer keeps its full size for the next pop.
    std::vector<float> block(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    auto send = blocks.send(std::move(block));
    auto sent = co_await std::move(send);
    if (!sent.ok()) co_return;
  }
}

}  // namespace tamrix::radio
