// The per-frame update in headless frames: the order of one frame, radio events in the window,
// and the state synchronisation with the radio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_udp.hpp"
#include "frame_support.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/spectrum/palette.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/side_panel.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::FrameRig;
using types::Mode;
using types::RadioCommand;
namespace cmd = types::cmd;
namespace ev = radio::ev;

std::string_view name_of(const RadioCommand& c) {
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::kName; }, c.base());
}
std::vector<std::string> names(const std::vector<RadioCommand>& cs) {
  std::vector<std::string> out;
  for (const RadioCommand& c : cs) out.emplace_back(name_of(c));
  return out;
}
template <class T>
std::vector<T> only(const std::vector<RadioCommand>& cs) {
  std::vector<T> out;
  for (const RadioCommand& c : cs)
    if (const T* t = c.get_if<T>()) out.push_back(*t);
  return out;
}

// A connected session whose initial push and first whole states are out of the way.
void settle(FrameRig& rig) {
  rig.open_session();
  rig.frames(3);
  (void)rig.sent();
}

// ---- the frame ----

TEST(Frame, EmptyFrameAppliesTheThemeAndPersistsOnTheSixtiethFrame) {
  FrameRig rig;
  App& app = *rig.app;
  app.settings.view.ui_theme = types::UiTheme::Light;
  rig.frame();
  EXPECT_EQ(app.theme_kept, types::UiTheme::Light);
  EXPECT_GT(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 0.5f);  // the light look is in use
  testing::AppHarness::store_wait(app);
  const int after_theme = rig.h.fs.writes;
  EXPECT_GE(after_theme, 1);  // the theme change was persisted

  rig.frames(58);  // frames 2..59
  testing::AppHarness::store_wait(app);
  EXPECT_EQ(rig.h.fs.writes, after_theme);
  rig.frame();  // 60
  testing::AppHarness::store_wait(app);
  EXPECT_EQ(app.frame_count, 60u);
  EXPECT_EQ(rig.h.fs.writes, after_theme + 1);
}

TEST(Frame, SwitchingTheCwReaderPersistsTheSettings) {
  FrameRig rig;
  App& app = *rig.app;
  rig.frame();  // the switch as loaded is not a change
  testing::AppHarness::store_wait(app);
  const int before = rig.h.fs.writes;
  app.settings.view.cw_reader_enabled = !app.settings.view.cw_reader_enabled;
  rig.frame();
  testing::AppHarness::store_wait(app);
  EXPECT_EQ(rig.h.fs.writes, before + 1);
  rig.frames(3);
  testing::AppHarness::store_wait(app);
  EXPECT_EQ(rig.h.fs.writes, before + 1);
}

TEST(Frame, EventsBetweenFramesAreAppliedInOneFrameInArrivalOrder) {
  FrameRig rig;
  rig.open_session(false);
  rig.frame();
  EXPECT_FALSE(rig.app->session.last_event_at);
  // In this order the filter is moved to the lower sideband by the mode change; reversed, the
  // mode change would find the old edges and the filter event would win.
  rig.send(ev::RxFrequency{0, 14'074'000});
  rig.send(ev::RxFilter{0, 150, 2850});
  rig.send(ev::RxMode{0, Mode::LSB});
  rig.clock += 5s;
  rig.frame();
  const viewmodel::ViewState& v = rig.app->settings.view;
  EXPECT_EQ(v.frequency, 14'074'000u);
  EXPECT_EQ(v.mode, Mode::LSB);
  EXPECT_EQ(v.filter_low, -2850);
  EXPECT_EQ(v.filter_high, -150);
  EXPECT_EQ(rig.app->session.last_event_at, rig.clock);
}

TEST(Frame, AFullRadioQueueNeverBlocksTheFrame) {
  FrameRig rig;
  rig.open_session(true, 1);
  rig.frames(4);  // the initial push, the whole states and a handed-back command all meet a full queue
  (void)rig.app->queues.app_command_tx.try_send(cmd::SetVolume{0.2});
  rig.frame();
  EXPECT_EQ(rig.app->frame_count, 5u);
  EXPECT_THAT(names(rig.sent()), ::testing::ElementsAre("SetPtt"));
  EXPECT_TRUE(rig.app->settings.radio_state_sent);
}

TEST(Frame, TheLastDiscoveryReplacesTheDeviceListAndItsQueueCloses) {
  FrameRig rig;
  frame::DiscoveryState& d = rig.app->frame_state.discovery;
  auto [tx, rx] = runtime::oneshot<ScanResult>();
  d.result_rx = std::move(rx);
  d.discovery_running = true;
  rig.frame();
  EXPECT_TRUE(d.result_rx);
  EXPECT_TRUE(d.discovery_running);
  ASSERT_TRUE(std::move(tx).send(ScanResult{{testing::attached_device("0.0.2.0"), testing::attached_device("0.0.2.1")}, std::nullopt}));
  rig.frame();
  EXPECT_FALSE(d.result_rx);
  EXPECT_FALSE(d.discovery_running);
  EXPECT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.selected_row, 0u);
  EXPECT_EQ(rig.app->session.status_text, std::nullopt);
}

TEST(Frame, AFailedSearchSaysWhyAndAnEmptyAnswerSaysNothing) {
  FrameRig rig;
  frame::DiscoveryState& d = rig.app->frame_state.discovery;
  const std::string failed = "proxy discovery against http://127.0.0.1:9 failed: HTTP error: refused";
  {
    auto [tx, rx] = runtime::oneshot<ScanResult>();
    d.result_rx = std::move(rx);
    d.discovery_running = true;
    ASSERT_TRUE(std::move(tx).send(ScanResult{{}, failed}));
    rig.frame();
    EXPECT_FALSE(d.discovery_running);
    EXPECT_TRUE(d.devices.empty());
    EXPECT_EQ(rig.app->session.status_text, failed);
  }
  {
    rig.app->session.status_text.reset();
    auto [tx, rx] = runtime::oneshot<ScanResult>();
    d.result_rx = std::move(rx);
    d.discovery_running = true;
    ASSERT_TRUE(std::move(tx).send(ScanResult{}));
    rig.frame();
    EXPECT_FALSE(d.discovery_running);
    EXPECT_EQ(rig.app->session.status_text, std::nullopt);
  }
}

TEST(Frame, StatusErrorBecomesTheBannerTextAndOutOfPhaseIsPublished) {
  FrameRig rig;
  rig.app->session.status->update([](RadioStatus& s) { s.error = "Radio run error: gone"; });
  rig.app->settings.view.out_of_phase = true;
  rig.frame();
  EXPECT_EQ(rig.app->session.status_text, "Radio run error: gone");
  EXPECT_FALSE(rig.app->session.status->snapshot().error);
  EXPECT_TRUE(rig.app->frame_state.out_of_phase_flag->load());
}

TEST(Frame, SpectrumStreamsAreDrainedAndPttReleaseClearsTheHistory) {
  FrameRig rig;
  rig.open_session(false);
  auto frame_at = [](std::uint64_t center, float level) {
    SpectrumFrame f;
    f.bins.assign(1024, level);
    f.center_hz = center;
    f.span_hz = 96'000;
    return f;
  };
  ASSERT_TRUE(rig.session.rx_spectrum.try_send(frame_at(7'000'000, -100.0f)));
  ASSERT_TRUE(rig.session.rx_spectrum.try_send(frame_at(7'100'000, -90.0f)));
  ASSERT_TRUE(rig.session.tx_spectrum.try_send(frame_at(7'100'000, -50.0f)));
  ASSERT_TRUE(rig.session.monitor_spectrum.try_send(frame_at(0, -40.0f)));
  ASSERT_TRUE(rig.session.monitor_spectrum.try_send(frame_at(0, -30.0f)));
  rig.frame();
  const ui::spectrum::SpectrumView& view = *rig.app->panadapter.spectrum;
  EXPECT_EQ(view.center_hz, 7'100'000u);  // only the newest main frame is used
  EXPECT_EQ(view.latest.size(), 1024u);
  EXPECT_EQ(view.second_bins.size(), 1024u);
  EXPECT_EQ(rig.app->tx_monitor.spectrum.history.size(), 2u);

  rig.send(ev::Ptt{true});
  rig.frame();
  EXPECT_FALSE(view.latest.empty());
  rig.send(ev::Ptt{false});
  rig.frame();
  EXPECT_TRUE(view.latest.empty());  // no transmit peaks kept in the receive trace
  EXPECT_TRUE(view.smoothed.empty());
}

