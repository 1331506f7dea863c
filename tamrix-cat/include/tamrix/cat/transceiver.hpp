#pragma once
// Transceiver: the one interface through which every traditional transceiver is driven.
//
// Drivers are shared (std::shared_ptr<Transceiver>) between the tasks of a radio, which await
// operations at the same time; each driver serialises what reaches the radio through its link.
// Asynchronous operations return a lazily started runtime::Task; keep the driver alive until
// the await ends. Operations without a default are pure; the others complete at once with
// Unsupported naming themselves and never touch the radio.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/cat/error.hpp"
#include "tamrix/cat/model_info.hpp"
#include "tamrix/cat/types.hpp"
#include "tamrix/runtime/broadcast.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::runtime {
class RuntimeHandle;
}

namespace tamrix::cat {

template <class T>
using CatTask = runtime::Task<CatResult<T>>;

class Transceiver {
 public:
  virtual ~Transceiver() = default;

  // Declared in dispatch order, slots 0 to 32.
  virtual const ModelInfo& model_info() const = 0;
  virtual CatTask<std::uint64_t> read_frequency() = 0;  // the receiving VFO
  virtual CatTask<void> set_frequency(std::uint64_t hz) = 0;
  virtual CatTask<ModeAndData> read_mode() = 0;
  virtual CatTask<void> set_mode(CatMode mode, bool data) = 0;
  virtual CatTask<Vfo> read_vfo() = 0;
  virtual CatTask<void> set_vfo(Vfo vfo) = 0;
  virtual CatTask<bool> read_split() = 0;
  virtual CatTask<void> set_split(bool on) = 0;
  // Default: select `vfo`, set the frequency, select the active VFO again.
  virtual CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz);
  virtual CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo);
  virtual CatTask<void> vfo_swap();
  virtual CatTask<void> set_power(bool on);
  virtual CatTask<bool> read_ptt();
  virtual CatTask<void> set_ptt(bool transmit) = 0;
  // PTT off written at once, without the runtime: the last resort while the program ends and no
  // task runs any more. False where the driver has no such path.
  virtual bool unkey_now() noexcept { return false; }
  virtual CatTask<float> read_meter(CatMeter meter) = 0;  // fraction of full scale
  virtual CatTask<float> read_smeter() = 0;               // dBm
  virtual CatTask<float> read_level(CatLevel level) = 0;  // fraction 0.0 … 1.0
  virtual CatTask<void> set_level(CatLevel level, float value) = 0;
  virtual CatTask<std::uint8_t> read_function(CatFunction function);
  virtual CatTask<void> set_function(CatFunction function, std::uint8_t value);
  virtual CatTask<std::uint32_t> read_filter_bw_hz();
  virtual CatTask<void> send_cw_text(std::string text);
  virtual CatTask<void> set_cw_key(CwKeyLine line, bool down);
  virtual CatTask<void> set_iq_mode(bool on);
  virtual CatTask<void> set_cw_pitch_hz(std::uint32_t hz);
  // The widths the model offers in a mode; empty without width control.
  virtual std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const;
  virtual CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz);
  virtual CatTask<bool> read_iq_mode();
  virtual CatTask<void> set_scope(bool on);
  virtual CatTask<void> set_scope_span(std::uint32_t hz);
  // A new receiver of the driver's events, seeing those sent from now on.
  virtual runtime::BroadcastReceiver<CatEvent> subscribe() = 0;
  // A networked radio's audio link, handed out once; none for every other radio.
  virtual std::optional<IcomNetAudio> take_network_audio();
};

// The event broadcast a driver owns (kCatEventCapacity events). Sending never waits and is
// dropped when nobody listens. It closes with the driver's link (end_with): a radio whose cable
// is pulled or whose session ends shows it to everyone subscribed.
class CatEventChannel {
 public:
  CatEventChannel();
  runtime::BroadcastReceiver<CatEvent> subscribe() const { return subscriber_.subscribe(); }
  void send(CatEvent event) const;
  // A sender for a listener of the driver's link; it ends when the link does.
  runtime::BroadcastSender<CatEvent> sender() const;
  // The channel lets go of its own sender once `link_end` is done (the link's frames closed);
  // the receivers see Closed as soon as the link's listeners have ended too.
  void end_with(const runtime::RuntimeHandle& rt, runtime::Task<void> link_end) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::BroadcastSubscriber<CatEvent> subscriber_;
};

// Done when the broadcast closes: the link that sends it has ended.
template <class Frame>
runtime::Task<void> until_closed(runtime::BroadcastReceiver<Frame> frames) {
  for (;;) {
    auto r = co_await frames.recv();
    if (!r.ok() && r.error().kind == runtime::BroadcastError::Closed) co_return;
  }
}

}  // namespace tamrix::cat
