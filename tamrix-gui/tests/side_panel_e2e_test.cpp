// The side settings panel end to end in one process: the console's record connected to the
// built-in emulator on loopback, driven through the panel's widgets. What the radio took is read
// back from its state events (mirrored into the rigctld snapshot) and from the emulator's log.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "app_support.hpp"
#include "fake_host.hpp"
#include "frame_support.hpp"
#include "tamrix/audio/voice_message.hpp"
#include "tamrix/audio/wav.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/echo.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/radio/audio_threads.hpp"
#include "tamrix/types/filter.hpp"
#include "fake_udp.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::no_sound_card;
using testing::eventually;
using testing::FrameRig;

struct SideRig;
void settle(SideRig& rig);

struct SideRig : FrameRig {
  // Tall enough that every tab's contents are in view without scrolling the side panel: these
  // tests are about what the controls do; what fits at the window's sizes is the layout test's.
  explicit SideRig(const std::function<void(testing::AppHarness&, AppServices&)>& before = {}) : FrameRig(before) {
    ui.io().DisplaySize = {kWidth, kHeight};
  }
  static constexpr float kWidth = 1200, kHeight = 1600;
  void frame() {
    ui.frame([&] {
      ui::FrameContext fc{{}, keys_down, false, ImVec2(kWidth, kHeight), ui::RepaintHandle{}, &ui.fonts()};
      app->update(fc);
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // The whole label of an item by its "##id" part (or the whole label).
  const ui::testing::ObservedItem* find(std::string_view id) const {
    for (const auto& it : ui.items())
      if (it.label == id || (it.label.size() > id.size() && it.label.ends_with(id))) return &it;
    return nullptr;
  }
  // The item once it lies wholly in the frame, where the previous frame drew it too. Right after
  // a tab switch the strip still has the old tab's height for a frame, so the new tab's controls
  // are drawn where they will not stay (partly below the frame's edge), and a click aimed there
  // lands elsewhere.
  const ui::testing::ObservedItem* laid_out(std::string_view id) {
    std::optional<ui::testing::ObservedItem> before;
    for (int i = 0; i < 10; ++i) {
      const auto* item = find(id);
      if (item != nullptr && before && item->min.x >= 0 && item->min.y >= 0 && item->max.x <= kWidth &&
          item->max.y <= kHeight && item->min.x == before->min.x && item->min.y == before->min.y &&
          item->max.x == before->max.x && item->max.y == before->max.y)
        return item;
      before.reset();
      if (item != nullptr) before = *item;
      frame();
    }
    return nullptr;
  }
  bool click(std::string_view label) {
    const auto* item = laid_out(label);
    if (item == nullptr || !item->enabled) return false;
    ui.mouse_move(item->center());
    ui.mouse_button(0, true);
    frame();
    ui.mouse_button(0, false);
    frame();
    return true;
  }
  bool drag_to_right_end(std::string_view label) {
    const auto* item = laid_out(label);
    if (item == nullptr) return false;
    const ImVec2 from{item->min.x + 2, item->center().y}, to{item->max.x - 2, item->center().y};
    ui.mouse_move(from);
    ui.mouse_button(0, true);
    frame();
    for (float f : {0.25f, 0.5f, 0.75f, 1.0f, 1.0f}) {
      ui.mouse_move({from.x + (to.x - from.x) * f, from.y});
      frame();
    }
    ui.mouse_button(0, false);
    frame();
    return true;
  }
};

// The radio applies whole-state updates at a limited rate: let the last one land before the next
// control is used.
void settle(SideRig& rig) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) rig.frame();
}

TEST(SidePanelEndToEnd, TabsDriveTheEmulatorRadio) {
  log::CaptureSink cap("info");
  const std::uint16_t port = testing::free_loopback_port();
  SideRig rig([&](testing::AppHarness& h, AppServices& s) {
    s.rigctl = rigctl_server_service();
    s.run_options.start_playback = no_sound_card;
    // The rigctld snapshot carries the radio's state events back to the test.
    ProfileSettings p;
    p.inner.mode = types::Mode::USB;
    h.write_settings(testing::rigctld_on_radio("02:10:20:30:40:55", port, p));
  });
  App& app = *rig.app;

  auto started = testing::start_loopback_emulator(rig.h.rt.handle(), 0x55);
  ASSERT_TRUE(started.has_value());
  runtime::TaskHandle<void> emulator = std::move(started->task);
  std::optional<protocol::SocketAddr> address = started->address;
  auto found = rig.h.rt.handle().spawn(protocol::discover_protocol1_at(*address, 2s)).join();
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);
  app.connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.session.status->snapshot().connected && app.rigctl.rig_state != nullptr;
  }));
  rig.frames(10);
  auto state = [&] { return app.rigctl.rig_state->read(); };

  // Filter: a preset other than the current one. The radio reports its starting edges first, so
  // the edges that come back afterwards can only be the preset's.
  const auto presets = types::filter_presets_for_mode(types::Mode::USB, app.settings.view.click_tune_offset);
  ASSERT_TRUE(presets.has_value());
  const types::FilterPresetEntry& wider = (*presets)[types::FilterPreset::F2];
  const std::int32_t start_low = app.settings.view.filter_low, start_high = app.settings.view.filter_high;
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return state().filter_low_hz == start_low && state().filter_high_hz == start_high;
  }, 20s)) << state().filter_low_hz << ".." << state().filter_high_hz << " want " << start_low << ".." << start_high;
  ASSERT_TRUE(start_low != wider.low || start_high != wider.high) << "the preset must change the filter";
  ASSERT_TRUE(rig.click("Filter"));
  ASSERT_TRUE(rig.click("##side_preset1"));
  ASSERT_EQ(app.settings.view.filter_low, wider.low);
  ASSERT_EQ(app.settings.view.filter_high, wider.high);
  // The radio's report of the preset first: a report carries no mark of the commands it follows,
  // so one made before the radio took the NR command but read after the window had sent its
  // whole state would show the old NR, and the next whole state would carry it back.
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return state().filter_low_hz == wider.low && state().filter_high_hz == wider.high;
  }, 20s));

  // DSP-RX: NR and AGC, while the preset's whole state may still wait for the radio's rate limit.
  ASSERT_TRUE(rig.click("DSP-RX"));
  ASSERT_TRUE(rig.click("NR1"));
  ASSERT_TRUE(rig.click("##agc_mode"));
  ASSERT_TRUE(rig.click("Fast"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return state().filter_low_hz == wider.low && state().filter_high_hz == wider.high && state().nr_on &&
           state().agc_mode == types::AgcMode::Fast;
  }, 20s)) << "radio filter " << state().filter_low_hz << ".." << state().filter_high_hz << " want " << wider.low
           << ".." << wider.high << "; view nr " << int(app.settings.view.nr_mode) << " agc "
           << int(app.settings.view.agc_mode) << " radio nr " << state().nr_on << " agc " << int(state().agc_mode);
  // Nor does a whole state the radio held back undo them when it lands.
  settle(rig);
  EXPECT_TRUE(state().filter_low_hz == wider.low && state().filter_high_hz == wider.high && state().nr_on &&
              state().agc_mode == types::AgcMode::Fast)
      << "radio filter " << state().filter_low_hz << ".." << state().filter_high_hz << " nr " << state().nr_on
      << " agc " << int(state().agc_mode);

  // TX-Audio: mic gain to the top of its range.
  ASSERT_TRUE(rig.click("TX-Audio"));
  ASSERT_TRUE(rig.drag_to_right_end("##side_mic_gain"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return std::abs(state().mic_gain_db - 40.0) < 1e-6;
  }, 20s)) << state().mic_gain_db << " view " << app.settings.view.mic_gain_db;

  // Monitor/Rec: received audio is recorded by ReceivedAudioIsRecordedToWav below.
  ASSERT_TRUE(rig.click("Monitor/Rec"));

  // A voice message sent on the air keys the radio, then unkeys it when the clip ends.
  std::vector<float> clip(24'000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.3f * std::sin(2.0 * M_PI * 700.0 * i / 48'000.0);
  audio::start_voice_message(app.recorder.voice, 0, clip, 48'000);
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.main_panels.side_panel.voice_msg_saved[0];
  }, 20s));
  ASSERT_TRUE(rig.click("Send##side_voice0"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return cap.contains("MOX -> true");
  }, 30s));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return cap.contains("MOX -> false") && !app.main_panels.side_panel.voice_msg_sending;
  }, 30s));

  // Repeated until Stop: Stop unkeys it.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (const auto& e : cap.entries()) n += e.message.find(what) != std::string::npos;
    return n;
  };
  const std::size_t keyed = count("MOX -> true"), unkeyed = count("MOX -> false");
  settle(rig);
  ASSERT_TRUE(rig.click("Repeat##side_voice_repeat"));
  ASSERT_TRUE(rig.click("Send##side_voice0"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return count("MOX -> true") > keyed && app.main_panels.side_panel.voice_msg_sending;
  }, 30s));
  settle(rig);  // longer than the clip: still keyed while it repeats
  EXPECT_EQ(count("MOX -> false"), unkeyed);
  ASSERT_TRUE(rig.click("Stop##side_voice_stop"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return count("MOX -> false") > unkeyed;
  }, 30s));

  rig.app.reset();
  emulator.abort();
  (void)emulator.join_for(30s);
}

