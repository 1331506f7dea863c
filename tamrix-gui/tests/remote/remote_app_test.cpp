// Remote radios in the record's frames against the aiortc proxy stand-in on loopback: connect,
// tune, lose the link (the stand-in killed), count down, get it back (restarted on its port),
// and a start completing after the operator's disconnect; the stand-in's state, spectrum and
// tone reaching the window, the chosen sound card and the recorder; the settings window's
// stream settings reaching the running session; the pitch and speed the session's keyer is given.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <cmath>
#include <limits>
#include <span>
#include <thread>

#include "support/tone.hpp"
#include "aiortc_peer.hpp"
#include "fake_host.hpp"
#include "frame_support.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"
#include "run_program.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/ui/controls/snapshot.hpp"
#include "tamrix/ui/side_panel.hpp"

using namespace tamrix;
using namespace tamrix::gui;
using namespace tamrix::gui::testing;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::AiortcProxy;

namespace {

class AvailableRemote final : public RemoteService {
 public:
  bool available() const override { return true; }
  bool start_proxy_session(const runtime::RuntimeHandle&, const RemoteTarget&, std::function<void(std::uint8_t)>) override {
    return false;
  }
  runtime::Task<void> list_proxies(std::string, Secret, ui::RepaintHandle, runtime::Sender<ProxyListResult>) override {
    co_return;
  }
};

// The stand-in's tone.
constexpr double kToneHz = 700.0;

using tamrix::gui::testing::tone_hz;

// Runs Hamlib's rigctl with the arguments; its output, and its exit status in `status`.
std::string run_rigctl(std::vector<std::string> args, int* status) {
  args.insert(args.begin(), "/usr/bin/rigctl");
  return rigctl::testing::run_program(args, status);
}

bool audible(std::span<const float> samples) {
  return std::any_of(samples.begin(), samples.end(), [](float v) { return std::abs(v) > 0.05f; });
}

struct RemoteWindow : ::testing::Test {
  // The system default and the card chosen in the settings.
  std::shared_ptr<audio::testing::FakeDevice> card, chosen;
  std::shared_ptr<audio::testing::FakeHost> host = [this] {
    auto h = std::make_shared<audio::testing::FakeHost>();
    card = h->add("card");
    chosen = h->add("Chosen");
    h->default_input = card;
    h->default_output = card;
    return h;
  }();
  // The stand-in takes a port of its own choosing: one picked here beforehand could be taken
  // by another test before it binds. A restart binds the same one again.
  std::unique_ptr<AiortcProxy> proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{});
  const std::uint16_t port = static_cast<std::uint16_t>(proxy->http_port);
  FrameRig rig{[this](AppHarness&, AppServices& s) {
    s.remote = std::make_shared<AvailableRemote>();
    s.audio_host = host;
    s.rigctl = rigctl_server_service();  // off until a test switches it on
    s.run_options.start_playback = no_sound_card;  // the built-in emulator, where a test starts it
  }};

  void SetUp() override {
    rig.app->services.adjust_remote_start = [](ProxySessionInputs& in) {
      // The window itself gives a LAN session no STUN or TURN server.
      EXPECT_TRUE(in.lan_ice_servers.empty());
      in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.session_options.keepalive_period = 200ms;
      in.session_options.pong_silence_limit = 1500ms;
    };
  }
  // Interleaved stereo the device plays, `frames` frames of it that carry sound, taken one
  // 20 ms period at a time as a sound card would.
  std::vector<float> played(audio::testing::FakeDevice& device, std::size_t frames) {
    std::vector<float> out;
    eventually(
        [&] {
          if (device.output_stream == nullptr) return false;
          std::vector<float> period = device.output_stream->pull(2 * 960);
          if (audible(period)) out.insert(out.end(), period.begin(), period.end());
          std::this_thread::sleep_for(20ms);
          return out.size() >= 2 * frames;
        },
        30s);
    return out;
  }
  void TearDown() override {
    rig.app->disconnect();
  }
  protocol::GenericDevice proxied() const {
    protocol::GenericDevice d;
    d.source = protocol::GenericDevice::Source::Proxy;
    d.proxy_url = fmt::format("http://127.0.0.1:{}/", port);
    d.addr = "127.0.0.1:1024";
    return d;
  }
  bool remote_up() {
    rig.frame();
    return std::holds_alternative<RemoteConnection>(rig.app->session.connection);
  }
  // Connected in CW with the keyer on, the session's mode settled: the stand-in reports its own
  // mode (USB) before the opening push reaches it, and the window shows that report until the
  // stand-in answers the push. Its answer to a later command comes after both.
  void connect_in_cw() {
    const protocol::GenericDevice d = proxied();
    rig.app->settings.connect(radio_key(d.mac, d.addr, d.proxy_url));
    rig.app->settings.view.mode = types::Mode::CWU;
    rig.app->settings.view.keyer_enabled = true;
    rig.frame();
    rig.app->connect_selected_device(d);
    ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
    rig.app->command_sink()->route_radio_command(types::cmd::SetRxFrequency{0, 7'031'700});
    ASSERT_TRUE(eventually(
        [&] {
          rig.frame();
          return rig.app->settings.view.frequency == 7'031'700 && rig.app->settings.view.mode == types::Mode::CWU;
        },
        30s));
    rig.frames(3);
  }
  // The stand-in's reports of the radio's SetPtt command, and of a CW key-down line.
  static std::function<bool(const nlohmann::json&)> ptt_line(bool on) {
    return [on](const nlohmann::json& j) {
      return j.value("t", "") == "cmd" && j.at("json") == nlohmann::json{{"SetPtt", on}};
    };
  }
  static bool is_key_down_line(const nlohmann::json& j) {
    const std::string text = j.value("text", "");
    return j.value("t", "") == "line" && text.starts_with("cw:") && text.ends_with(":down");
  }
  // The same, drawing a frame of the window at each report while waiting.
  std::function<bool(const nlohmann::json&)> key_down_line() {
    return [this](const nlohmann::json& j) {
      rig.frame();
      return is_key_down_line(j);
    };
  }
  // The frequency of the window's first push as the stand-in received it. The window's own copy
  // is no witness: the stand-in's opening report (its old frequency) passes through it while the
  // push is on its way.
  std::uint64_t first_pushed_frequency() {
    const auto i = proxy->wait_for([](const nlohmann::json& j) {
      return j.value("t", "") == "cmd" && j.at("json").contains("SetRxFrequency");
    }, 0, 60s);
    EXPECT_TRUE(i.has_value()) << "the stand-in never saw the first push";
    return i ? proxy->snapshot()[*i]["json"]["SetRxFrequency"]["freq"].get<std::uint64_t>() : 0;
  }
};

}  // namespace

