#pragma once
// The transmit-control branches of the traditional radio's command handling.
#include <cstdint>
#include <vector>

#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {

runtime::Task<void> set_ptt(TraditionalRadio& r, bool on);
runtime::Task<void> set_tune(TraditionalRadio& r, bool on);
runtime::Task<void> capture_mic_input(TraditionalRadio& r, std::uint32_t duration_ms);
runtime::Task<void> tx_loop_record_start(TraditionalRadio& r, float max_seconds);
runtime::Task<void> tx_loop_record_stop(TraditionalRadio& r);
runtime::Task<void> load_tx_loop_buffer(TraditionalRadio& r, const std::vector<float>& samples, std::uint32_t rate);
runtime::Task<void> tx_loop_play_start(TraditionalRadio& r, bool transmit, bool repeat);
runtime::Task<void> tx_loop_play_stop(TraditionalRadio& r);

// Reads and discards whatever the microphone holds.
void drain_mic(TraditionalRadio& r);
// TxLoopStatus from the record: lengths in seconds (0 without a buffer) and the two flags.
void send_tx_loop_status(TraditionalRadio& r);

}  // namespace tamrix::radio
