// The application record without a window: its constructor, the connect dispatcher, disconnect
// and the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fake_udp.hpp"
#include "app_support.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::AppHarness;
using testing::attached_device;
using testing::eventually;
using testing::local_device_without_discovery;
using types::Action;
using types::ActionKind;
using types::KeyCode;
using types::Trigger;

// ---- App::new ----

TEST(AppNew, ActiveKeyWithoutARecordGivesDefaultsUnderTheGlobalSection) {
  AppHarness h;
  PersistedRoot root;
  // The active key names a radio that has no entry, while a neighbouring key has one. The 7074000
  // expected below therefore shows that the defaults were used and that 3573000 was not borrowed
  // from the other record.
  root.active_key = "client|addr:10.0.0.9";
  ProfileSettings other;
  other.inner.frequency = 3573000;
  root.radios["client|addr:10.0.0.8"] = other;
  root.global.custom_ip = "10.0.0.5";
  root.global.hub_url = "  ";  // blank: the default broker address
  h.write_settings(root);

  auto app = h.make();
  EXPECT_EQ(app->settings.view.frequency, 7074000u);
  EXPECT_EQ(app->settings.custom_ip, "10.0.0.5");
  EXPECT_EQ(app->settings.hub_url_text, kDefaultBrokerUrl);
  EXPECT_FALSE(app->settings.settings_load_error);
  // The record has to take over the runtime the harness injects, so both handles must lead to the
  // same shared state.
  EXPECT_EQ(app->runtime.shared(), h.rt.handle().shared());
}

TEST(AppNew, StoredValuesReachTheRecord) {
  AppHarness h;
  PersistedRoot root;
  root.active_key = "client|addr:10.0.0.8";
  ProfileSettings p;
  p.inner.frequency = 3573000;
  p.inner.waterfall_palette = types::WaterfallPalette::Viridis;
  p.inner.spectrum_smoothing = 0.5f;
  p.inner.spectrum_gamma = 2.0f;
  p.inner.adc_gain_calibration_db = -3.25;
  p.inner.ui_theme = types::UiTheme::Light;
  p.inner.rigctl_port = 4600;
  p.inner.cw_reader_config = types::CwReaderConfig{true, 10, 30, 0.3f};
  // Two places name the paddle keys here: this keyer configuration and the keymap below. A key
  // named here only replaces a binding that still has its default, so Q takes over from Z, while W
  // is ignored because CwDah was already moved to V.
  p.inner.keyer_config.dit_key = U'q';  // default Z binding: moves to Q
  p.inner.keyer_config.dash_key = U'w';
  root.radios[*root.active_key] = p;
  root.global.hub_url = " wss://example.test/ws ";  // not blank: kept exactly
  types::Keymap km;
  km.entries.push_back({Action::of(ActionKind::CwDit), Trigger::key(KeyCode::Z), std::nullopt});
  km.entries.push_back({Action::of(ActionKind::CwDah), Trigger::key(KeyCode::V), std::nullopt});  // changed: stays
  root.global.keymap = km;
  // The names go in as contest, then alpha, and are expected back as alpha, contest, so the list
  // follows sorted order and not the order of insertion.
  root.profiles["contest"] = p;
  root.profiles["alpha"] = p;
  root.active_profile_name = "contest";
  h.write_settings(root);

  auto app = h.make();
  EXPECT_EQ(app->settings.view.frequency, 3573000u);
  EXPECT_EQ(app->settings.hub_url_text, " wss://example.test/ws ");
  EXPECT_EQ(app->settings.rigctl_port_text, "4600");
  EXPECT_EQ(app->settings.profile_names, (std::vector<std::string>{"alpha", "contest"}));
  EXPECT_EQ(app->settings.current_profile_name, "contest");
  // This follows from the true that opens cw_reader_config in the stored record: the gate is set
  // during construction, before a frame or a session has run.
  EXPECT_TRUE(app->cw_tap.gate->load());

  const types::Keymap& k = app->settings.keymap;
  EXPECT_EQ(k.find(Action::of(ActionKind::CwDit))->primary, Trigger::key(KeyCode::Q));
  EXPECT_EQ(k.find(Action::of(ActionKind::CwDah))->primary, Trigger::key(KeyCode::V));
  // The stored keymap lists two actions only. Loading must fill in the rest without doubling those
  // two, so each known action has to match exactly one entry; a count of 0 means a lost default
  // and 2 a duplicate.
  for (const Action& a : Action::all()) {
    std::size_t n = 0;
    for (const auto& e : k.entries) n += e.action == a;
    EXPECT_EQ(n, 1u) << static_cast<int>(a.kind) << "/" << int(a.macro_slot);
  }

  // The spectrum view and the theme.
  EXPECT_EQ(app->panadapter.spectrum->palette, types::WaterfallPalette::Viridis);
  // Exact comparison is fine for these floats: 0.5, 2.0 and -3.25 are sums of powers of two, so
  // neither storing them nor converting between double and float changes them.
  EXPECT_EQ(app->panadapter.spectrum->smoothing, 0.5f);
  EXPECT_EQ(app->panadapter.spectrum->gamma, 2.0f);
  EXPECT_EQ(app->panadapter.spectrum->calibration_db, -3.25f);
  EXPECT_FALSE(h.gpu->palettes.empty());
  // The addresses are compared, not the colours: the context must refer to the shared light
  // palette object itself.
  EXPECT_EQ(&ui::theme::theme_palette(h.ctx), &ui::theme::light_palette());
  EXPECT_EQ(app->theme_kept, types::UiTheme::Light);

  // Devices, ports and the emulator.
  EXPECT_EQ(app->settings_form.audio_outputs, (std::vector<std::pair<std::string, bool>>{{"Speakers", true}, {"USB Audio", false}}));
  EXPECT_EQ(app->device_lists.playback_devices, (std::vector<std::string>{"Speakers", "USB Audio"}));
  EXPECT_EQ(app->device_lists.capture_devices, (std::vector<std::string>{"USB Audio"}));
  EXPECT_EQ(app->device_lists.serial_ports, (std::vector<std::string>{"/dev/ttyUSB0"}));
  EXPECT_EQ(app->keys.keymap_midi.ports, h.midi_ports);
  EXPECT_EQ(app->keys.keymap_midi.state, KeymapMidi::State::Idle);
  EXPECT_EQ(app->emulator_settings->read().noise_level, 0.0001);
  EXPECT_EQ(app->emulator_settings->read().sample_rate, 48000u);
  // The retry delay starts at 2 seconds, the same value that PendingSlot goes back to in set and
  // clear.
  EXPECT_EQ(app->session.pending_connect.delay_s, 2.0);
  EXPECT_FALSE(app->session.pending_connect.pending);
}