TEST_F(RemoteWindow, ConnectTuneLoseAndGetItBack) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_TRUE(rig.app->session.remote_session != nullptr);
  // The status bar names the remote radio by its address and the proxy it is reached through.
  EXPECT_EQ(connection_label(rig.app->session), fmt::format("127.0.0.1:1024 via http://127.0.0.1:{}/", port));
  // The keyer controls now reach the session's local keyer.
  ASSERT_NE(rig.app->session.local_keyer, nullptr);
  EXPECT_TRUE(rig.app->session.local_keyer->command_tx.try_send(keyer_cmd::SetEnabled{true}).ok());
  ASSERT_TRUE(rig.app->session.radio_tx.has_value());
  ASSERT_TRUE(rig.app->session.radio_tx->commands.try_send(types::RadioCommand(types::cmd::SetRxFrequency{0, 7'050'000})).ok());
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) { return j.value("t", "") == "cmd"; }));
  // The receive passband reaches the session's microphone path each frame.
  rig.app->settings.view.filter_low = 300;
  rig.app->settings.view.filter_high = 2700;
  rig.frame();
  auto* remote = dynamic_cast<ProxyRemoteSession*>(rig.app->session.remote_session.get());
  ASSERT_NE(remote, nullptr);
  const proxy_client::MicPassband band = remote->session()->mic_passband()->load();
  EXPECT_EQ(band.low, 300);
  EXPECT_EQ(band.high, 2700);
  EXPECT_EQ(band.pitch, rig.app->settings.view.cw_pitch);
  // A changed configuration is sent to the running session.
  rig.app->settings.proxy_config.link.rate = 20;
  rig.frame();
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) {
    const std::string text = j.value("text", "");
    return j.value("t", "") == "line" && text.starts_with("proxy:config:") && text.find("rate=20") != std::string::npos;
  }));

  proxy->kill_now();
  ASSERT_TRUE(eventually(
      [&] {
        rig.frame();
        const auto& t = rig.app->session.status_text;
        return t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ");
      },
      60s));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->session.connection));
  EXPECT_FALSE(rig.app->session.status->snapshot().connected);
  EXPECT_EQ(rig.app->session.local_keyer, nullptr);

  proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{port});
  rig.clock += 2100ms;  // past the first delay, which is at most 2 s
  log::CaptureSink cap("info");
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_TRUE(cap.contains("Proxy reconnect attempt 1 → "));
  EXPECT_TRUE(cap.contains("Proxy reconnect succeeded"));
  EXPECT_FALSE(rig.app->session.status_text.has_value());
  EXPECT_EQ(rig.app->session.pending_connect.attempts, 0u);
}

// Hamlib's rigctl tunes a remote radio through the console like a local one.
TEST_F(RemoteWindow, RigctldRequestsReachTheRemoteRadio) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  const std::uint16_t rigctld = free_loopback_port();
  rig.app->settings.rigctl_enabled = true;
  rig.app->settings.rigctl_port_text = fmt::format("{}", rigctld);
  rig.app->update_rigctl_server();
  ASSERT_TRUE(rig.app->rigctl.server);
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  ASSERT_TRUE(rig.app->rigctl.radio->current().has_value());

  std::string out;
  int status = -1;
  std::atomic<bool> done{false};
  std::thread client([&] {
    out = run_rigctl({"-m", "2", "-r", fmt::format("127.0.0.1:{}", rigctld), "F", "14100000", "f"}, &status);
    done = true;
  });
  // The window keeps drawing meanwhile, as it would.
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return done.load();
  }, 60s));
  client.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "14100000\n");
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) {
    if (j.value("t", "") != "cmd") return false;
    const std::string cmd = j.at("json").dump();
    return cmd.find("SetRxFrequency") != std::string::npos && cmd.find("14100000") != std::string::npos;
  })) << "the proxy never saw the frequency";
  // Once the link is gone, requests reach no radio.
  rig.app->disconnect();
  EXPECT_FALSE(rig.app->rigctl.radio->current().has_value());
}

TEST_F(RemoteWindow, ARefusedOfferShowsWhyAndDisconnectDiscardsALateStart) {
  proxy->tell("offerstatus:404");
  log::CaptureSink errors("error");
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return errors.contains("proxy Session::connect failed: signaling: proxy returned HTTP 404");
  }));
  // The operator's own connect failed at its start: it ends there, with its reason shown.
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return !rig.app->session.pending_connect.target.has_value();
  }));
  EXPECT_FALSE(rig.app->session.pending_connect.pending);
  ASSERT_TRUE(rig.app->session.status_text.has_value());
  EXPECT_EQ(*rig.app->session.status_text, "proxy connect: signaling: proxy returned HTTP 404");

  proxy->tell("offerstatus:200");
  log::CaptureSink info("info");
  rig.app->connect_selected_device(proxied());
  rig.app->disconnect();  // before the start can complete
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return info.contains("Discarding completed reconnect — operator disconnected mid-flight");
  }));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->session.connection));
}

