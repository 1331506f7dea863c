/*
 * Builds receive and transmit pipelines from a RadioState, or switches the mode of an existing
 * one, and then lays the state's settings over it. Both ways end in the same order: the whole
 * receiver or transmitter state first, the pipeline-only settings last. The receive side reads
 * receiver 0 alone.
 */
#include "tamrix/radio/pipelines.hpp"

#include "apply/apply.hpp"

namespace tamrix::radio {

void apply_pipeline_only_settings(RxPipeline& p, const PipelineOnlySettings& s) { apply::restore(p, s); }
void apply_pipeline_only_settings(TxPipeline& p, const PipelineOnlySettings& s) { apply::restore(p, s); }

double tx_cw_pitch(const RadioState& state) {
  // Without a receiver the pitch is 600, the same value a default receiver starts with.
  return state.receivers.empty() ? 600.0 : static_cast<double>(state.receivers[0].cw_pitch);
}

namespace {

void apply_rx(RxPipeline& p, const RadioState& state) {
  apply_rx_state_to_pipeline(p, state.receivers.at(0), state.rx_filter_size);
  apply_pipeline_only_settings(p, state.pipeline_only);
}

void apply_tx(TxPipeline& p, const RadioState& state) {
  p.apply_tx_state(state.tx, state.tx_filter_size, tx_cw_pitch(state));
  apply_pipeline_only_settings(p, state.pipeline_only);
}

}  // namespace

RxPipeline rebuild_rx_pipeline(const RadioState& state, std::uint64_t block_size) {
  // at(0) throws on an empty receiver list, so the state must hold at least one receiver.
  RxPipeline p = build_rx_pipeline(state.dsp_profile, state.receivers.at(0).mode, state.sample_rate, block_size);
  apply_rx(p, state);
  return p;
}

TxPipeline rebuild_tx_pipeline(const RadioState& state, std::uint64_t block_size) {
  TxPipeline p = build_tx_pipeline(state.dsp_profile, state.tx.mode, block_size);
  apply_tx(p, state);
  return p;
}

void change_rx_mode(RxPipeline& p, const RadioState& state) {
  p.set_mode(state.receivers.at(0).mode);
  apply_rx(p, state);
}

void change_tx_mode(TxPipeline& p, const RadioState& state) {
  p.set_mode(state.tx.mode);
  apply_tx(p, state);
}

}  // namespace tamrix::radio
