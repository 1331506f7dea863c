// The receive path and the transmit step of one IQ item, driven directly on the loop's record:
// audio to the playback ring and the headless sink, meters, the panadapter's thinning, dual
// watch, the taps, the voice lead and microphone gain, and the CW sample counts.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "run/loop.hpp"
#include "state_fixture.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/loop_helpers.hpp"

namespace tamrix::radio::run_detail {
namespace {

using types::Mode;

// A record and its loop as a connection leaves them, with a playback ring and a transmit ring
// the test reads.
struct PathFixture {
  // The two receivers are taken from the radio here, before the loop is built, so the tests read
  // events and panadapter frames straight from the channels the loop sends to.
  explicit PathFixture(std::uint32_t rate = 48'000, Mode mode = Mode::USB, bool dual_watch = false)
      : radio(std::move(Radio::create(test::hermes(2))).value()),
        events(std::move(radio.take_event_rx()).value()),
        spectrum(std::move(radio.take_rx_spectrum_rx()).value()) {
    // Rate, modes and dual watch go into the state before RunLoop is constructed, because the loop
    // sizes itself from them: 1024 input samples at 48 kHz but 4096 at 192 kHz, and a transmit
    // block of 64 in CWU. Changing the mode afterwards leaves these sizes as they are.
    radio.state.sample_rate = rate;
    radio.state.receivers[0].mode = mode;
    radio.state.tx.mode = mode;
    radio.state.vfo.dual_watch = dual_watch;
    loop = std::make_unique<RunLoop>(radio, RunOptions{});
    loop->rx_acc.emplace(loop->rx_input_block);
    loop->rx_spectrum_acc.emplace(kSpectrumFft);
    // One panadapter block in this many is kept: 1 at 48 kHz, 4 at 192 kHz, 32 at 1536 kHz. The
    // max keeps a rate below 48 kHz from giving zero.
    loop->spectrum_decimation = std::max<std::uint32_t>(1, rate / 48'000);
    // Room for 1,048,576 floats, so the longest feed here, 262,144 IQ samples at 48 kHz giving
    // 524,288 floats, fits without the test draining the ring on the way.
    auto [w, r] = audio::make_ring<float>(1 << 20);
    loop->playback = std::move(w);
    played = std::move(r);
    tx_ring = std::make_shared<SpscRing<Iq>>(1 << 16);
    protocol::LinkHandles h;
    h.tx_iq = protocol::TxIqProducer(tx_ring);
    loop->link = std::move(h);
  }

  // Feeds a 1 kHz complex tone in items of 63 samples unless told otherwise. The last item is cut
  // to what is left: 1024 samples go in as 16 whole items and one of 16. The sample counter n_ is
  // kept between calls, so a later feed does not restart the tone at phase zero.
  void feed(std::size_t samples, double amplitude = 0.01, std::size_t item = 63) {
    std::vector<Iq> block(item);
    for (std::size_t done = 0; done < samples; done += item) {
      for (std::size_t i = 0; i < item; ++i) {
        const double ph = 2.0 * M_PI * 1000.0 * static_cast<double>(n_++) / radio.state.sample_rate;
        block[i] = Iq{amplitude * std::cos(ph), amplitude * std::sin(ph)};
      }
      on_iq_block(*loop, std::span<const Iq>(block.data(), std::min(item, samples - done)));
    }
  }
  // Empties the ring, so a second call returns just the audio written since the first. The vector
  // is cut to what pop delivered.
  std::vector<float> take_played() {
    std::vector<float> out(played.size());
    out.resize(played.pop(out));
    return out;
  }
  template <class E>
  std::size_t count_events() {
    std::size_t n = 0;
    while (auto e = events.try_recv()) n += e->is<E>();
    return n;
  }

  // The loop is built on a reference to the radio, so radio is declared before it and is destroyed
  // after it.
  Radio radio;
  runtime::Receiver<RadioEvent> events;
  runtime::Receiver<SpectrumFrame> spectrum;
  std::unique_ptr<RunLoop> loop;
  audio::SampleReader played;
  std::shared_ptr<SpscRing<Iq>> tx_ring;
  std::uint64_t n_ = 0;
};

TEST(RunPaths, ReceiveBlocksBecomeStereoAudioWithMetersEveryTenthBlock) {
  PathFixture f;
  ASSERT_EQ(f.loop->rx_input_block, 1024u);
  // 20 blocks at one meter and one load report in ten give the two of each expected below.
  f.feed(20 * 1024);
  EXPECT_EQ(f.take_played().size(), 20u * 2 * 1024);  // 48 kHz stereo, one block per 1024 IQ
  std::size_t meters = 0, loads = 0;
  while (auto e = f.events.try_recv()) {
    if (auto* m = e->get_if<ev::RxMeter>()) {
      ++meters;
      EXPECT_GE(m->scale, 0.0);
      EXPECT_LE(m->scale, 1.0);
    }
    if (auto* l = e->get_if<ev::DspLoad>()) {
      ++loads;
      EXPECT_GT(l->rx, 0.0);
      EXPECT_EQ(l->tx, 0.0);  // nothing transmitted
    }
  }
  EXPECT_EQ(meters, 2u);
  EXPECT_EQ(loads, 2u);
}

TEST(RunPaths, TheMeterScaleRunsFromMinus121ToMinus13Dbm) {
  EXPECT_EQ(board_meter_offset_db(protocol::HpsdrBoard::OrionMkII), -14.0);
  EXPECT_EQ(board_meter_offset_db(protocol::HpsdrBoard::HermesLite), -19.0);
  EXPECT_EQ(board_meter_offset_db(protocol::HpsdrBoard::Hermes), -20.0);
  // The same input read with three calibrations: the reading moves by the calibration and the
  // scale is clamped to 0..1 with -121 dBm at 0 and -13 dBm at 1.
  std::vector<double> readings;
  for (const double calibration : {0.0, 50.0, 300.0}) {
    PathFixture f;
    f.radio.adc_gain_calibration = calibration;
    f.feed(10 * 1024, 0.01);
    // Ten blocks yield a single meter reading; the last one found is kept should there be more.
    std::optional<ev::RxMeter> m;
    while (auto e = f.events.try_recv())
      if (auto* p = e->get_if<ev::RxMeter>()) m = *p;
    ASSERT_TRUE(m);
    // The scale spans 108 dB, from -121 to -13, so a reading of -67 dBm would give 0.5. With a
    // calibration of 300 the reading lies beyond the top and the clamp is what is tested.
    EXPECT_DOUBLE_EQ(m->scale, std::min(1.0, std::max(0.0, (m->dbm + 121.0) / 108.0)));
    readings.push_back(m->dbm);
    if (calibration == 300.0) EXPECT_EQ(m->scale, 1.0);
  }
  // Signal level and board offset are the same in both runs and cancel out, leaving the
  // calibration alone.
  EXPECT_NEAR(readings[1] - readings[0], 50.0, 1e-9);
}

TEST(RunPaths, ThePanadapterIsThinnedToTheSameFrameRateAtEveryRate) {
  for (const std::uint32_t rate : {48'000u, 192'000u, 384'000u, 1'536'000u}) {
    PathFixture f(rate);
    const std::size_t per = rate / 48'000;
    const std::size_t blocks = 64;  // of 4096 IQ samples
    // At 192 kHz the 262,144 samples are 64 panadapter blocks thinned by 4 to 16 frames, and 64
    // input blocks of 4096 that give 131,072 floats. At 1536 kHz they are 2 frames and 8 input
    // blocks.
    f.feed(blocks * 4096, 0.01, 1024);
    std::size_t frames = 0;
    while (f.spectrum.try_recv().ok()) ++frames;
    EXPECT_EQ(frames, blocks / per) << rate;
    // Audio stays 48 kHz: one output block per rx_input_block.
    EXPECT_EQ(f.loop->rx_input_block, 1024 * per) << rate;
    EXPECT_EQ(f.take_played().size(), blocks * 4096 / f.loop->rx_input_block * 2 * 1024) << rate;
  }
}

TEST(RunPaths, CwIsFourTimesLouderAndOutOfPhaseInvertsOnlyThePlayback) {
  auto left_peak = [](const std::vector<float>& s, bool right) {
    float p = 0;
    // Samples are interleaved with the left one first, so the starting index picks the channel and
    // the step of 2 stays on it.
    for (std::size_t i = right ? 1 : 0; i < s.size(); i += 2) p = std::max(p, std::abs(s[i]));
    return p;
  };
  PathFixture usb;
  // A low volume leaves headroom for the fourfold CW gain; a peak held at full scale would spoil
  // the ratio.
  usb.radio.volume = 0.01;
  usb.feed(8 * 1024);
  const float loud_usb = left_peak(usb.take_played(), false);
  PathFixture cw;
  cw.radio.volume = 0.01;
  // The same pipeline; only receiver 0's mode, which picks the gain, says CW.
  cw.radio.state.receivers[0].mode = Mode::CWU;
  cw.feed(8 * 1024);
  const float loud_cw = left_peak(cw.take_played(), false);
  ASSERT_GT(loud_usb, 0.0f);
  EXPECT_NEAR(loud_cw / loud_usb, 4.0, 1e-3);

  PathFixture inv;
  auto [sink, sink_rx] = runtime::Channel<SampleBlock>::bounded(64);
  // Playback and the headless sink are both attached, so one feed shows that the inversion reaches
  // the first and not the second.
  inv.loop->headless_sink = sink;
  inv.radio.out_of_phase = true;
  inv.feed(4 * 1024);
  const auto played = inv.take_played();
  for (std::size_t i = 0; i < played.size(); i += 2) ASSERT_EQ(played[i + 1], -played[i]);
  auto frame = sink_rx.try_recv();
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame->size(), 2u * 1024);
  for (std::size_t i = 0; i < frame->size(); i += 2) ASSERT_EQ((*frame)[i + 1], (*frame)[i]);
}

TEST(RunPaths, WhileTransmittingTapsGetNothingAndPlaybackGetsSilenceUnlessMonitoring) {
  PathFixture f;
  auto [tap_tx, tap_rx] = runtime::Channel<SampleBlock>::bounded(64);
  f.loop->audio_taps[0] = RxAudioTap{tap_tx, std::make_shared<std::atomic<bool>>(true)};
  f.feed(2 * 1024);
  EXPECT_EQ(tap_rx.size(), 2u);
  // A tap block holds 1024 samples, half of the 2048 interleaved ones that playback and the
  // headless sink get for the same input.
  EXPECT_EQ(tap_rx.try_recv()->size(), 1024u);
  // Discards the audio received so far; otherwise it would be counted with the silence below.
  f.take_played();

  f.loop->transmitting = true;
  f.feed(2 * 1024);
  EXPECT_EQ(tap_rx.size(), 1u);  // the one left from before
  const auto silence = f.take_played();
  // Silence is written at the normal length, two blocks of 2048 floats, so the playback side keeps
  // being supplied while transmitting.
  EXPECT_EQ(silence.size(), 2u * 2 * 1024);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float v) { return v == 0.0f; }));