// A proxy that is back but refuses every offer (an expired token, another operator on it): the
// countdown goes on saying why, frame after frame, until an attempt gets through.
TEST_F(RemoteWindow, AReconnectThatIsRefusedKeepsSayingWhy) {
  // The first attempt of a reconnect cycle is counted down, with no failure told yet.
  const auto a_fresh_cycle_starts = [&] {
    ASSERT_TRUE(eventually([&] {
      rig.frame();
      const auto& t = rig.app->session.status_text;
      return t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ");
    }, 60s));
    EXPECT_EQ(rig.app->session.status_text->find("Last attempt"), std::string::npos) << *rig.app->session.status_text;
  };
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  proxy->kill_now();
  ASSERT_NO_FATAL_FAILURE(a_fresh_cycle_starts());
  proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{port});
  proxy->tell("offerstatus:403");
  rig.clock += 2100ms;
  const std::string why = " Last attempt failed: proxy connect: signaling: proxy returned HTTP 403";
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->session.pending_connect.attempts == 2 && rig.app->session.pending_connect.pending;
  }, 60s));
  for (int i = 0; i < 30; ++i) {
    rig.frame();
    const auto& t = rig.app->session.status_text;
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->starts_with("Connection lost. Reconnecting (attempt 2, next in ")) << *t;
    EXPECT_TRUE(t->ends_with(why)) << *t;
    std::this_thread::sleep_for(10ms);
  }

  proxy->tell("offerstatus:200");
  rig.clock += 4100ms;  // past the second delay, at most 4 s
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_FALSE(rig.app->session.status_text.has_value()) << *rig.app->session.status_text;
  EXPECT_FALSE(rig.app->session.pending_connect.last_failure.has_value());
  // A later loss starts a new cycle, with nothing left of the old one's failure.
  proxy->kill_now();
  ASSERT_NO_FATAL_FAILURE(a_fresh_cycle_starts());
}

TEST_F(RemoteWindow, TheStandInRadioReachesThePanadapterTheChosenCardAndTheRecorder) {
  // The radio's own settings, chosen before it connects.
  const protocol::GenericDevice d = proxied();
  rig.app->settings.connect(radio_key(d.mac, d.addr, d.proxy_url));
  rig.app->settings.audio_output_device = "Chosen";
  rig.app->settings.view.out_of_phase = true;
  rig.frame();
  rig.app->connect_selected_device(d);
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));

  // The stand-in's spectrum: noise with its peak three quarters across.
  const ui::spectrum::SpectrumView& view = *rig.app->panadapter.spectrum;
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return view.latest.size() >= 64;
  }));
  std::vector<float> row = view.latest;
  const auto peak = std::max_element(row.begin(), row.end());
  const double at = static_cast<double>(peak - row.begin()) / static_cast<double>(row.size());
  EXPECT_NEAR(at, 0.75, 0.02);
  std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(row.size() / 2), row.end());
  EXPECT_GT(*std::max_element(view.latest.begin(), view.latest.end()) - row[row.size() / 2], 40.0f);

  // A tune from the window comes back as the radio's state, once the radio has answered the
  // window's first push (its echoes would undo an earlier tune).
  const std::uint64_t pushed = first_pushed_frequency();
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->frame_state.display.rx_frequency == pushed;
  })) << rig.app->frame_state.display.rx_frequency << " " << pushed << " " << rig.app->settings.view.frequency;
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) rig.frame();
  ASSERT_NE(pushed, 7'050'000u);
  // As the frequency controls tune: the view, and the command through the window's sink.
  rig.app->settings.view.frequency = 7'050'000;
  rig.app->command_sink()->route_radio_command(types::cmd::SetRxFrequency{0, 7'050'000});
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->frame_state.display.rx_frequency == 7'050'000;
  }));
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) {
    return j.value("t", "") == "cmd" && j["json"] == nlohmann::json::parse(R"({"SetRxFrequency":{"rx":0,"freq":7050000}})");
  }));

  // The tone plays on the card chosen in the settings, out of phase on the right.
  const std::vector<float> stereo = played(*chosen, 4800);
  ASSERT_GE(stereo.size(), 2u * 4800);
  std::vector<float> left(stereo.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = stereo[2 * i];
    ASSERT_NEAR(stereo[2 * i + 1], -stereo[2 * i], 1e-5) << i;
  }
  EXPECT_NEAR(tone_hz(left), kToneHz, 5.0);
  EXPECT_EQ(card->output_stream, nullptr) << "the system default was opened instead";

  // The recorder hears the remote audio as it hears a local radio's.
  auto sink = rig.app->command_sink();
  sink->start_rx_recording();
  rig.frame();
  ASSERT_TRUE(rig.app->recorder_frame.rx_recording);
  const auto path = rig.app->recorder_frame.rx_recording->path();
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->recorder_frame.recorded_seconds >= 1.0;
  }));
  sink->stop_rx_recording();
  rig.frame();
  auto wav = audio::load_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_GE(wav->samples.size(), 24'000u);
  EXPECT_NEAR(tone_hz(std::span<const float>(wav->samples).subspan(4800)), kToneHz, 5.0);

  // A voice message recorded here takes the microphone that the session sends.
  sink->start_voice_message_capture(1);
  rig.frame();
  ASSERT_TRUE(eventually([&] { return card->input_stream != nullptr; }));
  ASSERT_TRUE(eventually([&] {
    card->input_stream->feed(std::vector<float>(960, 0.25f));
    rig.frame();
    return rig.app->recorder_frame.local_buffer.size() >= 9600;
  }));
  sink->stop_voice_message_capture();
  rig.frame();
  EXPECT_TRUE(rig.app->recorder.voice.present[1]);
}

