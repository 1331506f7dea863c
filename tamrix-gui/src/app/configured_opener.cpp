// The local device session's opener for the radios configured on this computer.
#include "tamrix/gui/configured_opener.hpp"

namespace tamrix::gui {

namespace {

// Holds the open context for as long as the opener lives, so one opener can serve repeated
// attempts with different kinds and indexes.
class ConfiguredRadioOpener final : public LocalRadioOpener {
 public:
  explicit ConfiguredRadioOpener(open::OpenContext context) : context_(std::move(context)) {}

  runtime::Task<Result<LocalRadioHandle, std::string>> open(LocalRadioKind kind, std::size_t index,
                                                            std::vector<devices::AudioTap> taps) override {
    open::OpenRequest request;
    // Converts by number, so both enums must give the same kinds the same values. Reordering one
    // of them alone would open the wrong sort of radio.
    request.kind = static_cast<open::LocalDeviceKind>(kind);
    request.index = index;
    request.audio_taps = std::move(taps);
    request.deliver_audio = false;
    auto opening = open::open_configured_radio(std::move(request), context_);
    open::OpenResult opened = co_await std::move(opening);
    // A failure is reduced to its message text, the error type the LocalRadioOpener interface
    // promises.
    if (!opened) co_return Err{opened.error().message()};
    co_return local_radio_handle(std::move(opened).value());
  }

 private:
  open::OpenContext context_;
};

}  // namespace

// Takes the opened radio apart, moving its channels and task into the form a session uses. Every
// member is moved at most once, and the bands are read afterwards because nothing above touches
// them. The local audio parts travel together, with audio_rx deciding whether they are present.
LocalRadioHandle local_radio_handle(open::OpenedRadio r) {
  LocalRadioHandle h{
      .text = r.name,
      .radio_tx = RadioTx{std::move(r.command_tx), std::move(r.safety)},
      .events = std::move(r.event_rx),
      .rx_spectrum = std::move(r.spectrum_rx),
      .tx_spectrum = std::move(r.tx_spectrum_rx),
      .monitor_spectrum = std::move(r.monitor_rx),
      .task = std::move(r.task_handle),
      .local_audio = std::nullopt,
  };
  for (const auto& [low, high] : r.rx_only_bands) h.rx_only_bands.emplace_back(low, high);
  // A radio that plays its own audio (a FLEX-1500 opened without deliver_audio) has none here.
  if (r.audio_rx)
    h.local_audio = LocalRadioHandle::LocalAudio{std::move(r.audio_taps), std::move(*r.audio_rx),
                                                 std::move(r.buffer_pool), std::move(r.mic_producer)};
  return h;
}

std::shared_ptr<LocalRadioOpener> configured_radio_opener(open::OpenContext context) {
  return std::make_shared<ConfiguredRadioOpener>(std::move(context));
}

}  // namespace tamrix::gui
