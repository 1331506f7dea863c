#pragma once
// The detached tasks that move the children's streams to the composite's own queues. Each
// waits for room on its output and ends when its input or its output closes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tamrix/radio/composite.hpp"

namespace tamrix::radio::composite {

using MergedEvent = std::pair<std::size_t, RadioEvent>;  // (child index, event)
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Zeroes each block in place (same length) while muting is on and the composite transmits.
runtime::Task<void> relay_rx_audio(runtime::Receiver<SampleBlock> in, runtime::Sender<SampleBlock> out,
                                   SharedFlag tx_active, bool rx_mute_on_tx);
// Empties the audio stream when nobody takes the audio.
runtime::Task<void> drain_rx_audio(runtime::Receiver<SampleBlock> in);
// Drops frames while frozen; otherwise corrects each frame's centre frequency.
runtime::Task<void> relay_spectrum(runtime::Receiver<SpectrumFrame> in, runtime::Sender<SpectrumFrame> out,
                                   SharedFlag tx_active, bool spectrum_freeze_on_tx, std::int64_t offset_hz,
                                   double cal_ppm);
runtime::Task<void> relay_frames(runtime::Receiver<SpectrumFrame> in, runtime::Sender<SpectrumFrame> out);
runtime::Task<void> relay_child_events(std::size_t index, runtime::Receiver<RadioEvent> in,
                                       runtime::Sender<MergedEvent> out);

}  // namespace tamrix::radio::composite
