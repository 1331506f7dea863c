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
