// A radio behind a proxy on the LAN, end to end on the real window: "Local proxy", discovery at
// the proxy stand-in (python3-aiortc on loopback), Connect; the panadapter shows the stand-in's
// noise with its peak (by the pixels of the screen, kept as a test artefact), its tone plays on
// the fake sound card, and a click-to-tune comes back as the radio's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cmath>
#include <span>

#include "support/tone.hpp"
#include "aiortc_peer.hpp"
#include "console_harness.hpp"
#include "fake_host.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/remote_session.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
using proxy_client::test::AiortcProxy;

constexpr double kToneHz = 700.0;  // the stand-in's
constexpr int kDrawnBound = 300;

using tamrix::gui::testing::tone_hz;

// The brightness of each column of `p`, summed over its height.
std::vector<double> column_brightness(const Pixels& p) {
  std::vector<double> out(static_cast<std::size_t>(p.width), 0.0);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const auto c = p.at(x, y);
      out[static_cast<std::size_t>(x)] += c[0] + c[1] + c[2];
    }
  return out;
}

TEST(RemoteEndToEnd, LocalProxySpectrumToneAndTune) {
  ConfigFolder config;
  log::CaptureSink log("info");
  AiortcProxy proxy(AiortcProxy::Http{});
  auto host = std::make_shared<audio::testing::FakeHost>();
  auto card = host->add("card");
  host->default_input = card;
  host->default_output = card;
  {
    Console c(log);
    ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
    App& app = c.app();
    app.services.adjust_remote_start = [host](ProxySessionInputs& in) {
      in.lan_ice_servers = {};
      in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.audio_host = host;
    };
    // Discovery asks the stand-in and probes loopback only.
    app.settings.proxy_config.proxy_url = fmt::format("http://127.0.0.1:{}", proxy.http_port);
    app.settings.custom_ip = "127.0.0.1";
    ASSERT_TRUE(c.click("Local proxy"));
    ASSERT_TRUE(c.click("Discover at IP"));
    ASSERT_TRUE(c.frames_until([&] { return !app.frame_state.discovery.devices.empty(); })) << dump(log);
    ASSERT_TRUE(c.click("Connect"));
    ASSERT_TRUE(c.frames_until([&] {
      return std::holds_alternative<RemoteConnection>(app.session.connection) && app.session.status->snapshot().connected;
    })) << dump(log);

    // The panadapter: the peak's columns (three quarters across) stand out of the noise.
    ASSERT_TRUE(c.frames_until([&] { return c.items().find("spec_swipe_tune") != nullptr; }, kDrawnBound));
    const Rect area = c.items().find("spec_swipe_tune")->rect;
    const float half = area.height() / 2;
    const Rect pan{area.min, {area.max.x, area.min.y + half}};
    double peak = 0.0, floor = 0.0;
    EXPECT_TRUE(c.frames_until([&] {
      const std::vector<double> cols = column_brightness(c.frame_and_read(pan));
      if (cols.size() < 100) return false;
      const std::size_t at = cols.size() * 3 / 4;
      peak = *std::max_element(cols.begin() + static_cast<std::ptrdiff_t>(at - 4),
                               cols.begin() + static_cast<std::ptrdiff_t>(at + 5));
      std::vector<double> left(cols.begin() + static_cast<std::ptrdiff_t>(cols.size() / 10),
                               cols.begin() + static_cast<std::ptrdiff_t>(cols.size() / 2));
      std::nth_element(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(left.size() / 2), left.end());
      floor = left[left.size() / 2];
      return peak > 1.5 * floor + 255.0 * 3 * 10;  // at least ten full-white pixels' worth more
    })) << "peak column " << peak << ", noise columns " << floor << "; view at " << app.panadapter.spectrum->center_hz
        << " with " << app.panadapter.spectrum->latest.size() << " bins; the stand-in was told: " << [&] {
             std::string out;
             for (const auto& j : proxy.snapshot())
               if (j.value("t", "") == "cmd" && (j["json"].contains("SetRxFrequency") || j["json"].contains("ApplyRxState")))
                 out += j["json"].dump().substr(0, 80) + "\n";
             return out;
           }();
    const Pixels screen = c.frame_and_read(Rect{{0, 0}, {1200, 800}});
    const auto shot = artifacts() / "remote-e2e.png";
    EXPECT_TRUE(write_png(shot, screen)) << shot;
    std::fprintf(stderr, "screenshot: %s\n", shot.c_str());

    // The tone on the fake card, by its samples.
    std::vector<float> left;
    EXPECT_TRUE(c.frames_until([&] {
      if (card->output_stream == nullptr) return false;
      const std::vector<float> period = card->output_stream->pull(2 * 960);
      const bool sound = std::any_of(period.begin(), period.end(), [](float v) { return std::abs(v) > 0.05f; });
      if (!sound) left.clear();
      for (std::size_t i = 0; sound && i < period.size(); i += 2) left.push_back(period[i]);
      return left.size() >= 4800;
    }));
    EXPECT_NEAR(tone_hz(left), kToneHz, 5.0);

    // Click-to-tune 2 kHz left of the centre: the stand-in takes it and reports it back.
    const ui::spectrum::SpectrumView& view = *app.panadapter.spectrum;
    const double span = view.span_hz;
    const double x = std::round(pan.min.x + pan.width() * (0.5 - 2000.0 / span));
    const std::uint64_t before = app.frame_state.display.rx_frequency;
    ASSERT_TRUE(c.click_at({static_cast<float>(x), pan.min.y + half / 2}));
    const std::uint64_t wanted = app.settings.view.frequency;
    ASSERT_NE(wanted, before);
    EXPECT_TRUE(c.frames_until([&] { return app.frame_state.display.rx_frequency == wanted; }))
        << "the stand-in did not report " << wanted << " Hz";
    EXPECT_TRUE(proxy.wait_for([&](const nlohmann::json& j) {
      const nlohmann::json& c = j.value("json", nlohmann::json::object());
      return j.value("t", "") == "cmd" && ((c.contains("SetRxFrequency") && c["SetRxFrequency"]["freq"] == wanted) ||
                                           (c.contains("ApplyRxState") && c["ApplyRxState"]["state"]["frequency"] == wanted));
    }));
    app.disconnect();
    c.frames_until([&] { return std::holds_alternative<std::monostate>(app.session.connection); }, kDrawnBound);
    c.close();
  }
}

