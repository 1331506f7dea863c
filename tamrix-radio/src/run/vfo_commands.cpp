// Frequencies while connected: the VFOs decide receiver 0 and the transmitter, other receivers
// are tuned directly, and the QRG offset reaches the link and nothing else.
#include "apply/apply.hpp"
#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::radio::run_detail {

using Command = protocol::Protocol1Command;
namespace cmd = types::cmd;

namespace {

// Receive before transmit frequency, as the VFO resolution left them.
runtime::Task<void> send_vfo_pair(RunLoop& loop) {
  Radio& radio = loop.radio;
  const std::uint32_t rx = link_frequency(radio, radio.state.receivers.at(0).frequency);
  const std::uint32_t tx = link_frequency(radio, radio.state.tx.frequency);
  co_await send_link(loop, Command::SetRxFrequency{0, rx});
  co_await send_link(loop, Command::SetTxFrequency{tx});
}

// Resolves the VFOs and retunes the full-precision pipelines and both spectrum centres; no event.
void retune_locally(RunLoop& loop) {
  RadioState& st = loop.radio.state;
  resolve_vfos(st);
  const std::uint64_t rx_hz = st.receivers.at(0).frequency;
  const std::uint64_t tx_hz = st.tx.frequency;
  if (auto* full = std::get_if<RxPipeline::Full>(&loop.rx.variant())) full->frequency_hz = rx_hz;
  loop.rx_spectrum.center_hz = rx_hz;
  if (auto* full = std::get_if<TxPipeline::Full>(&loop.tx.variant())) full->dsp.frequency_hz = tx_hz;
  loop.tx_signal_spectrum.center_hz = tx_hz;
}

}  // namespace

runtime::Task<void> push_vfo_frequencies(RunLoop& loop) {
  apply_vfo_change(loop.radio, loop.rx, loop.tx, loop.rx_spectrum, loop.tx_signal_spectrum);
  co_await send_vfo_pair(loop);
}

runtime::Task<void> tune_receiver(RunLoop& loop, std::uint64_t rx, std::uint64_t hz) {
  Radio& radio = loop.radio;
  RadioState& st = radio.state;
  if (rx != 0) {
    set_rx_frequency(radio, rx, hz);  // warns and stores nothing for an unknown receiver
    co_await send_link(loop, Command::SetRxFrequency{rx, link_frequency(radio, hz)});
    co_return;
  }
  (st.vfo.active_vfo == types::Vfo::B ? st.vfo.vfo_b_hz : st.vfo.vfo_a_hz) = hz;
  retune_locally(loop);
  co_await send_vfo_pair(loop);
  send_event(radio, ev::RxFrequency{0, st.receivers[0].frequency});
  emit_vfo_event(radio);
}

runtime::Task<void> set_dual_watch(RunLoop& loop, bool on) {
  RadioState& st = loop.radio.state;
  if (on == st.vfo.dual_watch && (!on || loop.dual)) co_return;
  apply::on(st, cmd::SetDualWatch{on});
  if (on && !st.vfo.dual_watch)
    TAMRIX_WARN(kRadioTarget, "Dual-watch requested but unsupported (profile {}): lite backends have no NCO",
                st.dsp_profile);
  loop.dual = build_dual_watch_pipeline(st, st.dsp_profile, st.sample_rate, loop.block_size);
  loop.dual_shift_hz.reset();
  if (on && !loop.dual) st.vfo.dual_watch = false;
  co_await push_vfo_frequencies(loop);
}

runtime::Task<void> set_qrg_offset(RunLoop& loop, std::int32_t offset_hz) {
  Radio& radio = loop.radio;
  apply::on(radio.state.qrg_offset_hz, cmd::SetQrgOffset{offset_hz});
  // The warning about a frequency outside the radio's range belongs to the new offset.
  radio.frequency_clamp_logged = false;
  const auto& receivers = radio.state.receivers;
  for (std::uint64_t i = 0; i < receivers.size(); ++i)
    co_await send_link(loop, Command::SetRxFrequency{i, link_frequency(radio, receivers[i].frequency)});
  co_await send_link(loop, Command::SetTxFrequency{link_frequency(radio, radio.state.tx.frequency)});
  TAMRIX_DEBUG(kRadioTarget, "QRG offset set to {} Hz", offset_hz);
}

}  // namespace tamrix::radio::run_detail
