// Sample rate, DSP profile and mode changes while connected: the pipelines and every buffer
// follow the new lengths at each rate and profile, wide FM falls back where it cannot run, and
// the values the operator set survive rebuilds and reconnections.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "command_fixture.hpp"
#include "fake_link.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tamrix/radio/link.hpp"

namespace tamrix::radio {
namespace {

using test::CommandFixture;
using types::DspProfile;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

bool is_full(const DspProfile& p) { return std::holds_alternative<types::dsp_profile::Full>(p.base()); }

// Every length the loop cuts with agrees with the pipelines, and blocks of IQ come out as whole
// audio blocks.
void expect_consistent(CommandFixture& f) {
  run_detail::RunLoop& l = *f.loop;
  const RadioState& st = f.radio.state;
  EXPECT_EQ(l.block_size, run_detail::block_size_for(st.tx.mode));
  EXPECT_EQ(l.rx_input_block, l.rx.input_block_len());
  EXPECT_EQ(l.rx_input.size(), l.rx_input_block);
  EXPECT_EQ(l.dual_copy.size(), l.rx_input_block);
  // The stereo buffers hold two samples per frame: 2048 for the 1024-frame block of USB, 128 for
  // the 64-frame block of CWU.
  EXPECT_EQ(l.stereo_a.size(), 2 * l.block_size);
  EXPECT_EQ(l.stereo_b.size(), 2 * l.block_size);
  EXPECT_EQ(l.mic_block.size(), l.block_size);
  EXPECT_EQ(l.rx.is_full(), is_full(st.dsp_profile));
  EXPECT_EQ(l.tx.variant().index() == 0, is_full(st.dsp_profile));
  if (!is_full(st.dsp_profile)) EXPECT_FALSE(l.dual) << "dual watch runs only on the full chain";
  // The flag in the state must tell what really runs, so a request that the pipelines cannot meet
  // has to be cleared from the state too.
  EXPECT_EQ(st.vfo.dual_watch, l.dual.has_value());
  if (auto* full = std::get_if<RxPipeline::Full>(&l.rx.variant()))
    EXPECT_EQ(full->frequency_hz, st.receivers[0].frequency);

  (void)f.take_played();
  // The audio played so far is thrown away first, so the count below belongs to this feed alone.
  // Three input blocks must give three stereo output blocks, for example 3 * 2 * 1024 = 6144
  // samples in USB; a wrong length in one buffer shows up as a different count or as the error
  // looked for here.
  log::CaptureSink cap("tamrix_radio::radio=error");
  f.feed(3 * l.rx_input_block);
  EXPECT_EQ(f.take_played(), 3 * 2 * l.block_size);
  EXPECT_FALSE(cap.contains("out of step"));
}

TEST(Rebuild, BuffersFollowEveryProfileRateAndMode) {
  const DspProfile profiles[] = {DspProfile::full(), DspProfile::lite_f32(63), DspProfile::lite_q15(63),
                                 DspProfile::lite_usdx()};
  // Four profiles, four rates and two modes make 32 combinations. Each gets a new fixture, so a
  // failure in one cannot disturb the next, and the trace names the combination that failed.
  for (const DspProfile& profile : profiles) {
    for (const std::uint32_t rate : {48'000u, 96'000u, 192'000u, 384'000u}) {
      for (const Mode mode : {Mode::USB, Mode::CWU}) {
        SCOPED_TRACE(fmt::format("{} at {} Hz in {}", profile, rate, mode));
        CommandFixture f(2, [](Radio& r) { r.state.vfo.dual_watch = true; });
        // These three values live in different places: noise reduction in the receiver's state,
        // the equalizer switch in pipeline_only and the attenuation in link_only. They are set
        // before any rebuild so that the checks at the end show each place kept its value.
        f.run(cmd::SetNrMode{0, types::NrMode::Nr2});
        f.run(cmd::SetRxEqEnabled{0, true});
        f.run(cmd::SetRxAttenuation{12});
        // Mode first, then rate, then profile: every rebuild order meets every shape.
        f.run(cmd::SetRxMode{0, mode});
        f.run(cmd::SetSampleRate{rate});
        f.run(cmd::SetDspProfile{profile});
        expect_consistent(f);
        EXPECT_EQ(f.loop->dual.has_value(), is_full(profile));
        // And back to the other block size under the new profile and rate.
        f.run(cmd::SetTxMode{mode == Mode::CWU ? Mode::USB : Mode::CWU});
        expect_consistent(f);
        EXPECT_EQ(f.radio.state.receivers[0].nr_mode, types::NrMode::Nr2);
        EXPECT_EQ(f.radio.state.pipeline_only.rx_eq_enabled, true);
        // The equalizer stage is looked up only in the full chain; for the Lite profiles the check
        // of pipeline_only above has to do.
        if (auto* full = std::get_if<RxPipeline::Full>(&f.loop->rx.variant())) {
          const auto* eq = dsp::find_stage<dsp::RxEq>(full->rx.chain.blocks());
          ASSERT_TRUE(eq);
          EXPECT_TRUE(eq->enabled()) << "the rebuilt pipeline has the value set only on the old one";
        }
        EXPECT_EQ(f.radio.state.link_only.attenuation_db, 12);
      }
    }
  }
}

TEST(Rebuild, DualWatchOffOnALiteProfileIsReported) {
  CommandFixture f(2, [](Radio& r) { r.state.vfo.dual_watch = true; });
  // The test means something only if the second receiver was running before the profile change.
  ASSERT_TRUE(f.loop->dual);
  (void)f.events();
  log::CaptureSink cap("tamrix_radio::radio=warn");
  f.run(cmd::SetDspProfile{DspProfile::lite_f32(63)});
  EXPECT_FALSE(f.loop->dual);
  EXPECT_FALSE(f.radio.state.vfo.dual_watch);
  const std::uint64_t a = f.radio.state.vfo.vfo_a_hz;
  // The whole list is compared, so an extra event or a changed order fails as well. The frequency
  // and VFO events tell listeners that dual watch has gone, ahead of the profile event itself.
  EXPECT_EQ(f.events(), (Strings{fmt::format("RxFrequency(0,{})", a), "VfoChanged", "Capabilities(0xdfff)",
                                 "DspProfileChanged"}));
  EXPECT_TRUE(cap.contains("Dual-watch requested but unsupported"));

  // With VFO B active, receiver 0 sat on A only for dual watch: without it the radio goes to B.
  CommandFixture g(2, [](Radio& r) {
    r.state.vfo.dual_watch = true;
    r.state.vfo.active_vfo = types::Vfo::B;
    r.state.vfo.vfo_b_hz = 7'155'000;
  });
  ASSERT_TRUE(g.loop->dual);
  EXPECT_EQ(g.radio.state.receivers[0].frequency, g.radio.state.vfo.vfo_a_hz);
  g.run(cmd::SetDspProfile{DspProfile::lite_q15(63)});
  EXPECT_EQ(g.radio.state.receivers[0].frequency, 7'155'000u);
  EXPECT_EQ(g.link(), (Strings{"RxFreq(0,7155000)", "TxFreq(7155000)"}));
  // The spectrum has to move with the receiver; left on VFO A, its centre would no longer match
  // the frequency being received.
  EXPECT_EQ(g.loop->rx_spectrum.center_hz, 7'155'000u);
}

TEST(Rebuild, DualWatchSwitchedWhileDisconnectedIsInStepWhenTheLinkReturns) {
  CommandFixture f;
  // What the backoff wait does with a command: the state, then the loop's pipelines follow.
  auto offline = [&](RadioCommand c) {
    run_detail::RunLoop& l = *f.loop;
    // follow_block_changes is given the block size from before the command, so it has to be copied
    // ahead of apply_state, which works with l.block_size.
    const std::uint64_t block_before = l.block_size;
    apply_state(f.radio, c, l.rx, l.tx, l.rx_spectrum, l.tx_signal_spectrum, f.radio.state.sample_rate,
                l.block_size);
    run_detail::follow_block_changes(l, block_before);
  };
  offline(cmd::SetDualWatch{true});
  EXPECT_TRUE(f.radio.state.vfo.dual_watch);
  EXPECT_TRUE(f.loop->dual) << "the second receiver runs once the link is back";
  offline(cmd::SetDualWatch{false});
  EXPECT_FALSE(f.loop->dual) << "and stops hearing VFO B when switched off";
  // Dual watch is switched on again so that the profile change has a second receiver to take away.
  offline(cmd::SetDualWatch{true});
  offline(cmd::SetDspProfile{DspProfile::lite_f32(63)});
  EXPECT_FALSE(f.loop->dual);
  EXPECT_FALSE(f.radio.state.vfo.dual_watch);
  expect_consistent(f);
}

TEST(Rebuild, TheWideFmFallbackKeepsWhatWasSetOnlyOnTheTransmitPipeline) {
  CommandFixture f;
  // The rate goes up first because at 48 kHz a WFM request becomes FM at once, and there would be
  // no fallback left to test.
  f.run(cmd::SetSampleRate{384'000});
  f.run(cmd::SetRxMode{0, Mode::WFM});
  f.run(cmd::SetVoxThreshold{-33.0});
  // 96 kHz is too little for WFM, so this one command changes both the rate and the mode. The
  // threshold has to come through both.
  f.run(cmd::SetSampleRate{96'000});
  ASSERT_EQ(f.radio.state.tx.mode, Mode::FM);
  // Looked up after the last command, because a rebuild can replace the chain and leave an earlier
  // pointer dangling. std::get throws if the pipeline is not the full one.
  auto* vox = std::get<TxPipeline::Full>(f.loop->tx.variant()).dsp.chain.find<dsp::Vox>();
  ASSERT_TRUE(vox);
  // The command takes decibels and the stage holds an amplitude: -33 dB is 10^(-33/20), about
  // 0.0224.
  EXPECT_NEAR(vox->threshold(), std::pow(10.0, -33.0 / 20.0), 1e-12);
}

TEST(Rebuild, TheEndOfATuneKeepsWhatWasSetOnlyOnTheTransmitPipeline) {
  CommandFixture f;
  f.run(cmd::SetRxMode{0, Mode::USB});
  f.run(cmd::SetVoxThreshold{-33.0});
  f.run(cmd::SetTune{true});
  // Makes sure TUNE was really entered. Without the two mode changes, in and out, the threshold
  // would survive for no interesting reason.
  ASSERT_EQ(f.radio.state.tx.mode, Mode::TUNE);
  f.run(cmd::SetTune{false});
  ASSERT_EQ(f.radio.state.tx.mode, Mode::USB);
  auto* vox = std::get<TxPipeline::Full>(f.loop->tx.variant()).dsp.chain.find<dsp::Vox>();
  ASSERT_TRUE(vox);
  EXPECT_NEAR(vox->threshold(), std::pow(10.0, -33.0 / 20.0), 1e-12);
}

TEST(Rebuild, WideFmFallsBackWhereItCannotRun) {
  CommandFixture f;
  f.run(cmd::SetSampleRate{384'000});
  f.run(cmd::SetRxMode{0, Mode::WFM});
  EXPECT_EQ(f.radio.state.receivers[0].mode, Mode::WFM);
  (void)f.link();
  (void)f.events();

  log::CaptureSink cap("tamrix_radio::radio=info");
  f.run(cmd::SetSampleRate{96'000});
  EXPECT_EQ(f.link(), (Strings{"SampleRate(96000)"}));
  EXPECT_TRUE(cap.contains("[DSP] WFM needs more bandwidth than 96000 Hz — falling back to FM"));
  EXPECT_EQ(f.radio.state.receivers[0].mode, Mode::FM);
  EXPECT_EQ(f.radio.state.tx.mode, Mode::FM);
  EXPECT_EQ(f.radio.state.tx.filter_low, -8000);
  EXPECT_EQ(f.radio.state.tx.filter_high, 8000);
  const std::string rx0 = fmt::format("RxFrequency(0,{})", f.radio.state.receivers[0].frequency);
  const std::string rx1 = fmt::format("RxFrequency(1,{})", f.radio.state.receivers[1].frequency);
  // Receiver 0 reports FM twice. The first mode and filter pair is the fallback; after it the rate
  // change reports frequency, mode and filter for both receivers, including receiver 1, whose mode
  // did not change. The Lite case below has the fallback pair without that round, since its rate
  // stays the same.
  EXPECT_EQ(f.events(), (Strings{"RxMode(0,FM)", "RxFilter(0,-8000,8000)", rx0, "RxMode(0,FM)",
                                 "RxFilter(0,-8000,8000)", rx1, "RxMode(1,USB)", "RxFilter(1,100,3000)",
                                 "VfoChanged", "Capabilities(0xdfff)", "SampleRateChanged(96000)"}));
  expect_consistent(f);

  // A Lite profile at 384 kHz cannot run it either.
  CommandFixture g;
  g.run(cmd::SetSampleRate{384'000});
  g.run(cmd::SetRxMode{0, Mode::WFM});
  (void)g.events();
  g.run(cmd::SetDspProfile{DspProfile::lite_q15(63)});
  EXPECT_EQ(g.radio.state.receivers[0].mode, Mode::FM);
  EXPECT_EQ(g.events(), (Strings{"RxMode(0,FM)", "RxFilter(0,-8000,8000)", "Capabilities(0xdfff)",
                                 "DspProfileChanged"}));

  // At 48 kHz a WFM request is FM from the start.
  CommandFixture h;
  h.run(cmd::SetRxMode{0, Mode::WFM});
  EXPECT_EQ(h.radio.state.receivers[0].mode, Mode::FM);
}

TEST(Rebuild, RateRequestsTheRadioDoesNotOfferAreRefused) {
  // A link that offers only 48 and 96 kHz, which lets the test tell a rate this radio lacks from a
  // rate the program does not support at all. Its connect gives an I/O error and its rediscover
  // finds nothing.
  struct Offering final : ProtocolLink {
    runtime::Task<LinkResult> connect(protocol::DiscoveredDevice, const RadioState&) override { return never(); }
    // The coroutine is a separate function without parameters, so its frame holds no reference to
    // the RadioState passed to connect.
    static runtime::Task<LinkResult> never() { co_return Err{protocol::ProtocolError::io("no", 1)}; }
    void adjust_capabilities(Capabilities&) override {}
    std::vector<std::uint32_t> supported_sample_rates() const override { return {48'000, 96'000}; }
    runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr,
                                                                       protocol::MacAddress) override {
      return none();
    }
    static runtime::Task<std::optional<protocol::DiscoveredDevice>> none() { co_return std::nullopt; }
  };
  CommandFixture f(2, [](Radio& r) { r.link = std::make_unique<Offering>(); });
  log::CaptureSink cap("tamrix_radio::radio=warn");
  // 192 kHz is on the program's own list but not on this link's; 44.1 kHz is on neither. The two
  // are refused with different warnings, and neither sends a link command or an event.
  f.run(cmd::SetSampleRate{192'000});
  f.run(cmd::SetSampleRate{44'100});
  EXPECT_TRUE(f.link().empty());
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(cap.contains("[DSP] Radio cannot run at 192000 Hz (offers: [48000, 96000])"));
  EXPECT_TRUE(cap.contains("[DSP] Ignoring unsupported sample rate 44100 Hz (supported: [48000, 96000, 192000, 384000])"));
  // An offered rate still goes through afterwards, so the refusals left nothing blocked.
  f.run(cmd::SetSampleRate{96'000});
  EXPECT_EQ(f.link(), (Strings{"SampleRate(96000)"}));
  EXPECT_EQ(f.events(), (Strings{"Capabilities(0xdfff)", "SampleRateChanged(96000)"}));
}

TEST(Rebuild, ModesChooseTheBlockSize) {
  CommandFixture f;
  // Fixes the starting point, so that the change to CWU is a real one from 1024 to 64.
  f.run(cmd::SetTxMode{Mode::USB});
  log::CaptureSink cap("tamrix_radio::radio=info");
  f.run(cmd::SetTxMode{Mode::CWU});
  EXPECT_EQ(f.loop->block_size, 64u);
  EXPECT_TRUE(cap.contains("[DSP] Block size → 64 (CWU)"));
  EXPECT_EQ(f.radio.state.tx.filter_low, -400);
  EXPECT_EQ(f.radio.state.tx.filter_high, 400);
  // Without this the line logged for CWU would still be found below. CWU and CWL use the same
  // block size, so the second change must log none.
  cap.clear();
  f.run(cmd::SetTxMode{Mode::CWL});
  EXPECT_FALSE(cap.contains("Block size"));
  EXPECT_TRUE(f.link().empty()) << "no link command from a transmit mode";

  // Another receiver's mode touches nothing else.
  CommandFixture g;
  // A copy, not a reference: it is compared with the live state after the command.
  const types::TxState tx = g.radio.state.tx;
  g.run(cmd::SetRxMode{1, Mode::CWU});
  EXPECT_EQ(g.radio.state.receivers[1].mode, Mode::CWU);
  EXPECT_EQ(g.loop->block_size, 1024u);
  EXPECT_EQ(g.radio.state.tx, tx);
  EXPECT_TRUE(g.link().empty());
  EXPECT_EQ(g.events(), (Strings{"RxMode(1,CWU)", "RxFilter(1,-400,400)", "RxState"}));

  // Receiver 0 takes the transmitter along and retunes the link's transmit frequency; a pending
  // CW release goes out after it.
  CommandFixture h;
  h.run(cmd::SetRxMode{0, Mode::CWU});
  (void)h.link();
  // Sets by hand the moment when the key is up but the transmitter has not been released yet. The
  // mode change must finish that release, otherwise the link would stay keyed.
  h.loop->transmitting = true;
  h.loop->ramp_down_pending = true;
  h.run(cmd::SetRxMode{0, Mode::LSB});
  EXPECT_EQ(h.link(), (Strings{fmt::format("TxFreq({})", h.radio.state.tx.frequency), "Ptt(false)"}));
  EXPECT_FALSE(h.loop->transmitting);
  EXPECT_FALSE(h.loop->ramp_down_pending);
  EXPECT_EQ(h.radio.state.tx.mode, Mode::LSB);
  EXPECT_EQ(h.loop->block_size, 1024u);
}

// Runs the real radio task against a fake link, because the point is what a second connection
// receives without any new command. Two values are set on the first connection, that connection is
// ended, and both must turn up on the second.
TEST(Rebuild, LinkOnlyValuesAreSentAgainAfterAReconnection) {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  auto shared = std::make_shared<test::FakeLink::Shared>();
  Radio radio = std::move(Radio::create(test::hermes(1))).value();
  // Never read here; it only keeps the receiving end of the event channel alive for as long as the
  // test runs.
  auto events = std::move(radio.take_event_rx()).value();
  radio.link = std::make_unique<test::FakeLink>(shared);
  // Lets the search after the lost connection find the same device again; the one-millisecond
  // backoff unit below keeps the waiting short.
  shared->rediscover_answer = radio.device;
  RunOptions o;
  o.timing.backoff_unit = 1ms;
  o.start_playback = [](std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
    // The inner coroutine lambda captures nothing, so it does not matter that the lambda object is
    // gone before the task is resumed.
    return []() -> runtime::Task<PlaybackStart> { co_return PlaybackStart{std::string("no sound card")}; }();
  };
  auto task = rt.handle().spawn(radio.run(std::move(o)));
  // Polls about once a millisecond, for a minute or so, and returns null if connection i never
  // appears. The lock sits in its own scope and is released before the sleep, so that the radio
  // task can add the connection being waited for.
  auto connection = [&](std::size_t i) -> std::shared_ptr<test::FakeConnection> {
    for (int k = 0; k < 60'000; ++k) {
      {
        std::lock_guard l(shared->m);
        if (shared->connections.size() > i) return shared->connections[i];
      }
      std::this_thread::sleep_for(1ms);
    }
    return nullptr;
  };
  auto saw = [&](const std::shared_ptr<test::FakeConnection>& c, const std::string& what) {
    for (int k = 0; k < 60'000; ++k) {
      for (const auto& sent : c->sent())
        if (test::describe(sent) == what) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto first = connection(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(radio.command_tx.try_send(RadioCommand{cmd::SetRxAttenuation{20}}).ok());
  ASSERT_TRUE(radio.command_tx.try_send(RadioCommand{cmd::SetRfGain{50}}).ok());
  // Wait for the gain to reach the first connection before ending it. If the link ended sooner,
  // the command might be handled for the first time on the second connection, and the test would
  // not show that anything was sent again.
  ASSERT_TRUE(saw(first, "Lna(30)"));
  first->end();
  auto second = connection(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(saw(second, "Attenuation(20)"));
  EXPECT_TRUE(saw(second, "Lna(30)"));
  // The task runs until it is told to stop; the limit on the join turns a hang into a failure.
  radio.safety->request_stop();
  EXPECT_TRUE(task.join_for(60s).ok());
}

TEST(Rebuild, AVoxThresholdSetWhileDisconnectedIsTheOneTheLinkReturnsWith) {
  CommandFixture f;
  run_detail::RunLoop& l = *f.loop;
  // Only the state and the current pipelines see the command here; no link is involved.
  apply_state(f.radio, cmd::SetVoxThreshold{-33.0}, l.rx, l.tx, l.rx_spectrum, l.tx_signal_spectrum,
              f.radio.state.sample_rate, l.block_size);
  // The state keeps the threshold as the level the detector compares against.
  EXPECT_NEAR(f.radio.state.tx.vox_threshold, std::pow(10.0, -33.0 / 20.0), 1e-12);
  // A rate change rebuilds the transmit pipeline, so the value checked below must have come
  // through the rebuild.
  f.run(cmd::SetSampleRate{96'000});
  auto* vox = std::get<TxPipeline::Full>(f.loop->tx.variant()).dsp.chain.find<dsp::Vox>();
  ASSERT_TRUE(vox);
  EXPECT_NEAR(vox->threshold(), std::pow(10.0, -33.0 / 20.0), 1e-12);
}

}  // namespace
}  // namespace tamrix::radio
