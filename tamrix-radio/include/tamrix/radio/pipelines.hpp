#pragma once
// Building the radio's pipelines from its state, so that every setting the operator made
// survives a rebuild: the receiver's and transmitter's states first, then the values that live
// only in the pipelines.
#include <cstdint>

#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/tx_pipeline.hpp"

namespace tamrix::radio {

void apply_pipeline_only_settings(RxPipeline& pipeline, const PipelineOnlySettings& s);
void apply_pipeline_only_settings(TxPipeline& pipeline, const PipelineOnlySettings& s);

// Receiver 0's pipeline for the state's profile and rate, with every setting applied.
RxPipeline rebuild_rx_pipeline(const RadioState& state, std::uint64_t block_size);
// The transmit pipeline for the state's profile and transmit mode, with every setting applied.
TxPipeline rebuild_tx_pipeline(const RadioState& state, std::uint64_t block_size);

// A mode change in place: the mode's set-up resets stage settings, so everything is applied
// again from the state.
void change_rx_mode(RxPipeline& pipeline, const RadioState& state);
void change_tx_mode(TxPipeline& pipeline, const RadioState& state);

// The CW pitch the transmitter follows: receiver 0's, or 600 Hz without a receiver.
double tx_cw_pitch(const RadioState& state);

}  // namespace tamrix::radio