TEST(AppNew, VoiceMessagesArePresentOnlyForRegularFiles) {
  AppHarness h;
  // This call also creates the recordings folder itself, which has to exist before the two streams
  // below can create their files in it.
  std::filesystem::create_directories(h.recordings() / "voice-msg-2.wav");  // a directory does not count
  std::ofstream(h.recordings() / "voice-msg-1.wav") << "RIFF";
  std::ofstream(h.recordings() / "voice-msg-3.wav") << "RIFF";
  auto app = h.make();
  // File number n belongs to index n - 1. Files 1 and 3 give true at 0 and 2, the directory for
  // number 2 gives false, and number 4 does not exist.
  EXPECT_EQ(app->recorder.voice.present, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(app->recorder.voice.recordings_dir, h.recordings());
  EXPECT_FALSE(app->recorder.recording_flag->load());
}

TEST(AppNew, RecordingsFolderIsNotCreated) {
  AppHarness h;
  auto app = h.make();
  EXPECT_FALSE(std::filesystem::exists(h.recordings()));
  EXPECT_FALSE(std::filesystem::exists(h.settings_file()));  // start-up writes nothing
}

TEST(AppNew, EmitterIdentitiesAreOdd) {
  AppHarness h;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 4; ++i) {
    auto app = h.make();
    // An odd number has its lowest bit set, which also rules out zero as an identity.
    EXPECT_EQ(app->emitter_id & 1u, 1u);
    seen.insert(app->emitter_id);
  }
  // Four records must give at least two different identities. A constant fails, while an
  // occasional repeat among random values is tolerated.
  EXPECT_GT(seen.size(), 1u);
}

TEST(AppNew, RigctldOffStartsNoServerButTheForwarderRuns) {
  // The sink has to exist before the record is made, because the message it watches for would be
  // logged inside the constructor.
  log::CaptureSink cap("info");
  AppHarness h;
  auto app = h.make();
  EXPECT_TRUE(h.rigctl->starts.empty());
  EXPECT_FALSE(app->rigctl.server);
  EXPECT_FALSE(app->rigctl.running);
  EXPECT_FALSE(cap.contains("rigctld server started"));

  // The forwarder hands rigctld's requests to the current radio.
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(8);
  // The slot is filled by hand under a fresh session generation, in place of a session. The null
  // second member means that this radio has no safety lane, so the request can only arrive through
  // the channel.
  app->rigctl.radio->set(next_session_generation(), RadioTx{tx, nullptr});
  ASSERT_TRUE(app->rigctl.requests.try_send(types::cmd::VfoSwap{}));
  // The forwarder runs on the runtime and not on this thread, so the receive has to wait. It
  // returns as soon as the command arrives; the 60 seconds are used up only when the test fails.
  auto got = rx.recv_for(60s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got.value().is<types::cmd::VfoSwap>());
}

