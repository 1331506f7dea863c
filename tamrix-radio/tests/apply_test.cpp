// The one applier: ranges held, receiver indexing, and the log text it gives the radios.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apply/apply.hpp"
#include "tamrix/radio/radio.hpp"

namespace tamrix::radio {
namespace {

namespace cmd = types::cmd;

TEST(Apply, TransmitterAndVfoValuesAreHeldToTheCommandsRanges) {
  struct Case {
    const char* name;
    std::function<void(types::TxState&, VfoState&)> apply;
    std::function<double(const types::TxState&, const VfoState&)> read;
    double expected;
  };
  using T = const types::TxState&;
  using V = const VfoState&;
  const std::vector<Case> cases{
      {"mic gain floor", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{-20.0}); },
       [](T t, V) { return t.mic_gain_db; }, -10.0},
      {"mic gain ceiling", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{50.0}); },
       [](T t, V) { return t.mic_gain_db; }, 40.0},
      {"mic gain inside", [](auto& t, auto&) { apply::on(t, cmd::SetMicGain{12.5}); },
       [](T t, V) { return t.mic_gain_db; }, 12.5},
      {"audio gain floor", [](auto& t, auto&) { apply::on(t, cmd::SetTxAudioGain{-99.0}); },
       [](T t, V) { return t.tx_audio_gain_db; }, -40.0},
      {"tune power", [](auto& t, auto&) { apply::on(t, cmd::SetTunePower{200}); },
       [](T t, V) { return t.tune_power; }, 100.0},
      {"SWR threshold", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionThreshold{1.0}); },
       [](T t, V) { return t.swr_protect_threshold; }, 1.5},
      {"SWR dwell floor", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionDwellMs{1}); },
       [](T t, V) { return t.swr_protect_dwell_ms; }, 10.0},
      {"SWR dwell ceiling", [](auto& t, auto&) { apply::on(t, cmd::SetSwrProtectionDwellMs{9999}); },
       [](T t, V) { return t.swr_protect_dwell_ms; }, 5000.0},
      {"monitor volume", [](auto& t, auto&) { apply::on(t, cmd::SetMonitorVolume{150.0f}); },
       [](T t, V) { return t.monitor_volume_pct; }, 100.0},
      {"RIT", [](auto&, auto& v) { apply::on(v, cmd::SetRit{true, 20'000}); }, [](T, V v) { return v.rit_hz; },
       10'000.0},
      {"XIT", [](auto&, auto& v) { apply::on(v, cmd::SetXit{true, -20'000}); }, [](T, V v) { return v.xit_hz; },
       -10'000.0},
  };
  for (const Case& c : cases) {
    types::TxState tx = default_tx_state();
    VfoState vfo;
    c.apply(tx, vfo);
    EXPECT_EQ(c.read(tx, vfo), c.expected) << c.name;
  }
}

TEST(Apply, AReceiverSettingLandsOnItsReceiverOnly) {
  std::vector<types::RxState> receivers(2, default_rx_state());
  EXPECT_EQ(apply::on(receivers, cmd::SetNrKneeDb{1, 7.0f}), &receivers[1]);
  EXPECT_EQ(receivers[1].nr_knee_db, 7.0f);
  EXPECT_EQ(receivers[0].nr_knee_db, default_rx_state().nr_knee_db);

  const std::vector<types::RxState> before = receivers;
  EXPECT_EQ(apply::on(receivers, cmd::SetNrKneeDb{2, 9.0f}), nullptr);
  EXPECT_EQ(receivers, before);
  // Without a pipeline the state still follows.
  EXPECT_FALSE(apply::receiver_setting(receivers, nullptr, cmd::SetAgc{5, types::AgcMode::Fast}));
  EXPECT_TRUE(apply::receiver_setting(receivers, nullptr, cmd::SetAgc{0, types::AgcMode::Fast}));
  EXPECT_EQ(receivers[0].agc_mode, types::AgcMode::Fast);
}

TEST(Apply, HeldReceiverValuesAndTheirLogText) {
  std::vector<types::RxState> receivers(1, default_rx_state());
  const auto* r = apply::on(receivers, cmd::SetSuperhetStrength{0, 1.5f});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->superhet_strength, 1.0f);
  EXPECT_EQ(apply::describe(*r, cmd::SetSuperhetStrength{}), "Superhet strength set to 1.00");
  apply::on(receivers, cmd::SetNbEnabled{0, true});
  EXPECT_EQ(apply::describe(receivers[0], cmd::SetNbEnabled{}), "NB enabled");

  EXPECT_EQ(apply::on(receivers, cmd::SetSquelch{250}), 100);
  EXPECT_TRUE(receivers[0].squelch_enabled);
  EXPECT_EQ(receivers[0].squelch_level, 1.0);
}

}  // namespace
}  // namespace tamrix::radio
