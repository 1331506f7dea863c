// The traditional radio's poll tasks: meter formulas, the S-meter fallback, rounding, and the
// in-flight flag on every way out.
#include <gtest/gtest.h>

#include "run_harness.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransceiver;
using testing::kHang;
using testing::kJoin;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Every poll is handed a flag that is already true, so reading false afterwards proves the poll
// itself cleared it. The pointer is shared, so the test can still look once the task has finished.
Flag raised() { return std::make_shared<std::atomic<bool>>(true); }

struct PollFixture {
  PollFixture() : rt(testing::make_runtime()) {}
  // Joins before returning, so what the task sent and the flag it cleared can be checked without
  // further waiting. A failed assertion leaves only this helper; the calling test goes on.
  void run(runtime::Task<void> task) {
    auto h = rt.handle().spawn(std::move(task));
    ASSERT_TRUE(h.join_for(kJoin).ok());
  }
  // Each call opens a fresh channel, so an event can only come from this poll, and nullopt means
  // it sent none. The default limit of 20 s lies below kJoin, so a stuck poll reaches its own
  // time-out before the join gives up.
  std::optional<RadioEvent> meters(std::shared_ptr<FakeTransceiver> fake, bool tx, std::optional<double> peak,
                                   Flag flag, runtime::Duration limit = 20s) {
    auto [ev_tx, ev_rx] = runtime::Channel<RadioEvent>::bounded(4);
    run(TraditionalRadio::poll_meters(tx, peak, fake, ev_tx, flag, limit));
    auto e = ev_rx.try_recv();
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  runtime::Runtime rt;
};

TEST(TraditionalPolls, TransmitMetersFromTheRadiosReadings) {
  PollFixture f;
  auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
  // 0.5 and 0.25 are exact as floats, but 0.1f is not, so a value scaled from it can miss its
  // decimal result slightly; hence the tolerance on the ALC check.
  fake->meter_values = {{1, 0.5f}, {2, 0.25f}, {3, 0.1f}};
  Flag flag = raised();
  auto e = f.meters(fake, true, -12.5, flag);
  ASSERT_TRUE(e && e->is<ev::TxMeters>());
  const types::TxMeterReadings m = e->get_if<ev::TxMeters>()->readings;
  EXPECT_DOUBLE_EQ(m.forward_w, 5.0);
  EXPECT_DOUBLE_EQ(m.reflected_w, 0.0);
  EXPECT_DOUBLE_EQ(m.swr, 2.0);
  EXPECT_NEAR(m.alc_db, 2.0, 1e-6);
  EXPECT_DOUBLE_EQ(m.alc_gr_db, 0.0);
  // The microphone peak comes from the caller, not from the radio, and passes through unchanged;
  // without one the field is 0, as the next poll shows.
  EXPECT_DOUBLE_EQ(m.mic_db, -12.5);
  EXPECT_DOUBLE_EQ(m.aux, 0.5);
  EXPECT_FALSE(flag->load());

  // A failed SWR read still reports SWR 1; a model without a power meter still reports.
  fake->fail("read_meter", cat::CatError::timeout());
  e = f.meters(fake, true, std::nullopt, raised());
  ASSERT_TRUE(e && e->is<ev::TxMeters>());
  EXPECT_EQ(e->get_if<ev::TxMeters>()->readings, (types::TxMeterReadings{0, 0, 1.0, 0, 0, 0, 0}));
  // Works on a copy, since the model table is shared with the other tests.
  cat::ModelInfo bare = cat::models::ft991a;
  bare.meters = {};
  e = f.meters(std::make_shared<FakeTransceiver>(bare), true, std::nullopt, raised());
  ASSERT_TRUE(e && e->is<ev::TxMeters>());
  EXPECT_DOUBLE_EQ(e->get_if<ev::TxMeters>()->readings.swr, 1.0);
}

TEST(TraditionalPolls, ReceiveMeterAndItsFallback) {
  PollFixture f;
  struct Row {
    const char* name;
    float smeter;
    bool unsupported;
    // Served as meter 0 on each row, but it counts only where read_smeter is unsupported.
    float raw;
    double dbm;
    // The level is (dbm + 127) / 114, the span from -127 to -13 dBm: S9 gives 54 / 114. The
    // fallback runs the other way, so 0.5 becomes -127 + 57 = -70 dBm, and 1.5 is held at 1, which
    // is -13 dBm.
    double level;
  } rows[] = {
      {"floor", -127.0f, false, 0, -127.0, 0.0},
      {"top", -13.0f, false, 0, -13.0, 1.0},
      {"S9", -73.0f, false, 0, -73.0, 54.0 / 114.0},
      // The fallback maps the raw fraction so that the level is that fraction.
      {"fallback half scale", 0, true, 0.5f, -70.0, 0.5},
      {"fallback over range", 0, true, 1.5f, -13.0, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
    fake->smeter_dbm = row.smeter;
    fake->meter_values[0] = row.raw;
    if (row.unsupported) fake->fail("read_smeter", cat::CatError::unsupported("read_smeter"));
    auto e = f.meters(fake, false, std::nullopt, raised());
    ASSERT_TRUE(e && e->is<ev::RxMeter>());
    EXPECT_NEAR(e->get_if<ev::RxMeter>()->dbm, row.dbm, 1e-4);
    EXPECT_NEAR(e->get_if<ev::RxMeter>()->scale, row.level, 1e-6);
    EXPECT_EQ(e->get_if<ev::RxMeter>()->agc_gain_db, 0.0);
  }
  // Another error, a failed fallback, or no signal meter at all: nothing.
  auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
  // Only an unsupported read opens the fallback; a time-out ends the poll without an event.
  fake->fail("read_smeter", cat::CatError::timeout());
  EXPECT_FALSE(f.meters(fake, false, std::nullopt, raised()));
  fake->fail("read_smeter", cat::CatError::unsupported("read_smeter"));
  fake->fail("read_meter", cat::CatError::nak());
  EXPECT_FALSE(f.meters(fake, false, std::nullopt, raised()));
  cat::ModelInfo bare = cat::models::ft991a;
  bare.meters = {};
  EXPECT_FALSE(f.meters(std::make_shared<FakeTransceiver>(bare), false, std::nullopt, raised()));
}

TEST(TraditionalPolls, MeterTimeoutIsLoggedAndClearsTheFlag) {
  log::CaptureSink cap("tamrix_radio=debug");
  PollFixture f;
  auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
  // The read hangs for an hour, so only the 30 ms limit passed below can end the poll within the
  // join.
  fake->set_latency("read_smeter", kHang);
  Flag flag = raised();
  EXPECT_FALSE(f.meters(fake, false, std::nullopt, flag, 30ms));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(cap.contains("TraditionalRadio: meter poll timed out"));
}

TEST(TraditionalPolls, LevelRounding) {
  // Halves round up: 0.005 is 0.5 percent and gives 1, where rounding to even would give 0.
  // Readings outside 0 to 1 are clamped, and NaN gives 0, which needs its own handling because
  // converting NaN to an integer is undefined.
  struct Row {
    double reading;
    int percent;
  } rows[] = {{0.555, 56}, {1.7, 100}, {-0.2, 0}, {0.005, 1}, {0.004, 0}, {0.5, 50}, {std::nan(""), 0}};
  for (const Row& r : rows) EXPECT_EQ(level_percent(r.reading), r.percent) << r.reading;
}

TEST(TraditionalPolls, ValuePollsSendTheirReadingWithTheIssueInstant) {
  PollFixture f;
  auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
  fake->levels[static_cast<int>(cat::CatLevel::RfGain)] = 0.555f;
  fake->levels[static_cast<int>(cat::CatLevel::Squelch)] = 1.7f;
  fake->filter_bw = 1800;
  fake->frequency = 3'573'000;
  // Set a second in the past, so a task that stamped its result with its own clock would fail the
  // equality checks.
  const auto issued = std::chrono::steady_clock::now() - 1s;

  auto [ftx, frx] = runtime::Channel<PolledFrequency>::bounded(kPollResultQueue);
  auto [ltx, lrx] = runtime::Channel<PolledLevel>::bounded(kPollResultQueue);
  auto [wtx, wrx] = runtime::Channel<PolledWidth>::bounded(kPollResultQueue);
  Flag flags[] = {raised(), raised(), raised(), raised()};
  f.run(poll_frequency_task(fake, ftx, flags[0], issued));
  // RF gain and squelch share one channel. Each run is joined before the next starts, so the RF
  // gain result is always first in the queue.
  f.run(poll_rf_gain_task(fake, ltx, flags[1], issued));
  f.run(poll_squelch_task(fake, ltx, flags[2], issued));
  f.run(poll_filter_width_task(fake, wtx, flags[3], issued));
  for (const Flag& fl : flags) EXPECT_FALSE(fl->load());
  auto hz = frx.try_recv();
  ASSERT_TRUE(hz);
  EXPECT_EQ(hz->hz, 3'573'000u);
  EXPECT_EQ(hz->issued, issued);
  auto rf = lrx.try_recv();
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->percent, 56);
  EXPECT_EQ(rf->issued, issued);
  EXPECT_EQ(lrx.try_recv()->percent, 100);
  auto w = wrx.try_recv();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->hz, 1800u);
  EXPECT_EQ(w->issued, issued);
}

