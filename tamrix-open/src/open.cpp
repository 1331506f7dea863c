// Opening a configured radio by kind and position: the lookup, the RTL-SDR and FLEX-1500 roads.
#include "tamrix/base/log.hpp"
#include "tamrix/devices/rtl.hpp"
#include "tamrix/radio/link.hpp"
#include "internal.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from

namespace detail {

// Turns an open request, a device kind and a position in that kind's list, into a running radio.
// The dispatch at the end copies the entry from the registry and hands it to the road for its
// kind; the RTL-SDR and FLEX-1500 roads are here. Both build the radio, take the window's channels
// out of it and only then move it into its task. The RTL-SDR road returns after the radio has
// reported ready, the FLEX-1500 road as soon as its task is started. Failures come back as an
// OpenError, whose code picks both text and kind.
runtime::RuntimeHandle current_runtime() {
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "opening a radio runs on the asynchronous runtime");
  return *rt;
}

radio::RtlRadioParams rtl_radio_params(const RtlRadioEntry& entry) {
  radio::RtlRadioParams p;
  p.manual_gain = entry.gain_tenths_db;
  p.frequency = entry.frequency;
  p.level_calibration_db = kRtlLevelCalibrationDb;
  p.dc_block = entry.dc_block;
  // The mode crosses into the radio as a bare number. FM is set here for each entry, since nothing
  // in the entry is consulted for it.
  p.mode = static_cast<std::uint8_t>(types::Mode::FM);
  return p;
}

// Opening runs as a blocking job, so the awaiting coroutine does not hold up its runtime thread.
// Two layers can fail: the job itself (panicked is true) and the opener inside it (panicked is
// false). open_rtl_radio maps the first to RtlOpenPanicked and the second to a device that is
// unavailable, so keep them apart.
runtime::Task<Result<std::unique_ptr<radio::RtlSource>, RtlOpenFailure>> open_rtl_blocking(const OpenContext& context,
                                                                                            RtlRadioEntry entry) {
  RtlOpener opener = context.open_rtl;
  // The host is captured as a member of the closure, so the job does not reach back into the
  // context from another thread.
  if (!opener) opener = [host = context.usb_host](const RtlRadioEntry& e) { return open_rtl_source(e, host); };
  // Opener and entry are moved into the job, which then owns what it uses even if this coroutine
  // goes away first.
  auto job = current_runtime().spawn_blocking([opener = std::move(opener), entry = std::move(entry)] { return opener(entry); });
  auto joined = co_await std::move(job).join_async();
  // The join result has to be checked first: only a job that finished holds an opener result to
  // look at.
  if (!joined) co_return Err{RtlOpenFailure{true, runtime::to_string(joined.error())}};
  auto opened = std::move(joined).value();
  if (!opened) co_return Err{RtlOpenFailure{false, opened.error().message()}};
  co_return std::move(opened).value();
}

// The receivers are moved out of the radio's record, while the command sender is copied. The
// record therefore keeps a working sender, which the FLEX-1500 road uses afterwards to queue its
// first frequency.
RadioChannels take_channels(const runtime::Sender<types::RadioCommand>& command_tx,
                            std::optional<runtime::Receiver<radio::RadioEvent>>& event_rx,
                            std::optional<Frames>& spectrum_rx, std::optional<Frames>& monitor_rx,
                            std::optional<Frames>& tx_spectrum_rx) {
  Frames spectrum = take_receiver(spectrum_rx, "spectrum");
  Frames monitor = take_receiver(monitor_rx, "monitor");
  Frames tx_spectrum = take_receiver(tx_spectrum_rx, "tx spectrum");
  return RadioChannels{command_tx, take_receiver(event_rx, "events"), std::move(spectrum), std::move(monitor),
                       std::move(tx_spectrum)};
}

OpenedRadio opened_radio(std::string name, types::RangeList rx_only_bands, std::vector<AudioTap> audio_taps,
                         RadioChannels channels, std::shared_ptr<audio::SampleBufferPool> buffer_pool,
                         runtime::TaskHandle<void> task) {
  // Designated initialisers must follow the order in which OpenedRadio declares its fields, so a
  // new one goes in at its declared place.
  return OpenedRadio{
      .name = std::move(name),
      .rx_only_bands = std::move(rx_only_bands),
      .audio_taps = std::move(audio_taps),
      .command_tx = std::move(channels.command_tx),
      .event_rx = std::move(channels.event_rx),
      .buffer_pool = std::move(buffer_pool),
      .spectrum_rx = std::move(channels.spectrum_rx),
      .monitor_rx = std::move(channels.monitor_rx),
      .tx_spectrum_rx = std::move(channels.tx_spectrum_rx),
      .task_handle = std::move(task),
  };
}

}  // namespace detail

