/*
 * Converts the CAT enums to text and to the shared mode type, and builds the pair of bounded
 * sample queues that join a network audio stream to its user.
 */
#include "tamrix/cat/types.hpp"

namespace tamrix::cat {

std::string_view to_string(Vfo v) noexcept { return v == Vfo::A ? "A" : "B"; }
std::string_view to_string(CwKeyLine l) noexcept { return l == CwKeyLine::Dtr ? "dtr" : "rts"; }

// The data flag matters for LSB and USB alone; AM, FM and both CW modes drop it, and an unknown
// mode falls back to plain USB.
types::Mode to_shared_mode(CatMode mode, bool data) noexcept {
  using types::Mode;
  switch (mode.kind) {
    case CatMode::Lsb: return data ? Mode::DIGL : Mode::LSB;
    case CatMode::Usb: return data ? Mode::DIGU : Mode::USB;
    case CatMode::Am: return Mode::AM;
    case CatMode::Fm: return Mode::FM;
    case CatMode::Cw: return Mode::CWU;
    case CatMode::CwR: return Mode::CWL;
    case CatMode::Other: return Mode::USB;
  }
  return Mode::USB;
}

std::pair<IcomNetAudio, IcomNetAudioStreamEnds> make_icom_net_audio() {
  // The two queues are handed out crosswise: the caller reads what the stream writes into the
  // first, and the stream reads what the caller writes into the second.
  auto [rx_tx, rx_rx] = runtime::Channel<std::vector<float>>::bounded(IcomNetAudio::kQueueCapacity);
  auto [tx_tx, tx_rx] = runtime::Channel<std::vector<float>>::bounded(IcomNetAudio::kQueueCapacity);
  IcomNetAudio audio;
  audio.rx = std::move(rx_rx);
  audio.tx = std::move(tx_tx);
  return {std::move(audio), IcomNetAudioStreamEnds{std::move(rx_tx), std::move(tx_rx)}};
}

}  // namespace tamrix::cat
