// CI-V transceivers in the window: a simulated Xiegu G90, X6100 or IC-7300 on a pseudo-terminal,
// added in the radios editor, connected from the device list and worked from the window's own
// controls, as an operator new to the console would.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "app_support.hpp"
#include "civ_rig.hpp"
#include "fake_rtl_source.hpp"
#include "app_window.hpp"
#include "headless_ui.hpp"
#include "tamrix/gui/configured_opener.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using cat::testing::CivRig;
using testing::AppHarness;
using testing::eventually;
using testing::empty_network;
using testing::no_sound_card;

class CivRigWindow : public ::testing::TestWithParam<CivRig::Kind>, protected testing::AppWindow {
 protected:
  CivRigWindow() : rig(GetParam()) { start_app(); }
  // The console started on the fixture's folder, as at every start.
  void start_app() {
    AppServices s = h.services();
    s.run_options.start_playback = no_sound_card;
    s.serial_ports = [path = rig.path()] { return std::vector<std::string>{path}; };
    s.build_registry = [this](const types::RadioSet& set) { return devices::build_device_registry(set, registry); };
    open::OpenContext context;
    context.registry = &registry;
    context.cat.attempts = 1;
    context.cat.retry_delay = 0ms;
    context.ready_deadline = 2min;
    context.open_rtl = [state = dongle](const devices::RtlRadioEntry&)
        -> Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> {
      return std::unique_ptr<radio::RtlSource>(
          std::make_unique<radio::testing::FakeRtlSource>(2'400'000, radio::testing::FakeSignal{}, state));
    };
    s.local_opener = configured_radio_opener(context);
    app = create_app(AppCreation{ui.context(), ui::RepaintHandle{}, h.gpu, "test adapter"}, std::move(s));
    app->connpanel.discovery = empty_network();
    app->connpanel.registry = &registry;
  }
  ~CivRigWindow() override { end(); }

  bool attached() const {
    for (const auto& item : ui.items())
      if (item.label.ends_with("— attached to this computer")) return true;
    return false;
  }
  const char* model_label() const {
    switch (GetParam()) {
      case CivRig::Kind::G90: return "Xiegu G90 (CAT)";
      case CivRig::Kind::X6100: return "X6100 (CAT)";
      case CivRig::Kind::Icom: return "IC-7300 (CAT)";
    }
    return "";
  }
  bool fail(const char* what) {
    ADD_FAILURE() << what;
    return false;
  }
  // The rig added in the editor and connected from the device list.
  bool connect() {
    frames(2);
    if (!click("Radios on this computer")) return fail("editor");
    if (!click("Add a rig on a cable")) return fail("add");
    if (GetParam() != CivRig::Kind::Icom && (!click("##model") || !click(model_label()))) return fail("model");
    return connect_listed();
  }
  // The rig the editor already holds, connected from the device list.
  bool connect_listed() {
    frames(2);
    if (!click("Discover")) return fail("discover");
    if (!eventually([&] {
          frame();
          return attached();
        }))
      return false;
    if (!click("Connect")) return fail("connect");
    return eventually([&] {
      frame();
      return app->frame_state.status.connected && app->settings.radio_state_sent;
    });
  }
  template <class F>
  bool settles(F done) {
    return eventually([&] {
      frame();
      return done();
    });
  }

  std::shared_ptr<radio::testing::FakeRtlState> dongle = [] {
    auto d = std::make_shared<radio::testing::FakeRtlState>();
    d->paced = true;  // no samples unless granted
    return d;
  }();
  CivRig rig;
  devices::DeviceRegistry registry;
};