  f.radio.state.tx.monitor_enabled = true;
  f.feed(2 * 1024);
  // No microphone: the receive side writes nothing, and the monitor hears the silence the
  // transmitter sends meanwhile.
  const auto monitor = f.take_played();
  EXPECT_TRUE(std::all_of(monitor.begin(), monitor.end(), [](float v) { return v == 0.0f; }));
}

TEST(RunPaths, DualWatchRunsWithin24KilohertzOfTheReceiveFrequency) {
  PathFixture f(48'000, Mode::USB, true);
  ASSERT_TRUE(f.loop->dual);
  f.radio.state.vfo.vfo_a_hz = 7'074'000;
  // Exactly 24 kHz apart is already too far: the limit is exclusive, which the 23,999 Hz case
  // below shows from the other side.
  f.radio.state.vfo.vfo_b_hz = 7'074'000 + 24'000;
  f.feed(2 * 1024, 0.2);
  EXPECT_FALSE(f.loop->dual_shift_hz);
  EXPECT_TRUE(std::all_of(f.loop->dual_copy.begin(), f.loop->dual_copy.end(), [](Iq v) { return v == Iq{}; }));
  const auto right_silent = f.take_played();
  for (std::size_t i = 1; i < right_silent.size(); i += 2) ASSERT_EQ(right_silent[i], 0.0f);

  f.radio.state.vfo.vfo_b_hz = 7'074'000 + 23'999;
  f.feed(1024, 0.2);
  ASSERT_TRUE(f.loop->dual_shift_hz);
  // The shift is VFO A minus VFO B, 7,074,000 - 7,097,999, hence negative when B lies above A.
  EXPECT_EQ(*f.loop->dual_shift_hz, -23'999.0);
}

TEST(RunPaths, AFullHeadlessSinkIsLoggedAtTheFirstAndEveryHundredthDrop) {
  log::CaptureSink cap("tamrix_radio=warn");
  PathFixture f;
  // Without a playback ring the headless sink is the one output left, and its single slot is never
  // read during the feed: block 1 fills it and the other 201 are refused.
  f.loop->playback.reset();
  auto [sink, sink_rx] = runtime::Channel<SampleBlock>::bounded(1);
  f.loop->headless_sink = sink;
  auto pool = SampleBufferPool::create();
  f.loop->sample_pool = pool;
  // The drop count may already stand above zero from another test in the process, so everything
  // below is measured from here.
  const std::uint64_t before = headless_drops();
  std::vector<Iq> zeros(1024);
  for (int b = 0; b < 202; ++b) on_iq_block(*f.loop, zeros);
  EXPECT_EQ(headless_drops(), before + 201);
  std::size_t want = 0;
  // Walks the count through the 201 drops of this test and picks those that must be logged.
  // Starting from zero these are 1, 100 and 200, so three lines.
  for (std::uint64_t d = before + 1; d <= before + 201; ++d) {
    if (d != 1 && d % 100 != 0) continue;
    ++want;
    EXPECT_TRUE(cap.contains(fmt::format("headless audio sink full, dropping frame ({} drops so far)", d)));
  }
  EXPECT_EQ(cap.count("headless audio sink full"), want);
  EXPECT_EQ(pool->idle(), 1u);  // the refused buffer went back and is reused
}

TEST(RunPaths, VoiceStartsWithA480SampleLeadAndMicGainInDecibels) {
  PathFixture f;
  auto [writer, source] = audio::HeadlessMicSource::create();
  f.radio.set_mic_source(std::move(source));
  f.loop->active_mic_source = f.radio.mic_source;
  f.radio.state.tx.mic_gain_db = 6.0;
  f.loop->transmitting = true;
  // The lead is set by hand, as no key-down passes through this fixture. It replaces microphone
  // samples and is not added in front of them: of the 700, the first 480 become zeros and 220
  // carry the voice.
  f.loop->lead_remaining = 480;
  std::vector<float> mic(700, 0.5f);
  writer.append(mic);
  // One received item drives one transmit step, and that step takes the 700 waiting microphone
  // samples together.
  f.feed(63);
  EXPECT_EQ(f.loop->mic_samples_total, 700u);
  EXPECT_EQ(f.loop->lead_remaining, 0u);
  EXPECT_EQ(f.loop->mic_acc->size(), 700u);  // not a whole block yet
  std::vector<Iq> rest(1024 - 700);
  // Pads the 700 samples to a block of 1024 so that pop_block hands them out and their values can
  // be checked. It also leaves the accumulator empty for the next part.
  f.loop->mic_acc->push(rest);
  std::vector<Iq> block(1024);
  ASSERT_TRUE(f.loop->mic_acc->pop_block(block));
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(block[i], Iq{}) << i;
  // 6 dB is a factor of 10^(6/20) = 1.99526, so 0.5 becomes about 0.9976.
  for (std::size_t i = 480; i < 700; ++i) ASSERT_NEAR(block[i].real(), 0.5 * std::pow(10.0, 6.0 / 20.0), 1e-9) << i;
  EXPECT_NEAR(block[480].real(), 0.5 * 1.99526, 1e-4);

  // A whole block is processed and handed to the link.
  writer.append(std::vector<float>(1024, 0.1f));
  f.feed(63);
  EXPECT_EQ(f.loop->iq_blocks_sent, 1u);
  EXPECT_EQ(f.tx_ring->size(), 1024u);
}

TEST(RunPaths, CwSampleCountsCarryTheirRemainder) {
  struct Case {
    std::uint32_t rate;
    std::size_t blocks;
    std::uint64_t total;
  };
  for (const Case c : {Case{48'000, 1000, 63'000}, Case{192'000, 64, 1008}, Case{384'000, 1000, 7'875},
                       Case{96'000, 1000, 31'500}}) {
    std::uint64_t rem = 0, total = 0;
    // 63 samples at 192 kHz last as long as 15.75 at 48 kHz. Carrying the remainder gives 15, 16,
    // 16, 16, which is 63 in four blocks and 1008 in 64; dropping it would give 15 each time and
    // lose 48 samples.
    for (std::size_t b = 0; b < c.blocks; ++b) {
      const std::uint64_t n = cw_samples_for(63, c.rate, rem);
      if (c.rate == 192'000) EXPECT_TRUE(n == 15 || n == 16) << n;
      if (c.rate == 48'000) EXPECT_EQ(n, 63u);
      total += n;
    }
    EXPECT_EQ(total, c.total) << c.rate;
    EXPECT_LT(rem, c.rate);
  }
  std::uint64_t rem = 0;
  // A huge input is capped at the buffer length, so the result can size a write into that buffer.
  EXPECT_EQ(cw_samples_for(1'000'000, 48'000, rem), kTxIqBuffer);
}

TEST(RunPaths, CwWithTheKeyUpStillSendsItsZeroSamples) {
  PathFixture f(48'000, Mode::CWU);
  ASSERT_EQ(f.loop->block_size, 64u);
  f.loop->transmitting = true;
  f.feed(63 * 10);
  EXPECT_EQ(f.tx_ring->size(), 630u);
  // Each item of 63 is sent by itself, without waiting for a block of 64 to fill: ten items, ten
  // sends, 630 samples.
  EXPECT_EQ(f.loop->iq_blocks_sent, 10u);
  std::vector<Iq> out(630);
  f.tx_ring->pop_bulk(out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](Iq v) { return std::abs(v) < 1e-12; }));
}

TEST(RunPaths, MonitorGainIsCappedAtOneAndAHalfAndNeverNegative) {
  for (const auto& [pct, silent] : {std::pair{-10.0f, true}, std::pair{200.0f, false}}) {
    PathFixture f;
    auto [writer, source] = audio::HeadlessMicSource::create();
    f.radio.set_mic_source(std::move(source));
    f.loop->active_mic_source = f.radio.mic_source;
    f.loop->transmitting = true;
    f.radio.state.tx.monitor_enabled = true;
    f.radio.state.tx.monitor_volume_pct = pct;
    // Monitor settings were changed after the loop was built, so the transmitter is handed the
    // state explicitly before the first block.
    f.loop->tx.apply_tx_state(f.radio.state.tx, 4096, 600.0);
    for (int i = 0; i < 4; ++i) {
      std::vector<float> tone(1024);
      for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = 0.9f * static_cast<float>(std::sin(0.07 * k));
      // Each pass supplies one whole voice block of 1024, which the single received item after it
      // sets in motion.
      writer.append(tone);
      f.feed(63);
    }
    const auto played = f.take_played();
    // max_element on an empty range would return an end iterator that must not be dereferenced, so
    // this has to stop the test.
    ASSERT_FALSE(played.empty());
    const float peak = std::abs(*std::max_element(played.begin(), played.end(),
                                                  [](float a, float b) { return std::abs(a) < std::abs(b); }));
    if (silent)
      EXPECT_EQ(peak, 0.0f);
    else {
      EXPECT_GT(peak, 0.0f);
      EXPECT_LE(peak, 1.0f);
    }
    // The monitor is the same on both channels.
    for (std::size_t i = 0; i < played.size(); i += 2) ASSERT_EQ(played[i], played[i + 1]);
  }
}

}  // namespace
}  // namespace tamrix::radio::run_detail
