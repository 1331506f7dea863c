// The RTL-SDR radio's command table, applied without a running loop: what reaches the capture
// thread, the record and the events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "fake_rtl_source.hpp"
#include "non_finite_cases.hpp"
#include "rtlsdr/receive_path.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/rtlsdr.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {
namespace {

using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;

// Holds the far end of the capture channel itself, so whatever the radio asks of the dongle waits
// in `control` instead of being carried out. No loop and no capture thread run: a command takes
// effect inside `apply`, and its results can be read as soon as that returns.
struct CommandFixture {
  std::shared_ptr<testing::FakeRtlState> state = std::make_shared<testing::FakeRtlState>();
  RtlSdrRadio radio;
  runtime::Receiver<CaptureControl> control;

  // Building the receive path queues no capture request, so a test's first `requests()` holds just
  // what its own commands caused. Pass `with_path` as false to look at the radio as `create` left
  // it.
  explicit CommandFixture(RtlRadioParams params = {}, bool with_path = true)
      : radio(RtlSdrRadio::create(testing::fake_source(2'400'000, state), params)) {
    auto [tx, rx] = runtime::Channel<CaptureControl>::unbounded();
    radio.capture_tx.emplace(std::move(tx));
    control = std::move(rx);
    if (with_path) radio.build_receive_path();
  }
  // Drains the queue, so each call returns what was asked since the previous call. Tests use that
  // to discard the requests of their set-up steps.
  std::vector<CaptureControl> requests() {
    std::vector<CaptureControl> out;
    while (auto c = control.try_recv()) out.push_back(*c);
    return out;
  }
  // Drains in the same way as `requests()`, reading the event receiver that still sits inside the
  // radio because no run has taken it out.
  std::vector<RadioEvent> events() {
    std::vector<RadioEvent> out;
    while (auto e = radio.event_rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Passes on the answer of `handle_command`: false for Stop, true for the other commands whose
  // answer is checked below.
  bool apply(RadioCommand c) { return radio.handle_command(c); }
};

// Expected values for comparing with `requests()`; they send nothing.
CaptureControl retune(std::uint32_t hz) { return CaptureControl{CaptureControl::Retune{hz}}; }
CaptureControl gain(std::int32_t g) { return CaptureControl{CaptureControl::SetGain{g}}; }

// Stands for the opened dongle: the four operations, no interface.
struct PlainDongle {
  // Ownership probe: the count behind this pointer falls to zero when the last object holding the
  // dongle is destroyed, which a `weak_ptr` can observe from outside.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::uint32_t sample_rate() const { return 1'024'000; }
  // Fails for 0 Hz alone, so a test can see both an error and a success come through the box.
  Result<void, RtlError> retune(std::uint32_t hz) {
    return hz == 0 ? Result<void, RtlError>(Err{RtlError::failed("no")}) : Result<void, RtlError>{};
  }
  Result<void, RtlError> set_gain(std::optional<std::int32_t>) { return {}; }
  // Three samples, a count that an empty or default result would not match.
  Result<std::size_t, RtlError> read_block(IqBuffer& out) {
    out.assign(3, {0.5, -0.5});
    return out.size();
  }
};

TEST(RtlSource, BoxingKeepsTheFourOperationsAndOwnsTheDongle) {
  PlainDongle d;
  // Taken before the move, because moving `d` leaves its own `alive` empty. From then on the weak
  // pointer follows the copy inside the box.
  std::weak_ptr<int> alive = d.alive;
  auto boxed = box_rtl_source(std::move(d));
  EXPECT_EQ(boxed->sample_rate(), 1'024'000u);
  EXPECT_FALSE(boxed->retune(0).ok());
  EXPECT_TRUE(boxed->retune(7'000'000).ok());
  EXPECT_TRUE(boxed->set_gain(std::nullopt).ok());
  IqBuffer b;
  EXPECT_EQ(*boxed->read_block(b), 3u);
  EXPECT_FALSE(alive.expired());
  // Destroying the box must destroy the dongle in it. The check just before shows that it was
  // still alive until here, so the expiry can only come from this reset.
  boxed.reset();
  EXPECT_TRUE(alive.expired());
}

TEST(RtlSdrRadio, NewRecordFollowsTheParams) {
  RtlRadioParams p;
  p.frequency = 145'500'000;
  p.mode = 5;  // FM
  p.manual_gain = 300;
  p.level_calibration_db = -3.5;
  p.dc_block = false;
  // Built without a receive path, so these values come from `create` and the parameters alone.
  CommandFixture f(p, false);
  const auto& rx = f.radio.receivers.at(0);
  ASSERT_EQ(f.radio.receivers.size(), 1u);
  EXPECT_EQ(rx.frequency, 145'500'000u);
  EXPECT_EQ(rx.mode, Mode::FM);
  // The passband is not among the parameters: it follows from the mode, so FM must bring the FM
  // default edges.
  const auto [low, high] = default_passband_i32(Mode::FM);
  EXPECT_EQ(rx.filter_low, low);
  EXPECT_EQ(rx.filter_high, high);
  EXPECT_EQ(f.radio.vfo.active_vfo, types::Vfo::A);
  EXPECT_EQ(f.radio.vfo.vfo_a_hz, 145'500'000u);
  EXPECT_EQ(f.radio.volume, 1.0f);
  EXPECT_EQ(f.radio.sample_rate, 2'400'000u);
  EXPECT_EQ(f.radio.configured_gain, 300);
  EXPECT_FALSE(f.radio.audio_tx.has_value());
  EXPECT_TRUE(f.radio.event_rx && f.radio.spectrum_rx && f.radio.monitor_spectrum_rx && f.radio.tx_spectrum_rx &&
              f.radio.command_rx);
  EXPECT_EQ(f.radio.command_tx.capacity(), 256u);
  EXPECT_EQ(f.radio.event_tx.capacity(), 256u);
  EXPECT_EQ(f.radio.spectrum_tx.capacity(), 64u);
}

// The sum of frequency and offset is clamped to 0..4,294,967,295 and must not wrap. 5,000 − 10,000
// gives 0, and 4,294,967,000 + 1,000 gives 4,294,967,295. In the case with the largest 64-bit
// frequency, signed arithmetic would read it as −1 and end at 0 instead of the upper limit.
TEST(RtlSdrRadio, RetuneIsFrequencyPlusQrgWithinU32) {
  struct Case {
    std::uint64_t freq;
    std::int32_t qrg;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {7'074'000, 0, 7'074'000},
      {5'000, -10'000, 0},
      {100'000'000, 125'000'000, 225'000'000},
      {4'294'967'295ull, 1, 4'294'967'295u},
      {4'294'967'000ull, 1'000, 4'294'967'295u},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::min(), 4'294'967'295u},
      {0, std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    // The offset retunes by itself, using the frequency already set. That is why two requests are
    // expected and the second one, which has both values in it, is compared.
    f.apply(cmd::SetQrgOffset{c.qrg});
    f.apply(cmd::SetRxFrequency{0, c.freq});
    const auto r = f.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], retune(c.expected)) << c.freq << " " << c.qrg;
  }
}

TEST(RtlSdrRadio, FrequencyLandsInTheActiveVfoAndIsReported) {
  CommandFixture f;
  f.apply(cmd::SetQrgOffset{-500});
  // A is active, so writing B stores the number without tuning. The single request seen next comes
  // from the offset: 7,074,000 − 500 = 7,073,500.
  f.apply(cmd::SetVfoBFrequency{7'100'000});
  EXPECT_EQ(f.requests(), std::vector<CaptureControl>{retune(7'074'000 - 500)});
  // Clears the events of the set-up, so that the two counted below belong to the VFO switch.
  f.events();
  f.apply(cmd::SetActiveVfo{types::Vfo::B});
  EXPECT_EQ(f.requests(), std::vector<CaptureControl>{retune(7'100'000 - 500)});
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(ev[0].is<ev::RxFrequency>());
  // Events, the record and the spectrum centre carry the dial frequency of 7,100,000. The offset
  // shows up in the request to the dongle alone, as 7,099,500.
  EXPECT_EQ(ev[0].get_if<ev::RxFrequency>()->hz, 7'100'000u);
  ASSERT_TRUE(ev[1].is<ev::VfoChanged>());
  EXPECT_EQ(ev[1].get_if<ev::VfoChanged>()->vfo.active_vfo, types::Vfo::B);
  EXPECT_EQ(f.radio.receivers[0].frequency, 7'100'000u);
  EXPECT_EQ(f.radio.path->spectrum.center_hz, 7'100'000u);

  f.apply(cmd::SetVfoAFrequency{14'000'000});  // into the active VFO, which is B
  EXPECT_EQ(f.radio.vfo.vfo_b_hz, 14'000'000u);
  EXPECT_EQ(f.radio.vfo.vfo_a_hz, 7'074'000u);
  // Before the swap A holds 7,074,000 and B holds 14,000,000. B stays the active one, so the
  // receiver moves to the value that comes over from A.
  f.apply(cmd::VfoSwap{});
  EXPECT_EQ(f.radio.vfo.vfo_b_hz, 7'074'000u);
  EXPECT_EQ(f.radio.receivers[0].frequency, 7'074'000u);
  // Copies the active VFO into the other: A goes from 14,000,000 to 7,074,000. The receiver's own
  // frequency does not change, so there is nothing to tune.
  f.apply(cmd::VfoEqualize{});
  EXPECT_EQ(f.radio.vfo.vfo_a_hz, 7'074'000u);
  // The first of the two requests comes from SetVfoAFrequency, which landed in the active B.
  EXPECT_EQ(f.requests().size(), 2u);  // the swap retuned, equalising did not
}

// Full gain is 496. Each step of attenuation takes 10 off it, with 0 as the floor: 10 gives 396,
// 49 gives 6 and 50 gives 0. The reported percentage is cut, not rounded: 396 of 496 is 79.8 and
// is shown as 79. SetRfGain works the other way, 50 percent giving 248, with anything above 100
// treated as 100. An attenuation of 0 requests and reports nothing.
TEST(RtlSdrRadio, GainAttenuationAndSquelchArithmetic) {
  struct Case {
    RadioCommand command;
    std::optional<std::int32_t> gain;    // the request to the capture thread
    std::optional<std::uint8_t> rf_event;
    std::optional<std::uint8_t> squelch_event;
  };
  const Case cases[] = {
      {cmd::SetRxAttenuation{0}, {}, {}, {}},
      {cmd::SetRxAttenuation{10}, 396, 79, {}},
      {cmd::SetRxAttenuation{49}, 6, 1, {}},
      {cmd::SetRxAttenuation{50}, 0, 0, {}},
      {cmd::SetRxAttenuation{255}, 0, 0, {}},
      {cmd::SetRfGain{50}, 248, {}, {}},
      {cmd::SetRfGain{100}, 496, {}, {}},
      {cmd::SetRfGain{200}, 496, {}, {}},
      {cmd::SetRfGain{0}, 0, {}, {}},
      {cmd::SetSquelch{0}, {}, {}, 0},
      {cmd::SetSquelch{40}, {}, {}, 40},
      {cmd::SetSquelch{255}, {}, {}, 100},
  };
  for (const auto& c : cases) {
    // A new radio for each case, so that no gain or squelch value carries over from the case
    // before.
    CommandFixture f;
    f.apply(c.command);
    const auto r = f.requests();
    if (c.gain) {
      EXPECT_EQ(r, std::vector<CaptureControl>{gain(*c.gain)}) << fmt::format("{}", c.command);
    } else {
      EXPECT_TRUE(r.empty()) << fmt::format("{}", c.command);
    }
    const auto ev = f.events();
    std::optional<std::uint8_t> rf, sq;
    for (const auto& e : ev) {
      if (const auto* g = e.get_if<ev::RfGain>()) rf = g->percent;
      if (const auto* s = e.get_if<ev::SquelchLevel>()) sq = s->percent;
    }
    EXPECT_EQ(rf, c.rf_event) << fmt::format("{}", c.command);
    EXPECT_EQ(sq, c.squelch_event) << fmt::format("{}", c.command);
    // The loop above keeps only the last event of each kind and skips other kinds. The total count
    // is what exposes a duplicate or an unexpected event.
    EXPECT_EQ(ev.size(), (c.rf_event ? 1u : 0u) + (c.squelch_event ? 1u : 0u)) << fmt::format("{}", c.command);
  }
  CommandFixture f;
  f.apply(cmd::SetSquelch{255});
  EXPECT_TRUE(f.radio.receivers[0].squelch_enabled);
  // The record stores squelch as a fraction, so the clamped 100 percent becomes 1.0. Zero percent
  // both clears the level and switches squelch off.
  EXPECT_EQ(f.radio.receivers[0].squelch_level, 1.0);
  f.apply(cmd::SetSquelch{0});
  EXPECT_FALSE(f.radio.receivers[0].squelch_enabled);
  EXPECT_EQ(f.radio.receivers[0].squelch_level, 0.0);
}

TEST(RtlSdrRadio, GainRequestsNeedACaptureThread) {
  CommandFixture f;
  // Destroys the only sender for the capture channel. Gain and frequency commands must then skip
  // the request and still carry on with their other work.
  f.radio.capture_tx.reset();
  f.apply(cmd::SetRxAttenuation{10});
  f.apply(cmd::SetRxFrequency{0, 1'000'000});
  EXPECT_TRUE(f.requests().empty());
  // The event still comes.
  bool rf = false;
  for (const auto& e : f.events()) rf |= e.is<ev::RfGain>();
  EXPECT_TRUE(rf);
}

TEST(RtlSdrRadio, ApplyRxStateKeepsModeFrequencyAndSquelch) {
  log::CaptureSink logs("warn");
  CommandFixture f;
  f.apply(cmd::SetSquelch{30});
  f.events();
  // Starts from a copy of the live record, so the fields changed below are the only differences.
  // Mode, frequency and the two squelch fields must be refused; noise blanker threshold, AGC mode
  // and CW pitch must be taken.
  types::RxState next = f.radio.receivers[0];
  next.mode = Mode::AM;
  next.frequency = 3'500'000;
  next.squelch_enabled = false;
  next.squelch_level = 0.9;
  next.nb_threshold = 0.77;
  next.agc_mode = types::AgcMode::Fast;
  next.cw_pitch = 700;
  f.apply(cmd::ApplyRxState{0, next});
  const auto& rx = f.radio.receivers[0];
  EXPECT_EQ(rx.mode, Mode::USB);
  EXPECT_EQ(rx.frequency, 7'074'000u);
  EXPECT_TRUE(rx.squelch_enabled);
  // Still the 30 percent set through SetSquelch, stored as 0.3, and not the 0.9 that was sent in.
  EXPECT_EQ(rx.squelch_level, 0.3);
  EXPECT_EQ(rx.nb_threshold, 0.77);
  EXPECT_EQ(rx.agc_mode, types::AgcMode::Fast);
  EXPECT_EQ(rx.cw_pitch, 700u);
  EXPECT_EQ(logs.count("RTL-SDR ApplyRxState: mode change (USB → AM) ignored — mode is a structural pipeline "
                       "transition; send SetRxMode"),
            1u);
  // The differing 3,500,000 Hz is dropped, so the dongle must not be retuned either.
  EXPECT_TRUE(f.requests().empty());
  const auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(ev[0].is<ev::RxState>());
  // The event must carry the merged record. Sending back the record as received would show the
  // window a mode and frequency that are not in use.
  EXPECT_EQ(ev[0].get_if<ev::RxState>()->state, rx);

  // The same mode warns nothing.
  logs.clear();
  f.apply(cmd::ApplyRxState{3, rx});
  EXPECT_EQ(logs.count("ApplyRxState"), 0u);
}

TEST(RtlSdrRadio, ModeChangeSetsTheDefaultPassband) {
  CommandFixture f;
  f.apply(cmd::SetRxMode{0, Mode::WFM});
  const auto& rx = f.radio.receivers[0];
  EXPECT_EQ(rx.mode, Mode::WFM);
  const auto [low, high] = default_passband_i32(Mode::WFM);
  EXPECT_EQ(rx.filter_low, low);
  EXPECT_EQ(rx.filter_high, high);
  // Fed at 48 kHz, wide FM runs with the FM settings.
  const auto& full = std::get<RxPipeline::Full>(f.radio.path->pipeline.variant());
  // The record and the events go on saying WFM; only the pipeline's effective mode differs.
  EXPECT_EQ(full.rx.effective_mode, Mode::FM);
  const auto ev = f.events();
  // Order matters here: mode first, then the new filter edges, then the whole record.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].get_if<ev::RxMode>()->mode, Mode::WFM);
  EXPECT_EQ(ev[1].get_if<ev::RxFilter>()->low_hz, low);
  EXPECT_TRUE(ev[2].is<ev::RxState>());
}

TEST(RtlSdrRadio, ResetSettingsKeepsFrequencyModeVolumeAndVfos) {
  CommandFixture f;
  f.apply(cmd::SetRxMode{0, Mode::CWU});
  f.apply(cmd::SetNbEnabled{0, true});
  f.apply(cmd::SetAgc{0, types::AgcMode::Slow});
  f.apply(cmd::SetCwPitch{800});
  f.apply(cmd::SetVolume{0.4});
  f.apply(cmd::SetQrgOffset{1200});
  f.apply(cmd::SetVfoBFrequency{10'000'000});
  f.apply(cmd::SetSquelch{20});
  // Empties both queues, since several of the commands above also send events and the offset sends
  // a retune. What is counted afterwards belongs to the reset alone.
  f.events();
  f.requests();
  f.apply(cmd::ResetSettings{});
  const auto& rx = f.radio.receivers[0];
  EXPECT_EQ(rx.mode, Mode::CWU);
  EXPECT_EQ(rx.frequency, 7'074'000u);
  EXPECT_FALSE(rx.nb_enabled);
  EXPECT_FALSE(rx.squelch_enabled);
  EXPECT_EQ(rx.agc_mode, types::AgcMode::Medium);
  EXPECT_EQ(rx.cw_pitch, 600u);
  EXPECT_EQ(rx.agc_lookahead_ms, 20.0f);
  EXPECT_EQ(rx.filter, types::FilterPreset::F5);
  EXPECT_EQ(f.radio.volume, 0.4f);
  EXPECT_EQ(f.radio.qrg_offset_hz, 1200);
  EXPECT_EQ(f.radio.vfo.vfo_b_hz, 10'000'000u);
  // Frequency and offset both survive the reset, so the tuning is unchanged and no request is due.
  EXPECT_TRUE(f.requests().empty());
  const auto ev = f.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].is<ev::RxState>());
  // The passband is reset as well, to the default of the mode that was kept: the CWU edges, not
  // those of the default USB.
  const auto [low, high] = default_passband_i32(Mode::CWU);
  EXPECT_EQ(ev[1].get_if<ev::RxFilter>()->low_hz, low);
  EXPECT_EQ(ev[1].get_if<ev::RxFilter>()->high_hz, high);
}