TEST_F(RemoteWindow, StreamSettingsFromTheSettingsWindowReachTheRunningSession) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  ASSERT_TRUE(proxy->wait_for([](const nlohmann::json& j) { return j.value("t", "") == "config" && j["rate"] == 12; }));
  const std::size_t before = proxy->snapshot().size();
  rig.app->connpanel.show_settings = true;
  rig.frames(2);  // a new window is shown from its second frame
  const auto draw = [&] { rig.frame(); };
  auto click = [&](std::string_view label) {
    ASSERT_TRUE(rig.ui.click(label, [&] {
      ui::FrameContext fc{{}, rig.keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}};
      rig.app->update(fc);
    })) << label;
    draw();
  };
  if (const auto* header = rig.ui.find("Remote proxy"); header == nullptr || !header->selected) click("Remote proxy");
  click("##proxy_rate");
  click("6 Hz");
  EXPECT_EQ(rig.app->settings.proxy_config.link.rate, 6u);
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) { return j.value("t", "") == "config" && j["rate"] == 6; },
                              before));
}

TEST_F(RemoteWindow, TheToneArrivesInEveryCodecTheSessionAsksFor) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  const std::pair<proxy_protocol::ProxyAudioCodec, const char*> codecs[] = {
      {proxy_protocol::ProxyAudioCodec::Pcm, "pcm"},
      {proxy_protocol::ProxyAudioCodec::Ulaw, "ulaw"},
      {proxy_protocol::ProxyAudioCodec::Opus64, "opus64"},
      {proxy_protocol::ProxyAudioCodec::AdaptivePcm, "adaptive"},
  };
  for (const auto& [codec, word] : codecs) {
    const std::size_t before = proxy->snapshot().size();
    rig.app->settings.proxy_config.link.codec = codec;
    rig.frame();
    ASSERT_TRUE(proxy->wait_for(
        [w = std::string(word)](const nlohmann::json& j) { return j.value("t", "") == "config" && j["codec"] == w; },
        before))
        << word;
    (void)played(*card, 24'000);  // what the ring held from the codec before
    const std::vector<float> stereo = played(*card, 9600);
    ASSERT_GE(stereo.size(), 2u * 9600) << word;
    std::vector<float> left(stereo.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
    EXPECT_NEAR(tone_hz(left), kToneHz, 5.0) << word;
  }
}

namespace {
std::size_t mic_frames(AiortcProxy& proxy) {
  std::size_t n = 0;
  for (const auto& j : proxy.snapshot()) n += j.value("t", "") == "mic";
  return n;
}
}  // namespace

// The microphone reaches the proxy only while the console transmits; the whole receive state
// carries the frequency tuned to, not the session's first one; a lost link takes the red TX
// with it.
TEST_F(RemoteWindow, TheMicrophoneOnlyWhileKeyedTheCurrentFrequencyAndNoTxAfterTheLink) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  const std::uint64_t pushed = first_pushed_frequency();
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->frame_state.display.rx_frequency == pushed;
  })) << rig.app->frame_state.display.rx_frequency << " " << pushed << " " << rig.app->settings.view.frequency;
  ASSERT_TRUE(eventually([&] { return card->input_stream != nullptr; }));
  auto speak = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      card->input_stream->feed(std::vector<float>(960, 0.25f));
      rig.frame();
      std::this_thread::sleep_for(20ms);
    }
  };
  speak(25);
  EXPECT_EQ(mic_frames(*proxy), 0u) << "the room went out unkeyed";
  rig.app->settings.view.ptt = true;
  rig.app->command_sink()->route_radio_command(types::cmd::SetPtt{true});
  ASSERT_TRUE(eventually([&] {
    speak(1);
    return mic_frames(*proxy) >= 5;
  }));
  rig.app->settings.view.ptt = false;
  rig.app->command_sink()->route_radio_command(types::cmd::SetPtt{false});
  rig.frame();
  // What was on its way when the key went up arrives; then nothing more does.
  std::size_t released = mic_frames(*proxy);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = mic_frames(*proxy);
    if (now == released) break;
    released = now;
  }
  speak(25);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mic_frames(*proxy), released) << "the room went out after the release";

  // Tuned, then the mode changed: the receive state sent carries the new frequency.
  rig.app->settings.view.frequency = 14'203'000;
  rig.app->command_sink()->route_radio_command(types::cmd::SetRxFrequency{0, 14'203'000});
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->frame_state.display.rx_frequency == 14'203'000;
  }));
  // The stand-in's mode and passband reports follow its frequency report: a mode set in the
  // window before they land would be taken back by them.
  for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) rig.frame();
  const std::size_t before = proxy->snapshot().size();
  rig.app->settings.view.mode = types::Mode::LSB;
  // The whole state goes on the third frame of the difference.
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    const auto reports = proxy->snapshot();
    for (std::size_t i = before; i < reports.size(); ++i) {
      const nlohmann::json& j = reports[i];
      if (j.value("t", "") == "cmd" && j["json"].contains("ApplyRxState"))
        return j["json"]["ApplyRxState"]["state"]["frequency"] == 14'203'000;
    }
    return false;
  }));
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) rig.frame();
  EXPECT_EQ(rig.app->frame_state.display.rx_frequency, 14'203'000u) << "the proxy was sent back";

  // Keyed from the window when the proxy dies.
  rig.app->settings.view.ptt = true;
  rig.app->command_sink()->route_radio_command(types::cmd::SetPtt{true});
  rig.frame();
  proxy->kill_now();
  ASSERT_TRUE(eventually(
      [&] {
        rig.frame();
        const auto& t = rig.app->session.status_text;
        return t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ");
      },
      60s));
  EXPECT_FALSE(rig.app->settings.view.ptt);
  EXPECT_FALSE(rig.app->session.mic_gate->load());
}