// A sound card for the radio's own playback thread: each output stream asks for its periods on
// a worker of its own at the card's rate, and its end joins the worker, as the ALSA layer's do.
// It shares nothing with other streams, so a playback restart cannot race it.
class ClockedStream final : public audio::Stream {
 public:
  static constexpr std::size_t kPeriodFrames = 512;

  ClockedStream(audio::StreamConfig config, audio::OutputCallback data, std::atomic<std::size_t>& audible)
      : config_(config), data_(std::move(data)), audible_(audible) {}
  ~ClockedStream() override {
    running_ = false;
    if (worker_.joinable()) worker_.join();
  }
  Result<void, std::string> play() override {
    running_ = true;
    worker_ = std::thread([this] {
      std::vector<float> period(kPeriodFrames * config_.channels);
      const auto step = std::chrono::microseconds(1'000'000 * kPeriodFrames / config_.rate);
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        std::fill(period.begin(), period.end(), 12345.0f);  // what the callback must overwrite
        data_(std::span<float>(period));
        audible_ += static_cast<std::size_t>(
            std::count_if(period.begin(), period.end(), [](float v) { return v != 0.0f && v != 12345.0f; }));
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
    return {};
  }

 private:
  audio::StreamConfig config_;
  audio::OutputCallback data_;
  std::atomic<std::size_t>& audible_;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

class ClockedSpeakers final : public audio::Device {
 public:
  std::string name() const override { return "Speakers"; }
  bool supports_input() const override { return false; }
  bool supports_output() const override { return true; }
  Result<audio::DeviceConfig, std::string> default_input_config() const override { return Err{std::string("no input")}; }
  Result<audio::DeviceConfig, std::string> default_output_config() const override {
    return audio::DeviceConfig{48'000, 2, audio::SampleFormat::F32, {}};
  }
  Result<std::vector<audio::SupportedConfigRange>, std::string> supported_input_configs() const override {
    return std::vector<audio::SupportedConfigRange>{};
  }
  Result<std::vector<audio::SupportedConfigRange>, std::string> supported_output_configs() const override {
    return std::vector<audio::SupportedConfigRange>{audio::testing::range(48'000, 48'000, 2)};
  }
  Result<std::unique_ptr<audio::Stream>, std::string> build_output_stream(const audio::StreamConfig& config,
                                                                        audio::OutputCallback data,
                                                                        audio::ErrorCallback) override {
    if (config.rate != 48'000 || config.channels != 2) return Err{std::string("configuration not supported")};
    return std::unique_ptr<audio::Stream>(std::make_unique<ClockedStream>(config, std::move(data), audible_));
  }
  Result<std::unique_ptr<audio::Stream>, std::string> build_input_stream(const audio::StreamConfig&,
                                                                       audio::InputCallback, audio::ErrorCallback) override {
    return Err{std::string("no input on this card")};
  }

  // Samples of the periods played so far that were not silent.
  std::size_t audible_samples() const { return audible_.load(); }

 private:
  std::atomic<std::size_t> audible_{0};
};

// The radio's own playback thread, on the clocked card.
radio::PlaybackStarter playback_on(std::shared_ptr<audio::Host> host) {
  return [host](std::optional<std::string> device,
                std::shared_ptr<audio::Sidetone> sidetone) -> runtime::Task<radio::PlaybackStart> {
    auto started = co_await radio::start_audio_output_thread(std::move(device), std::move(sidetone), host);
    if (!started) co_return radio::PlaybackStart{started.error().text};
    co_return radio::PlaybackStart{radio::PlaybackStarted{std::move(started->ring), std::move(started->control)}};
  };
}

// The power of one frequency in a block (Goertzel), per sample.
double tone_power(const std::vector<float>& x, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double k = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size() * x.size());
}

TEST(SidePanelEndToEnd, ReceivedAudioIsRecordedToWav) {
  constexpr std::uint64_t kTuned = 7'074'000;
  constexpr double kToneHz = 1000.0;
  auto host = std::make_shared<audio::testing::FakeHost>();
  auto speakers = std::make_shared<ClockedSpeakers>();
  host->default_output = speakers;
  SideRig rig([&](testing::AppHarness& h, AppServices& s) {
    s.run_options.start_playback = playback_on(host);
    PersistedRoot root;
    root.active_key = "client|mac:02:10:20:30:40:56";
    ProfileSettings p;
    p.inner.mode = types::Mode::USB;
    p.inner.frequency = kTuned;
    root.radios["client|mac:02:10:20:30:40:56"] = p;
    h.write_settings(root);
  });
  App& app = *rig.app;

  // The emulator's signal: a 1 kHz tone on the tuned frequency, from its echo loop.
  auto echo = std::make_shared<emu::SharedEcho>();
  std::vector<emu::Iq> tone(emu::EchoState::kRate);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = emu::Iq(0.5 * std::cos(2.0 * std::numbers::pi * kToneHz * double(i) / emu::EchoState::kRate), 0.0);
  echo->state.loops[static_cast<std::uint32_t>(kTuned)] = tone;
  std::optional<runtime::TaskHandle<void>> emulator;
  std::optional<protocol::SocketAddr> address;
  for (int attempt = 0; attempt < 20 && !emulator; ++attempt) {
    auto b = emu::bind_emulator_socket(protocol::SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
    if (!b.ok()) continue;
    address = b->address;
    emu::EmulatorIdentity id;
    id.mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x56};
    emulator = rig.h.rt.handle().spawn(
        emu::run_emulator_task(std::move(b).value(), id, std::make_shared<emu::SharedSignalSettings>(), echo));
  }
  ASSERT_TRUE(emulator.has_value());
  auto found = rig.h.rt.handle().spawn(protocol::discover_protocol1_at(*address, 2s)).join();
  ASSERT_TRUE(found.ok() && found->ok() && (*found)->size() == 1u);
  app.connect_selected_device(protocol::GenericDevice::from_discovered((*found)->front()));
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.session.status->snapshot().connected;
  }));
  // Let the receive chain and the playback settle.
  settle(rig);
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return speakers->audible_samples() > 0;
  }, 10s)) << "the playback path never played the received audio";

  ASSERT_TRUE(rig.click("Monitor/Rec"));
  ASSERT_TRUE(rig.click("Record RX##side_rx_rec"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.main_panels.side_panel.rx_recording;
  }));
  while (std::chrono::steady_clock::now() < started + 1s) rig.frame();
  ASSERT_TRUE(rig.click("Stop RX rec##side_rx_rec"));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(eventually([&] {
    rig.frame();
    return app.main_panels.side_panel.last_rx_recording_path.has_value();
  }));

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(rig.h.recordings()))
    if (e.path().filename().string().starts_with("rx-")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto wav = audio::load_wav(files.front());
  ASSERT_TRUE(wav.ok()) << wav.error().message();
  EXPECT_EQ(wav->sample_rate, 48'000u);
  const double seconds = double(wav->samples.size()) / wav->sample_rate;
  EXPECT_GT(seconds, 0.8) << "elapsed " << elapsed;
  // A receive chain that fell behind (a loaded machine, the thread sanitizer) catches up
  // faster than real time, and what it catches up on inside the recording is recorded; a
  // doubled or mis-rated write would still be far past this.
  EXPECT_LT(seconds, elapsed + 0.5);

  // Not silent, and most of it is the emulator's tone. Whole 10 ms blocks: every 100 Hz
  // multiple compared is then exactly on a bin.
  std::vector<float> x = wav->samples;
  x.resize(x.size() - x.size() % 480);
  ASSERT_FALSE(x.empty());
  double energy = 0.0;
  for (float v : x) energy += double(v) * v;
  const double mean_power = energy / double(x.size());
  EXPECT_GT(std::sqrt(mean_power), 1e-3);
  const double at_tone = 2.0 * tone_power(x, kToneHz, wav->sample_rate);
  EXPECT_GT(at_tone, 0.5 * mean_power) << "tone " << at_tone << " of " << mean_power;
  for (double other : {700.0, 1500.0, 2200.0})
    EXPECT_LT(2.0 * tone_power(x, other, wav->sample_rate), 0.01 * at_tone) << other;

  rig.app.reset();
  emulator->abort();
  (void)emulator->join_for(30s);
}

}  // namespace
}  // namespace tamrix::gui