// ---- radio events ----

TEST(Events, OwnEchoesWithALowerSequenceAreIgnored) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  app.settings.view.agc_mode = types::AgcMode::Slow;
  rig.frames(3);
  const auto sent = only<cmd::ApplyRxState>(rig.sent());
  ASSERT_EQ(sent.size(), 1u);
  const std::uint64_t seq = sent[0].state.origin->seq;

  struct Case {
    std::uint64_t emitter;
    std::uint64_t seq;
    bool applied;
  };
  const Case cases[] = {
      {app.emitter_id, seq - 1, false},
      {app.emitter_id, seq, true},
      {app.emitter_id, seq + 1, true},
      {app.emitter_id + 2, seq - 1, true},  // another window's change
  };
  for (const Case& c : cases) {
    // Each echo moves the AGC away from what the view holds (the view itself is left alone: a
    // change of the operator's not yet sent would be kept).
    types::RxState echo = ui::controls::control_snapshot(app.settings.view).rx;
    echo.agc_mode = echo.agc_mode == types::AgcMode::Fast ? types::AgcMode::Slow : types::AgcMode::Fast;
    rig.send(ev::RxState{types::ChangeOrigin{c.emitter, c.seq}, echo});
    rig.frame();
    EXPECT_EQ(app.settings.view.agc_mode == echo.agc_mode, c.applied) << c.seq << " from " << c.emitter;
  }
}

TEST(Events, AnAppliedStateIsNotSentBack) {
  FrameRig rig;
  settle(rig);
  types::RxState rx = ui::controls::control_snapshot(rig.app->settings.view).rx;
  rx.nb_enabled = true;
  rx.frequency = 3'500'000;  // never taken from the state
  rig.send(ev::RxState{std::nullopt, rx});
  rig.frames(4);
  EXPECT_TRUE(rig.app->settings.view.nb_enabled);
  EXPECT_EQ(rig.app->settings.view.frequency, 7'074'000u);
  EXPECT_TRUE(rig.sent().empty());
}

// A report the radio made before it took the operator's latest change (the change's own command
// still on its way) does not undo it: the change stays in the view and goes out in the next
// whole state, beside what the report changed.
TEST(Events, AReportMadeBeforeTheOperatorsChangeLeavesItInTheViewAndTheNextWholeState) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  const types::RxState rx_before = ui::controls::control_snapshot(app.settings.view).rx;
  const types::TxState tx_before = ui::controls::control_snapshot(app.settings.view).tx;
  ASSERT_EQ(rx_before.nr_mode, types::NrMode::Off);
  app.settings.view.nr_mode = types::NrMode::Nr1;
  app.settings.view.mic_gain_db = tx_before.mic_gain_db + 6.0;
  rig.frame();  // the change is seen, its whole states not yet due
  types::RxState rx_report = rx_before;
  rx_report.nb_enabled = !rx_before.nb_enabled;  // what the radio changed on its own
  types::TxState tx_report = tx_before;
  tx_report.compressor_enabled = !tx_before.compressor_enabled;
  rig.send(ev::RxState{std::nullopt, rx_report});
  rig.send(ev::TxState{tx_report});
  rig.frames(3);
  EXPECT_EQ(app.settings.view.nr_mode, types::NrMode::Nr1);
  EXPECT_EQ(app.settings.view.nb_enabled, rx_report.nb_enabled);
  EXPECT_EQ(app.settings.view.mic_gain_db, tx_before.mic_gain_db + 6.0);
  EXPECT_EQ(app.settings.view.compressor_enabled, tx_report.compressor_enabled);
  const std::vector<RadioCommand> sent = rig.sent();
  const auto rx_sent = only<cmd::ApplyRxState>(sent);
  ASSERT_EQ(rx_sent.size(), 1u) << ::testing::PrintToString(names(sent));
  EXPECT_EQ(rx_sent[0].state.nr_mode, types::NrMode::Nr1);
  EXPECT_EQ(rx_sent[0].state.nb_enabled, rx_report.nb_enabled);
  const auto tx_sent = only<cmd::ApplyTxState>(sent);
  ASSERT_EQ(tx_sent.size(), 1u);
  EXPECT_EQ(tx_sent[0].value.mic_gain_db, tx_before.mic_gain_db + 6.0);
  EXPECT_EQ(tx_sent[0].value.compressor_enabled, tx_report.compressor_enabled);
}

// What the view took from such a report is the radio's: a later report moves it again. (The
// radio conforms the transmit passband to a new sideband: the window kept the one it had
// taken from the radio's report of the old sideband, and sent it back.)
TEST(Events, WhatAReportGaveBesideTheOperatorsChangeFollowsTheNextReport) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  const types::TxState before = ui::controls::control_snapshot(app.settings.view).tx;
  app.settings.view.mic_gain_db = before.mic_gain_db + 6.0;
  rig.frame();  // the change is seen, its whole state not yet due
  types::TxState usb = before;
  usb.filter_low = 150;
  usb.filter_high = 2850;
  rig.send(ev::TxState{usb});
  rig.frame();
  EXPECT_EQ(app.settings.view.tx_filter_low, 150);
  types::TxState lsb = usb;
  lsb.filter_low = -2850;
  lsb.filter_high = -150;
  rig.send(ev::TxState{lsb});
  rig.frames(3);
  EXPECT_EQ(app.settings.view.tx_filter_low, -2850);
  EXPECT_EQ(app.settings.view.tx_filter_high, -150);
  EXPECT_EQ(app.settings.view.mic_gain_db, before.mic_gain_db + 6.0);
  const auto sent = only<cmd::ApplyTxState>(rig.sent());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().value.filter_low, -2850);
  EXPECT_EQ(sent.back().value.mic_gain_db, before.mic_gain_db + 6.0);
}

// The radio reports the receive state the view shows, and the frames after it send nothing.
types::RxState report_the_view(FrameRig& rig) {
  const types::RxState shown = ui::controls::control_snapshot(rig.app->settings.view).rx;
  rig.send(ev::RxState{std::nullopt, shown});
  rig.frames(3);
  (void)rig.sent();
  return shown;
}