// A reconnect still on its way when the operator starts the emulator: when it completes it is
// closed, and keying the emulator sends the room to neither; the countdown goes at once.
TEST_F(RemoteWindow, AReconnectCompletingUnderAnotherRadioIsClosedAndNeverHearsTheRoom) {
  log::CaptureSink info("info");
  const protocol::GenericDevice d = proxied();
  const RemoteTarget target = types::remote_target::Direct{d.proxy_url, d.addr};
  // As the reconnect timer starts attempt 1 after a lost link.
  rig.app->session.pending_connect.set(target);
  rig.app->session.pending_connect.attempts = 1;
  rig.app->session.status_text = "Connection lost. Reconnecting (attempt 1, next in 0s)...";
  start_proxy_session(*rig.app, target);
  rig.frames(2);  // the button found, then clicked: well before the start can complete
  ASSERT_TRUE(rig.ui.click("Emulator (Off)", rig.drawer()));
  ASSERT_TRUE(std::holds_alternative<NetworkConnection>(rig.app->session.connection));
  EXPECT_FALSE(rig.app->session.status_text.has_value()) << "the countdown stayed";

  ASSERT_TRUE(eventually(
      [&] {
        // Keyed on the emulator: the radio's own reports may take a key the window set back.
        rig.app->settings.view.ptt = true;
        rig.app->settings.view.vox_enabled = true;
        rig.frame();
        if (info.contains("Discarding completed reconnect")) return true;
        if (card->input_stream != nullptr) card->input_stream->feed(std::vector<float>(960, 0.25f));
        std::this_thread::sleep_for(20ms);
        return false;
      },
      60s))
      << "the completed start was kept";
  EXPECT_FALSE(rig.app->session.mic_gate->load()) << "the remote microphone opened for another radio";
  EXPECT_TRUE(proxy->wait_for([](const nlohmann::json& j) { return j.value("t", "") == "channel closed"; }, 0, 60s))
      << "the proxy's session stayed open";
  EXPECT_EQ(mic_frames(*proxy), 0u) << "the room went to the proxy";
  EXPECT_TRUE(std::holds_alternative<NetworkConnection>(rig.app->session.connection));
  EXPECT_EQ(rig.app->session.remote_session, nullptr);
  rig.app->settings.view.ptt = false;
  rig.app->settings.view.vox_enabled = false;
  rig.frame();
}

// Connect pressed again while the first start is still being handed over: the window keeps the
// newer session, whose queues it reads, and closes the older one.
TEST_F(RemoteWindow, OfTwoStartsTheNewerIsKeptAndTheOlderClosed) {
  rig.app->connect_selected_device(proxied());
  // The first start's remote playback runs: it is handed over next, before any frame.
  ASSERT_TRUE(eventually([&] { return card->output_stream != nullptr; }, 60s));
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  auto closed = [](int n) {
    return [n](const nlohmann::json& j) { return j.value("t", "") == "channel closed" && j.value("n", -1) == n; };
  };
  EXPECT_TRUE(eventually(
      [&] {
        rig.frame();
        const auto reports = proxy->snapshot();
        return std::any_of(reports.begin(), reports.end(), closed(0));
      },
      60s))
      << "the older session stayed open";
  rig.frames(3);
  const auto reports = proxy->snapshot();
  EXPECT_TRUE(std::none_of(reports.begin(), reports.end(), closed(1))) << "the newer session was closed";
  EXPECT_TRUE(std::holds_alternative<RemoteConnection>(rig.app->session.connection));
}

// A session that starts in CW: the local keyer keys the first macro without the mode being
// picked again.
TEST_F(RemoteWindow, ASessionThatStartsInCwKeysItsFirstMacro) {
  ASSERT_NO_FATAL_FAILURE(connect_in_cw());
  rig.app->command_sink()->route_radio_command(types::cmd::SendCwMacro{0});
  EXPECT_TRUE(proxy->wait_for(key_down_line()));
}

// The TX button stops a macro mid-message; the keyer holds its own PTT through its hang time.
// A macro sent within it goes out keyed, with the radio's PTT raised again after the release.
TEST_F(RemoteWindow, AMacroSentAfterTheTxButtonStoppedOneGoesOutKeyed) {
  rig.app->settings.view.keyer_config.hang_time_ms = 3000;  // the second macro comes well within it
  ASSERT_NO_FATAL_FAILURE(connect_in_cw());
  const std::size_t from = proxy->snapshot().size();
  const auto sink = rig.app->command_sink();
  sink->route_radio_command(types::cmd::SendCwMacro{0});
  ASSERT_TRUE(proxy->wait_for(ptt_line(true), from).has_value());
  ASSERT_TRUE(proxy->wait_for(key_down_line(), from).has_value());

  sink->set_ptt(false);
  sink->route_radio_command(types::cmd::SendCwMacro{0});
  const auto released = proxy->wait_for(ptt_line(false), from);
  ASSERT_TRUE(released.has_value());
  const auto again = proxy->wait_for(ptt_line(true), *released + 1, 15s);
  ASSERT_TRUE(again.has_value()) << "the second macro was keyed into a transmitter left off";
  EXPECT_TRUE(proxy->wait_for(key_down_line(), *again + 1).has_value());
}