TEST(AppNew, RigctldOnStartsTheServer) {
  AppHarness h;
  PersistedRoot root;
  root.active_key = "k";
  ProfileSettings p;
  p.inner.rigctl_enabled = true;
  p.inner.rigctl_port = 4601;
  root.radios["k"] = p;
  h.write_settings(root);
  {
    // Each half has its own block, so the first record and its sink are gone before the second
    // sink starts to count.
    log::CaptureSink cap("info");
    auto app = h.make();
    ASSERT_EQ(h.rigctl->starts.size(), 1u);
    EXPECT_EQ(h.rigctl->starts[0].port, 4601);
    ASSERT_TRUE(app->rigctl.running);
    EXPECT_EQ(app->rigctl.running->port, 4601);
    EXPECT_EQ(app->rigctl.running->address, "127.0.0.1");
    EXPECT_TRUE(cap.contains("rigctld server started on port 4601 (awaiting radio)"));
  }
  {
    // Without a server in this build: one warning, nothing kept, no retry every frame.
    log::CaptureSink cap("info");
    AppServices s = h.services();
    s.rigctl = unavailable_rigctl_service();
    auto app = h.make(std::move(s));
    EXPECT_FALSE(app->rigctl.server);
    EXPECT_FALSE(app->rigctl.running);
    // The constructor has already made the one attempt. These two calls play the part of two later
    // frames, which must neither try again nor repeat the warning.
    app->update_rigctl_server();
    app->update_rigctl_server();
    EXPECT_EQ(cap.count(kRigctlUnavailable), 1u);
    EXPECT_FALSE(cap.contains("rigctld server started"));
  }
}

// The product server in the record: loopback, requests to the current radio, dropped with a
// note while none is open, answers from the snapshot the radio events keep.
TEST(AppRigctld, TheServerDrivesTheOpenRadio) {
  log::CaptureSink cap("debug");
  AppHarness h;
  // The port has to be chosen first, since it goes into the settings file that the constructor
  // reads.
  const std::uint16_t port = testing::free_loopback_port();
  PersistedRoot root;
  root.active_key = "k";
  ProfileSettings p;
  p.inner.rigctl_enabled = true;
  p.inner.rigctl_port = port;
  root.radios["k"] = p;
  h.write_settings(root);
  AppServices s = h.services();
  // This replaces the harness's recording service with the real server, so the questions below
  // travel over a loopback connection.
  s.rigctl = rigctl_server_service();
  auto app = h.make(std::move(s));
  ASSERT_TRUE(app->rigctl.server);
  EXPECT_TRUE(cap.contains(fmt::format("rigctld server listening on 127.0.0.1:{}", port)));

  // No radio: the answer is as a client expects, the request is dropped with a note.
  EXPECT_EQ(testing::ask_rigctld(port, "T 1\n"), "RPRT 0\n");
  // The note may be logged after the client already has its answer, so it is polled for instead of
  // being checked once.
  EXPECT_TRUE(eventually([&] { return cap.contains("rigctld: no radio connected, dropping"); }));
  EXPECT_TRUE(cap.contains("no radio open; rigctld command dropped"));

  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(8);
  app->rigctl.radio->set(next_session_generation(), RadioTx{tx, nullptr});
  EXPECT_EQ(testing::ask_rigctld(port, "F 7010000\n"), "RPRT 0\n");
  auto got = rx.recv_for(60s);
  ASSERT_TRUE(got);
  // The digits sent after F arrive as the number in the second field, with 0 in the first. The
  // request passed through the server, the forwarder and the slot that was filled above.
  EXPECT_EQ(got.value(), (types::RadioCommand{types::cmd::SetRxFrequency{0, 7010000}}));

  // A radio event moves the answer.
  frame::mirror_into_rig_state(app->rigctl, radio::RadioEvent{radio::ev::RxFrequency{0, 14074000}});
  // The answer is the 14074000 from the event and not the 7010000 requested a moment ago: what a
  // client asks for does not by itself decide what it reads back.
  EXPECT_EQ(testing::ask_rigctld(port, "f\n"), "14074000\n");

  // Switched off: nobody listens any more.
  app->settings.rigctl_enabled = false;
  app->update_rigctl_server();
  // An empty answer means that nothing replied. It is polled for because the listener may close a
  // little after the update call has returned.
  EXPECT_TRUE(eventually([&] { return testing::ask_rigctld(port, "f\n").empty(); }));
}

TEST(AppNewDeathTest, NoGpuStateIsFatal) {
  // In this style the child process runs the test binary afresh instead of continuing from a plain
  // fork, which is unreliable once threads exist. The harness and its runtime are built inside the
  // statement, so they live only in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppHarness h;
        h.gpu = nullptr;
        auto app = h.make();
      },
      "the window must run on the GPU renderer");
}

// ---- the settings key ----

