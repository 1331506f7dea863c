// Radios of this computer through the product's opener and the window's frame steps, on
// simulated devices: a serial port that is not there, a host that does not resolve, an RTL-SDR
// opener refusing like a dongle without access, an empty USB tree, and a rig on a pty.
// A failed open says why in the status line, the progress row ends with the attempt, and a
// second attempt runs; a rig that connects keeps its own frequency and mode, and one whose cable
// is pulled says so.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <initializer_list>
#include <thread>

#include "app_support.hpp"
#include "fake_rtl_source.hpp"
#include "headless_ui.hpp"
#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/configured_opener.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/radio/state_apply.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::AppHarness;
using testing::attached_device;
using testing::eventually;
using ui::testing::HeadlessUi;

constexpr const char* kRtlRefusal = "can't open /dev/bus/usb/001/004: permission denied";

devices::CatRadioEntry missing_serial_rig() {
  devices::CatRadioEntry e;
  e.id = "qmx";
  e.model = devices::CatModel::Qmx;
  e.port = "/nonexistent/tamrix-failures-tty";
  return e;
}

devices::CatRadioEntry unresolvable_icom() {
  devices::CatRadioEntry e;
  e.id = "ic705";
  e.model = devices::CatModel::IcomNet;
  e.port = "radio.invalid";
  e.network = devices::IcomLanTarget{"radio.invalid", "op", Secret("pw"), 50001};
  return e;
}

devices::RtlRadioEntry dongle() {
  devices::RtlRadioEntry e;
  e.id = "rtl-0";
  return e;
}

class LocalOpenFailures : public ::testing::Test {
 protected:
  LocalOpenFailures() {
    std::filesystem::create_directories(empty_usb);
    devices::CompositeEntry composite;
    composite.name = "Station";
    composite.tx = devices::ChildRadio{missing_serial_rig()};
    composite.rx_audio = devices::ChildRadio{missing_serial_rig()};
    composite.spectrum = devices::ChildRadio{dongle()};
    composite.control_id = devices::derive_radio_id(composite.tx);
    devices::CatRadioEntry on_pty = missing_serial_rig();
    on_pty.id = "qmx-pty";
    on_pty.port = rig.path();
    registry.replace({missing_serial_rig(), unresolvable_icom(), on_pty}, {dongle()},
                     {devices::Flex1500Entry{.id = "flex"}}, {composite});

    open::OpenContext context;
    context.registry = &registry;
    context.cat.attempts = 1;
    context.cat.retry_delay = 0ms;
    context.cat.network.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<std::uint32_t>, devices::ResolveError> {
      return Err{devices::ResolveError::failed("Name or service not known")};
    };
    context.open_rtl = [](const devices::RtlRadioEntry&) -> Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> {
      return Err{devices::RtlError::failed(std::string(kRtlRefusal))};
    };
    context.flex_usb.sysfs_root = empty_usb;
    context.ready_deadline = 2min;  // unanswered reads time out one by one

    AppServices s = h.services();
    s.run_options.start_playback = no_sound_card;
    s.local_opener = configured_radio_opener(context);
    app = h.make(std::move(s));
  }
  ~LocalOpenFailures() override {
    app.reset();
    std::filesystem::remove_all(empty_usb);
  }