// Gives the template for a code; message() fills in {index} and {detail}. NoRtlSdr with index 2
// becomes "no RTL-SDR configured at index 2". For NoRadioOfKind the index slot carries the number
// of the kind, not a position.
std::string_view open_error_text(OpenError::Code code) noexcept {
  using C = OpenError::Code;
  switch (code) {
    case C::NoCatRadio: return "no CAT radio configured at index {index}";
    case C::NoCompositeRadio: return "no composite radio configured at index {index}";
    case C::NoRtlSdr: return "no RTL-SDR configured at index {index}";
    case C::NoFlex1500: return "no FLEX-1500 configured at index {index}";
    case C::NoRadioOfKind: return "no radio of kind {index} configured";
    case C::Misconfigured: return "{detail}";
    case C::RtlOpenPanicked: return "RTL-SDR open task panicked: {detail}";
    case C::FlexCreate: return "FLEX-1500: {detail}";
    case C::Failed:
    case C::DeviceUnavailable:
    case C::NotReady:
    case C::Unsupported: return "{detail}";
  }
  // Reached only by a value outside the listed codes; the detail alone is then the text.
  return "{detail}";
}

// Failed lookups and Misconfigured count as NotConfigured, the other codes as Failed. A code added
// without a case here would end up as Failed.
OpenError::Kind OpenError::kind() const noexcept {
  switch (code_) {
    case Code::NoCatRadio:
    case Code::NoCompositeRadio:
    case Code::NoRtlSdr:
    case Code::NoFlex1500:
    case Code::NoRadioOfKind:
    case Code::Misconfigured:
      return Kind::NotConfigured;
    case Code::RtlOpenPanicked:
    case Code::FlexCreate:
    case Code::Failed:
    case Code::DeviceUnavailable:
    case Code::NotReady:
    case Code::Unsupported:
      break;
  }
  return Kind::Failed;
}

// The template is chosen at run time, hence fmt::runtime. Both arguments are passed for each code,
// and fmt ignores a named argument the template does not use. Braces inside the detail are printed
// as they are, because it is not parsed as a format.
std::string OpenError::message() const {
  // The texts are this file's own; the detail is passed as a value, never as a format.
  return fmt::format(fmt::runtime(open_error_text(code_)), fmt::arg("index", index_), fmt::arg("detail", detail_));
}

// The default opener: it opens the device, then boxes the concrete source behind the RtlSource
// interface, which is the same result a context's own opener has to deliver.
Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> open_rtl_source(const RtlRadioEntry& entry,
                                                                              const devices::UsbHost& host) {
  auto opened = open_rtlsdr(entry, host);
  if (!opened) return Err{std::move(opened).error()};
  return radio::box_rtl_source(std::move(opened).value());
}

namespace {

using detail::current_runtime;

// The context is held by reference and read again after the first wait, for the ready deadline, so
// the caller must keep it alive until this task completes.
runtime::Task<OpenResult> open_rtl_radio(RtlRadioEntry entry, std::vector<AudioTap> audio_taps,
                                         const OpenContext& context) {
  TAMRIX_INFO(kOpenTarget, "opening RTL-SDR '{}'", entry.id);
  // The entry is passed as a copy because its parameters, display name and receive-only bands are
  // still needed below.
  auto source = co_await detail::open_rtl_blocking(context, entry);
  if (!source) {
    detail::RtlOpenFailure f = std::move(source).error();
    if (f.panicked) co_return Err{OpenError::with_detail(OpenError::Code::RtlOpenPanicked, std::move(f.text))};
    co_return Err{OpenError::device_unavailable(std::move(f.text))};
  }
  radio::RtlSdrRadio radio = radio::RtlSdrRadio::create(std::move(source).value(), detail::rtl_radio_params(entry));
  auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
  radio.audio_tx = std::move(audio.first);
  // Has to come before the spawn: once the radio is moved into its task, its receivers can no
  // longer be reached from here.
  detail::RadioChannels channels = detail::take_channels(radio.command_tx, radio.event_rx, radio.spectrum_rx,
                                                         radio.monitor_spectrum_rx, radio.tx_spectrum_rx);

  auto ready = runtime::oneshot<ReadyResult>();
  auto task = current_runtime().spawn(run_rtl_task(std::move(radio), std::move(ready.first)));
  std::string name = rtl_display_name(entry);
  // On failure the task has already been aborted and joined inside this call, so there is nothing
  // left to stop here. On success the task handle comes back as the value. The name goes in as a
  // copy because the opened record takes it later.
  auto waited = co_await wait_child_ready(name, std::move(task), std::move(ready.second), context.ready_deadline);
  if (!waited) co_return Err{OpenError::not_ready(waited.error().message())};

  OpenedRadio out = detail::opened_radio(std::move(name), entry.rx_only_bands, std::move(audio_taps),
                                         std::move(channels), audio::SampleBufferPool::create(),
                                         std::move(waited).value());
  out.audio_rx = std::move(audio.second);
  co_return std::move(out);
}

}  // namespace