TEST(ConnectDispatcher, SettingsKeys) {
  using Source = protocol::GenericDevice::Source;
  struct Case {
    const char* mac;
    const char* addr;
    Source source;
    const char* proxy;
    const char* key;
  };
  // A usable MAC wins over the address, after trimming and lower-casing. An empty one, a dash or
  // all zeros with either separator falls back to the address. Local and attached devices get the
  // client prefix, proxy ones the server prefix, and the proxy part is added only when its URL is
  // not empty.
  const Case cases[] = {
      {"00:1C:C0:A2:13:DD", "192.168.1.20", Source::Local, "", "client|mac:00:1c:c0:a2:13:dd"},
      {" 00:1C:C0:A2:13:DD\t", "192.168.1.20", Source::Local, "", "client|mac:00:1c:c0:a2:13:dd"},
      {"-", "192.168.1.20", Source::Local, "", "client|addr:192.168.1.20"},
      {"00-00-00-00-00-00", "192.168.1.20", Source::Local, "", "client|addr:192.168.1.20"},
      {"00:00:00:00:00:00", "10.0.0.1", Source::Local, "", "client|addr:10.0.0.1"},
      {"", "192.168.1.20", Source::Proxy, "P", "server|addr:192.168.1.20|proxy:P"},
      {"", "192.168.1.20", Source::Proxy, "", "server|addr:192.168.1.20"},
      {"", "0.0.0.1:0", Source::Attached, "", "client|addr:0.0.0.1:0"},
  };
  for (const Case& c : cases) {
    protocol::GenericDevice d;
    d.mac = c.mac;
    d.addr = c.addr;
    d.source = c.source;
    d.proxy_url = c.proxy;
    EXPECT_EQ(settings_key(d), c.key) << c.mac << " " << c.addr;
  }
}

TEST(ConnectDispatcher, AttachedReferences) {
  struct Case {
    const char* addr;
    std::optional<AttachedReference> ref;
  };
  const Case cases[] = {
      {"0.0.3.2:0", AttachedReference{LocalRadioKind::Flex, 2}},
      {" 0.0.0.1:0 ", AttachedReference{LocalRadioKind::Cat, 1}},
      {"0.0.2.255", AttachedReference{LocalRadioKind::Rtl, 255}},
      {"0.0.1.0:0", AttachedReference{LocalRadioKind::Composite, 0}},
      {"0.0.4.0:0", std::nullopt},   {"1.0.0.0:0", std::nullopt}, {"0.1.0.0:0", std::nullopt},
      {"0.0.0.256:0", std::nullopt}, {"0.0.0:0", std::nullopt},   {"", std::nullopt},
      {"0.0.0.1.5", std::nullopt},   {"0.0.+1.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_attached_reference(c.addr), c.ref) << c.addr;

  log::CaptureSink cap("error");
  AppHarness h;
  auto app = h.make();
  // Both addresses already fail to parse in the table above. Here the dispatcher has to turn that
  // failure into an error message that names the address.
  for (const char* bad : {"0.0.4.0:0", "1.0.0.0:0"}) {
    app->connect_selected_device(attached_device(bad));
    EXPECT_TRUE(cap.contains(fmt::format("attached device {} has no valid reference", bad))) << bad;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app->session.connection));
  // A zero timeout turns the wait into a question: was a radio opened at all? A bad reference must
  // be caught before the opener is reached.
  EXPECT_FALSE(h.opener->wait_opened(0, 0s));
}

TEST(ConnectDispatcher, LocalWithoutDiscoveryIsRefusedAfterTheSwap) {
  log::CaptureSink cap("error");
  AppHarness h;
  auto app = h.make();
  app->connect_selected_device(local_device_without_discovery("192.168.1.20", ""));
  EXPECT_TRUE(cap.contains("GenericDevice marked Local but has no DiscoveredDevice"));
  // The settings swap comes before the check of the device, and the refusal does not undo it. The
  // key therefore already names the refused radio although no connection exists.
  EXPECT_EQ(app->settings.active_radio_key, "client|addr:192.168.1.20");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app->session.connection));
  EXPECT_FALSE(app->session.receivers);
}

