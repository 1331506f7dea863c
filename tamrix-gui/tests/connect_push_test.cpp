// The opening push to a network radio and what the radio reports about itself around it, in the
// whole window's update on a headless toolkit context, with the built-in emulator on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "app_window.hpp"
#include "eventually.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The radio's run is held at its start while the window already sees it connected: once let go,
// the radio comes up and announces the frequency, mode, filter and VFOs it was made with before
// it reads anything the window queued. That announcement is not taken for what the radio holds
// after the opening push, and the band memories the operator kept are not rewritten from it.
TEST(ConnectPush, AnAnnouncementMadeBeforeThePushWasReadLeavesTheBandMemoriesAlone) {
  testing::AppWindow w;
  auto started = testing::start_loopback_emulator(w.h.rt.handle(), 0x57);
  ASSERT_TRUE(started);
  runtime::TaskHandle<void> emulator = std::move(started->task);

  ProfileSettings record;
  record.inner.frequency = 14'074'000;
  record.inner.vfo_b_frequency = 14'080'000;
  record.inner.split = true;
  record.inner.mode = types::Mode::USB;
  record.inner.band_memories_v2 = {{"40m", types::BandMemory{7'030'000, 7'030'000, false, types::Mode::CWU}},
                                   {"20m", types::BandMemory{14'074'000, 14'080'000, true, types::Mode::USB}}};
  record.inner.current_band_id = "20m";
  PersistedRoot root;
  root.active_key = "client|mac:02:10:20:30:40:57";
  root.radios[*root.active_key] = record;
  w.h.write_settings(root);

  auto gate = runtime::Channel<int>::unbounded();
  auto gate_rx = std::make_shared<runtime::Receiver<int>>(std::move(gate.second));
  AppServices s = w.h.services();
  s.run_options.start_playback = [gate_rx](std::optional<std::string>,
                                           std::shared_ptr<audio::Sidetone>) -> runtime::Task<radio::PlaybackStart> {
    auto opened = gate_rx->recv();
    (void)co_await std::move(opened);
    co_return radio::PlaybackStart{std::string("no sound card in this test")};
  };
  w.app = create_app(AppCreation{w.ui.context(), ui::RepaintHandle{}, w.h.gpu, "test adapter"}, std::move(s));
  w.app->connpanel.discovery = testing::empty_network();
  App& app = *w.app;
  ASSERT_EQ(app.settings.view.frequency, 14'074'000u);

  app.connect_selected_device(testing::discovered_hermes_lite(started->address, 0x57));
  // Connected and able to take commands, the radio not yet up.
  ASSERT_TRUE(eventually([&] {
    w.frame();
    return app.session.status->snapshot().connected && app.session.radio_tx;
  }));
  w.frames(20);
  ASSERT_TRUE(gate.first.try_send(1).ok());
  // Up, with what the window sent.
  ASSERT_TRUE(eventually([&] {
    w.frame();
    return app.frame_state.display.rx_frequency == 14'074'000u && app.frame_state.display.vfo.split &&
           app.frame_state.display.vfo.vfo_b_hz == 14'080'000u;
  })) << app.frame_state.display.rx_frequency;
  w.frames(50);
  const auto& v = app.settings.view;
  EXPECT_EQ(v.frequency, 14'074'000u);
  EXPECT_EQ(v.vfo_b_frequency, 14'080'000u);
  EXPECT_TRUE(v.split);
  EXPECT_EQ(v.mode, types::Mode::USB);
  EXPECT_EQ(v.current_band_id, "20m");
  const types::BandMemoryMap kept = record.inner.band_memories_v2;
  for (const char* band : {"40m", "20m"}) {
    SCOPED_TRACE(band);
    ASSERT_TRUE(v.band_memories_v2.contains(band));
    const types::BandMemory& m = v.band_memories_v2.at(band);
    const types::BandMemory& k = kept.at(band);
    EXPECT_EQ(m.vfo_a_freq, k.vfo_a_freq);
    EXPECT_EQ(m.vfo_b_freq, k.vfo_b_freq);
    EXPECT_EQ(m.split, k.split);
    EXPECT_EQ(m.mode, k.mode);
  }
  w.end();
  emulator.abort();
}

}  // namespace
}  // namespace tamrix::gui