// ---- FLEX-1500 ------------------------------------------------------------------------------

flex1500::Flex1500Antenna flex_driver_antenna(FlexAntenna antenna) noexcept {
  // By name: the registry counts the transverter jacks the other way round from the driver.
  switch (antenna) {
    case FlexAntenna::AntennaJack: return flex1500::Flex1500Antenna::Pa;
    case FlexAntenna::TransverterRx: return flex1500::Flex1500Antenna::Xvrx;
    case FlexAntenna::TransverterTxCom: return flex1500::Flex1500Antenna::XvtxCom;
    case FlexAntenna::Bite: return flex1500::Flex1500Antenna::Bite;
  }
  // A value outside the enumerators is treated like the antenna jack.
  return flex1500::Flex1500Antenna::Pa;
}

// The entry's frequency is not part of these parameters; open_flex1500_radio sends it as a command
// instead.
Flex1500LinkParams flex1500_link_params(const Flex1500Entry& entry) {
  Flex1500LinkParams p;
  p.lo_offset_hz = entry.lo_offset_hz;
  p.rx_antenna = flex_driver_antenna(entry.rx_antenna);
  p.tx_antenna = flex_driver_antenna(entry.tx_antenna);
  p.dc_block = entry.dc_block;
  p.iq_balance = entry.iq_balance;
  return p;
}

// Radio::create takes a discovery record, so one is made up without any search. The kind's number
// sits in the third byte of both address and MAC, with zeros around it. The function takes no
// entry, so each FLEX-1500 gets the same record.
protocol::DiscoveredDevice flex1500_discovery_record() {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(0, 0, static_cast<std::uint8_t>(LocalDeviceKind::FLEX), 0, 0);
  d.mac = {0, 0, static_cast<std::uint8_t>(LocalDeviceKind::FLEX), 0, 0, 0};
  d.board = protocol::HpsdrBoard::unknown(0);
  d.firmware = 0;
  d.receivers = 1;
  d.protocol = protocol::HpsdrProtocol::Protocol1;
  d.status = 0;
  return d;
}