TEST(ConnectDispatcher, SettingsSwap) {
  AppHarness h;
  PersistedRoot root;
  ProfileSettings b;
  b.inner.frequency = 14074000;
  b.inner.mode = types::Mode::USB;
  b.inner.waterfall_palette = types::WaterfallPalette::Sunrise;
  root.radios["client|addr:10.0.0.2"] = b;
  ProfileSettings hand;
  hand.inner.frequency = 1840000;
  // This radio is not selected at any point in the test. Its entry must still survive the rewrites
  // of the file that the connections cause.
  root.radios["client|addr:10.9.9.9"] = hand;  // another radio's entry, written by hand
  h.write_settings(root);
  auto app = h.make();
  const auto a = local_device_without_discovery("10.0.0.1", "");
  const auto other = local_device_without_discovery("10.0.0.2", "");

  // First connection: nothing saved for a previous radio; the active key is written.
  h.fs.writes = 0;
  // The counter is set back here so that only the writes caused by the connection below are
  // counted.
  app->connect_selected_device(a);
  EXPECT_EQ(h.fs.writes, 1);
  PersistedRoot disk = h.on_disk();
  EXPECT_EQ(disk.active_key, "client|addr:10.0.0.1");
  // Only the active key has reached the file so far. The radio's own entry appears further down,
  // when it becomes the outgoing one.
  EXPECT_FALSE(disk.radios.contains("client|addr:10.0.0.1"));

  // The same radio again: no file access at all.
  const int before = h.fs.touches();
  app->connect_selected_device(a);
  // The key has not changed, so the whole swap is skipped.
  EXPECT_EQ(h.fs.touches(), before);

  // Another radio: the outgoing state is stored under its key, the incoming record applied,
  // the display commands queued, the sync flag cleared.
  app->settings.view.frequency = 7030000;
  app->settings.radio_state_sent = true;
  // Anything queued earlier is thrown away, so that the four commands counted below can only come
  // from the swap.
  while (app->queues.app_command_rx.try_recv()) {
  }
  app->connect_selected_device(other);
  disk = h.on_disk();
  EXPECT_EQ(disk.active_key, "client|addr:10.0.0.2");
  EXPECT_EQ(disk.radios.at("client|addr:10.0.0.1").inner.frequency, 7030000u);
  EXPECT_EQ(disk.radios.at("client|addr:10.9.9.9").inner.frequency, 1840000u);  // kept
  EXPECT_EQ(app->settings.view.frequency, 14074000u);
  EXPECT_FALSE(app->settings.radio_state_sent);
  std::vector<types::RadioCommand> queued;
  while (auto c = app->queues.app_command_rx.try_recv()) queued.push_back(std::move(c).value());
  // The order is fixed: palette, smoothing, gamma, calibration. Only display values travel this
  // way; the new frequency is in the record, but is not among these commands.
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0], types::RadioCommand(types::cmd::SetWaterfallPalette{types::WaterfallPalette::Sunrise}));
  EXPECT_TRUE(queued[1].is<types::cmd::SetSpectrumSmoothing>());
  EXPECT_TRUE(queued[2].is<types::cmd::SetSpectrumGamma>());
  EXPECT_TRUE(queued[3].is<types::cmd::SetAdcGainCalibration>());
}

TEST(ConnectDispatcher, ProxyRadiosWaitForRemoteSessions) {
  log::CaptureSink cap("error");
  AppHarness h;
  auto app = h.make();
  protocol::GenericDevice d;
  d.addr = "192.168.1.20";
  d.source = protocol::GenericDevice::Source::Proxy;
  d.proxy_url = "10.0.0.7:9000";
  app->connect_selected_device(d);
  EXPECT_TRUE(cap.contains(kRemoteUnavailable));
  // The refusal must not leave a target in the pending slot, or there would be something left to
  // retry.
  EXPECT_FALSE(app->session.pending_connect.target);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app->session.connection));
}

TEST(ConnectDispatcher, PendingSlotSetAndClear) {
  PendingSlot s;
  // Every field starts at a value that set must replace, so one that it left out would show up
  // below.
  s.attempts = 5;
  s.delay_s = 16.0;
  s.pending = true;
  s.operator_disconnected = true;
  const types::RemoteTarget t = types::remote_target::Direct{"p:1", "10.0.0.1"};
  s.set(t);
  EXPECT_EQ(s.target, t);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.attempts, 0u);
  EXPECT_FALSE(s.operator_disconnected);
  EXPECT_EQ(s.delay_s, 2.0);
  s.attempts = 3;
  s.delay_s = 8.0;
  // Like set, clear starts the back-off again at 0 attempts and 2 seconds. The difference is the
  // flag: set lowers operator_disconnected because a connection is wanted, while clear raises it.
  s.clear();
  EXPECT_FALSE(s.target);
  EXPECT_TRUE(s.operator_disconnected);
  EXPECT_EQ(s.attempts, 0u);
  EXPECT_EQ(s.delay_s, 2.0);

  auto phase = std::make_shared<SessionPhase>();
  // The factory returns a callable, which is called at once with 3. That number must land in the
  // shared phase even though the repaint handle is a default one.
  spawn_proxy_session_closure(phase, ui::RepaintHandle{})(3);
  EXPECT_EQ(phase->value, 3);
}

// ---- sessions on this computer through the dispatcher ----

