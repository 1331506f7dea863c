// What one item of received IQ does in the loop.
#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::radio::run_detail {

namespace {

// One panadapter frame per spectrum_decimation whole FFT blocks, so its cost does not grow
// with the sample rate.
void feed_rx_spectrum(RunLoop& loop, std::span<const Iq> samples) {
  if (!loop.rx_spectrum_acc) return;
  loop.rx_spectrum_acc->push(samples);
  while (loop.rx_spectrum_acc->pop_block(loop.spectrum_block)) {
    if (++loop.spectrum_skip_counter < loop.spectrum_decimation) continue;
    loop.spectrum_skip_counter = 0;
    (void)loop.radio.rx_spectrum_tx.try_send(loop.rx_spectrum.process(loop.spectrum_block));
  }
}

}  // namespace

void on_iq_block(RunLoop& loop, std::span<const Iq> samples) {
  if (!loop.tx_loop_playing) feed_rx_spectrum(loop, samples);
}

void log_tx_debug(RunLoop& loop) {
  const std::size_t avail = loop.active_mic_source ? loop.active_mic_source->available() : 0;
  TAMRIX_DEBUG(kRadioTarget,
               "[TX DEBUG] mic_samples_total={}, iq_blocks_sent={}, mic_buf_avail={}, drive={}, iq_peak={:.6f} "
               "(16bit: {})",
               loop.mic_samples_total, loop.iq_blocks_sent, avail, loop.radio.state.tx.drive, loop.iq_peak,
               saturating_cast<std::int32_t>(loop.iq_peak * 32767.0));
  loop.iq_peak = 0.0;
}

}  // namespace tamrix::radio::run_detail
