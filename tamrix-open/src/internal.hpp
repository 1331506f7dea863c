#pragma once
// What the opening roads share.
#include <memory>
#include <string>

#include "tamrix/open/open.hpp"

namespace tamrix::open::detail {

runtime::RuntimeHandle current_runtime();

// The RTL-SDR radio's parameters for an entry: its gain, frequency and DC block, FM, −73 dB.
radio::RtlRadioParams rtl_radio_params(const RtlRadioEntry& entry);

// open_rtlsdr (or the context's opener) on the blocking pool.
struct RtlOpenFailure {
  bool panicked = false;  // the job failed or was cancelled; `text` is the runtime's description
  std::string text;
};
runtime::Task<Result<std::unique_ptr<radio::RtlSource>, RtlOpenFailure>> open_rtl_blocking(const OpenContext& context,
                                                                                            RtlRadioEntry entry);

using Frames = runtime::Receiver<spectrum::SpectrumFrame>;

// What the window keeps of a radio, taken out of its record before its task takes the record.
struct RadioChannels {
  runtime::Sender<types::RadioCommand> command_tx;
  runtime::Receiver<radio::RadioEvent> event_rx;
  Frames spectrum_rx;
  Frames monitor_rx;
  Frames tx_spectrum_rx;
};
RadioChannels take_channels(const runtime::Sender<types::RadioCommand>& command_tx,
                            std::optional<runtime::Receiver<radio::RadioEvent>>& event_rx,
                            std::optional<Frames>& spectrum_rx, std::optional<Frames>& monitor_rx,
                            std::optional<Frames>& tx_spectrum_rx);

// The opened record of a started radio; its audio, microphone and safety lane are the caller's.
OpenedRadio opened_radio(std::string name, types::RangeList rx_only_bands, std::vector<AudioTap> audio_taps,
                         RadioChannels channels, std::shared_ptr<audio::SampleBufferPool> buffer_pool,
                         runtime::TaskHandle<void> task);

// One member, started.
struct OpenedChild {
  radio::CompositeChild child;
  runtime::TaskHandle<void> task;
  std::optional<runtime::Receiver<radio::SampleBlock>> audio;
  std::optional<Frames> spectrum;
  std::optional<Frames> monitor;
  std::optional<Frames> tx_spectrum;
  std::optional<audio::HeadlessMicWriter> mic;
  std::optional<ReadyReceiver> ready;  // CAT and RTL-SDR members report readiness
  runtime::Duration ready_deadline = kReadyDeadline;
};
using ChildResult = Result<OpenedChild, OpenError>;

// The CAT road after the lookup.
runtime::Task<OpenResult> open_cat_road(CatRadioEntry entry, std::vector<AudioTap> audio_taps, const OpenContext& context);

// A composite's CAT member: opened, built and started with its readiness channel.
runtime::Task<ChildResult> open_cat_child(const CatRadioEntry& entry, radio::RoleFlags roles, const OpenContext& context);

}  // namespace tamrix::open::detail
