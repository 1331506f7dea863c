// The CAT roads: a single CAT transceiver and a composite's CAT member.
#include "tamrix/base/log.hpp"
#include "tamrix/radio/traditional.hpp"
#include "internal.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from

// Takes the radio by value, so it lives in this coroutine's frame for as long as the run lasts. A
// run that ends in an error is logged here and goes no further: the task yields void, so whoever
// joins it cannot tell a failed run from a normal end.
runtime::Task<void> run_cat_task(radio::TraditionalRadio radio, ReadySender ready) {
  auto run = radio::TraditionalRadio::run(std::move(radio), std::move(ready));
  auto result = co_await std::move(run);
  if (!result) TAMRIX_ERROR(kOpenTarget, "CAT radio run exited: {}", result.error().message());
  TAMRIX_DEBUG(kOpenTarget, "CAT radio task finished");
}

// Works like run_cat_task; the name is carried along so the log can tell which member failed.
runtime::Task<void> run_composite_cat_child(radio::TraditionalRadio radio, std::string name, ReadySender ready) {
  auto run = radio::TraditionalRadio::run(std::move(radio), std::move(ready));
  auto result = co_await std::move(run);
  if (!result) TAMRIX_ERROR(kOpenTarget, "composite: CAT child '{}' run exited: {}", name, result.error().message());
}

namespace detail {

namespace {

// The traditional radio around an opened transceiver, on the context's sound layer.
radio::TraditionalRadio build_traditional(const CatRadioEntry& entry, std::shared_ptr<cat::Transceiver> transceiver,
                                          const OpenContext& context) {
  radio::TraditionalRadio radio = radio::TraditionalRadio::create(cat_open_params(entry), std::move(transceiver));
  // Without a sound layer in the context, whatever create() left in the radio stays.
  if (context.audio_host) radio.audio_host = context.audio_host;
  return radio;
}

// A microphone ring whose reader the radio now holds.
audio::HeadlessMicWriter install_mic(radio::TraditionalRadio& radio) {
  // The first half of the pair is the writing end, the second the reading end. The caller passes
  // the writer on, as mic_producer or as the child's mic.
  auto mic = audio::HeadlessMicSource::create();
  radio.set_mic_source(std::shared_ptr<audio::MicSource>(std::move(mic.second)));
  return std::move(mic.first);
}

}  // namespace

// Entry and taps are taken by value because they are used after the co_awaits; context stays a
// reference, so the caller must keep it alive until this task has finished. What the caller needs
// from the radio is pulled out first, then the radio moves into its own task and this coroutine
// waits for readiness.
runtime::Task<OpenResult> open_cat_road(CatRadioEntry entry, std::vector<AudioTap> audio_taps, const OpenContext& context) {
  auto opening = open_cat_radio(current_runtime(), entry, context.cat);
  CatOpenResult opened = co_await std::move(opening);
  // The window shows the reason the log gave, not only that the open failed.
  if (!opened) {
    // A network entry is described by its host, any other by its model and port.
    if (entry.network)
      co_return Err{OpenError::device_unavailable(fmt::format("could not reach the Icom network radio at {}: {}",
                                                              entry.network->host, opened.error().message()))};
    co_return Err{OpenError::device_unavailable(fmt::format("could not open {} on {}: {}", label(entry.model),
                                                            path_text(entry.port), opened.error().message()))};
  }
  std::shared_ptr<cat::Transceiver> transceiver = std::move(opened).value();
  const std::string model_name(transceiver->model_info().name);
  TAMRIX_INFO(kOpenTarget, "opening CAT radio: {}", model_name);

  radio::TraditionalRadio radio = build_traditional(entry, std::move(transceiver), context);
  auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
  radio.audio_tx = std::move(audio.first);
  audio::HeadlessMicWriter mic = install_mic(radio);
  // The channel ends and the deadline have to be read before the radio is moved into the task
  // below.
  RadioChannels channels =
      take_channels(radio.cmd_tx, radio.events_rx, radio.spectrum_rx, radio.monitor_rx, radio.tx_spectrum_rx);
  const runtime::Duration deadline = cat_ready_deadline(radio.settings, context.ready_deadline);

  auto ready = runtime::oneshot<ReadyResult>();
  auto task = current_runtime().spawn(run_cat_task(std::move(radio), std::move(ready.first)));
  std::string name = display_name_with_detail(entry);
  // Takes over the task handle and gives it back on success, which is how the handle reaches
  // opened_radio.
  auto waited = co_await wait_child_ready(name, std::move(task), std::move(ready.second), deadline);
  if (!waited) co_return Err{OpenError::not_ready(waited.error().message())};

  OpenedRadio out = opened_radio(std::move(name), entry.rx_only_bands, std::move(audio_taps), std::move(channels),
                                 audio::SampleBufferPool::create(), std::move(waited).value());
  out.audio_rx = std::move(audio.second);
  out.mic_producer = std::move(mic);
  co_return std::move(out);
}

// Unlike open_cat_road, this does not wait for readiness: the receiver and the deadline go back in
// OpenedChild, and open_composite_radio waits after the last member has been started. Streams are
// taken according to the roles, so whatever the member has no role for stays empty in the result.
runtime::Task<ChildResult> open_cat_child(const CatRadioEntry& entry, radio::RoleFlags roles, const OpenContext& context) {
  auto opening = open_cat_radio(current_runtime(), entry, context.cat);
  CatOpenResult opened = co_await std::move(opening);
  if (!opened)
    co_return Err{OpenError::device_unavailable(fmt::format("composite: could not open '{}': {}",
                                                            display_name_with_detail(entry), opened.error().message()))};
  std::shared_ptr<cat::Transceiver> transceiver = std::move(opened).value();
  const std::optional<std::string> trimmed = trimmed_copy(entry.name);
  // An entry without a usable name goes by its model's label.
  std::string name = trimmed ? *trimmed : std::string(label(entry.model));

  radio::TraditionalRadio radio = build_traditional(entry, std::move(transceiver), context);
  OpenedChild out;
  if (roles.rx_audio) {
    auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
    radio.audio_tx = std::move(audio.first);
    out.audio = std::move(audio.second);
  }
  if (roles.spectrum) out.spectrum = take_receiver(radio.spectrum_rx, "spectrum");
  // The transmitting member has to supply all three of these, since the composite refuses to start
  // without them.
  if (roles.tx) {
    out.tx_spectrum = take_receiver(radio.tx_spectrum_rx, "tx spectrum");
    out.monitor = take_receiver(radio.monitor_rx, "monitor");
    out.mic = install_mic(radio);
  }
  // The name and cmd_tx are copied here, because both the name and the radio are moved into the
  // task further down.
  out.child = radio::CompositeChild{name, radio.cmd_tx, take_receiver(radio.events_rx, "events"), roles};
  out.ready_deadline = cat_ready_deadline(radio.settings, context.ready_deadline);
  auto ready = runtime::oneshot<ReadyResult>();
  out.ready = std::move(ready.second);
  out.task = current_runtime().spawn(run_composite_cat_child(std::move(radio), std::move(name), std::move(ready.first)));
  co_return std::move(out);
}

}  // namespace detail
}  // namespace tamrix::open