// A whole state sent and not yet applied by the radio (held back within its second, or behind
// older commands): the radio's reports in between show the operator's change at its old value.
// The view keeps what was sent until the radio shows the field changed (as sent, or to a value
// of its own), echoes the state, or lets the wait pass with no sign of it.
TEST(Events, AReportMadeBeforeTheRadioAppliedTheSentStateLeavesTheChangeInTheView) {
  enum class From { Radio, OwnEcho, ModeReport, WaitOver };
  struct Step {
    From from;
    std::uint32_t pitch;  // reported
    std::uint32_t shown;  // in the view afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"made before it applied the state", {{From::Radio, 600, 700}, {From::Radio, 600, 700}}},
      {"then a value of the radio's own", {{From::Radio, 600, 700}, {From::Radio, 650, 650}, {From::Radio, 600, 600}}},
      {"shown as sent without an echo, then set back", {{From::Radio, 700, 700}, {From::Radio, 600, 600}}},
      {"echoed, then set back", {{From::OwnEcho, 700, 700}, {From::Radio, 600, 600}}},
      {"never shown", {{From::Radio, 600, 700}, {From::ModeReport, 0, 700}, {From::WaitOver, 0, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRig rig;
    settle(rig);
    App& app = *rig.app;
    app.settings.view.cw_pitch = 600;
    const types::RxState held = report_the_view(rig);
    app.settings.view.cw_pitch = 700;
    rig.frames(3);
    const auto sent = only<cmd::ApplyRxState>(rig.sent());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].state.origin);
    for (const Step& step : c.steps) {
      types::RxState report = held;
      report.cw_pitch = step.pitch;
      if (step.from == From::WaitOver) {
        rig.clock += 3s;
      } else if (step.from == From::ModeReport) {
        rig.send(ev::RxMode{0, Mode::AM});  // newer than the whole report: it stays after the wait
      } else if (step.from == From::OwnEcho) {
        report.origin = sent[0].state.origin;
        rig.send(ev::RxState{report.origin, report});
      } else {
        rig.send(ev::RxState{std::nullopt, report});
      }
      rig.frames(3);
      EXPECT_EQ(app.settings.view.cw_pitch, step.shown) << "after " << step.pitch;
      if (step.from == From::WaitOver) EXPECT_EQ(app.settings.view.mode, Mode::AM);
    }
    // Nothing of the radio's goes back to it as the window's change.
    for (const cmd::ApplyRxState& again : only<cmd::ApplyRxState>(rig.sent()))
      EXPECT_EQ(again.state.cw_pitch, 700u) << "sent back";
  }
}

// A passband sent in a whole state that the radio then reports on its own (the single command
// that set it came first; the radio answers an equal whole state with no echo) is the radio's:
// when the radio later moves it back, as a mode picked next does, its whole report shows it there
// and the view follows. The view had kept the sent passband, and sent it back to the radio.
TEST(Events, APassbandTheRadioReportedAsSentIsNoLongerHeldAgainstItsReports) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  const types::RxState held = report_the_view(rig);
  const std::int32_t low = held.filter_low + 200, high = held.filter_high - 400;
  app.settings.view.filter_low = low;
  app.settings.view.filter_high = high;
  rig.frames(3);
  ASSERT_EQ(only<cmd::ApplyRxState>(rig.sent()).size(), 1u);
  rig.send(ev::RxFilter{0, low, high});  // the single command's report, as sent
  rig.frame();
  rig.send(ev::RxFilter{0, held.filter_low, held.filter_high});  // moved back at the radio
  rig.frame();
  rig.send(ev::RxState{std::nullopt, held});
  rig.frames(3);
  EXPECT_EQ(app.settings.view.filter_low, held.filter_low);
  EXPECT_EQ(app.settings.view.filter_high, held.filter_high);
  for (const cmd::ApplyRxState& again : only<cmd::ApplyRxState>(rig.sent()))
    EXPECT_EQ(again.state.filter_low, held.filter_low) << "the old passband sent back";
}

// A second change made while the first is held back by the radio goes out with the first, not
// with the old value a report in between showed (the radio would keep the second alone).
TEST(Events, AChangeMadeWhileTheRadioHoldsTheLastStateBackKeepsTheLastOne) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  const types::RxState held = report_the_view(rig);
  app.settings.view.nb_enabled = !held.nb_enabled;
  rig.frames(3);
  ASSERT_EQ(only<cmd::ApplyRxState>(rig.sent()).size(), 1u);
  rig.send(ev::RxState{std::nullopt, held});  // the radio's state while it holds the change back
  rig.frame();
  app.settings.view.anf_enabled = !held.anf_enabled;
  rig.frames(3);
  const auto sent = only<cmd::ApplyRxState>(rig.sent());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state.nb_enabled, !held.nb_enabled);
  EXPECT_EQ(sent[0].state.anf_enabled, !held.anf_enabled);
  EXPECT_EQ(app.settings.view.nb_enabled, !held.nb_enabled);
}

// A band and then a mode picked before the radio has answered the band: the radio's reports of
// the band's mode and passband come after the operator's mode. The mode they bring is the
// radio's; no transmit state goes out for it with a passband of the other sideband (the radio
// never takes a mode from it, only the passband, and would transmit the wrong sideband).
TEST(Events, TheBandsModeReportedAfterTheOperatorsModeSendsNoPassbandOfItsSideband) {
  struct Case {
    Mode band;
    Mode picked;
    bool mode_in_whole_state;  // the band's mode reported in a whole receive state, not on its own
  };
  const Case cases[] = {
      {Mode::LSB, Mode::USB, false},
      {Mode::USB, Mode::LSB, false},
      {Mode::LSB, Mode::USB, true},
      {Mode::USB, Mode::LSB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << types::name(c.band) << " then " << types::name(c.picked)
                                      << (c.mode_in_whole_state ? ", whole state" : ", mode report"));
    FrameRig rig;
    settle(rig);
    viewmodel::ViewState& v = rig.app->settings.view;
    // As the mode selector does it.
    auto pick = [&](Mode m) {
      const ui::controls::ControlSnapshot s = ui::controls::control_snapshot(v);
      const types::ModeChange change = types::change_mode(m, s.rx, s.tx, v.filter, v.radio_filter_widths);
      v.mode = m;
      v.filter = change.selection;
      v.filter_low = change.state.rx.filter_low;
      v.filter_high = change.state.rx.filter_high;
      v.tx_filter_low = change.state.tx.filter_low;
      v.tx_filter_high = change.state.tx.filter_high;
      rig.frames(3);
      return ui::controls::control_snapshot(v);
    };
    const ui::controls::ControlSnapshot band = pick(c.band);
    (void)rig.sent();
    const ui::controls::ControlSnapshot picked = pick(c.picked);
    const auto operators = only<cmd::ApplyTxState>(rig.sent());
    ASSERT_EQ(operators.size(), 1u);
    ASSERT_EQ(operators[0].value.filter_low, picked.tx.filter_low);

    // What the radio reports of the band, made before it took the mode.
    if (c.mode_in_whole_state) {
      rig.send(ev::RxState{std::nullopt, band.rx});
    } else {
      rig.send(ev::RxMode{0, c.band});
      rig.send(ev::RxFilter{0, band.rx.filter_low, band.rx.filter_high});
    }
    rig.send(ev::TxState{band.tx});
    rig.frames(3);
    // Then its answer to the mode.
    rig.send(ev::RxMode{0, c.picked});
    rig.send(ev::RxFilter{0, picked.rx.filter_low, picked.rx.filter_high});
    rig.send(ev::RxState{std::nullopt, picked.rx});
    rig.send(ev::TxState{picked.tx});
    rig.frames(3);

    for (const cmd::ApplyTxState& sent : only<cmd::ApplyTxState>(rig.sent()))
      EXPECT_TRUE(sent.value.filter_low == picked.tx.filter_low && sent.value.filter_high == picked.tx.filter_high)
          << "sent " << sent.value.filter_low << " .. " << sent.value.filter_high;
    EXPECT_EQ(v.mode, c.picked);
    EXPECT_EQ(v.tx_filter_low, picked.tx.filter_low);
    EXPECT_EQ(v.tx_filter_high, picked.tx.filter_high);
  }
}

TEST(Events, ReceiverOneFilterChangesNeitherTheViewNorTheRigctldState) {
  FrameRig rig;
  rig.open_session(false);
  const viewmodel::ViewState before = rig.app->settings.view;
  rig.send(ev::RxFilter{1, -1000, 1000});
  rig.send(ev::RxFrequency{1, 10'000'000});
  rig.frame();
  EXPECT_EQ(rig.app->settings.view.filter_low, before.filter_low);
  EXPECT_EQ(rig.app->settings.view.filter_high, before.filter_high);
  EXPECT_EQ(rig.app->settings.view.frequency, before.frequency);
  const rigctl::RigctlSnapshot rs = rig.app->rigctl.rig_state->read();
  EXPECT_EQ(rs.filter_low_hz, 150);  // the initial values stay
  EXPECT_EQ(rs.filter_high_hz, 2850);
  EXPECT_EQ(rs.frequency_hz, 7'074'000u);
}