// The link lost and nobody at the window: the countdown and attempt 1 run on the window's own
// wake-ups (the test draws no frame in that time), within the attempt's delay and a second.
TEST(RemoteEndToEnd, ALostLinkIsRetriedOnTimeWithNoInput) {
  ConfigFolder config;
  log::CaptureSink log("info");
  auto proxy = std::make_unique<AiortcProxy>(AiortcProxy::Http{});
  auto host = std::make_shared<audio::testing::FakeHost>();
  auto card = host->add("card");
  host->default_input = card;
  host->default_output = card;
  {
    Console c(log);
    ASSERT_TRUE(c.ok()) << "window, GPU state and XTest pointer are needed";
    App& app = c.app();
    app.services.adjust_remote_start = [host](ProxySessionInputs& in) {
      in.lan_transport = proxy_client::TransportOptions{{"127.0.0.1"}, 10000ms};
      in.audio_host = host;
      in.session_options.keepalive_period = 200ms;
      in.session_options.pong_silence_limit = 1500ms;
    };
    protocol::GenericDevice d;
    d.source = protocol::GenericDevice::Source::Proxy;
    d.proxy_url = fmt::format("http://127.0.0.1:{}/", proxy->http_port);
    d.addr = "127.0.0.1:1024";
    app.connect_selected_device(d);
    ASSERT_TRUE(c.frames_until([&] {
      return std::holds_alternative<RemoteConnection>(app.session.connection) && app.session.status->snapshot().connected;
    })) << dump(log);

    proxy->kill_now();
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> countdown_at, attempt_at;
    std::optional<double> delay_s;
    std::uint64_t frames = 0;
    // The runner draws only the frames the window asks for; a stop behind it for a window that
    // never wakes.
    std::atomic<bool> done{false};
    std::thread stop([&] {
      for (auto until = Clock::now() + 40s; !done && Clock::now() < until;) std::this_thread::sleep_for(50ms);
      c.host().request_close();
      glfwPostEmptyEvent();
    });
    c.host().run([&](ui::FrameContext& f) {
      app.update(f);
      ++frames;
      const auto& t = app.session.status_text;
      if (!countdown_at && t && t->starts_with("Connection lost. Reconnecting (attempt 1, next in ")) {
        countdown_at = Clock::now();
        const auto& slot = app.session.pending_connect;
        if (slot.next_attempt) delay_s = std::chrono::duration<double>(*slot.next_attempt - app.frame_state.now()).count();
      }
      if (countdown_at && !attempt_at && log.contains("Proxy reconnect attempt 1 → ")) {
        attempt_at = Clock::now();
        c.host().request_close();
      }
    });
    done = true;
    stop.join();
    glfwSetWindowShouldClose(c.host().native_window(), GLFW_FALSE);
    ASSERT_TRUE(countdown_at.has_value()) << "the loss never showed; " << frames << " frames\n" << dump(log);
    ASSERT_TRUE(delay_s.has_value());
    ASSERT_TRUE(attempt_at.has_value()) << "attempt 1 never started; " << frames << " frames\n" << dump(log);
    const double took = std::chrono::duration<double>(*attempt_at - *countdown_at).count();
    EXPECT_LE(took, *delay_s + 1.0) << "attempt 1 due in " << *delay_s << " s started after " << took << " s";
    app.disconnect();
    c.close();
  }
}

}  // namespace
}  // namespace tamrix::gui