std::optional<types::RadioCommand> next_command(runtime::Receiver<types::RadioCommand>& rx) {
  // A timeout and a closed channel both end up as nullopt, so an assertion on the result covers
  // either failure.
  auto r = rx.recv_for(60s);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

TEST(ConnectDispatcher, SecondConnectStopsTheFirstAndItsEndLeavesTheSecondAlone) {
  AppHarness h;
  auto app = h.make();
  // By the address form tested above this is kind 0, index 0, which is Cat. Opening happens away
  // from this thread, so the next line waits for it; openings are numbered from 0.
  app->connect_selected_device(attached_device("0.0.0.0:0", "first"));
  ASSERT_TRUE(h.opener->wait_opened(0, 60s));
  // The test now holds the radio's far end: the sender of its events and the receiver of its
  // commands. Dropping them is how the radio ends later on.
  testing::FakeLocalRadio first = h.opener->take(0);
  EXPECT_EQ(first.kind, LocalRadioKind::Cat);
  ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected; }));

  app->connect_selected_device(attached_device("0.0.3.2:0", "second"));
  // The first radio must be told to stop in both ways, by a command in its queue and by a request
  // on its safety lane.
  auto stop = next_command(first.commands);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is<types::cmd::Stop>());
  EXPECT_TRUE(first.safety->stop_requested());

  ASSERT_TRUE(h.opener->wait_opened(1, 60s));
  testing::FakeLocalRadio second = h.opener->take(1);
  EXPECT_EQ(second.kind, LocalRadioKind::Flex);
  EXPECT_EQ(second.index, 2u);
  // Both the status and the slot must be filled by the second session before the first one ends.
  // Otherwise the later checks could not tell a slot that was wiped from one that was not yet
  // filled.
  ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected && app->rigctl.radio->current().has_value(); }));

  // The first radio ends: the second's status and rigctld slot stay.
  first.events = runtime::Sender<radio::RadioEvent>();
  first.commands = runtime::Receiver<types::RadioCommand>();
  // The point is that nothing changes, so there is no condition to poll. The pause gives the first
  // session time to run its clean-up, which must leave alone what the second has published.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->session.status->snapshot().connected);
  auto current = app->rigctl.radio->current();
  ASSERT_TRUE(current);
  // A command sent through the slot has to come out at the second radio. That proves whose slot it
  // is, where a check for a value alone would not.
  ASSERT_TRUE(current->commands.try_send(types::cmd::VfoSwap{}));
  auto got = next_command(second.commands);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<types::cmd::VfoSwap>());
}

// ---- a radio on the network: the built-in emulator on loopback ----

TEST(ConnectDispatcher, DiscoveredRadioConnectsAndTheWindowsEndStopsIt) {
  AppHarness h;
  auto signal = std::make_shared<emu::SharedSignalSettings>();
  signal->value.noise_level = 0.01;
  // The 0x53 comes back as the last byte of the MAC address, and so as the end of the settings key
  // expected below.
  auto started = testing::start_loopback_emulator(h.rt.handle(), 0x53, signal);
  ASSERT_TRUE(started.has_value());
  runtime::TaskHandle<void> emulator = std::move(started->task);
  std::optional<protocol::SocketAddr> address = started->address;
  auto found = h.rt.handle().spawn(protocol::discover_protocol1_at(*address, 2s)).join();
  // There are two layers of result: whether the task finished, and whether discovery succeeded.
  // Exactly one device must answer, because the first one is used without a choice.
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);

  AppServices s = h.services();
  s.run_options.start_playback = no_sound_card;
  auto app = h.make(std::move(s));
  app->connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  EXPECT_TRUE(std::holds_alternative<NetworkConnection>(app->session.connection));
  EXPECT_EQ(app->settings.active_radio_key, "client|mac:02:10:20:30:40:53");
  ASSERT_TRUE(eventually([&] {
    // The session only leaves its radio_tx in a handover, and this call moves it into the record.
    // No frames run in this test, so without it the wait would not end in success.
    app->take_handovers();
    return app->session.status->snapshot().connected && app->session.radio_tx.has_value();
  }));
  ASSERT_TRUE(app->session.receivers);
  ASSERT_TRUE(app->session.receivers->rx_spectrum.recv_for(60s).ok()) << "no panadapter frame reached the window";

  // These two are kept as shared pointers because they are examined after the record that holds
  // them has been destroyed.
  const std::shared_ptr<SharedRadioStatus> status = app->session.status;
  const std::shared_ptr<RigctlRadioSlot> rigctl = app->rigctl.radio;
  app.reset();  // saves, stops the radio, waits for the session
  EXPECT_TRUE(eventually([&] { return !status->snapshot().connected && !rigctl->current(); }));
  EXPECT_EQ(h.on_disk().active_key, "client|mac:02:10:20:30:40:53");
  // The emulator keeps running on the harness's runtime, so it is aborted and waited for before
  // the harness goes away.
  emulator.abort();
  (void)emulator.join_for(30s);
}

// ---- disconnect ----