// Added in the editor, connected from the device list; split and PTT from the window's buttons,
// the rig's dial followed, and the cable pulled said in the status line.
TEST_P(CivRigWindow, AddedInTheEditorItIsWorkedFromTheWindow) {
  ASSERT_TRUE(connect());
  EXPECT_TRUE(settles([&] { return app->settings.view.frequency == 14'074'000; }));
  EXPECT_EQ(app->settings.view.mode, types::Mode::USB);
  ASSERT_TRUE(click("SPLIT"));
  EXPECT_TRUE(settles([&] { return rig.state().split; }));
  ASSERT_TRUE(click("SPLIT"));
  EXPECT_TRUE(settles([&] { return !rig.state().split; }));
  ASSERT_TRUE(click("RX###txrx"));
  EXPECT_TRUE(settles([&] { return rig.state().ptt && app->settings.view.ptt; }));
  ASSERT_TRUE(click("TX###txrx"));
  EXPECT_TRUE(settles([&] { return !rig.state().ptt && !app->settings.view.ptt; }));
  rig.turn_dial(7'074'000);
  EXPECT_TRUE(settles([&] { return app->settings.view.frequency == 7'074'000; }));
  // A band the rig cannot tune: the window goes back to where the rig stayed, and says so.
  ASSERT_TRUE(click("2m##band_2m"));
  EXPECT_TRUE(settles([&] {
    return app->settings.view.frequency == 7'074'000 && app->session.status_text &&
           app->session.status_text->starts_with("The radio refused 14");
  })) << app->settings.view.frequency << " " << app->session.status_text.value_or("(none)");
  EXPECT_EQ(rig.state().freq_a, 7'074'000u);
  rig.close();
  EXPECT_TRUE(settles([&] {
    return !app->frame_state.status.connected && app->session.status_text &&
           app->session.status_text->starts_with("Lost the CAT link to ");
  })) << app->session.status_text.value_or("(none)");
}

// The window last held a CW passband (another radio, another band); the rig connects in USB with
// its own SSB filter, and keeps it: the window takes the rig's filter as it takes its frequency
// and mode, and sends none of its own. No frame runs while the radio opens, so the rig's reports
// all reach the window in the frame that also finds it connected.
// The same for a composite that hears the rig (its transmit and receive-audio member) and shows
// an RTL-SDR's panadapter.
TEST_P(CivRigWindow, TheRigKeepsItsOwnFilterAtConnect) {
  for (const bool composite : {false, true}) {
    SCOPED_TRACE(composite ? "composite" : "the rig alone");
    devices::CatRadioEntry e;
    e.id = "rig";
    e.model = GetParam() == CivRig::Kind::G90 ? devices::CatModel::G90
              : GetParam() == CivRig::Kind::X6100 ? devices::CatModel::X6100
                                                  : devices::CatModel::Ic7300;
    e.port = rig.path();
    devices::CompositeEntry station;
    station.name = "Station";
    station.tx = devices::ChildRadio{e};
    station.rx_audio = devices::ChildRadio{e};
    devices::RtlRadioEntry dongle_entry;
    dongle_entry.id = "rtl-0";
    station.spectrum = devices::ChildRadio{dongle_entry};
    station.control_id = devices::derive_radio_id(station.tx);
    registry.replace({e}, {dongle_entry}, {}, {station});
    app->settings.view.frequency = 7'030'000;
    app->settings.view.mode = types::Mode::CWU;
    app->settings.view.filter_low = 450;
    app->settings.view.filter_high = 950;
    const CivRig::State before = rig.state();
    app->connect_selected_device(testing::attached_device(composite ? "0.0.1.0:0" : "0.0.0.0:0"));
    ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected; }));
    ASSERT_TRUE(settles([&] { return app->settings.radio_state_sent; }));
    frames(50);
    const std::uint32_t rig_width = GetParam() == CivRig::Kind::X6100 ? 2450 : 2400;
    const auto& v = app->settings.view;
    EXPECT_EQ(v.frequency, 14'074'000u);
    EXPECT_EQ(v.mode, types::Mode::USB);
    EXPECT_EQ(v.filter_high - v.filter_low, static_cast<std::int32_t>(rig_width)) << v.filter_low << ".." << v.filter_high;
    const CivRig::State after = rig.state();
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.filter, before.filter) << "the rig's filter slot was changed";
    EXPECT_EQ(after.width_index, before.width_index) << "the rig's filter width was changed";
    app->disconnect();
    ASSERT_TRUE(settles([&] { return !app->frame_state.status.connected && app->session.task.is_finished(); }));
  }
}