TEST(TraditionalPolls, FailedAndTimedOutPollsSendNothingAndClearTheirFlag) {
  PollFixture f;
  auto fake = std::make_shared<FakeTransceiver>(cat::models::ft991a);
  auto [ltx, lrx] = runtime::Channel<PolledLevel>::bounded(kPollResultQueue);
  auto [wtx, wrx] = runtime::Channel<PolledWidth>::bounded(kPollResultQueue);

  // Both level polls go through read_level, so this failure has to be lifted before the squelch
  // polls further down.
  fake->fail("read_level", cat::CatError::nak());
  Flag on_error = raised();
  f.run(poll_rf_gain_task(fake, ltx, on_error, std::chrono::steady_clock::now()));
  EXPECT_FALSE(on_error->load());
  EXPECT_FALSE(lrx.try_recv());

  fake->set_latency("read_filter_bw_hz", kHang);
  Flag on_timeout = raised();
  f.run(poll_filter_width_task(fake, wtx, on_timeout, std::chrono::steady_clock::now(), 30ms));
  EXPECT_FALSE(on_timeout->load());
  EXPECT_FALSE(wrx.try_recv());

  // A full result queue drops the reading quietly.
  fake->succeed("read_level");
  // Two polls more than the queue holds, with nobody receiving. A send that waited for room would
  // hang the task and fail the join; instead the surplus polls finish and clear their flags too.
  for (std::size_t i = 0; i < kPollResultQueue + 2; ++i) {
    Flag fl = raised();
    f.run(poll_squelch_task(fake, ltx, fl, std::chrono::steady_clock::now()));
    EXPECT_FALSE(fl->load());
  }
  std::size_t n = 0;
  while (lrx.try_recv()) ++n;
  // The queue was empty before the loop, as the failed poll sent nothing, so the count is exactly
  // what the squelch polls got in.
  EXPECT_EQ(n, kPollResultQueue);
}

}  // namespace
}  // namespace tamrix::radio