  // The frame steps that carry a session's outcome into the window, then the panel.
  void frame() {
    frame::take_command_sender(app->session);
    frame::drop_earlier_session_texts(app->session, app->frame_state);
    frame::drain_radio_events(app->event_records());
    frame::read_status(app->session, app->settings, app->frame_state);
    ui.frame([this] { panel(); });
  }
  void panel() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    top_connection_panel(app->connection_panel_records(), app->frame_state.status.connected);
    ImGui::End();
  }

  // Connects entry I of kind K and runs frames until the attempt is over.
  std::string connect_and_fail(LocalRadioKind kind, std::size_t index) {
    app->session.status_text.reset();
    app->connect_selected_device(attached_device(fmt::format("0.0.{}.{}:0", static_cast<int>(kind), index)));
    EXPECT_TRUE(app->session.connecting);
    frame();
    const bool over = eventually([&] {
      frame();
      return !app->session.connecting && app->session.task.is_finished() && app->session.status_text.has_value();
    });
    EXPECT_TRUE(over);
    frame();
    EXPECT_FALSE(app->frame_state.status.connected);
    EXPECT_EQ(ui.find("Cancel"), nullptr) << "the progress row outlived the attempt";
    EXPECT_EQ(ui.find("Connecting…"), nullptr);
    return app->session.status_text.value_or("");
  }

  std::filesystem::path empty_usb = std::filesystem::temp_directory_path() / fmt::format("tamrix-no-usb-{}", ::getpid());
  // A QMX sitting at 14.074 MHz USB; no sound card is configured, so it opens for control.
  cat::testing::PtyRadio rig;
  bool rig_scripted = [this] {
    for (const auto& [cmd, reply] : std::initializer_list<std::pair<const char*, const char*>>{
             {"FR", "FR0;"}, {"FA", "FA00014074000;"}, {"FB", "FB00007074000;"}, {"MD", "MD2;"}, {"SP", "SP0;"},
             {"TQ", "TQ0;"}, {"FW", "FW2700;"}, {"SM", "SM0010;"}, {"RG", "RG050;"}, {"AG", "AG0500;"}, {"PC", "PC005;"}})
      rig.on(cmd, {reply});
    return true;
  }();
  HeadlessUi ui;
  AppHarness h;
  devices::DeviceRegistry registry;
  std::unique_ptr<App> app;
};

TEST_F(LocalOpenFailures, EachKindSaysWhyEndsTheAttemptAndCanBeTriedAgain) {
  struct Case {
    LocalRadioKind kind;
    std::size_t index;
    std::string starts_with;  // the window's text begins so and names the real cause
    std::string cause;
  };
  const Case cases[] = {
      {LocalRadioKind::Cat, 0, "could not open QMX+ (CAT) on /nonexistent/tamrix-failures-tty: ",
       "can't open QMX+ (CAT) port /nonexistent/tamrix-failures-tty"},
      {LocalRadioKind::Cat, 1, "could not reach the Icom network radio at radio.invalid: ",
       "can't resolve Icom network host radio.invalid"},
      {LocalRadioKind::Rtl, 0, "", kRtlRefusal},
      {LocalRadioKind::Flex, 0, "FLEX-1500: ", ""},
      {LocalRadioKind::Composite, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("kind {} entry {}", static_cast<int>(c.kind), c.index));
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second is the operator's retry
      const std::string text = connect_and_fail(c.kind, c.index);
      EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
      EXPECT_NE(text.find(c.cause), std::string::npos) << text;
      EXPECT_GT(text.size(), c.starts_with.size()) << "no reason after the prefix";
    }
  }
}

TEST_F(LocalOpenFailures, ARigKeepsItsOwnFrequencyAndModeAtConnect) {
  app->connect_selected_device(attached_device("0.0.0.2:0"));
  // What the window remembers from an earlier session is somewhere else.
  app->settings.view.frequency = 7'074'000;
  app->settings.view.mode = types::Mode::CWU;
  ASSERT_TRUE(eventually([&] {
    frame();
    return app->frame_state.status.connected && app->settings.radio_state_sent &&
           app->settings.view.frequency == 14'074'000 && app->settings.view.mode == types::Mode::USB;
  })) << app->settings.view.frequency;
  for (int i = 0; i < 20; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->settings.view.frequency, 14'074'000u);
  EXPECT_EQ(app->settings.view.mode, types::Mode::USB);
  // Reads only: no frequency, VFO or mode was set on the rig.
  for (const std::string& c : rig.commands())
    for (const char* setter : {"FA", "FB", "MD", "FR", "SP"})
      EXPECT_FALSE(c.starts_with(setter) && c.size() > 2) << c;
  app->disconnect();
  EXPECT_TRUE(eventually([&] { return app->session.task.is_finished(); }));
}