TEST(Events, ModeChangeConformsTheFilterToTheSideband) {
  struct Case {
    Mode mode;
    std::int32_t low, high;
    std::int32_t want_low, want_high;
  };
  const Case cases[] = {
      {Mode::LSB, 150, 2850, -2850, -150},
      {Mode::USB, 300, 2400, 300, 2400},
      {Mode::CWU, 150, 2850, -400, 400},
  };
  for (const Case& c : cases) {
    FrameRig rig;
    rig.open_session(false);
    rig.app->settings.view.filter_low = c.low;
    rig.app->settings.view.filter_high = c.high;
    rig.send(ev::RxMode{0, c.mode});
    rig.frame();
    EXPECT_EQ(rig.app->settings.view.mode, c.mode);
    EXPECT_EQ(rig.app->settings.view.filter_low, c.want_low) << static_cast<int>(c.mode);
    EXPECT_EQ(rig.app->settings.view.filter_high, c.want_high) << static_cast<int>(c.mode);
  }
}

// Edges the radio reports select the preset they are (rigctld's "M USB 1800" is F9's), or none
// when they are no preset's: no preset button stays lit for other edges. Both window sizes.
TEST(Events, ReportedEdgesSelectTheMatchingPresetOrNone) {
  for (const ImVec2 size : {ImVec2(1200, 800), ImVec2(800, 600)}) {
    SCOPED_TRACE(size.x);
    FrameRig rig(size);
    settle(rig);
    viewmodel::ViewState& v = rig.app->settings.view;
    const auto table = types::filter_presets_for_mode(Mode::USB, v.click_tune_offset);
    ASSERT_TRUE(table);
    const types::FilterPresetEntry& f5 = (*table)[types::FilterPreset::F5];  // "2.9k"
    rig.send(ev::RxMode{0, Mode::USB});
    rig.send(ev::RxFilter{0, f5.low, f5.high});
    rig.frames(2);
    ASSERT_EQ(v.filter, types::FilterPreset::F5);
    const ui::testing::ObservedItem* lit = rig.ui.find("2.9k##preset4");
    ASSERT_NE(lit, nullptr);
    EXPECT_TRUE(lit->selected);

    // rigctld's "M USB 1800": the edges of F9 ("1.8k", not among the bar's six buttons).
    rig.send(ev::RxFilter{0, 100, 1900});
    rig.frames(2);
    EXPECT_EQ(v.filter, types::FilterPreset::F9);
    rig.send(ev::RxFilter{0, 100, 1950});  // no preset's
    rig.frames(2);
    EXPECT_EQ(v.filter, std::nullopt);
    for (int i = 0; i < 6; ++i)
      for (const ui::testing::ObservedItem& item : rig.ui.items())
        if (item.label.find("##preset" + std::to_string(i)) != std::string::npos) {
          EXPECT_FALSE(item.selected) << item.label;
        }

    const types::FilterPresetEntry& f2 = (*table)[types::FilterPreset::F2];
    rig.send(ev::RxFilter{0, f2.low, f2.high});
    rig.frames(2);
    EXPECT_EQ(v.filter, types::FilterPreset::F2);
    const ui::testing::ObservedItem* f2_button = rig.ui.find(std::string(f2.label) + "##preset1");
    ASSERT_NE(f2_button, nullptr);
    EXPECT_TRUE(f2_button->selected);
  }
}