runtime::Task<OpenResult> open_flex1500_radio(Flex1500Entry entry, std::vector<AudioTap> audio_taps,
                                              bool deliver_audio, const OpenContext& context) {
  const std::optional<std::string> trimmed = devices::trimmed_copy(entry.name);
  std::string name = trimmed ? *trimmed : std::string("FLEX-1500");
  TAMRIX_INFO(kOpenTarget, "opening FLEX-1500 '{}'", entry.id);

  auto created = radio::Radio::create(flex1500_discovery_record());
  if (!created) co_return Err{OpenError::with_detail(OpenError::Code::FlexCreate, fmt::format("{}", created.error()))};
  radio::Radio radio = std::move(created).value();
  // The link is put in place before the radio is moved into its task, so the run starts with it.
  radio.link = std::make_unique<Flex1500Link>(flex1500_link_params(entry), context.flex_usb, context.usb_host);

  // These stay empty unless the caller asked for the audio; only then are the taps handed back.
  std::vector<AudioTap> result_taps;
  std::optional<runtime::Receiver<radio::SampleBlock>> audio_rx;
  std::optional<audio::HeadlessMicWriter> mic_producer;
  std::shared_ptr<audio::SampleBufferPool> pool = audio::SampleBufferPool::create();
  // With delivery on, samples go to the caller through a bounded queue, the caller gets the
  // writing end of the microphone, and the taps are returned unconnected.
  if (deliver_audio) {
    auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
    radio.audio_out_tx = std::move(audio.first);
    audio_rx = std::move(audio.second);
    // Radio and opened record share this pool. Without delivery the record still carries a pool,
    // but the radio is not given it.
    radio.sample_pool = pool;
    auto mic = audio::HeadlessMicSource::create();
    radio.set_mic_source(std::move(mic.second));
    mic_producer = std::move(mic.first);
    result_taps = std::move(audio_taps);
  } else {
    // The actor plays its audio itself and feeds the taps; the last tap of a kind wins.
    for (AudioTap& tap : audio_taps)
      radio.rx_audio_taps[tap_kind(tap)] = radio::RxAudioTap{std::move(tap.sender), std::move(tap.wanted)};
  }

  detail::RadioChannels channels = detail::take_channels(radio.command_tx, radio.event_rx, radio.rx_spectrum_rx,
                                                         radio.monitor_spectrum_rx, radio.tx_spectrum_rx);
  // Copied before the radio is moved away, so caller and running radio share one safety lane.
  std::shared_ptr<radio::SafetyLane> safety = radio.safety;

  // Queued before the task starts, so the actor tunes there first.
  types::RadioCommand seed{types::cmd::SetRxFrequency{0, entry.frequency}};
  // The task that reads the commands has not started yet, so whatever is sent at this point must
  // fit into the queue. A failed send is logged and the opening goes on without the seed.
  auto seeded = co_await radio.command_tx.send(std::move(seed));
  if (!seeded) TAMRIX_WARN(kOpenTarget, "FLEX-1500: could not seed frequency: {}", "channel closed");

  // A context can supply its own way of starting the radio; otherwise the actor is spawned on the
  // current runtime with the context's run options.
  runtime::TaskHandle<void> task = context.start_flex
                                       ? context.start_flex(std::move(radio))
                                       : current_runtime().spawn(run_flex1500_task(std::move(radio), context.radio_run));

  OpenedRadio out = detail::opened_radio(std::move(name), entry.rx_only_bands, std::move(result_taps),
                                         std::move(channels), std::move(pool), std::move(task));
  out.audio_rx = std::move(audio_rx);
  out.mic_producer = std::move(mic_producer);
  out.safety = std::move(safety);
  co_return std::move(out);
}

// ---- Dispatch -------------------------------------------------------------------------------

runtime::Task<OpenResult> open_configured_radio(OpenRequest request) {
  // The context lives in this coroutine's frame and the inner task refers to it. Awaiting the
  // inner task here keeps it alive; handing that task out directly would leave a dangling
  // reference.
  OpenContext context;
  auto opened = open_configured_radio(std::move(request), context);
  co_return co_await std::move(opened);
}

runtime::Task<OpenResult> open_configured_radio(OpenRequest request, const OpenContext& context) {
  // Without a registry in the context, the process-wide one is used.
  const DeviceRegistry& registry = context.registry ? *context.registry : DeviceRegistry::global();
  const std::size_t index = request.index;
  // Each lookup copies the entry under its list's lock and releases it at once.
  switch (request.kind) {
    case LocalDeviceKind::CAT: {
      auto entry = registry.cat_entry(index);
      if (!entry) co_return Err{OpenError::missing(OpenError::Code::NoCatRadio, index)};
      auto opened = detail::open_cat_road(std::move(*entry), std::move(request.audio_taps), context);
      co_return co_await std::move(opened);
    }
    case LocalDeviceKind::COMPOSITE: {
      auto entry = registry.composite_entry(index);
      if (!entry)
        co_return Err{OpenError::missing(OpenError::Code::NoCompositeRadio, index)};
      // The composite road is the only one given the hosts. CAT and RTL-SDR are not told about
      // deliver_audio; the RTL-SDR road returns its audio queue either way.
      auto opened = open_composite_radio(std::move(request.hosts), std::move(request.audio_taps), request.deliver_audio,
                                         std::move(*entry), context);
      co_return co_await std::move(opened);
    }
    case LocalDeviceKind::RTL: {
      auto entry = registry.rtl_entry(index);
      if (!entry) co_return Err{OpenError::missing(OpenError::Code::NoRtlSdr, index)};
      auto opened = open_rtl_radio(std::move(*entry), std::move(request.audio_taps), context);
      co_return co_await std::move(opened);
    }
    case LocalDeviceKind::FLEX: {
      auto entry = registry.flex1500_entry(index);
      if (!entry) co_return Err{OpenError::missing(OpenError::Code::NoFlex1500, index)};
      auto opened = open_flex1500_radio(std::move(*entry), std::move(request.audio_taps), request.deliver_audio, context);
      co_return co_await std::move(opened);
    }
  }
  // A kind without a case above ends here, with its number in the index slot for the message.
  co_return Err{OpenError::missing(OpenError::Code::NoRadioOfKind, static_cast<unsigned>(request.kind))};
}

}  // namespace tamrix::open