TEST(Disconnect, WithNoSessionClearsEverything) {
  AppHarness h;
  auto app = h.make();
  // No session has run, so each trace that disconnect must remove is planted by hand: connected
  // status, phase, pending target, time of the last event and audio device list.
  app->session.status->update([](RadioStatus& s) { s.connected = true; });
  {
    // The phase is shared with session tasks, so its value is written under its own lock.
    std::lock_guard lock(app->session.phase->lock);
    app->session.phase->value = 2;
  }
  app->session.pending_connect.set(types::remote_target::Direct{"p", "a"});
  app->session.last_event_at = std::chrono::steady_clock::now();
  app->session.remote_audio_devices.emplace();
  app->disconnect();
  EXPECT_FALSE(app->session.status->snapshot().connected);
  EXPECT_EQ(app->session.phase->value, kSessionPhaseIdle);
  EXPECT_TRUE(app->session.pending_connect.operator_disconnected);
  EXPECT_FALSE(app->session.pending_connect.target);
  EXPECT_FALSE(app->session.last_event_at);
  EXPECT_FALSE(app->session.remote_audio_devices);
  EXPECT_FALSE(app->session.radio_tx);
  EXPECT_FALSE(app->session.local_keyer);
  EXPECT_EQ(app->rigctl.keyer->current(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app->session.connection));
  // With no radio the caller still gets a sink it can use, of the type NullSink, and not a null
  // pointer.
  EXPECT_THAT(app->command_sink().get(), ::testing::WhenDynamicCastTo<viewmodel::NullSink*>(::testing::NotNull()));
}

TEST(Disconnect, NetworkRadioGetsStopEvenWithAFullQueue) {
  AppHarness h;
  auto app = h.make();
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(2);
  auto lane = std::make_shared<radio::SafetyLane>();
  // Two commands fill the channel of two, so a Stop sent without waiting would find no room.
  ASSERT_TRUE(tx.try_send(types::cmd::VfoSwap{}));
  ASSERT_TRUE(tx.try_send(types::cmd::VfoSwap{}));
  app->session.radio_tx = RadioTx{tx, lane};
  // An empty connection of this type is enough to make disconnect treat the radio as a network
  // one; no session task stands behind it.
  app->session.connection = NetworkConnection{};
  app->disconnect();
  EXPECT_TRUE(lane->stop_requested());  // at once, beside the full queue
  EXPECT_FALSE(app->session.radio_tx);
  std::vector<types::RadioCommand> seen;
  // Each receive frees a place. Stop comes third, behind the two commands already queued, so it
  // waited for room instead of being dropped or pushing one of them out.
  for (int i = 0; i < 3; ++i) {
    auto c = next_command(rx);
    ASSERT_TRUE(c) << i;
    seen.push_back(*c);
  }
  EXPECT_TRUE(seen[2].is<types::cmd::Stop>());
}

// ---- shutdown ----

TEST(Shutdown, TheTransmitterIsReleasedAndTheFileWrittenBeforeStopIsQueued) {
  AppHarness h;
  auto app = h.make();
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(8);
  auto lane = std::make_shared<radio::SafetyLane>();
  app->session.radio_tx = RadioTx{tx, lane};
  app->settings.view.frequency = 10136000;
  // This starts at the failing value, so the test also fails if the hook is not called at all.
  bool stop_seen_at_write = true;
  radio::SafetyLane::Requests released_at_write;
  // The hook runs inside app.reset(), when the file has been written, and looks for Stop on both
  // the lane and the queue. The receiver is captured by name because it is a structured binding,
  // which some compilers do not accept under a plain reference capture.
  h.fs.on_landed = [&, &rx = rx] {
    stop_seen_at_write = lane->stop_requested() || rx.try_recv().ok();
    released_at_write = lane->take();
  };
  app.reset();
  EXPECT_FALSE(stop_seen_at_write);
  // The transmitter is not kept on while the disk is written.
  EXPECT_TRUE(released_at_write.ptt_off && released_at_write.tune_off && released_at_write.cw_key_off);
  EXPECT_EQ(h.on_disk().global.band_table, types::BandTable::default_table());
  // The queue outlives the record, so the Stop sent after the write can still be read here.
  auto c = rx.recv_for(60s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.value().is<types::cmd::Stop>());
  EXPECT_TRUE(lane->stop_requested());
}

// A radio handed over since the last frame (rigctld may have keyed it) is released before the
// file is written too.
TEST(Shutdown, ARadioHandedOverSinceTheLastFrameIsReleasedBeforeTheFileIsWritten) {
  AppHarness h;
  auto app = h.make();
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(8);
  auto lane = std::make_shared<radio::SafetyLane>();
  auto [handed, handover] = runtime::oneshot<RadioTx>();
  ASSERT_TRUE(std::move(handed).send(RadioTx{tx, lane}));
  // No frame has called take_handovers, so radio_tx in the session is still empty. The shutdown
  // must collect this radio itself, or it would neither release it nor stop it.
  app->session.radio_tx_handover = std::move(handover);
  bool released_at_write = false;
  h.fs.on_landed = [&] { released_at_write = lane->take().ptt_off; };
  app.reset();
  EXPECT_TRUE(released_at_write);
  EXPECT_TRUE(lane->stop_requested());
}