// An RTL-SDR opened on this computer: the window learns its receive-only bands at connect, so
// TX and TUNE are disabled with the reason on hover, and the status bar names the radio. Both
// window sizes.
TEST(Events, AReceiveOnlyRadioSaysSoAndTheBarNamesIt) {
  for (const ImVec2 size : {ImVec2(1200, 800), ImVec2(800, 600)}) {
    SCOPED_TRACE(size.x);
    FrameRig rig(size);
    rig.h.opener->rx_only_bands = {{0, 5'000'000'000}};
    rig.app->connect_selected_device(testing::attached_device("0.0.2.0:0", "Roof RTL-SDR"));
    ASSERT_TRUE(rig.h.opener->wait_opened(0, 60s));
    testing::FakeLocalRadio radio = rig.h.opener->take(0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (rig.app->frame_state.display.rx_only_bands.empty() || !rig.app->frame_state.status.connected)) {
      rig.frame();
      std::this_thread::sleep_for(5ms);
    }
    rig.frames(2);
    EXPECT_EQ(rig.app->frame_state.display.rx_only_bands,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5'000'000'000}}));
    const ui::testing::ObservedItem* tx = rig.ui.find("RX ONLY###txrx");
    ASSERT_NE(tx, nullptr);
    EXPECT_FALSE(tx->enabled);
    EXPECT_LE(tx->max.x, size.x);
    const ui::testing::ObservedItem* tune = rig.ui.find("TUNE");
    ASSERT_NE(tune, nullptr);
    EXPECT_FALSE(tune->enabled);
    const ImVec2 tune_at = tune->center();
    rig.ui.mouse_move(tx->center());
    rig.frames(2);
    EXPECT_NE(rig.ui.find("This band is receive-only on this radio"), nullptr);
    rig.ui.mouse_move(tune_at);
    rig.frames(2);
    EXPECT_NE(rig.ui.find("This band is receive-only on this radio"), nullptr);
    const ui::testing::ObservedItem* name = rig.ui.find("Roof RTL-SDR");
    ASSERT_NE(name, nullptr);
    EXPECT_LE(name->max.x, size.x);
    // A voice message's Send says the same.
    rig.app->settings.view.settings_tab = static_cast<std::uint8_t>(ui::side_panel::SidePanelTab::MonitorRec);
    rig.frames(2);
    ASSERT_TRUE(rig.scroll_into_view("Send##side_voice0"));
    const ui::testing::ObservedItem* send = rig.ui.find("Send##side_voice0");
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->enabled);
    rig.ui.mouse_move(send->center());
    rig.frames(2);
    EXPECT_NE(rig.ui.find("This band is receive-only on this radio"), nullptr);

    // A lost link empties them; the radio's own reconnect brings them back.
    auto frames_until = [&](auto done) {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!done() && std::chrono::steady_clock::now() < limit) {
        rig.frame();
        std::this_thread::sleep_for(5ms);
      }
      return done();
    };
    ASSERT_TRUE(radio.events.try_send(ev::Disconnected{}));
    EXPECT_TRUE(frames_until([&] { return rig.app->frame_state.display.rx_only_bands.empty(); }));
    ASSERT_TRUE(radio.events.try_send(ev::Reconnected{}));
    EXPECT_TRUE(frames_until([&] { return !rig.app->frame_state.display.rx_only_bands.empty(); }));
    radio.events = runtime::Sender<radio::RadioEvent>();  // the radio ends
  }
}

// The status bar names a radio on this computer whatever its kind, not only a network radio.
TEST(Events, TheBarNamesEveryKindOfAttachedRadio) {
  const std::pair<const char*, const char*> radios[] = {
      {"0.0.0.0:0", "FT-991A"}, {"0.0.1.0:0", "Shack pair"}, {"0.0.3.0:0", "FLEX-1500"}};
  for (const auto& [addr, name] : radios) {
    SCOPED_TRACE(name);
    FrameRig rig(ImVec2(800, 600));
    rig.app->connect_selected_device(testing::attached_device(addr, name));
    ASSERT_TRUE(rig.h.opener->wait_opened(0, 60s));
    testing::FakeLocalRadio radio = rig.h.opener->take(0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !rig.app->frame_state.status.connected) {
      rig.frame();
      std::this_thread::sleep_for(5ms);
    }
    rig.frames(2);
    EXPECT_EQ(connection_label(rig.app->session), name);
    const ui::testing::ObservedItem* shown = rig.ui.find(name);
    ASSERT_NE(shown, nullptr);
    EXPECT_LE(shown->max.x, 800.0f);
    radio.events = runtime::Sender<radio::RadioEvent>();
  }
}

// A radio on this computer without a microphone: "M1" records nothing, so the capture ends in
// the same frame and the recorder's line says why, inside the window. Both window sizes.
TEST(Events, AVoiceMessageWithoutAMicrophoneEndsAtOnceAndSaysWhy) {
  for (const ImVec2 size : {ImVec2(1200, 800), ImVec2(800, 600)}) {
    SCOPED_TRACE(size.x);
    FrameRig rig(size);
    settle(rig);
    rig.app->session.connection = LocalDeviceConnection{LocalRadioKind::Cat};
    LocalAudioControl control;
    control.microphone_problem = "no microphone (no capture device)";
    rig.app->session.local_audio_devices = std::move(control);
    rig.app->settings.view.settings_tab = static_cast<std::uint8_t>(ui::side_panel::SidePanelTab::MonitorRec);
    rig.frames(2);
    ASSERT_TRUE(rig.scroll_into_view("M1##side_voice0"));
    ASSERT_TRUE(rig.ui.click("M1##side_voice0", rig.drawer()));
    rig.frames(2);
    EXPECT_FALSE(rig.app->recorder_frame.capturing);
    EXPECT_EQ(rig.ui.find("Stop M1##side_voice0"), nullptr);
    EXPECT_TRUE(rig.sent().empty());
    const char* why = "voice message 1 not recorded: no microphone (no capture device)";
    const ui::testing::ObservedItem* line = rig.ui.find(why);
    ASSERT_NE(line, nullptr);
    EXPECT_LE(line->max.y, size.y);
  }
}

TEST(Events, RigctldMirrorsModeFilterAndVfos) {
  FrameRig rig;
  rig.open_session(false);
  rig.send(ev::Connected{});
  rig.send(ev::RxMode{0, Mode::CWU});
  rig.frame();
  rigctl::RigctlSnapshot rs = rig.app->rigctl.rig_state->read();
  EXPECT_EQ(rs.rx_mode, Mode::CWU);
  EXPECT_EQ(rs.tx_mode, Mode::CWU);
  EXPECT_EQ(rs.filter_low_hz, -400);
  EXPECT_EQ(rs.filter_high_hz, 400);
  EXPECT_EQ(rs.passband_hz, 800);

  rig.send(ev::RxFilter{0, 500, 100});  // inverted: no negative width
  radio::VfoState vfo;
  vfo.vfo_a_hz = 7'000'000;
  vfo.vfo_b_hz = 7'100'000;
  vfo.active_vfo = types::Vfo::B;
  vfo.split = true;
  vfo.rit_enabled = true;
  vfo.rit_hz = -30;
  vfo.dual_watch = true;
  rig.send(ev::VfoChanged{vfo});
  rig.send(ev::Ptt{true});
  rig.send(ev::RxMeter{-93.0, 0.2, 10.0});
  rig.send(ev::Disconnected{});
  rig.frame();
  rs = rig.app->rigctl.rig_state->read();
  EXPECT_EQ(rs.passband_hz, 0);
  EXPECT_EQ(rs.frequency_hz, 7'100'000u);
  EXPECT_EQ(rs.vfo_a_hz, 7'000'000u);
  EXPECT_EQ(rs.active_vfo, 1);
  EXPECT_TRUE(rs.split);
  EXPECT_TRUE(rs.rit_on);
  EXPECT_EQ(rs.rit_hz, -30);
  EXPECT_TRUE(rs.dual_watch);
  EXPECT_FALSE(rs.reverse);
  EXPECT_EQ(rs.signal_dbm, -93.0);
  // Keyed when the link went: the lost radio is no longer reported transmitting.
  EXPECT_FALSE(rs.ptt);
  rig.send(ev::Connected{});
  rig.send(ev::Ptt{true});
  rig.frame();
  EXPECT_TRUE(rig.app->rigctl.rig_state->read().ptt);
}

// Hamlib's ALC level runs 0..1; the meter's is dB full scale, -400 with no reading.
TEST(Events, RigctldAlcIsHamlibsZeroToOne) {
  FrameRig rig;
  rig.open_session(false);
  rig.send(ev::Connected{});
  struct Case {
    double alc_db;
    double alc;
  };
  for (const Case& c : {Case{-400.0, 0.0}, Case{-200.0, 0.0}, Case{-6.0, 0.501187}, Case{0.0, 1.0}, Case{3.0, 1.0},
                        Case{std::nan(""), 0.0}}) {
    types::TxMeterReadings readings;
    readings.alc_db = c.alc_db;
    rig.send(ev::TxMeters{readings});
    rig.frame();
    EXPECT_NEAR(rig.app->rigctl.rig_state->read().alc, c.alc, 1e-6) << c.alc_db;
  }
  // A CAT rig's meter arrives as 20 x its own 0..1 reading: an idle ALC of 0 is 0, not full scale.
  rig.app->session.connection = LocalDeviceConnection{LocalRadioKind::Cat};
  for (const Case& c : {Case{0.0, 0.0}, Case{5.0, 0.25}, Case{20.0, 1.0}, Case{std::nan(""), 0.0}}) {
    types::TxMeterReadings readings;
    readings.alc_db = c.alc_db;
    rig.send(ev::TxMeters{readings});
    rig.frame();
    EXPECT_NEAR(rig.app->rigctl.rig_state->read().alc, c.alc, 1e-6) << "CAT " << c.alc_db;
  }
}

TEST(Events, VoxLevelZeroIsMinus120Decibels) {
  FrameRig rig;
  rig.open_session(false);
  types::TxState tx = ui::controls::control_snapshot(rig.app->settings.view).tx;
  tx.vox_threshold = 0.0;
  rig.send(ev::TxState{tx});
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.app->settings.view.vox_threshold_db, -120.0);
  tx.vox_threshold = 0.1;
  rig.send(ev::TxState{tx});
  rig.frame();
  EXPECT_NEAR(rig.app->settings.view.vox_threshold_db, -20.0, 1e-9);
}

TEST(Events, LinkLostShowsDisconnectedRestoresTheCapabilitiesAndKeepsTheSender) {
  FrameRig rig;
  rig.open_session(false);
  radio::Capabilities caps;
  caps.mode_mask = 0x0003;
  rig.send(ev::Capabilities{caps});
  rig.send(ev::SampleRates{{48000, 96000}});
  rig.send(ev::ModelRecords{{{1, 0xB8, 0x0B, 0, 0}}});  // USB, 3000 Hz
  rig.send(ev::Ptt{true});
  rig.frame();
  frame::DisplayRecord& d = rig.app->frame_state.display;
  EXPECT_EQ(d.capabilities.mode_mask, 0x0003);
  ASSERT_EQ(d.filter_widths.size(), 1u);
  EXPECT_EQ(d.filter_widths[0].mode, Mode::USB);
  EXPECT_EQ(d.filter_widths[0].widths, std::vector<std::int32_t>{3000});
  EXPECT_TRUE(d.ptt);

  rig.send(ev::Disconnected{});
  rig.frame();
  EXPECT_EQ(rig.app->session.status_text, "Disconnected");
  EXPECT_EQ(d.capabilities, frame::default_capability_block());
  EXPECT_EQ(d.capabilities.mode_mask, 0xFFFF);
  EXPECT_TRUE(d.filter_widths.empty());
  EXPECT_TRUE(d.sample_rates.empty());
  EXPECT_FALSE(d.ptt);
  // A network radio reconnects by itself and must stay controllable.
  EXPECT_TRUE(rig.app->session.radio_tx);
}

