// Opening a composite radio: every member opened and started in turn, their readiness checked,
// their streams gathered, then the orchestrator.
#include "tamrix/base/log.hpp"
#include "internal.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from

namespace {

using detail::current_runtime;
using detail::Frames;

using detail::ChildResult;
using detail::OpenedChild;

// A member whose readiness is still to be checked.
struct PendingReady {
  // Kept for the failure messages, as the child itself has moved into the list of children by the
  // time the wait runs.
  std::string name;
  ReadyReceiver ready;
  runtime::Duration deadline;
};

// Locates the radio on the network, builds it, takes the streams its roles ask for and starts it.
// It leaves OpenedChild::ready empty, so open_composite_radio adds no readiness wait for such a
// member.
runtime::Task<ChildResult> open_hermes_child(const HpsdrRef& ref, radio::RoleFlags roles, const std::vector<Ipv4>& hosts,
                                             const OpenContext& context) {
  auto located = co_await locate_hpsdr_child(ref.label, ref.address, ref.mac, hosts, context.hpsdr);
  if (!located) {
    // The locator's flag decides the kind of error: a radio that was not configured is told apart
    // from one that could not be reached.
    LocateError e = std::move(located).error();
    co_return Err{e.not_configured ? OpenError::not_configured(std::move(e.text))
                                   : OpenError::device_unavailable(std::move(e.text))};
  }
  protocol::DiscoveredDevice found = std::move(located).value();
  // A protocol-2 radio would be refused by the actor at once and leave a dead member behind.
  if (found.protocol == protocol::HpsdrProtocol::Protocol2)
    co_return Err{OpenError::unsupported(fmt::format(
        "Hermes source '{}' at {} speaks only protocol 2, which is not supported", ref.label, found.addr.ip_string()))};
  auto created = radio::Radio::create(found);
  if (!created)
    co_return Err{OpenError::failed(fmt::format("Radio::new for '{}' failed: {}", ref.label, created.error()))};
  radio::Radio radio = std::move(created).value();

  OpenedChild out;
  // The sample pool goes with the audio channel; a member without the audio role gets neither.
  if (roles.rx_audio) {
    auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
    radio.audio_out_tx = std::move(audio.first);
    out.audio = std::move(audio.second);
    radio.sample_pool = audio::SampleBufferPool::create();
  }
  if (roles.spectrum) out.spectrum = take_receiver(radio.rx_spectrum_rx, "spectrum");
  if (roles.tx) {
    out.tx_spectrum = take_receiver(radio.tx_spectrum_rx, "tx spectrum");
    out.monitor = take_receiver(radio.monitor_spectrum_rx, "monitor");
    auto mic = audio::HeadlessMicSource::create();
    radio.set_mic_source(std::move(mic.second));
    out.mic = std::move(mic.first);
  }
  // Everything taken from the radio, the event receiver included, has to be out before the next
  // statement moves the radio into its task.
  out.child = radio::CompositeChild{ref.label, radio.command_tx, take_receiver(radio.event_rx, "events"), roles};
  out.task = current_runtime().spawn(run_composite_hermes_child(std::move(radio), ref.label, context.radio_run));
  co_return std::move(out);
}

// Opens the dongle through open_rtl_blocking, then follows the CAT member's pattern, with
// readiness left to the composite. There is no transmit branch: tx_spectrum, monitor and mic stay
// empty whatever the roles say, so a composite that names an RTL-SDR as its transmitter ends at
// the stream set check.
runtime::Task<ChildResult> open_rtl_child(const RtlRadioEntry& entry, radio::RoleFlags roles, const OpenContext& context) {
  auto source = co_await detail::open_rtl_blocking(context, entry);
  if (!source) {
    // A panic in the open task is reported as a failure of the open itself, an ordinary error as
    // an unavailable device.
    detail::RtlOpenFailure f = std::move(source).error();
    if (f.panicked)
      co_return Err{OpenError::failed(fmt::format("composite: RTL-SDR child '{}' open task panicked: {}", entry.id, f.text))};
    co_return Err{OpenError::device_unavailable(fmt::format("composite: RTL-SDR child '{}': {}", entry.id, f.text))};
  }
  radio::RtlSdrRadio radio = radio::RtlSdrRadio::create(std::move(source).value(), detail::rtl_radio_params(entry));
  std::string name = rtl_display_name(entry);

  OpenedChild out;
  if (roles.rx_audio) {
    auto audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
    radio.audio_tx = std::move(audio.first);
    out.audio = std::move(audio.second);
  }
  if (roles.spectrum) out.spectrum = take_receiver(radio.spectrum_rx, "spectrum");
  out.child = radio::CompositeChild{name, radio.command_tx, take_receiver(radio.event_rx, "events"), roles};
  auto ready = runtime::oneshot<ReadyResult>();
  out.ready = std::move(ready.second);
  // The context's deadline is used as it is, whereas a CAT member derives its own from the radio's
  // settings.
  out.ready_deadline = context.ready_deadline;
  out.task = current_runtime().spawn(run_composite_rtl_child(std::move(radio), std::move(name), std::move(ready.first)));
  co_return std::move(out);
}

// Dispatches on the kind of radio the member holds. The pointers and references passed on point
// into the member, so it must stay in place until the inner task has been awaited; the caller's
// list does not change while its loop runs.
runtime::Task<ChildResult> open_child(const CompositeMember& member, const std::vector<Ipv4>& hosts,
                                      const OpenContext& context) {
  if (const auto* hpsdr = std::get_if<HpsdrRef>(&member.child.radio)) {
    auto opened = open_hermes_child(*hpsdr, member.roles, hosts, context);
    co_return co_await std::move(opened);
  }
  if (const auto* rtl = std::get_if<RtlRadioEntry>(&member.child.radio)) {
    auto opened = open_rtl_child(*rtl, member.roles, context);
    co_return co_await std::move(opened);
  }
  // The last alternative is taken with std::get, which throws if the variant holds anything else,
  // so a new kind of radio needs its own branch above.
  const auto& cat = std::get<CatRadioEntry>(member.child.radio);
  auto opened = detail::open_cat_child(cat, member.roles, context);
  co_return co_await std::move(opened);
}

// The transmitting member's receive-only bands guard the composite's transmitter.
types::RangeList tx_rx_only_bands(const ChildRadio& tx) {
  // An HPSDR member carries no such list here and yields an empty one.
  if (const auto* cat = std::get_if<CatRadioEntry>(&tx.radio)) return cat->rx_only_bands;
  if (const auto* rtl = std::get_if<RtlRadioEntry>(&tx.radio)) return rtl->rx_only_bands;
  return {};
}

}  // namespace

