// The side settings panel end to end in one process: the console's record connected to the
// built-in emulator on loopback, driven through the panel's widgets. What the radio took is read
// back from its state events (mirrored into the rigctld snapshot) and from the emulator's log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app_support.hpp"
#include "frame_support.hpp"
#include "tamrix/audio/voice_message.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "fake_udp.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameRig;

runtime::Task<radio::PlaybackStart> no_sound_card(std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
  co_return radio::PlaybackStart{std::string("no sound card in this test")};
}

struct SideRig;
void settle(SideRig& rig);

struct SideRig : FrameRig {
  using FrameRig::FrameRig;
  void frame() {
    ui.frame([&] {
      ui::FrameContext fc{{}, keys_down, false, ImVec2(1200, 800), ui::RepaintHandle{}, &ui.fonts()};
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
  bool click(std::string_view label) {
    const auto* item = find(label);
    if (item == nullptr || !item->enabled) return false;
    ui.mouse_move(item->center());
    ui.mouse_button(0, true);
    frame();
    ui.mouse_button(0, false);
    frame();
    return true;
  }
  bool drag_to_right_end(std::string_view label) {
    const auto* item = find(label);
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

  // Filter: a preset width.
  ASSERT_TRUE(rig.click("Filter"));
  ASSERT_TRUE(rig.click("##side_preset1"));
  const std::int32_t low = app.settings.view.filter_low, high = app.settings.view.filter_high;
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return state().filter_low_hz == low && state().filter_high_hz == high;
  }, 20s)) << state().filter_low_hz << ".." << state().filter_high_hz << " want " << low << ".." << high;

  // DSP-RX: NR and AGC.
  ASSERT_TRUE(rig.click("DSP-RX"));
  settle(rig);
  ASSERT_TRUE(rig.click("NR1"));
  ASSERT_TRUE(rig.click("##agc_mode"));
  rig.frame();
  ASSERT_TRUE(rig.click("Fast"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return state().nr_on && state().agc_mode == types::AgcMode::Fast;
  }, 20s)) << "view nr " << int(app.settings.view.nr_mode) << " agc " << int(app.settings.view.agc_mode) << " state nr "
           << state().nr_on << " agc " << int(state().agc_mode);

  // TX-Audio: mic gain to the top of its range.
  settle(rig);
  ASSERT_TRUE(rig.click("TX-Audio"));
  rig.frames(2);
  ASSERT_TRUE(rig.drag_to_right_end("##side_mic_gain"));
  EXPECT_TRUE(eventually([&] {
    rig.frame();
    return std::abs(state().mic_gain_db - 40.0) < 1e-6;
  }, 20s)) << state().mic_gain_db << " view " << app.settings.view.mic_gain_db;

  // Monitor/Rec. (Received audio reaches the recorder through the playback path only, and no
  // sound device exists here: the recording itself is covered where the test feeds the audio.)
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

}  // namespace
}  // namespace tamrix::gui