// The rig as the transmitter of a composite set up in the editor's composite rows, an RTL-SDR
// receiving and showing the panadapter: connected from the device list, tuned from the window
// (both follow), keyed from the window (the rig keys), and tuned at the rig's dial.
TEST_P(CivRigWindow, TheTransmitterOfACompositeWithAnRtlSdrReceiver) {
  frames(2);
  ASSERT_TRUE(click("Radios on this computer"));
  ASSERT_TRUE(click("Add a rig on a cable"));
  if (GetParam() != CivRig::Kind::Icom) ASSERT_TRUE(click("##model") && click(model_label()));
  ASSERT_TRUE(click("Add an RTL-SDR"));
  ASSERT_TRUE(click("Add a composite radio"));
  // Receive audio and Panadapter (the second and third role selectors) from the dongle.
  auto pick_dongle = [&](int selector) {
    frames(20);
    int k = 0;
    for (const auto& item : ui.items())
      if (item.label == "##role" && k++ == selector) {
        ui.mouse_move(item.center());
        ui.mouse_button(0, true);
        frame();
        ui.mouse_button(0, false);
        frames(2);
        return click("RTL-SDR #0");
      }
    return false;
  };
  ASSERT_TRUE(pick_dongle(1));
  ASSERT_TRUE(pick_dongle(2));
  ASSERT_EQ(app->settings.local_radios.composite.at(0).roles.spectrum, "rtl-0");

  ASSERT_TRUE(click("Discover"));
  const ui::testing::ObservedItem* row = nullptr;
  ASSERT_TRUE(settles([&] {
    row = nullptr;
    for (const auto& item : ui.items())
      if (item.label.find("(COMPOSITE) — attached to this computer") != std::string::npos) row = &item;
    return row != nullptr;
  }));
  // The row's own Connect button: the one on its line.
  const float y = row->center().y;
  const ui::testing::ObservedItem* connect = nullptr;
  for (const auto& item : ui.items())
    if (item.label == "Connect" && (!connect || std::abs(item.center().y - y) < std::abs(connect->center().y - y)))
      connect = &item;
  ASSERT_NE(connect, nullptr);
  ui.mouse_move(connect->center());
  ui.mouse_button(0, true);
  frame();
  ui.mouse_button(0, false);
  ASSERT_TRUE(settles([&] { return app->frame_state.status.connected && app->settings.radio_state_sent; }));
  auto dongle_at = [&](std::uint32_t hz) {
    std::lock_guard lock(dongle->m);
    for (auto it = dongle->calls.rbegin(); it != dongle->calls.rend(); ++it)
      if (const auto* r = std::get_if<radio::CaptureControl::Retune>(&it->request)) return r->hz == hz;
    return false;
  };
  // The rig steers: the window and the dongle start where the rig is.
  EXPECT_TRUE(settles([&] { return app->settings.view.frequency == 14'074'000 && dongle_at(14'074'000); }));

  ASSERT_TRUE(click("40m##band_40m"));
  EXPECT_TRUE(settles([&] {
    const std::uint64_t f = app->settings.view.frequency;
    return f >= 7'000'000 && f < 7'300'000 && rig.state().freq_a == f && dongle_at(static_cast<std::uint32_t>(f));
  })) << app->settings.view.frequency << " rig " << rig.state().freq_a;
  ASSERT_TRUE(click("RX###txrx"));
  EXPECT_TRUE(settles([&] { return rig.state().ptt && app->settings.view.ptt; }));
  ASSERT_TRUE(click("TX###txrx"));
  EXPECT_TRUE(settles([&] { return !rig.state().ptt && !app->settings.view.ptt; }));
  rig.turn_dial(7'012'000);
  EXPECT_TRUE(settles([&] { return app->settings.view.frequency == 7'012'000 && dongle_at(7'012'000); }));
  // A band the transmitter cannot tune: the composite stays where the rig is, and says why.
  ASSERT_TRUE(click("2m##band_2m"));
  EXPECT_TRUE(settles([&] {
    return app->settings.view.frequency == 7'012'000 && dongle_at(7'012'000) && app->session.status_text &&
           app->session.status_text->find("The radio refused 14") != std::string::npos;
  })) << app->settings.view.frequency << " " << app->session.status_text.value_or("(none)");
  // The band sends VFO B too (split off): when the refusal comes back between the two, the
  // composite asks the rig once more, and the window shows the band until the second refusal.
  frames(50);
  EXPECT_TRUE(settles([&] { return app->settings.view.frequency == 7'012'000 && dongle_at(7'012'000); }))
      << app->settings.view.frequency;
  EXPECT_EQ(rig.state().freq_a, 7'012'000u);
  app->disconnect();
  EXPECT_TRUE(settles([&] { return !app->frame_state.status.connected; }));
}