// The TX button ends an over the paddle keyed; the keyer holds its own PTT through its hang time.
// A press within it goes out keyed, with the radio's PTT raised again after the release.
TEST_F(RemoteWindow, APaddlePressedAfterTheTxButtonStoppedTheOverGoesOutKeyed) {
  rig.app->settings.view.keyer_config.hang_time_ms = 3000;  // the second press comes well within it
  ASSERT_NO_FATAL_FAILURE(connect_in_cw());
  using PE = types::PaddleEvent;
  const std::size_t from = proxy->snapshot().size();
  const auto sink = rig.app->command_sink();
  sink->route_radio_command(types::cmd::KeyerPaddleEvent{PE::DitDown});
  ASSERT_TRUE(proxy->wait_for(ptt_line(true), from).has_value());
  ASSERT_TRUE(proxy->wait_for(key_down_line(), from).has_value());
  sink->route_radio_command(types::cmd::KeyerPaddleEvent{PE::DitUp});

  sink->set_ptt(false);
  const auto released = proxy->wait_for(ptt_line(false), from);
  ASSERT_TRUE(released.has_value());
  sink->route_radio_command(types::cmd::KeyerPaddleEvent{PE::DitDown});
  // Held until both are in: the key lines travel apart from the commands, in either order.
  const auto again = proxy->wait_for(ptt_line(true), *released + 1, 15s);
  const auto keyed = proxy->wait_for(key_down_line(), *released + 1);
  sink->route_radio_command(types::cmd::KeyerPaddleEvent{PE::DitUp});
  EXPECT_TRUE(again.has_value()) << "the press was keyed into a transmitter left off";
  EXPECT_TRUE(keyed.has_value());
}

// Practice ticked while a message is on the air: the radio's PTT drops at once, not at the end
// of the keyer's (long) hang time, and the rest of the message keys only the sidetone.
TEST_F(RemoteWindow, PracticeTickedMidMessageDropsTheRadiosPttAtOnce) {
  rig.app->settings.view.keyer_config.hang_time_ms = 30'000;
  ASSERT_NO_FATAL_FAILURE(connect_in_cw());
  const std::size_t from = proxy->snapshot().size();
  const auto sink = rig.app->command_sink();
  sink->route_radio_command(types::cmd::SendCwText{"TEST TEST TEST TEST"});  // some 6 s at 18 WPM
  ASSERT_TRUE(proxy->wait_for(ptt_line(true), from).has_value());
  ASSERT_TRUE(proxy->wait_for(is_key_down_line, from).has_value());
  sink->route_radio_command(types::cmd::SetKeyerPractice{true});
  const auto released = proxy->wait_for(ptt_line(false), from, 10s);
  ASSERT_TRUE(released.has_value()) << "the radio stays keyed until the hang time ends";
  // The CW lines travel apart from the commands: one sent before the release may land after it.
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = proxy->snapshot().size();
  std::this_thread::sleep_for(1s);  // several more elements of the message
  const auto reports = proxy->snapshot();
  EXPECT_TRUE(std::none_of(reports.begin() + static_cast<std::ptrdiff_t>(settled), reports.end(), is_key_down_line))
      << "the message went on keying the radio";
}

// The left channel's power at `hz` through a Hann window.
double power_at(std::span<const float> stereo, double hz) {
  const std::size_t n = stereo.size() / 2;
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / 48'000.0;
    re += stereo[2 * i] * w * std::cos(phase);
    im -= stereo[2 * i] * w * std::sin(phase);
  }
  return re * re + im * im;
}

// A pitch and a speed set while the session runs, as the pitch field and the speed key send them
// (to the radio alone), are what the operator hears from the sidetone and what keys the radio.
TEST_F(RemoteWindow, APitchAndSpeedSetDuringTheSessionAreHeardAndKeyed) {
  viewmodel::ViewState& v = rig.app->settings.view;
  v.cw_pitch = 600;
  v.keyer_config.speed_wpm = 18;
  ASSERT_NO_FATAL_FAILURE(connect_in_cw());
  v.cw_pitch = 1000;
  rig.app->command_sink()->route_radio_command(types::cmd::SetCwPitch{1000});
  v.keyer_config.speed_wpm = 30;
  rig.app->command_sink()->route_radio_command(types::cmd::SetKeyerSpeed{30});
  rig.frames(3);
  const std::size_t from = proxy->snapshot().size();
  rig.app->command_sink()->route_radio_command(types::cmd::SendCwText{"TTTTTTTT"});
  // A dah at 30 WPM is 120 ms (200 ms at 18): the first key-up's stamp.
  const auto up = proxy->wait_for(
      [&](const nlohmann::json& j) {
        rig.frame();
        const std::string text = j.value("text", "");
        return j.value("t", "") == "line" && text.starts_with("cw:") && text.ends_with(":up");
      },
      from);
  ASSERT_TRUE(up.has_value());
  const std::string line = proxy->snapshot()[*up]["text"].get<std::string>();
  const int ms = std::stoi(line.substr(3));
  EXPECT_NEAR(ms, 120, 2) << line;
  // Half a second of the keying as the sound card plays it: the sidetone at 1000 Hz, beside the
  // radio's own 700 Hz tone.
  const std::vector<float> heard = played(*card, 24'000);
  const double at_pitch = power_at(heard, 1000.0), at_start = power_at(heard, 600.0);
  EXPECT_GT(at_pitch, 100.0 * at_start) << "1000 Hz: " << at_pitch << ", 600 Hz: " << at_start;
}

// The sidetone of a session's keyer starts at the window's CW pitch, not at the pitch the stored
// keyer settings last carried.
TEST_F(RemoteWindow, ASessionsKeyerStartsAtTheWindowsPitch) {
  viewmodel::ViewState& v = rig.app->settings.view;
  v.cw_pitch = 750;
  v.keyer_config.sidetone_freq = 600;
  std::optional<types::KeyerConfig> started;
  rig.app->services.adjust_remote_start = [&, lan = rig.app->services.adjust_remote_start](ProxySessionInputs& in) {
    lan(in);
    started = in.keyer;
  };
  // No broker listens there: the attempt ends at once.
  const RemoteTarget hub =
      types::remote_target::Hub{fmt::format("ws://127.0.0.1:{}", free_loopback_port()), "p1", std::nullopt, "127.0.0.1:1024"};
  start_proxy_session(*rig.app, hub);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->sidetone_freq, 750u);
  EXPECT_EQ(started->speed_wpm, v.keyer_config.speed_wpm);
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    const auto& t = rig.app->session.status_text;
    return t && t->starts_with("proxy connect: ");
  }));
}