// A failed open's banner goes once another radio is connected, and so does the notice of the
// operator's Disconnect; what the working session reports itself, at its connect or later,
// still shows.
TEST_F(LocalOpenFailures, AnEarlierFailureIsNotShownOverAWorkingSession) {
  const std::string failure = connect_and_fail(LocalRadioKind::Rtl, 0);
  ASSERT_NE(failure.find(kRtlRefusal), std::string::npos) << failure;
  ASSERT_TRUE(ui.click("Emulator (Off)", [this] { panel(); }));
  ASSERT_TRUE(eventually([&] {
    frame();
    return app->frame_state.status.connected && app->settings.radio_state_sent;
  }));
  EXPECT_EQ(app->session.status_text, std::nullopt);
  app->disconnect();
  EXPECT_TRUE(eventually([&] {
    frame();
    return app->session.task.is_finished() && !app->frame_state.status.connected;
  }));
  // The frames an operator takes to pick the next radio read the ended session's last events.
  for (int i = 0; i < 10; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  app->session.status_notice = "Disconnected";  // as the status bar's Disconnect leaves it

  log::CaptureSink log("tamrix_radio::traditional=info");
  app->connect_selected_device(attached_device("0.0.0.2:0"));
  ASSERT_TRUE(eventually([&] {
    frame();
    return app->frame_state.status.connected && app->settings.radio_state_sent;
  }));
  // The rig's own warnings from its connect (no sound card here) are what shows: the window's,
  // and the radio's, which it sends before it runs and may arrive later. (The session may take
  // the status record between a frame's two reads of it; the next frame sees it.)
  ASSERT_TRUE(eventually([&] {
    frame();
    return log.contains("TraditionalRadio: running");
  }));
  for (int i = 0; i < 10; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->session.status_notice, std::nullopt);
  EXPECT_TRUE(app->session.status_text && (app->session.status_text->starts_with("audio output: ") ||
                                           app->session.status_text->starts_with("No audio path (")))
      << app->session.status_text.value_or("(none)");
  app->session.status_text = "Rig reports: high SWR";
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(app->session.status_text, "Rig reports: high SWR");
  app->disconnect();
  EXPECT_TRUE(eventually([&] { return app->session.task.is_finished(); }));
}

// The operator's Disconnect leaves no word of a lost link; the rig's cable pulled later ends the
// session, and the window says which radio and port went.
TEST_F(LocalOpenFailures, APulledCableIsSaidAndTheOperatorsDisconnectIsNot) {
  const auto connect = [&] {
    app->connect_selected_device(attached_device("0.0.0.2:0"));
    return eventually([&] {
      frame();
      return app->frame_state.status.connected && app->settings.radio_state_sent;
    });
  };
  const auto ended = [&] {
    return eventually([&] {
      frame();
      return app->session.task.is_finished() && !app->frame_state.status.connected;
    });
  };
  // The port's I/O task lets go of it a moment after the session has ended (a read still waiting
  // for its reply holds it until that times out); this fixture opens the rig once, without retries.
  const auto port_free = [&] {
    auto port = cat::serial::SerialPort::open(rig.path(), {9600, false});
    return port.ok() && ::flock(port->fd(), LOCK_EX | LOCK_NB) == 0;
  };
  const std::string lost = fmt::format("Lost the CAT link to QRP Labs QMX+ on {}: ", rig.path());
  ASSERT_TRUE(connect());
  app->disconnect();
  ASSERT_TRUE(ended());
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_FALSE(app->session.status_text && app->session.status_text->starts_with("Lost"))
      << *app->session.status_text;

  ASSERT_TRUE(eventually(port_free));
  ASSERT_TRUE(connect());
  rig.close();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(eventually([&] {
    frame();
    return app->session.status_text && app->session.status_text->starts_with(lost);
  })) << app->session.status_text.value_or("(none)");
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_TRUE(app->session.status_text && app->session.status_text->starts_with(lost)) << "the text did not stay";
}

// ---- a dongle's start frequency ----

// The first connection of an RTL-SDR starts where its entry says (in FM, as the dongle starts),
// not on the console's 7.074 MHz CWU, which a plain R820T cannot even tune; once connected, the
// radio's own record takes over and a later connection comes back where the operator left it.
TEST(LocalRtlStart, TheFirstConnectionKeepsTheStartFrequencyLaterOnesTheOperators) {
  devices::RtlRadioEntry entry = dongle();
  entry.frequency = 145'500'000;
  devices::DeviceRegistry registry;
  registry.replace({}, {entry}, {}, {});
  auto state = std::make_shared<radio::testing::FakeRtlState>();
  state->paced = true;
  open::OpenContext context;
  context.registry = &registry;
  context.open_rtl = [state](const devices::RtlRadioEntry&) -> Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> {
    return std::unique_ptr<radio::RtlSource>(
        std::make_unique<radio::testing::FakeRtlSource>(2'400'000, radio::testing::FakeSignal{}, state));
  };
  AppHarness h;
  AppServices s = h.services();
  s.run_options.start_playback = no_sound_card;
  s.local_opener = configured_radio_opener(context);
  std::unique_ptr<App> app = h.make(std::move(s));
  app->connpanel.registry = &registry;
  auto frame = [&] {
    frame::take_command_sender(app->session);
    frame::drop_earlier_session_texts(app->session, app->frame_state);
    frame::drain_radio_events(app->event_records());
    frame::read_status(app->session, app->settings, app->frame_state);
  };
  // The retunes the dongle was asked for since the last call.
  auto retunes = [&, seen = std::size_t{0}]() mutable {
    std::vector<std::uint32_t> out;
    std::lock_guard lock(state->m);
    for (; seen < state->calls.size(); ++seen)
      if (const auto* r = std::get_if<radio::CaptureControl::Retune>(&state->calls[seen].request))
        out.push_back(r->hz);
    return out;
  };
  auto connect = [&] {
    app->connect_selected_device(attached_device("0.0.2.0:0"));
    ASSERT_TRUE(eventually([&] {
      frame();
      return app->frame_state.status.connected && app->settings.radio_state_sent;
    }));
    for (int i = 0; i < 20; ++i) {
      frame();
      std::this_thread::sleep_for(10ms);
    }
  };
  auto disconnect = [&] {
    app->disconnect();
    ASSERT_TRUE(eventually([&] {
      frame();
      return app->session.task.is_finished() && !app->frame_state.status.connected;
    }));
  };

  connect();
  EXPECT_EQ(app->settings.view.frequency, 145'500'000u);
  EXPECT_EQ(app->settings.view.mode, types::Mode::FM);
  // With the dongle's own FM passband, not the console's CW one made symmetric.
  const auto [low, high] = radio::default_passband_i32(types::Mode::FM);
  EXPECT_EQ(app->settings.view.filter_low, low);
  EXPECT_EQ(app->settings.view.filter_high, high);
  const std::vector<std::uint32_t> first = retunes();
  ASSERT_FALSE(first.empty());
  for (std::uint32_t hz : first) EXPECT_EQ(hz, 145'500'000u);
  disconnect();

  app->settings.view.frequency = 144'300'000;  // where the operator left it
  connect();
  EXPECT_EQ(app->settings.view.frequency, 144'300'000u);
  const std::vector<std::uint32_t> second = retunes();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), 144'300'000u);
  disconnect();
}

