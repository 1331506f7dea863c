// Remote radios in the record's frames against the aiortc proxy stand-in on loopback: connect,
// tune, lose the link (the stand-in killed), count down, get it back (restarted on its port),
// and a start completing after the operator's disconnect; the stand-in's state, spectrum and
// tone reaching the window, the chosen sound card and the recorder; the settings window's
// stream settings reaching the running session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "support/tone.hpp"
#include "aiortc_peer.hpp"
#include "fake_host.hpp"
#include "frame_support.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"
#include "tamrix/types/command.hpp"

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
  const std::uint16_t port = free_loopback_port();
  std::unique_ptr<AiortcProxy> proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{port});
  FrameRig rig{[this](AppHarness&, AppServices& s) {
    s.remote = std::make_shared<AvailableRemote>();
    s.audio_host = host;
  }};

  void SetUp() override {
    set_remote_start_adjuster([](ProxySessionInputs& in) {
      in.lan_ice_servers = {};
      in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.session_options.keepalive_period = 200ms;
      in.session_options.pong_silence_limit = 1500ms;
    });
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
    set_remote_start_adjuster({});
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
};

}  // namespace

TEST_F(RemoteWindow, ConnectTuneLoseAndGetItBack) {
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] { return remote_up(); }, 60s));
  EXPECT_TRUE(rig.app->session.remote_session != nullptr);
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

TEST_F(RemoteWindow, ARefusedOfferShowsWhyAndDisconnectDiscardsALateStart) {
  proxy->tell("offerstatus:404");
  log::CaptureSink errors("error");
  rig.app->connect_selected_device(proxied());
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return errors.contains("proxy Session::connect failed: signaling: proxy returned HTTP 404");
  }));
  // The failure counts as a lost link: the next attempt is scheduled.
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->session.pending_connect.pending;
  }));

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
  const std::uint64_t pushed = rig.app->settings.view.frequency;
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return rig.app->frame_state.display.rx_frequency == pushed;
  }));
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