// A connect that fails at its start says why and ends: no spinner, no attempts after it.
TEST_F(RemoteWindow, AStartThatFailsSaysWhyAndEndsTheAttempt) {
  log::CaptureSink info("info");
  // No broker listens there: the hub connect fails at once.
  const RemoteTarget hub =
      types::remote_target::Hub{fmt::format("ws://127.0.0.1:{}", free_loopback_port()), "p1", std::nullopt, "127.0.0.1:1024"};
  rig.app->session.pending_connect.set(hub);
  start_proxy_session(*rig.app, hub);
  auto shows = [&](std::string_view prefix) {
    const auto& t = rig.app->session.status_text;
    return t && t->starts_with(prefix);
  };
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return shows("proxy connect: hub signaling: ");
  }));
  rig.frames(3);
  EXPECT_TRUE(shows("proxy connect: hub signaling: ")) << *rig.app->session.status_text;
  EXPECT_FALSE(rig.app->session.pending_connect.target.has_value()) << "still connecting";
  EXPECT_FALSE(rig.app->session.connecting);
  rig.clock += 60s;
  rig.frames(3);
  EXPECT_FALSE(info.contains("Proxy reconnect attempt"));

  // The remote playback cannot start: the session ends as not connected, with the reason.
  host->default_output = nullptr;
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually(
      [&] {
        rig.frame();
        return shows("audio start: ");
      },
      60s));
  rig.frames(3);
  EXPECT_TRUE(shows("audio start: ")) << *rig.app->session.status_text;
  EXPECT_FALSE(rig.app->session.status->snapshot().connected);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->session.connection));
  EXPECT_FALSE(rig.app->session.pending_connect.target.has_value());
}

// Hostile reports: what a proxy says the radio holds is held to the window's own ranges before
// the window keeps it, saves it or sends it back.
TEST(RemoteReports, AProxysStateIsHeldToTheWindowsRangesBeforeItIsKept) {
  FrameRig rig;
  rig.open_session();
  rig.frame();  // the opening push
  rig.app->session.connection = RemoteConnection{};
  log::CaptureSink warn("warn");
  const viewmodel::ViewState& v = rig.app->settings.view;
  const double ratio = v.compressor_ratio;
  const float decay = v.agc_decay_ms;
  types::TxState tx = ui::controls::control_snapshot(v).tx;
  tx.mic_gain_db = 1e308;
  tx.compressor_ratio = std::nan("");
  tx.swr_protect_threshold = 1000.0;
  tx.monitor_volume_pct = -5.0f;
  tx.filter_low = std::numeric_limits<std::int32_t>::min();
  tx.filter_high = std::numeric_limits<std::int32_t>::max();
  rig.send(radio::RadioEvent{radio::ev::TxState{tx}});
  types::RxState rx = ui::controls::control_snapshot(v).rx;
  rx.nr_reduction = 1e9;
  rx.agc_decay_ms = std::numeric_limits<float>::infinity();
  rx.cw_pitch = std::numeric_limits<std::uint32_t>::max();
  rig.send(radio::RadioEvent{radio::ev::RxState{std::nullopt, rx}});
  radio::VfoState vfo;
  vfo.rit_hz = 1'000'000;
  rig.send(radio::RadioEvent{radio::ev::VfoChanged{vfo}});
  rig.frame();
  EXPECT_EQ(v.mic_gain_db, types::cmd::SetMicGain::kMax);
  EXPECT_EQ(v.compressor_ratio, ratio);
  EXPECT_EQ(v.swr_protect_threshold, types::cmd::SetSwrProtectionThreshold::kMax);
  EXPECT_EQ(v.monitor_volume_pct, 0.0f);
  EXPECT_EQ(v.nr_reduction, types::cmd::SetNrReduction::kMax);
  EXPECT_EQ(v.agc_decay_ms, decay);
  EXPECT_EQ(v.rit_offset_hz, types::cmd::SetRit::kMaxOffsetHz);
  EXPECT_EQ(v.tx_filter_low, types::cmd::SetTxFilter::kMinEdgeHz);
  EXPECT_EQ(v.tx_filter_high, types::cmd::SetTxFilter::kMaxEdgeHz);
  EXPECT_EQ(v.cw_pitch, types::cmd::SetCwPitch::kMax);
  EXPECT_EQ(warn.count("the proxy's transmit state had values out of range, held: "), 1u);
  EXPECT_TRUE(warn.contains("mic_gain_db, compressor_ratio, swr_protect_threshold, monitor_volume_pct, filter_low, filter_high"));
  EXPECT_TRUE(warn.contains("cw_pitch"));
  EXPECT_EQ(warn.count("the proxy's receive state had values out of range, held: "), 1u);
  EXPECT_TRUE(warn.contains("agc_decay_ms"));
  EXPECT_TRUE(warn.contains("nr_reduction"));
  EXPECT_TRUE(warn.contains("the proxy's VFO report had values out of range, held: rit_hz"));
  // The transmit chain's own levels are held to their commands' ranges as well.
  tx = ui::controls::control_snapshot(v).tx;
  tx.eq_high_db = -99.0;
  tx.compressor_threshold_db = 50.0;
  tx.leveler_max_gain_db = 1e6;
  tx.alc_max_level_db = 30.0;
  rig.send(radio::RadioEvent{radio::ev::TxState{tx}});
  rig.frame();
  EXPECT_EQ(v.eq_high_db, types::cmd::SetEqGains::kMin);
  EXPECT_EQ(v.compressor_threshold_db, types::cmd::SetCompressorThreshold::kMax);
  EXPECT_EQ(v.leveler_max_gain_db, types::cmd::SetLevelerMaxGain::kMax);
  EXPECT_EQ(v.alc_max_level_db, types::cmd::SetAlcMaxLevel::kMax);
  EXPECT_TRUE(warn.contains("eq_high_db, leveler_max_gain_db, compressor_threshold_db, alc_max_level_db"));
  // Nothing out of range goes back: the whole states the window sends are its own.
  rig.frames(4);
  for (const types::RadioCommand& c : rig.sent()) {
    if (const auto* t = c.get_if<types::cmd::ApplyTxState>()) {
      EXPECT_LE(t->value.mic_gain_db, types::cmd::SetMicGain::kMax);
    }
  }
}

