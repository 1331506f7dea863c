/*
 * Checks how VFO settings become receive and transmit frequencies, how a retune reaches the
 * pipelines, spectra and event queue, and how raw power words become meter readings and an
 * SWR-triggered PTT cut. Tests that need a radio build a fixture, write its state directly, call
 * the function under test and then drain the events, whose order is often part of the assertion.
 * Time is passed in as milliseconds, so dwell tests run without sleeping. The radio keeps the SWR
 * episode start and the trip latch between updates, so the calls inside one protection test form a
 * sequence and cannot be reordered.
 */
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using test::of;
using test::RadioFixture;
using types::Vfo;

TEST(Vfo, ReceiveAndTransmitFrequencies) {
  struct Case {
    const char* name;
    VfoState v;
    std::uint64_t rx, tx;
  };
  // Arguments are positional, with each offset directly after its enable flag; the last two
  // booleans are reverse and dual watch.
  auto vfo = [](std::uint64_t a, std::uint64_t b, Vfo active, bool split, bool rit, std::int32_t rit_hz, bool xit,
                std::int32_t xit_hz, bool rev, bool dual) {
    VfoState v;
    v.vfo_a_hz = a;
    v.vfo_b_hz = b;
    v.active_vfo = active;
    v.split = split;
    v.rit_enabled = rit;
    v.rit_hz = rit_hz;
    v.xit_enabled = xit;
    v.xit_hz = xit_hz;
    v.reverse = rev;
    v.dual_watch = dual;
    return v;
  };
  // In the first row split sends transmit to B, so receive is 7,074,000 + 100 and transmit is
  // 7,080,000 - 50. Reverse swaps the two only when split is on, yet it drops RIT in both reverse
  // rows. Dual watch moves reception to the inactive VFO and leaves transmit on the active one.
  // The last rows pin the unsigned arithmetic: 5,000 - 10,000 must give 0 and UINT64_MAX + 10,000
  // must stay at the maximum, since wrapping would yield a wildly wrong frequency.
  const Case cases[] = {
      {"split with RIT and XIT", vfo(7'074'000, 7'080'000, Vfo::A, true, true, 100, true, -50, false, false),
       7'074'100, 7'079'950},
      {"reverse ignores RIT and XIT", vfo(7'074'000, 7'080'000, Vfo::A, true, true, 100, true, -50, true, false),
       7'080'000, 7'074'000},
      {"reverse without split, A active", vfo(7'074'000, 7'080'000, Vfo::A, false, true, 100, false, 0, true, false),
       7'074'000, 7'074'000},
      {"B active", vfo(7'074'000, 7'080'000, Vfo::B, false, false, 0, false, 0, false, false), 7'080'000, 7'080'000},
      {"B active with dual watch listens on A", vfo(7'074'000, 7'080'000, Vfo::B, false, false, 0, false, 0, false, true),
       7'074'000, 7'080'000},
      {"offsets switched off are ignored", vfo(7'074'000, 7'080'000, Vfo::A, false, false, 500, false, 500, false, false),
       7'074'000, 7'074'000},
      {"RIT below zero floors at 0", vfo(5'000, 7'080'000, Vfo::A, false, true, -10'000, false, 0, false, false), 0,
       5'000},
      {"XIT exactly to zero is 0", vfo(5'000, 5'000, Vfo::A, false, false, 0, true, -5'000, false, false), 5'000, 0},
      {"top of the range saturates", vfo(UINT64_MAX, 1, Vfo::A, false, true, 10'000, false, 0, false, false),
       UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The expectations below share their source lines across all rows, so the trace is what names
    // the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.rx_frequency(), c.rx);
    EXPECT_EQ(c.v.tx_frequency(), c.tx);
  }
}

TEST(Vfo, ApplyVfoChangeRetunesPipelinesAndSpectraThenReports) {
  RadioFixture f;
  f.radio.state.vfo.vfo_a_hz = 14'074'000;
  f.radio.state.vfo.vfo_b_hz = 14'080'000;
  f.radio.state.vfo.split = true;
  // The result is checked in the return value, the radio state, both pipelines and both spectra,
  // because each holds its own copy of the frequency and one left behind would be out of tune with
  // the rest.
  const auto got = apply_vfo_change(f.radio, f.rx, f.tx, f.rx_spectrum, f.tx_spectrum);
  EXPECT_EQ(got, (VfoFrequencies{14'074'000, 14'080'000}));
  EXPECT_EQ(f.radio.state.receivers[0].frequency, 14'074'000u);
  EXPECT_EQ(f.radio.state.tx.frequency, 14'080'000u);
  // std::get throws if the variant holds another alternative, so this also requires the default
  // fixture to build the Full pipelines.
  EXPECT_EQ(std::get<RxPipeline::Full>(f.rx.variant()).frequency_hz, 14'074'000u);
  EXPECT_EQ(std::get<TxPipeline::Full>(f.tx.variant()).dsp.frequency_hz, 14'080'000u);
  EXPECT_EQ(f.rx_spectrum.center_hz, 14'074'000u);
  EXPECT_EQ(f.tx_spectrum.center_hz, 14'080'000u);
  const auto events = f.drain();
  // A fatal assertion, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].is<ev::RxFrequency>());
  EXPECT_EQ(events[0].get_if<ev::RxFrequency>()->rx, 0u);
  EXPECT_EQ(events[0].get_if<ev::RxFrequency>()->hz, 14'074'000u);
  ASSERT_TRUE(events[1].is<ev::VfoChanged>());
  EXPECT_EQ(events[1].get_if<ev::VfoChanged>()->vfo, f.radio.state.vfo);
}

TEST(Vfo, LitePipelinesKeepWorkingAfterAVfoChange) {
  RadioFixture f(types::DspProfile::lite_q15(127));
  const auto got = apply_vfo_change(f.radio, f.rx, f.tx, f.rx_spectrum, f.tx_spectrum);
  EXPECT_EQ(got.rx_hz, f.radio.state.vfo.vfo_a_hz);
  EXPECT_EQ(f.rx_spectrum.center_hz, got.rx_hz);
}

TEST(Vfo, PublishAllReceiversSendsEachReceiverThenTheVfoBlock) {
  RadioFixture f;
  publish_all_receivers(f.radio);
  const auto events = f.drain();
  // Three events per receiver plus one closing block: receiver i occupies indices 3i to 3i + 2, so
  // two receivers would give 7 events with the VFO block at index 6.
  ASSERT_EQ(events.size(), 3 * f.radio.state.receivers.size() + 1);
  for (std::size_t i = 0; i < f.radio.state.receivers.size(); ++i) {
    EXPECT_TRUE(events[3 * i].is<ev::RxFrequency>());
    EXPECT_TRUE(events[3 * i + 1].is<ev::RxMode>());
    EXPECT_TRUE(events[3 * i + 2].is<ev::RxFilter>());
    EXPECT_EQ(events[3 * i + 2].get_if<ev::RxFilter>()->rx, i);
  }
  EXPECT_TRUE(events.back().is<ev::VfoChanged>());
}

// F and R words for a wanted SWR at a forward word.
StatusWords words(std::uint16_t forward, std::uint16_t reflected) { return {forward, reflected, 10'400}; }

TEST(TxMeters, SwrAndPowerFromTheRawWords) {
  RadioFixture f;
  // Power goes with the square of the word: 3800 reads 5 W, so half of it reads 5 / 4 = 1.25 W.
  // The reflection ratio is 1900 / 3800 = 0.5, and SWR is (1 + 0.5) / (1 - 0.5) = 3.
  update_tx_meters_at(f.radio, words(3800, 1900), {}, -3.0, -1.0, -20.0, 0.0);
  auto meters = of<ev::TxMeters>(f.drain());
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_NEAR(meters[0].readings.swr, 3.0, 1e-12);
  EXPECT_NEAR(meters[0].readings.forward_w, 5.0, 1e-12);
  EXPECT_NEAR(meters[0].readings.reflected_w, 1.25, 1e-12);
  EXPECT_NEAR(meters[0].readings.aux, 13.0 * 0.7, 1e-9);  // first supply reading smoothed from 0

  // A new fixture, because the supply smoothing carries over from one update to the next. Zero
  // forward power leaves no ratio to form, so SWR must read 1.0 despite the reflected word.
  RadioFixture g;
  update_tx_meters_at(g.radio, words(0, 500), {}, 0, 0, 0, 0.0);
  meters = of<ev::TxMeters>(g.drain());
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ(meters[0].readings.swr, 1.0);
  EXPECT_EQ(meters[0].readings.forward_w, 0.0);
  EXPECT_FALSE(g.radio.swr_over_since_ms.has_value());

  // Reflected above forward: rho is held at 0.95, so SWR stays at 39.
  RadioFixture h;
  // The raw ratio would be 2, which has no valid SWR; at 0.95 the formula gives 1.95 / 0.05 = 39.
  update_tx_meters_at(h.radio, words(3800, 7600), {}, 0, 0, 0, 0.0);
  EXPECT_NEAR(of<ev::TxMeters>(h.drain())[0].readings.swr, 39.0, 1e-9);
}

// Coupler noise with no power (a keyed transmitter in silence) reads SWR 1.0, not the 39 that
// reverse ≈ forward gives; from a twentieth of a watt the SWR is measured again.
TEST(TxMeters, NoSwrFromCouplerNoiseWithoutPower) {
  struct Case {
    std::uint16_t forward, reflected;
    double swr;
  };
  // The two 1:1 rows around the limit differ only in power: 5 x (370 / 3800)² is about 0.047 W and
  // 5 x (400 / 3800)² about 0.055 W.
  const Case cases[] = {
      {12, 12, 1.0},    // a few counts of noise: 0.00005 W
      {40, 38, 1.0},    // 0.0006 W
      {370, 370, 1.0},  // 0.047 W, shown as 0.0 W
      {400, 400, 39.0},  // 0.055 W: measured, rho held at 0.95
      {3800, 1900, 3.0},
  };
  for (const Case& c : cases) {
    RadioFixture f;
    update_tx_meters_at(f.radio, words(c.forward, c.reflected), {}, 0, 0, 0, 0.0);
    const auto meters = of<ev::TxMeters>(f.drain());
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_NEAR(meters[0].readings.swr, c.swr, 1e-9) << c.forward << "/" << c.reflected;
  }
}

TEST(TxMeters, EveryUpdateSendsMetersThenTheStatusReport) {
  RadioFixture f;
  protocol::Protocol1Status status;
  // Deliberately different from the forward word of 100 passed below, so the report must carry the
  // status through unchanged.
  status.forward_power = 1234;
  status.ptt = true;
  update_tx_meters_at(f.radio, words(100, 10), status, 0, 0, 0, 0.0);
  update_tx_meters_at(f.radio, words(100, 10), status, 0, 0, 0, 50.0);
  const auto events = f.drain();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].is<ev::TxMeters>());
  ASSERT_TRUE(events[1].is<ev::LinkStatus>());
  EXPECT_EQ(events[1].get_if<ev::LinkStatus>()->status, status);
  EXPECT_TRUE(events[2].is<ev::TxMeters>());
  EXPECT_TRUE(events[3].is<ev::LinkStatus>());
}

struct SwrFixture : RadioFixture {
  SwrFixture() {
    auto& tx = radio.state.tx;
    tx.ptt = true;
    tx.swr_protect_enabled = true;
    tx.swr_protect_threshold = 2.0;
    tx.swr_protect_dwell_ms = 200;
  }
  // Returns true on the update that trips and on later ones while the trip is latched.
  bool at(double ms, StatusWords w = words(3800, 1900)) {  // SWR 3.0 at 5 W by default
    return update_tx_meters_at(radio, w, {}, 0, 0, 0, ms);
  }
};

TEST(SwrProtection, TripsOnceAfterTheDwellAndCutsPttAtOnce) {
  log::CaptureSink cap("tamrix_radio=warn");
  SwrFixture f;
  // The dwell counts from this first reading over the threshold: 1199 is 199 ms in and must not
  // trip, while 1200 is exactly 200 ms and must.
  EXPECT_FALSE(f.at(1000));
  EXPECT_FALSE(f.at(1100));
  EXPECT_FALSE(f.at(1199));
  EXPECT_TRUE(f.radio.state.tx.ptt);
  EXPECT_TRUE(f.at(1200));

  // PTT is off in the state at once; SetPtt(false) waits in the queue only as a backstop.
  EXPECT_FALSE(f.radio.state.tx.ptt);
  const auto events = f.drain();
  const auto trips = of<ev::SwrTrip>(events);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_NEAR(trips[0].swr, 3.0, 1e-12);
  EXPECT_EQ(trips[0].threshold, 2.0);
  const auto ptt = of<ev::Ptt>(events);
  ASSERT_EQ(ptt.size(), 1u);
  EXPECT_FALSE(ptt[0].on);
  const auto queued = f.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], types::RadioCommand{types::cmd::SetPtt{false}});
  EXPECT_EQ(cap.count("[SWR PROTECT] SWR=3.0 > 2.0 for ≥200 ms — cutting TX"), 1u);
}

TEST(SwrProtection, TripIsLatchedUntilPttOrProtectionGoesOff) {
  SwrFixture f;
  f.at(0);
  ASSERT_TRUE(f.at(250));
  // Another path raising PTT again before the queued command is handled: still held off.
  f.radio.state.tx.ptt = true;
  // This reading alone is harmless, with no reflection and almost no power, so the true result
  // comes from the latch.
  EXPECT_TRUE(f.at(300, words(100, 0)));
  EXPECT_TRUE(f.at(400));
  EXPECT_EQ(of<ev::SwrTrip>(f.drain()).size(), 1u);
  f.radio.state.tx.swr_protect_enabled = false;
  EXPECT_FALSE(f.at(500));
  EXPECT_FALSE(f.radio.swr_tripped);
  // A fresh episode needs the whole dwell again.
  f.radio.state.tx.swr_protect_enabled = true;
  // The dwell starts anew at 600, so 790 is only 190 ms in and 800 completes it.
  EXPECT_FALSE(f.at(600));
  EXPECT_FALSE(f.at(790));
  EXPECT_TRUE(f.at(800));
}

TEST(SwrProtection, LowPowerNeverTrips) {
  SwrFixture f;
  // 1200 of 3800 is about 0.5 W; the reflection makes SWR 39.
  for (double ms = 0; ms <= 5000; ms += 100) EXPECT_FALSE(f.at(ms, words(1200, 1200)));
  // About 0.5 W is enough for a measured SWR but not for protection: the dwell timer must not even
  // start, however long the reading lasts.
  EXPECT_FALSE(f.radio.swr_over_since_ms.has_value());
  EXPECT_TRUE(of<ev::SwrTrip>(f.drain()).empty());
}

TEST(SwrProtection, ADropBelowTheThresholdRestartsTheDwell) {
  SwrFixture f;
  f.at(0);
  f.at(150);
  // Low power ends the episode.
  EXPECT_FALSE(f.at(160, words(100, 0)));
  EXPECT_FALSE(f.radio.swr_over_since_ms.has_value());
  // A new episode starts here, so 400 is 150 ms in and 450 reaches 200. Had the start at 0
  // survived, this call would already trip.
  EXPECT_FALSE(f.at(250));
  EXPECT_FALSE(f.at(400));
  EXPECT_TRUE(f.at(450));
}

TEST(SwrProtection, PttOffClearsEverything) {
  SwrFixture f;
  f.radio.state.tx.ptt = false;
  // The readings stay at SWR 3.0 and 5 W for five times the dwell, so PTT being off is the only
  // thing preventing a trip.
  for (double ms = 0; ms <= 1000; ms += 100) EXPECT_FALSE(f.at(ms));
  EXPECT_FALSE(f.radio.swr_over_since_ms.has_value());
  EXPECT_TRUE(f.queued().empty());
}

}  // namespace
}  // namespace tamrix::radio