TEST(RtlSdrRadio, SmallerCommands) {
  CommandFixture f;
  f.apply(cmd::SetVolume{3.0});
  EXPECT_EQ(f.radio.volume, 1.0f);
  f.apply(cmd::SetVolume{-1.0});
  EXPECT_EQ(f.radio.volume, 0.0f);
  // Follows the −1.0 that was clamped to 0.0, so the value to be kept here is 0.0.
  f.apply(cmd::SetVolume{std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(f.radio.volume, 0.0f);
  f.apply(cmd::SetAdcGainCalibration{-7.5});
  EXPECT_EQ(f.radio.level_calibration_db, -7.5);
  f.apply(cmd::SetRxFilterSize{types::FilterSize::S8192});
  EXPECT_EQ(f.radio.rx_filter_size, 8192);
  f.apply(cmd::SetClickTuneOffset{2000});
  EXPECT_EQ(f.radio.receivers[0].click_tune_offset, 2000u);

  // Plants an old average so that its removal can be seen. Changing the smoothing clamps the
  // factor, 1.7 becoming 1.0, and starts the average afresh.
  f.radio.path->spectrum.average.assign(4096, -50.0f);
  f.apply(cmd::SetSpectrumSmoothing{1.7f});
  EXPECT_EQ(f.radio.path->spectrum.averaging, spectrum::Averaging{spectrum::averaging::Exponential{1.0}});
  EXPECT_TRUE(f.radio.path->spectrum.average.empty());

  f.events();
  f.apply(cmd::SetRxFilter{0, 200, 2800});
  EXPECT_EQ(f.radio.receivers[0].filter_low, 200);
  EXPECT_EQ(f.radio.receivers[0].filter_high, 2800);
  f.apply(cmd::SetRxFilterPreset{0, types::FilterPreset::F1});
  // The expected edge is looked up in the preset table for the current mode, so this check follows
  // the table if its numbers change.
  const auto table = types::filter_presets_for_mode(Mode::USB, 2000);
  ASSERT_TRUE(table);
  EXPECT_EQ(f.radio.receivers[0].filter, types::FilterPreset::F1);
  EXPECT_EQ(f.radio.receivers[0].filter_high, (*table)[types::FilterPreset::F1].high);
  EXPECT_EQ(f.events().size(), 2u);  // two filter events

  // Transmit, keyer and display commands are accepted quietly.
  log::CaptureSink logs("trace");
  // With the log captured from trace level upwards, "quietly" means no log line, no event and no
  // capture request, while the answer is still true.
  for (const RadioCommand& c : {RadioCommand{cmd::SetPtt{true}}, RadioCommand{cmd::SetTxDrive{10}},
                                RadioCommand{cmd::SetSampleRate{1'024'000}}, RadioCommand{cmd::ToggleSplit{true}}}) {
    EXPECT_TRUE(f.apply(c));
  }
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.requests().empty());
  EXPECT_FALSE(f.apply(cmd::Stop{}));
}

// Every floating-point field of every command made not finite: refused before the record, the
// capture thread or the window sees it, with its warning once.
TEST(RtlCommands, NonFiniteCommandsChangeNothingAndReachNoDongle) {
  CommandFixture f;
  (void)f.requests();
  (void)f.events();
  // Copies, not references: each case is compared with the state from before the first one.
  const auto rx_before = f.radio.receivers;
  const VfoState vfo_before = f.radio.vfo;
  const float volume_before = f.radio.volume;
  const double calibration_before = f.radio.level_calibration_db;
  log::CaptureSink logs("tamrix_radio=warn");
  const auto cases = types::test::non_finite_cases();
  for (const auto& c : cases) {
    EXPECT_TRUE(f.apply(c.command)) << c.field;
    // Stops the test at the first change. All cases share one radio, so a value that slipped in
    // would make the later cases fail too and hide which field let it through.
    ASSERT_TRUE(f.radio.receivers == rx_before && f.radio.vfo == vfo_before) << c.field;
    // A NaN that got into the volume would fail here as well, since NaN compares unequal to
    // everything.
    ASSERT_EQ(f.radio.volume, volume_before) << c.field;
    ASSERT_EQ(f.radio.level_calibration_db, calibration_before) << c.field;
    EXPECT_TRUE(f.requests().empty()) << c.field;
    EXPECT_TRUE(f.events().empty()) << c.field;
  }
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  // Compared with an empty list rather than tested for emptiness, so a failure prints the faults
  // themselves.
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrix::radio