// A CAT rig ends on Stop without a word; the HPSDR radio after it reports no filter widths: its
// session must not go on offering the rig's.
TEST(Events, ANewSessionStartsFromTheNewRadiosOwnFilterWidths) {
  protocol::testing::StreamingRadio hpsdr;
  ASSERT_TRUE(hpsdr.ok());
  FrameRig rig(ImVec2(1200, 800), [](testing::AppHarness&, AppServices& s) {
    s.run_options.start_playback = testing::no_sound_card;
  });
  rig.open_session(true);
  radio::Capabilities rig_caps;
  rig_caps.mode_mask = 0x0003;
  rig.send(ev::Capabilities{rig_caps});
  rig.send(ev::ModelRecords{{{1, 0x08, 0x07, 0, 0}, {1, 0xB8, 0x0B, 0, 0}}});  // USB, 1800 and 3000 Hz
  rig.frames(2);
  const viewmodel::ViewState& v = rig.app->settings.view;
  ASSERT_EQ(v.radio_filter_widths.size(), 1u);
  EXPECT_EQ(v.radio_filter_widths[0].widths, (std::vector<std::int32_t>{1800, 3000}));

  rig.app->disconnect();
  rig.frames(2);
  rig.app->connect_selected_device(testing::discovered_hermes_lite(hpsdr.address(), 0x79));
  ASSERT_TRUE(testing::eventually([&] {
    rig.frame();
    return rig.app->frame_state.status.connected && rig.app->frame_state.display.capabilities.mode_mask != 0x0003;
  }));
  rig.frames(2);
  EXPECT_TRUE(rig.app->frame_state.display.filter_widths.empty());
  EXPECT_TRUE(v.radio_filter_widths.empty());
  rig.app->disconnect();
}

// A Disconnect the operator asked for ends in plain status text; a Disconnected nobody asked
// for stays an error; a new connection clears the status.
TEST(Events, TheOperatorsOwnDisconnectIsAStatusNotAnError) {
  FrameRig rig;
  rig.open_session(false);
  rig.app->session.status_text = "Connection lost. Reconnecting (attempt 1, next in 2s)...";
  rig.app->disconnect();
  rig.send(ev::Disconnected{});
  rig.frame();
  EXPECT_FALSE(rig.app->session.status_text);
  EXPECT_EQ(rig.app->session.status_notice, "Disconnected");

  rig.open_session(false);
  rig.send(ev::Connected{});
  rig.frame();
  EXPECT_FALSE(rig.app->session.status_notice);
  rig.send(ev::Disconnected{});
  rig.frame();
  EXPECT_EQ(rig.app->session.status_text, "Disconnected");
  EXPECT_FALSE(rig.app->session.status_notice);
}

TEST(Events, DefaultCapabilityBlock) {
  const radio::Capabilities c = frame::default_capability_block();
  EXPECT_EQ(c.mode_mask, 0xFFFF);
  EXPECT_EQ(c.lna_gain_min_db, 0);
  EXPECT_EQ(c.lna_gain_max_db, 0);
  const bool want[12] = {true, true, true, true, true, false, false, true, true, true, true, false};  // bytes 4..15
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.flags.in_record_order()[i], want[i]) << "byte " << i + 4;
}

TEST(Events, RxFrequencyWithSplitOnVfoBLeavesTheReceiveFrequency) {
  FrameRig rig;
  rig.open_session(false);
  radio::VfoState vfo;
  vfo.vfo_a_hz = 7'000'000;
  vfo.vfo_b_hz = 7'100'000;
  vfo.split = true;
  vfo.active_vfo = types::Vfo::B;
  rig.send(ev::VfoChanged{vfo});
  rig.frame();
  frame::DisplayRecord& d = rig.app->frame_state.display;
  EXPECT_EQ(d.rx_frequency, 7'100'000u);
  rig.send(ev::RxFrequency{0, 7'050'000});
  rig.frame();
  EXPECT_EQ(d.vfo.vfo_a_hz, 7'050'000u);
  EXPECT_EQ(d.rx_frequency, 7'100'000u);
  EXPECT_EQ(rig.app->settings.view.frequency, 7'050'000u);
  EXPECT_TRUE(rig.app->settings.view.vfo_b_active);
  EXPECT_TRUE(rig.app->settings.view.split);
}

TEST(Events, ReconnectTextsSwrTripAndStatusText) {
  FrameRig rig;
  rig.open_session(false);
  rig.send(ev::Reconnecting{3, 7.6});
  rig.frame();
  EXPECT_EQ(rig.app->session.status_text, "Connection lost. Reconnecting (attempt 3, next in 8s)...");
  rig.send(ev::Reconnected{});
  rig.send(ev::SwrTrip{3.2, 3.0});
  rig.frame();
  EXPECT_FALSE(rig.app->session.status_text);
  ASSERT_TRUE(rig.app->frame_state.swr_trip);
  EXPECT_DOUBLE_EQ(rig.app->frame_state.swr_trip->swr, 3.2);
  rig.send(ev::StatusText{"RTL-SDR stream ended %s {}"});
  rig.frame();
  EXPECT_EQ(rig.app->session.status_text, "RTL-SDR stream ended %s {}");
}

// The link dot ends the status bar's row; what the radio's loop reports while the radio is lost
// (each attempt, echoes of the operator's changes) does not make it OK.
TEST(Events, TheLinkDotFollowsTheRadioNotItsLoop) {
  FrameRig rig;
  rig.open_session(true);
  auto dot = [&] {
    for (const char* health : {"OK", "slow / quiet", "down"})
      if (rig.ui.find(std::string("client ↔ radio: ") + health)) return std::string(health);
    return std::string("none");
  };
  struct Step {
    std::optional<radio::RadioEvent> event;
    std::chrono::seconds later;
    const char* shown;
  };
  const Step steps[] = {
      {ev::RxFrequency{0, 7'074'000}, 0s, "OK"},
      {std::nullopt, 7s, "slow / quiet"},  // the stream stopped
      {ev::Reconnecting{1, 2.0}, 0s, "down"},
      {ev::RxFrequency{0, 7'075'000}, 0s, "down"},
      {ev::Reconnecting{2, 4.0}, 4s, "down"},
      {ev::Reconnected{}, 0s, "OK"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    rig.clock += steps[i].later;
    if (steps[i].event) rig.send(*steps[i].event);
    rig.frames(2);
    EXPECT_EQ(dot(), steps[i].shown) << "step " << i;
  }
}

TEST(Events, DspLoadReachesTheStatusRecord) {
  FrameRig rig;
  rig.open_session(false);
  rig.send(ev::DspLoad{0.25, 0.5});
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.app->session.status->snapshot().dsp_load.rx, 0.25);
  EXPECT_DOUBLE_EQ(rig.app->session.status->snapshot().dsp_load.tx, 0.5);
}

// The DSP-load row and the CPU pill show no load from before the radio was lost.
TEST(Events, TheDspLoadIsNotKeptWhileTheRadioIsLost) {
  FrameRig rig;
  rig.open_session(true);
  rig.send(ev::DspLoad{0.25, 0.5});
  rig.send(ev::Reconnecting{1, 2.0});
  rig.frames(2);
  EXPECT_EQ(rig.app->session.status->snapshot().dsp_load, (types::report::DspLoad{0.0, 0.0}));
  rig.send(ev::Reconnected{});
  rig.send(ev::DspLoad{0.125, 0.0});
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.app->session.status->snapshot().dsp_load.rx, 0.125);
}

// ---- state synchronisation ----