// The keyer of a remote session keys here: it must sound the CW pitch and key at the speed the
// window shows, whichever road changed them. A pitch field and the speed keys send commands
// meant for the radio alone (SetCwPitch, SetKeyerSpeed), and the radio's own report moves the
// pitch; a keyer slider's SetKeyerConfig carries both.
TEST(RemoteKeyer, ThePitchAndSpeedTheWindowShowsReachTheLocalKeyer) {
  namespace cmd = types::cmd;
  FrameRig rig(ImVec2(1200, 800));
  viewmodel::ViewState& v = rig.app->settings.view;
  v.mode = types::Mode::CWU;
  v.keyer_enabled = true;
  v.cw_pitch = 700;
  v.keyer_config.sidetone_freq = 600;  // as stored before the pitch was ever sent with it
  rig.open_session();
  rig.frames(3);  // the opening push
  rig.app->session.connection = RemoteConnection{};
  auto [paddle_tx, paddle_rx] = runtime::Channel<types::PaddleEvent>::unbounded();
  auto [keyer_tx, keyer_rx] = runtime::Channel<LocalKeyerCommand>::unbounded();
  rig.app->session.local_keyer = std::make_shared<const LocalKeyerHandle>(LocalKeyerHandle{paddle_tx, keyer_tx});
  // The settings the keyer was last given, or none.
  auto given = [&keyer_rx = keyer_rx]() -> std::optional<types::KeyerConfig> {
    std::optional<types::KeyerConfig> last;
    while (auto c = keyer_rx.try_recv())
      if (const auto* s = std::get_if<keyer_cmd::SetConfig>(&c.value())) last = *s->value;
    return last;
  };
  auto plays = [](std::optional<types::KeyerConfig> c, std::uint32_t hz, std::uint8_t wpm) {
    if (!c) return ::testing::AssertionFailure() << "the keyer was given nothing";
    if (c->sidetone_freq != hz || c->speed_wpm != wpm)
      return ::testing::AssertionFailure() << "the keyer was given " << c->sidetone_freq << " Hz at "
                                           << int(c->speed_wpm) << " WPM";
    return ::testing::AssertionSuccess();
  };
  auto radio_got = [&](auto want) {
    const std::vector<types::RadioCommand> sent = rig.sent();
    return std::any_of(sent.begin(), sent.end(), [&](const types::RadioCommand& c) { return c == types::RadioCommand{want}; });
  };
  const std::uint8_t wpm = v.keyer_config.speed_wpm;
  rig.frame();
  EXPECT_TRUE(plays(given(), 700, wpm)) << "as the keyer took over";
  rig.frames(2);
  EXPECT_FALSE(given()) << "nothing changed: nothing is sent again";

  // The Filter tab's pitch field.
  v.settings_tab = static_cast<std::uint8_t>(ui::side_panel::SidePanelTab::Filter);
  rig.frames(2);
  ASSERT_TRUE(rig.scroll_into_view("##side_cw_pitch"));
  ASSERT_TRUE(rig.ui.type_into("##side_cw_pitch", "850", rig.drawer()));
  rig.frame();
  EXPECT_EQ(v.cw_pitch, 850u);
  EXPECT_TRUE(radio_got(cmd::SetCwPitch{850}));
  EXPECT_TRUE(plays(given(), 850, wpm));

  // The speed key ("." is one WPM faster).
  rig.tap_key(GLFW_KEY_PERIOD);
  EXPECT_EQ(v.keyer_config.speed_wpm, wpm + 1);
  EXPECT_TRUE(radio_got(cmd::SetKeyerSpeed{static_cast<std::uint8_t>(wpm + 1)}));
  EXPECT_TRUE(plays(given(), 850, wpm + 1));

  // The radio reports another pitch (its own panel, another program): the window shows it.
  types::RxState rx = ui::controls::control_snapshot(v).rx;
  rx.cw_pitch = 550;
  rig.send(radio::RadioEvent{radio::ev::RxState{std::nullopt, rx}});
  rig.frame();
  EXPECT_EQ(v.cw_pitch, 550u);
  EXPECT_TRUE(plays(given(), 550, wpm + 1));

  // Once the session's keyer is gone there is nothing to give.
  rig.app->session.local_keyer.reset();
  v.cw_pitch = 600;
  rig.frame();
  EXPECT_FALSE(given());
}