// The rig and a radio on the network, each set its own way, the console closed and started
// again: each radio comes back with what was set on it, whichever was connected last.
TEST_P(CivRigWindow, EachRadioKeepsItsOwnSettingsAcrossARestart) {
  auto started = testing::start_loopback_emulator(h.rt.handle(), 0x61);
  ASSERT_TRUE(started);
  runtime::TaskHandle<void> emulator = std::move(started->task);
  const protocol::GenericDevice network_radio = testing::discovered_hermes_lite(started->address, 0x61);
  struct Set {
    double volume;
    std::uint8_t attenuation;
    bool nb, anf;
    std::uint32_t pitch;
    std::uint8_t wpm;
    std::string macro;
  };
  const Set on_rig{0.3, 6, true, false, 550, 22, "CQ RIG"};
  const Set on_network{0.9, 20, false, true, 700, 31, "CQ NET"};
  // The radio has worked through everything sent before (the connect's push, the commands
  // below) once a retune queued behind it comes back in its report: until then it reports the
  // states it passes through.
  std::uint64_t marker_hz = 14'100'000;
  auto caught_up = [&] {
    marker_hz += 1'000;
    app->command_sink()->route_radio_command(types::cmd::SetRxFrequency{0, marker_hz});
    return settles([&] { return app->settings.view.frequency == marker_hz; });
  };
  auto set = [&](const Set& s) {
    auto& v = app->settings.view;
    auto show = [&] {
      v.volume = s.volume;
      v.rx_attenuation = s.attenuation;
      v.nb_enabled = s.nb;
      v.anf_enabled = s.anf;
      v.cw_pitch = s.pitch;
      v.keyer_config.speed_wpm = s.wpm;
      v.keyer_config.macros[2] = s.macro;
    };
    ASSERT_TRUE(caught_up());
    show();
    // Sent as the controls send them: a rig keeps what it was told and reports it back.
    const auto sink = app->command_sink();
    for (types::RadioCommand c : {types::RadioCommand(types::cmd::SetCwPitch{s.pitch}),
                                  types::RadioCommand(types::cmd::SetVolume{s.volume}),
                                  types::RadioCommand(types::cmd::SetRxAttenuation{s.attenuation}),
                                  types::RadioCommand(types::cmd::SetNbEnabled{0, s.nb}),
                                  types::RadioCommand(types::cmd::SetAnfEnabled{0, s.anf}),
                                  types::RadioCommand(types::cmd::SetKeyerConfig{v.keyer_config})})
      sink->route_radio_command(std::move(c));
    ASSERT_TRUE(caught_up());
    frames(5);
  };
  auto shown = [&](const Set& s) {
    const auto& v = app->settings.view;
    return ::testing::AssertionResult(v.volume == s.volume && v.rx_attenuation == s.attenuation && v.nb_enabled == s.nb &&
                                      v.anf_enabled == s.anf && v.cw_pitch == s.pitch &&
                                      v.keyer_config.speed_wpm == s.wpm && v.keyer_config.macros[2] == s.macro)
           << "volume " << v.volume << ", attenuation " << int(v.rx_attenuation) << " dB, NB " << v.nb_enabled << ", ANF "
           << v.anf_enabled << ", pitch " << v.cw_pitch << " Hz, " << int(v.keyer_config.speed_wpm) << " wpm, M3 \""
           << v.keyer_config.macros[2] << "\"";
  };
  auto disconnect = [&] {
    app->disconnect();
    return settles([&] { return !app->frame_state.status.connected && app->session.task.is_finished(); });
  };
  auto connect_network = [&] {
    app->connect_selected_device(network_radio);
    return settles([&] { return app->frame_state.status.connected && app->settings.radio_state_sent; });
  };

  ASSERT_TRUE(connect());
  set(on_rig);
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(connect_network());
  EXPECT_FALSE(shown(on_rig)) << "the network radio, met for the first time, took the rig's settings";
  set(on_network);
  frames(5);
  end();  // the window closed while the network radio is connected

  start_app();
  EXPECT_TRUE(shown(on_network)) << "as started";
  ASSERT_TRUE(connect_listed());
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(shown(on_rig)) << "the rig";
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(connect_network());
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(shown(on_network)) << "the network radio";
  ASSERT_TRUE(disconnect());
  emulator.abort();
}

INSTANTIATE_TEST_SUITE_P(Models, CivRigWindow, ::testing::Values(CivRig::Kind::G90, CivRig::Kind::X6100, CivRig::Kind::Icom));

}  // namespace
}  // namespace tamrix::gui