// What the signal thread raises ahead of the close path: every release, and no Stop, which
// the close path sends after it has written the file.
TEST(Shutdown, KeyingReleasedFromAnyThreadLeavesTheStopToTheClosePath) {
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(2);
  auto lane = std::make_shared<radio::SafetyLane>();
  // This needs no application record, only the radio's channel and lane, which is what lets
  // another thread call it.
  release_keying(RadioTx{tx, lane});
  const radio::SafetyLane::Requests r = lane->take();
  EXPECT_TRUE(r.ptt_off && r.tune_off && r.cw_key_off && r.dit_up && r.dash_up && r.abort_macro);
  EXPECT_FALSE(r.stop);
  // The releases go over the lane alone; nothing is put in the queue.
  EXPECT_FALSE(rx.try_recv().ok());
  release_keying(RadioTx{tx, nullptr});  // a radio without a lane: nothing to raise
}

TEST(Shutdown, WaitsForTheRunningRadioWithinTheBound) {
  AppHarness h;
  auto app = h.make();
  app->connect_selected_device(attached_device("0.0.2.0:0"));
  ASSERT_TRUE(h.opener->wait_opened(0, 60s));
  testing::FakeLocalRadio radio = h.opener->take(0);
  ASSERT_TRUE(eventually([&] {
    app->take_handovers();
    return app->session.status->snapshot().connected && app->session.radio_tx.has_value();
  }));
  // The radio ends once it has seen Stop.
  std::thread radio_thread([&] {
    // The loop ends at Stop, or when no command arrives for 60 seconds. Dropping the event sender
    // afterwards is what tells the session that the radio has ended.
    while (auto c = radio.commands.recv_for(60s)) {
      if (c.value().is<types::cmd::Stop>()) break;
    }
    radio.events = runtime::Sender<radio::RadioEvent>();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // This call blocks until the session is over. The radio therefore needs its own thread: on this
  // one it could not read Stop while the shutdown waits for it.
  app.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  radio_thread.join();
  EXPECT_TRUE(radio.safety->stop_requested());
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(std::filesystem::exists(h.settings_file()));
}

TEST(Shutdown, DoesNotWaitForeverForARadioThatNeverEnds) {
  AppHarness h;
  auto app = h.make();
  app->connect_selected_device(attached_device("0.0.0.0:0"));
  ASSERT_TRUE(h.opener->wait_opened(0, 60s));
  // The object has to stay in scope until the end of the test, since destroying it would drop the
  // event sender and so end the radio.
  testing::FakeLocalRadio radio = h.opener->take(0);  // never reads, never ends
  ASSERT_TRUE(eventually([&] { return app->session.status->snapshot().connected; }));
  const auto t0 = std::chrono::steady_clock::now();
  app.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower limit shows that the shutdown really waited for the radio, with 100 ms of slack for
  // timing. The upper limit is wide so that a slow machine does not fail the test.
  EXPECT_GE(took, kShutdownRadioWait - 100ms);
  EXPECT_LT(took, 120s);
  EXPECT_TRUE(radio.safety->stop_requested());
}

// The product's own runtime ends with the close, after the radio: nothing of ours runs on while
// the process tears down. A runtime handed in by the caller is the caller's to stop.
TEST(Shutdown, StopsTheRuntimeItStartedAndLeavesAnInjectedOneRunning) {
  // The task sleeps for an hour, so if it ends within this test something must have stopped it.
  auto forever = []() -> runtime::Task<int> {
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return 1;
  };
  AppHarness h;
  AppServices own = h.services();
  // Without a start function the record starts a runtime of its own, and it notes that by setting
  // stop_runtime_at_close.
  own.start_runtime = nullptr;  // the product's owner thread
  auto app = h.make(std::move(own));
  ASSERT_TRUE(app->services.stop_runtime_at_close);
  auto waiting = app->runtime.spawn(forever());
  app.reset();
  // Aborted, and not TimedOut, is the proof that the runtime took its waiting task down with it.
  EXPECT_EQ(waiting.join_for(60s).error(), runtime::JoinError::Aborted);

  auto injected = h.make();
  EXPECT_FALSE(injected->services.stop_runtime_at_close);
  auto still = injected->runtime.spawn(forever());
  injected.reset();
  // Here the timeout is the wanted result: after the close the task is still asleep on the
  // harness's runtime. It is then aborted by hand so that it does not stay there for the rest of
  // its hour.
  EXPECT_EQ(still.join_for(50ms).error(), runtime::JoinError::TimedOut);
  still.abort();
}

}  // namespace
}  // namespace tamrix::gui