// ---- settings of radios on this computer ----

TEST(LocalRadioSettings, FollowTheRadioThroughReorderingAndRemoval) {
  devices::CatRadioEntry shack = missing_serial_rig();
  shack.id = "shack";
  devices::CatRadioEntry portable = missing_serial_rig();
  portable.id = "portable";
  devices::DeviceRegistry& global = devices::DeviceRegistry::global();
  global.replace({shack, portable}, {}, {}, {});
  struct Cleared {
    ~Cleared() { devices::DeviceRegistry::global().replace({}, {}, {}, {}); }
  } cleared;

  // An older file names the second radio by its place in the list.
  AppHarness h;
  PersistedRoot old_file;
  ProfileSettings portable_record;
  portable_record.inner.volume = 0.125;
  const std::string positional = "client|mac:00:00:00:00:00:01";
  old_file.radios[positional] = portable_record;
  old_file.active_key = positional;
  h.write_settings(old_file);
  auto app = h.make();
  AppHarness::store_wait(*app);
  PersistedRoot disk = h.on_disk();
  EXPECT_FALSE(disk.radios.contains(positional));
  ASSERT_TRUE(disk.radios.contains("local|cat:portable"));
  EXPECT_EQ(disk.radios.at("local|cat:portable").inner.volume, 0.125);
  EXPECT_EQ(disk.active_key, "local|cat:portable");

  // The first radio gets its own record; then it is removed and the other moves up.
  app->connect_selected_device(attached_device("0.0.0.0:0"));
  EXPECT_EQ(app->settings.active_radio_key, "local|cat:shack");
  EXPECT_NE(app->settings.view.volume, 0.125);
  global.replace({portable}, {}, {}, {});
  app->connect_selected_device(attached_device("0.0.0.0:0"));
  EXPECT_EQ(app->settings.active_radio_key, "local|cat:portable");
  EXPECT_EQ(app->settings.view.volume, 0.125);
  app->disconnect();
}

}  // namespace
}  // namespace tamrix::gui