// A rig that keeps its own filter gets the opening push only once it has reported that filter:
// a composite relays its rig's reports after it is up, and a push before them would give the
// rig the window's stored passband. One that never reports it is pushed to after a wait.
TEST(Sync, TheOpeningPushWaitsForTheRigsFilter) {
  struct Case {
    const char* name;
    LocalDeviceConnection connection;
  };
  const Case cases[] = {
      {"a CAT rig", LocalDeviceConnection{LocalRadioKind::Cat}},
      {"a composite that receives on its rig", LocalDeviceConnection{LocalRadioKind::Composite, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRig rig;
    rig.open_session(false);
    rig.app->session.connection = c.connection;
    rig.app->settings.view.mode = Mode::CWU;
    rig.app->settings.view.filter_low = 450;
    rig.app->settings.view.filter_high = 950;
    rig.set_connected(true);
    rig.frames(5);
    EXPECT_TRUE(only<cmd::ApplyRxState>(rig.sent()).empty()) << "pushed before the rig reported its filter";
    rig.send(ev::RxMode{0, Mode::USB});
    rig.send(ev::RxFilter{0, 300, 2700});
    rig.frames(3);
    const auto sent = rig.sent();
    const auto rx = only<cmd::ApplyRxState>(sent);
    ASSERT_FALSE(rx.empty());
    for (const cmd::ApplyRxState& a : rx) {
      EXPECT_EQ(a.state.filter_low, 300);
      EXPECT_EQ(a.state.filter_high, 2700);
    }
    EXPECT_TRUE(only<cmd::SetRxFilterCustom>(sent).empty());

    // A rig that cannot be asked for its filter.
    FrameRig silent;
    silent.open_session(false);
    silent.app->session.connection = c.connection;
    silent.set_connected(true);
    silent.frames(3);
    EXPECT_TRUE(only<cmd::ApplyRxState>(silent.sent()).empty());
    silent.clock += std::chrono::milliseconds(2100);
    silent.frames(2);
    EXPECT_FALSE(only<cmd::ApplyRxState>(silent.sent()).empty()) << "never pushed to a rig that reports no filter";
  }
}

TEST(Sync, BothStatesGoOnTheThirdFrameAfterStart) {
  FrameRig rig;
  rig.open_session(false);
  rig.frames(2);
  EXPECT_TRUE(rig.sent().empty());
  rig.frame();
  EXPECT_THAT(names(rig.sent()), ::testing::ElementsAre("ApplyRxState", "ApplyTxState"));
  rig.frames(5);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Sync, OneAgcChangeIsSentInTheThirdFrame) {
  FrameRig rig;
  settle(rig);
  rig.app->settings.view.agc_mode = types::AgcMode::Fast;
  rig.frames(2);
  EXPECT_TRUE(rig.sent().empty());
  rig.frame();
  const auto sent = rig.sent();
  ASSERT_THAT(names(sent), ::testing::ElementsAre("ApplyRxState"));
  const auto& apply = *sent[0].get_if<cmd::ApplyRxState>();
  EXPECT_EQ(apply.rx, 0u);
  EXPECT_EQ(apply.state.agc_mode, types::AgcMode::Fast);
  EXPECT_EQ(apply.state.frequency, ui::controls::kSnapshotFrequencyHz);
  ASSERT_TRUE(apply.state.origin);
  EXPECT_EQ(apply.state.origin->emitter, rig.app->emitter_id);
}

TEST(Sync, AChangeRevertedWithinTwoFramesIsNeverSent) {
  FrameRig rig;
  settle(rig);
  viewmodel::ViewState& v = rig.app->settings.view;
  const types::AgcMode was = v.agc_mode;
  v.agc_mode = types::AgcMode::Fast;
  rig.frames(2);
  v.agc_mode = was;
  rig.frames(5);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Sync, AVfoChangeAloneSendsNoState) {
  FrameRig rig;
  settle(rig);
  rig.app->settings.view.frequency = 14'200'000;
  rig.app->settings.view.vfo_b_frequency = 14'250'000;
  rig.frames(5);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Sync, NanNeverComparesEqual) {
  FrameRig rig;
  settle(rig);
  log::CaptureSink logs("tamrix_gui=warn");
  rig.app->settings.view.nb_threshold = std::numeric_limits<double>::quiet_NaN();
  rig.frames(6);
  // Sent again and again (a drag: every third frame), and refused by the sink each time: a
  // value that is not finite reaches no radio.
  EXPECT_EQ(logs.count("ApplyRxState refused: state.nb_threshold is nan"), 2u);
  EXPECT_TRUE(only<cmd::ApplyRxState>(rig.sent()).empty());
}

TEST(Sync, ReceiveAndTransmitChangesGoTogetherReceiveFirst) {
  FrameRig rig;
  settle(rig);
  rig.app->settings.view.nb_enabled = !rig.app->settings.view.nb_enabled;
  rig.app->settings.view.mic_gain_db = 6.0;
  rig.frames(3);
  const auto sent = rig.sent();
  ASSERT_THAT(names(sent), ::testing::ElementsAre("ApplyRxState", "ApplyTxState"));
  const std::uint64_t rx_seq = sent[0].get_if<cmd::ApplyRxState>()->state.origin->seq;
  const std::uint64_t tx_seq = sent[1].get_if<cmd::ApplyTxState>()->value.origin->seq;
  EXPECT_EQ(tx_seq, rx_seq + 1);
  EXPECT_EQ(rig.app->frame_state.sync.last_rx_seq, rx_seq);
  EXPECT_EQ(rig.app->frame_state.sync.last_tx_seq, tx_seq);
}

const std::vector<std::string> kInitialPush = {
    "SetPtt",          "SetTune",           "SetSampleRate",      "SetRxMode",
    "SetTxMode",       "SetCwPitch",        "SetCwRiseTimeMs",    "SetRxFrequency",
    "SetRxFilterSize", "SetTxFilterSize",   "SetRxFilterCustom",  "SetTxFilter",
    "SetSwrProtectionEnabled", "SetSwrProtectionThreshold", "SetSwrProtectionDwellMs", "ApplyRxState",
    "ApplyTxState",    "SetVolume",         "SetOutOfPhase",      "SetRxAttenuation",
    "SetKeyerConfig",  "SetKeyerEnabled",   "SetKeyerPractice",   "SetQrgOffset",
    "SetAdcGainCalibration",
    "ToggleSplit",     "SetVfoBFrequency",  "SetRit",             "SetXit",
    "SetActiveVfo",    "VfoReverse",        "SetDualWatch",       "SetDspProfile",
    "SetAudioOutputDevice", "SetAudioInputDevice"};

TEST(Sync, InitialPushInOrderAndAgainAfterReconnected) {
  FrameRig rig;
  viewmodel::ViewState& v = rig.app->settings.view;
  v.ptt = true;
  v.cw_key_down = true;  // KEY left down when the last session ended
  v.frequency = 10'136'000;
  v.adc_gain_calibration_db = 6.0;  // the S-meter calibration kept in the settings
  rig.app->settings.audio_output_device = "USB Audio";
  rig.open_session(true);
  rig.frame();
  auto sent = rig.sent();
  ASSERT_EQ(names(sent), kInitialPush);
  EXPECT_FALSE(v.ptt);
  EXPECT_FALSE(v.cw_key_down);
  EXPECT_FALSE(sent[0].get_if<cmd::SetPtt>()->value);
  EXPECT_EQ(sent[7].get_if<cmd::SetRxFrequency>()->freq, 10'136'000u);
  EXPECT_EQ(sent[24].get_if<cmd::SetAdcGainCalibration>()->value, 6.0);
  EXPECT_EQ(sent[33].get_if<cmd::SetAudioOutputDevice>()->value, "USB Audio");
  EXPECT_FALSE(sent[34].get_if<cmd::SetAudioInputDevice>()->value);
  rig.frames(3);
  EXPECT_THAT(names(rig.sent()), ::testing::ElementsAre("ApplyRxState", "ApplyTxState"));

  rig.send(ev::Reconnected{});
  rig.frame();
  EXPECT_EQ(names(rig.sent()), kInitialPush);
  rig.frames(3);
  EXPECT_TRUE(rig.sent().empty());

  // Not connected: nothing is pushed, and the next connection pushes again.
  rig.set_connected(false);
  rig.frame();
  rig.set_connected(true);
  rig.frame();
  EXPECT_EQ(names(rig.sent()), kInitialPush);
}

// A radio that connects quickly reports its start-up state in the same frame as the push: the
// operator's state goes out and stays on screen; what the radio reports after the push counts.
TEST(Sync, StartUpStateOfTheRadioDoesNotReplaceTheStateAboutToBePushed) {
  FrameRig rig;
  viewmodel::ViewState& v = rig.app->settings.view;
  v.frequency = 10'136'000;
  v.mode = Mode::LSB;
  rig.open_session(true);
  radio::VfoState vfo;
  vfo.vfo_a_hz = vfo.vfo_b_hz = 7'074'000;
  rig.send(ev::RxFrequency{0, 7'074'000});
  rig.send(ev::RxMode{0, Mode::USB});
  rig.send(ev::RxFilter{0, 150, 2850});
  rig.send(ev::VfoChanged{vfo});
  rig.frame();
  auto sent = rig.sent();
  ASSERT_EQ(names(sent), kInitialPush);
  EXPECT_EQ(sent[3].get_if<cmd::SetRxMode>()->mode, Mode::LSB);
  EXPECT_EQ(sent[7].get_if<cmd::SetRxFrequency>()->freq, 10'136'000u);
  EXPECT_EQ(v.frequency, 10'136'000u);
  EXPECT_EQ(v.mode, Mode::LSB);
  // The display shows what the radio said.
  EXPECT_EQ(rig.app->frame_state.display.rx_mode, Mode::USB);

  rig.send(ev::RxFrequency{0, 14'074'000});
  rig.frame();
  EXPECT_EQ(v.frequency, 14'074'000u);
}

const std::vector<std::string> kBypass = {"SetCessb",       "SetCompressorEnabled", "SetLevelerEnabled", "SetEqEnabled",
                                          "SetMicAutoGain", "SetVoxEnabled",        "SetAlcEnabled",     "SetAnfEnabled",
                                          "SetNrMode",      "SetMonitorEnabled"};

TEST(Sync, DigitalModesBypassTheTransmitProcessingWhileKeyed) {
  FrameRig rig;
  settle(rig);
  rig.app->settings.view.compressor_enabled = true;
  rig.send(ev::RxMode{0, Mode::DIGU});
  rig.frames(3);  // the mode change goes out as whole states
  (void)rig.sent();
  rig.send(ev::Ptt{true});
  rig.frame();
  auto sent = rig.sent();
  ASSERT_EQ(names(sent), kBypass);
  EXPECT_FALSE(sent[1].get_if<cmd::SetCompressorEnabled>()->value);
  EXPECT_TRUE(sent[6].get_if<cmd::SetAlcEnabled>()->value);
  EXPECT_TRUE(rig.app->settings.view.compressor_enabled);  // the panels keep the operator's settings

  rig.send(ev::Ptt{true});
  rig.frame();
  EXPECT_TRUE(rig.sent().empty());

  rig.send(ev::Ptt{false});
  rig.frame();
  sent = rig.sent();
  ASSERT_EQ(names(sent), kBypass);
  EXPECT_TRUE(sent[1].get_if<cmd::SetCompressorEnabled>()->value);
  rig.frames(4);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Sync, AFailedRestoreSendsTheWholeStatesAgain) {
  FrameRig rig;
  rig.open_session(true, 12);
  rig.frame();
  (void)rig.sent();  // what of the initial push fitted
  rig.frames(2);
  (void)rig.sent();
  rig.send(ev::RxMode{0, Mode::DIGL});
  rig.frames(3);
  (void)rig.sent();
  rig.send(ev::Ptt{true});
  rig.frame();
  EXPECT_EQ(names(rig.sent()), kBypass);
  rig.send(ev::Ptt{true});  // nothing to send
  rig.frame();
  // Fill the queue so that the restore cannot go out whole.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.app->session.radio_tx->commands.try_send(cmd::SetVolume{0.1}));
  rig.send(ev::Ptt{false});
  rig.frame();
  EXPECT_FALSE(rig.app->frame_state.sync.last_rx);
  EXPECT_FALSE(rig.app->frame_state.sync.last_tx);
  (void)rig.sent();
  rig.frames(3);
  EXPECT_THAT(names(rig.sent()), ::testing::ElementsAre("ApplyRxState", "ApplyTxState"));
}

TEST(Sync, CommandsHandedBack) {
  FrameRig rig;
  rig.open_session(false);
  App& app = *rig.app;
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetSpectrumGamma{5.0f}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetSpectrumSmoothing{0.0f}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetAdcGainCalibration{-3.25}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetWaterfallPalette{types::WaterfallPalette::Grayscale}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetRxAttenuation{10}));
  rig.frame();
  EXPECT_FLOAT_EQ(app.panadapter.spectrum->gamma, 3.0f);
  EXPECT_FLOAT_EQ(app.panadapter.spectrum->smoothing, 0.01f);
  EXPECT_FLOAT_EQ(app.panadapter.spectrum->calibration_db, -3.25f);
  EXPECT_EQ(app.panadapter.spectrum->palette, types::WaterfallPalette::Grayscale);
  EXPECT_THAT(names(rig.sent()), ::testing::Contains("SetRxAttenuation"));
}