// Opens and starts the members one at a time, waits for those that report readiness, checks that
// together they supply a full set of streams, and then hands children, streams and tasks to the
// orchestrator. Each failure after the first member has started goes through
// abort_and_join_children, so no started member is left running when the error reaches the caller.
runtime::Task<OpenResult> open_composite_radio(std::vector<Ipv4> hosts, std::vector<AudioTap> audio_taps,
                                               bool deliver_audio, CompositeEntry entry, const OpenContext& context) {
  (void)deliver_audio;  // a composite always hands its audio to the caller
  const std::string name = composite_display_name(entry);
  TAMRIX_INFO(kOpenTarget, "opening composite radio '{}'", name);

  std::vector<CompositeMember> members;
  // The three flags stand for transmit, receive audio and spectrum, in that order.
  add_composite_child_role(members, entry.tx, entry.control_id, true, false, false);
  add_composite_child_role(members, entry.rx_audio, entry.control_id, false, true, false);
  add_composite_child_role(members, entry.spectrum, entry.control_id, false, false, true);

  std::vector<radio::CompositeChild> children;
  // Held apart from the children so that each failure path below can stop whatever has been
  // started so far.
  std::vector<runtime::TaskHandle<void>> tasks;
  std::vector<PendingReady> readiness;
  // These start empty and are filled by whichever member has the matching role; one still empty
  // after the loop means a role was not served.
  std::optional<runtime::Receiver<radio::SampleBlock>> audio;
  std::optional<Frames> spectrum, monitor, tx_spectrum;
  std::optional<audio::HeadlessMicWriter> mic;

  for (const CompositeMember& member : members) {
    auto opening = open_child(member, hosts, context);
    ChildResult opened = co_await std::move(opening);
    if (!opened) {
      // The members opened before this one are already running, so they are stopped and joined
      // before the error is returned.
      auto stopping = abort_and_join_children(std::move(tasks));
      co_await std::move(stopping);
      co_return Err{std::move(opened).error()};
    }
    OpenedChild c = std::move(opened).value();
    // Must come before the child is moved into the list, because the name is copied out of it.
    if (c.ready) readiness.push_back(PendingReady{c.child.name, std::move(*c.ready), c.ready_deadline});
    children.push_back(std::move(c.child));
    tasks.push_back(std::move(c.task));
    // The tests keep a member without a stream from wiping out one that an earlier member
    // supplied.
    if (c.audio) audio = std::move(c.audio);
    if (c.spectrum) spectrum = std::move(c.spectrum);
    if (c.monitor) monitor = std::move(c.monitor);
    if (c.tx_spectrum) tx_spectrum = std::move(c.tx_spectrum);
    if (c.mic) mic = std::move(c.mic);
  }

  // One wait after the other, each with its own deadline from when it starts.
  for (PendingReady& p : readiness) {
    // The waits follow the order of opening, and their limits add up: two members with 5 s each
    // can hold this loop for about 10 s.
    ReadyReport report = co_await await_ready_report(p.ready, p.deadline);
    std::string failure;
    switch (report.outcome) {
      // This continues the for loop, not the switch, so a ready member skips the failure path
      // below.
      case ReadyOutcome::Ok: continue;
      case ReadyOutcome::Dropped: failure = fmt::format("child '{}' ended before signalling ready", p.name); break;
      case ReadyOutcome::Deadline: failure = fmt::format("timed out waiting for child '{}'", p.name); break;
      case ReadyOutcome::Error: failure = fmt::format("child '{}' is not ready — {}", p.name, report.error); break;
    }
    TAMRIX_ERROR(kOpenTarget, "composite '{}': {}", name, failure);
    auto stopping = abort_and_join_children(std::move(tasks));
    co_await std::move(stopping);
    co_return Err{OpenError::not_ready(fmt::format("composite '{}': {}", name, failure))};
  }

  if (!audio || !spectrum || !monitor || !tx_spectrum || !mic) {
    // The gathered stream ends are dropped first, then the members are stopped and joined.
    audio.reset();
    spectrum.reset();
    monitor.reset();
    tx_spectrum.reset();
    mic.reset();
    auto stopping = abort_and_join_children(std::move(tasks));
    co_await std::move(stopping);
    co_return Err{OpenError::not_configured(
        fmt::format("composite '{}': role assembly produced an incomplete stream set", name))};
  }

  radio::CompositeSettings settings;
  settings.rx_offset_hz = entry.rx_offset_hz;
  settings.rx_cal_ppm = entry.rx_cal_ppm;
  settings.spectrum_offset_hz = entry.spectrum_offset_hz;
  settings.spectrum_cal_ppm = entry.spectrum_cal_ppm;
  settings.pre_tx_delay_ms = entry.pre_tx_delay_ms;
  settings.hang_ms = entry.hang_ms;
  settings.spectrum_follows = entry.spectrum_follows;
  settings.rx_mute_on_tx = entry.rx_mute_on_tx;
  settings.spectrum_freeze_on_tx = entry.spectrum_freeze_on_tx;
  // Dereferencing the optionals relies on the check above having found all of them filled.
  radio::CompositeStreams streams{std::move(*audio), std::move(*spectrum), std::move(*monitor), std::move(*tx_spectrum)};
  radio::CompositeRadio composite = radio::CompositeRadio::create(std::move(children), std::move(streams), settings);
  // From here on the composite owns the members' tasks, and the local list must not be used to
  // stop them any more.
  composite.child_tasks = std::move(tasks);
  // A second audio channel: the member's audio ends in the composite's streams, while this one
  // carries the composite's own output to the caller.
  auto out_audio = runtime::Channel<radio::SampleBlock>::bounded(kOpenAudioQueue);
  composite.audio_tx = std::move(out_audio.first);
  detail::RadioChannels channels = detail::take_channels(composite.cmd_tx, composite.events_rx, composite.spectrum_rx,
                                                         composite.monitor_rx, composite.tx_spectrum_rx);
  // No readiness wait follows, since the members were checked above; the handle goes straight into
  // the opened radio.
  auto task = current_runtime().spawn(run_composite_orchestrator(std::move(composite)));

  OpenedRadio out = detail::opened_radio(name, tx_rx_only_bands(entry.tx), std::move(audio_taps), std::move(channels),
                                         audio::SampleBufferPool::create(), std::move(task));
  out.audio_rx = std::move(out_audio.second);
  // The writer taken from the transmitting member goes directly to the caller and does not pass
  // through the orchestrator.
  out.mic_producer = std::move(mic);
  co_return std::move(out);
}

}  // namespace tamrix::open
