// The radios editor in the window's own frames: the connection panel's "Radios on this
// computer" header, what the panel does with the editor's answers (registry, settings file,
// device lists), and a QMX added in the window on a pseudo-terminal, connected from the
// device list, showing the frequency it reports. Nothing is broadcast: discovery finds nothing
// on the network here.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

#include "app_support.hpp"
#include "app_window.hpp"
#include "headless_ui.hpp"
#include "pty_radio.hpp"
#include "tamrix/gui/configured_opener.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::empty_network;
using testing::no_sound_card;
using testing::AppHarness;
using testing::eventually;

class RadiosInTheWindow : public ::testing::Test, protected testing::AppWindow {
 protected:
  RadiosInTheWindow() {
    // A QMX sitting at 14.074 MHz USB; no sound card is configured, so it opens for control.
    for (const auto& [cmd, reply] : std::initializer_list<std::pair<const char*, const char*>>{
             {"FR", "FR0;"}, {"FA", "FA00014074000;"}, {"FB", "FB00007074000;"}, {"MD", "MD2;"}, {"SP", "SP0;"},
             {"TQ", "TQ0;"}, {"FW", "FW2700;"}, {"SM", "SM0010;"}, {"RG", "RG050;"}, {"AG", "AG0500;"}, {"PC", "PC005;"}})
      rig.on(cmd, {reply});
    ports->push_back(rig.path());

    AppServices s = h.services();
    s.run_options.start_playback = no_sound_card;
    s.serial_ports = [ports = ports] { return *ports; };
    s.build_registry = [this](const types::RadioSet& set) {
      ++builds;
      return devices::build_device_registry(set, registry);
    };
    open::OpenContext context;
    context.registry = &registry;
    context.cat.attempts = 1;
    context.cat.retry_delay = 0ms;
    context.ready_deadline = 2min;
    s.local_opener = configured_radio_opener(context);
    app = create_app(AppCreation{ui.context(), ui::RepaintHandle{}, h.gpu, "test adapter"}, std::move(s));
    app->connpanel.discovery = empty_network();
    app->connpanel.registry = &registry;
  }
  ~RadiosInTheWindow() override { end(); }

  const std::string& attached_row() const {
    static const std::string none;
    for (const auto& item : ui.items())
      if (item.label.ends_with("— attached to this computer")) return item.label;
    return none;
  }

  cat::testing::PtyRadio rig;
  std::shared_ptr<std::vector<std::string>> ports = std::make_shared<std::vector<std::string>>();
  devices::DeviceRegistry registry;
  int builds = 0;
};

TEST_F(RadiosInTheWindow, ChangesRebuildTheRegistryAndSaveRescansReadTheLists) {
  frames(2);
  ASSERT_TRUE(click("Radios on this computer"));
  EXPECT_TRUE(app->connpanel.local_radios_open);
  const int before = builds;
  ASSERT_TRUE(click("Add a rig on a cable"));
  EXPECT_EQ(builds, before + 1);
  ASSERT_EQ(registry.cat_entries().size(), 1u);
  EXPECT_EQ(registry.cat_entries()[0].port, rig.path());
  EXPECT_TRUE(shown("Radios on this computer (1)"));
  AppHarness::store_wait(*app);
  EXPECT_EQ(h.on_disk().global.local_radios, app->settings.local_radios);
  ASSERT_EQ(app->settings.local_radios.traditional.size(), 1u);
  EXPECT_EQ(app->settings.local_radios.traditional[0].radio, "ic7300");

  // A composite the registry refuses: its message shows once a change rebuilt the registry.
  types::CompositeConfig station;
  station.name = "Station";
  app->settings.local_radios.composite.push_back(station);
  ASSERT_TRUE(click("Add an RTL-SDR"));
  frames(1);
  EXPECT_TRUE(shown("Composite: composite 'Station' is missing a tx/rx_audio/spectrum role"));
  EXPECT_TRUE(shown("Radios on this computer (3)"));

  // A rescan reads the ports again and changes nothing else.
  ports->push_back("/dev/ttyUSB7");
  const int built = builds;
  ASSERT_TRUE(click("Rescan ports & audio"));
  EXPECT_EQ(app->device_lists.serial_ports, *ports);
  EXPECT_EQ(builds, built);
}

TEST_F(RadiosInTheWindow, AQmxAddedInTheWindowConnectsAndShowsItsFrequency) {
  frames(2);
  ASSERT_TRUE(click("Radios on this computer"));
  ASSERT_TRUE(click("Add a rig on a cable"));
  ASSERT_TRUE(click("##model"));
  ASSERT_TRUE(click("QMX+ (CAT)"));
  ASSERT_EQ(app->settings.local_radios.traditional.at(0).radio, "qmx");
  ASSERT_EQ(registry.cat_entries().at(0).model, devices::CatModel::Qmx);

  ASSERT_TRUE(click("Discover"));
  ASSERT_TRUE(eventually([&] {
    frame();
    return !attached_row().empty();
  }));
  EXPECT_TRUE(attached_row().starts_with("QMX+ (CAT)")) << attached_row();
  ASSERT_TRUE(click("Connect"));
  const std::string shown_frequency = viewmodel::format_frequency(14'074'000);
  ASSERT_TRUE(eventually([&] {
    frame();
    return app->frame_state.status.connected && shown(shown_frequency);
  })) << app->settings.view.frequency;
  EXPECT_EQ(app->settings.view.mode, types::Mode::USB);
}

// The wipe takes the radios on this computer with it: from the list, from the registry that
// Connect opens them through, and from the next discovery.
TEST_F(RadiosInTheWindow, AWipeTakesTheListedRadiosWithIt) {
  frames(2);
  ASSERT_TRUE(click("Radios on this computer"));
  ASSERT_TRUE(click("Add a rig on a cable"));
  ASSERT_TRUE(click("Discover"));
  ASSERT_TRUE(eventually([&] {
    frame();
    return !attached_row().empty();
  }));
  ASSERT_TRUE(shown("Connect"));

  ASSERT_TRUE(click("Wipe all settings"));
  ASSERT_TRUE(click("Confirm wipe"));
  EXPECT_TRUE(app->settings.local_radios.traditional.empty());
  EXPECT_TRUE(registry.cat_entries().empty());
  EXPECT_TRUE(app->frame_state.discovery.devices.empty());
  EXPECT_EQ(attached_row(), "");
  EXPECT_FALSE(shown("Connect"));

  ASSERT_TRUE(click("Discover"));
  ASSERT_TRUE(eventually([&] {
    frame();
    return !app->frame_state.discovery.discovery_running;
  }));
  frames(2);
  EXPECT_EQ(attached_row(), "");
}

}  // namespace
}  // namespace tamrix::gui