TEST(Sync, ResetSettingsPushesEverythingAgain) {
  FrameRig rig;
  settle(rig);
  rig.app->settings.view.agc_mode = types::AgcMode::Fast;
  rig.frames(3);
  (void)rig.sent();
  ASSERT_TRUE(rig.app->queues.app_command_tx.try_send(cmd::ResetSettings{}));
  rig.frame();
  EXPECT_EQ(rig.app->settings.view.agc_mode, types::AgcMode::Medium);
  // The same frame's status step ran before the reset: the push follows in the next frame.
  auto sent = rig.sent();
  rig.frames(3);
  auto more = rig.sent();
  sent.insert(sent.end(), more.begin(), more.end());
  const auto n = names(sent);
  EXPECT_THAT(n, ::testing::Contains("SetPtt"));
  EXPECT_EQ(std::count(n.begin(), n.end(), "ApplyRxState"), 2);  // the push's and the sync's
}

// After a reset the panadapter looks as the reset settings say: the palette, smoothing, gamma
// and calibration the settings window now shows, not the ones chosen before.
TEST(Sync, ResetSettingsResetsThePanadapterToo) {
  FrameRig rig;
  settle(rig);
  App& app = *rig.app;
  viewmodel::ViewState& v = app.settings.view;
  v.waterfall_palette = types::WaterfallPalette::Volcano;
  v.spectrum_smoothing = 0.6f;
  v.spectrum_gamma = 2.5f;
  v.adc_gain_calibration_db = 7.0;
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetWaterfallPalette{v.waterfall_palette}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetSpectrumSmoothing{v.spectrum_smoothing}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetSpectrumGamma{v.spectrum_gamma}));
  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::SetAdcGainCalibration{v.adc_gain_calibration_db}));
  rig.frame();
  const ui::spectrum::SpectrumView& s = *app.panadapter.spectrum;
  ASSERT_EQ(s.palette, types::WaterfallPalette::Volcano);

  ASSERT_TRUE(app.queues.app_command_tx.try_send(cmd::ResetSettings{}));
  rig.frames(2);
  const viewmodel::ViewState d = viewmodel::ViewState::default_state();
  ASSERT_NE(d.waterfall_palette, types::WaterfallPalette::Volcano);
  EXPECT_EQ(v.waterfall_palette, d.waterfall_palette);
  EXPECT_EQ(s.palette, v.waterfall_palette);
  EXPECT_EQ(s.renderer->num_stops(), tamrix::spectrum::palette_stops(v.waterfall_palette).size());
  EXPECT_FLOAT_EQ(s.smoothing, v.spectrum_smoothing);
  EXPECT_FLOAT_EQ(s.gamma, v.spectrum_gamma);
  EXPECT_FLOAT_EQ(s.calibration_db, static_cast<float>(v.adc_gain_calibration_db));
}

}  // namespace
}  // namespace tamrix::gui
