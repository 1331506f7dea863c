// Station software on a CAT transceiver through the console: the console's record connected to a
// simulated rig on a pseudo-terminal (an FT-991A speaking ';' commands, an IC-7300 speaking CI-V),
// its rigctld server on a free loopback port, and Hamlib's own rigctl (NET rigctl model) walking
// what a logger or a digital-mode program does. The rig's state shows what reached it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app_support.hpp"
#include "civ_rig.hpp"
#include "frame_support.hpp"
#include "newcat_rig.hpp"
#include "pty_radio.hpp"
#include "run_program.hpp"
#include "tamrix/gui/configured_opener.hpp"
#include "tamrix/gui/settings_model.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameRig;
using testing::no_sound_card;

// What a rig holds, read the same way whatever it speaks.
struct RigState {
  std::uint64_t freq_a = 0, freq_b = 0;
  bool on_b = false, split = false, ptt = false;
};

using Ft991aRig = cat::testing::NewcatRig;

enum class Rig { Ft991a, Ic7300 };

// The rig on its pty, whichever it is.
class SimulatedRig {
 public:
  explicit SimulatedRig(Rig kind) {
    if (kind == Rig::Ft991a) {
      rig_ = std::make_unique<Ft991aRig>();
    } else {
      rig_ = std::make_unique<cat::testing::CivRig>(cat::testing::CivRig::Kind::Icom);
    }
  }
  std::string path() const {
    return std::visit([](const auto& r) { return r->path(); }, rig_);
  }
  RigState state() const {
    if (const auto* ft = std::get_if<std::unique_ptr<Ft991aRig>>(&rig_)) {
      const Ft991aRig::State s = (*ft)->state();
      return RigState{s.freq_a, s.freq_b, false, s.split, s.ptt};
    }
    const cat::testing::CivRig::State s = std::get<std::unique_ptr<cat::testing::CivRig>>(rig_)->state();
    return RigState{s.freq_a, s.freq_b, s.on_b, s.split, s.ptt};
  }
  // From now on the rig answers split on and PTT on with NG; false for a rig that cannot be
  // told to.
  bool refuse_split_and_tx() {
    auto* civ = std::get_if<std::unique_ptr<cat::testing::CivRig>>(&rig_);
    if (!civ) return false;
    (*civ)->change([](cat::testing::CivRig::State& s) { s.refuses_split = s.refuses_tx = true; });
    return true;
  }

 private:
  std::variant<std::unique_ptr<Ft991aRig>, std::unique_ptr<cat::testing::CivRig>> rig_;
};

// Hamlib's rigctl against the console with these commands on one command line, as a program
// opens the rig once and works it: what it printed, its errors included.
std::string rigctl(std::uint16_t port, const std::string& commands, int* status) {
  const std::string line = fmt::format("exec /usr/bin/rigctl -m 2 -r 127.0.0.1:{} {} 2>&1", port, commands);
  return rigctl::testing::run_program({"/bin/sh", "-c", line}, status);
}

class CatRigctl : public ::testing::TestWithParam<Rig> {
 protected:
  CatRigctl()
      : sim(GetParam()),
        port(testing::free_loopback_port()),
        console([this](testing::AppHarness& h, AppServices& s) {
          s.rigctl = rigctl_server_service();
          s.run_options.start_playback = no_sound_card;
          s.serial_ports = [path = sim.path()] { return std::vector<std::string>{path}; };
          open::OpenContext context;
          context.registry = &registry;
          context.cat.attempts = 1;
          context.cat.retry_delay = 0ms;
          s.local_opener = configured_radio_opener(context);
          PersistedRoot root;
          const std::string key = radio_key("", kAddress, std::nullopt);
          root.active_key = key;
          ProfileSettings record;
          record.inner.rigctl_enabled = true;
          record.inner.rigctl_port = port;
          root.radios[key] = record;
          h.write_settings(root);
        }) {}

  static constexpr const char* kAddress = "0.0.0.0:0";

  void connect() {
    devices::CatRadioEntry e;
    e.id = "rig";
    e.model = GetParam() == Rig::Ft991a ? devices::CatModel::Ft991a : devices::CatModel::Ic7300;
    e.port = sim.path();
    registry.replace({e}, {}, {}, {});
    App& app = *console.app;
    ASSERT_TRUE(app.rigctl.server);
    app.connect_selected_device(testing::attached_device(kAddress));
    ASSERT_TRUE(settles([&] {
      return app.frame_state.status.connected && app.settings.radio_state_sent && app.rigctl.radio->current();
    }));
    ASSERT_TRUE(settles([&] { return app.settings.view.frequency == 14'074'000; }));
  }
  // The window keeps running its frames while the condition is awaited.
  template <class F>
  bool settles(F done) {
    return eventually([&] {
      console.clock += 20ms;
      console.frame();
      return done();
    }, 30s);
  }
  std::string run(const std::string& commands) {
    int status = -1;
    std::string out = rigctl(port, commands, &status);
    EXPECT_EQ(status, 0) << commands << "\n" << out;
    return out;
  }

  SimulatedRig sim;
  std::uint16_t port;
  devices::DeviceRegistry registry;
  FrameRig console;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

TEST_P(CatRigctl, ALoggersSessionReachesTheRig) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  connect();
  if (HasFatalFailure()) return;
  std::string out = run("F 7010000 f M USB 2400 m T 1 t T 0 t");
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"7010000", "USB", "2400", "1", "0"})) << out;
  EXPECT_TRUE(settles([&] { return sim.state().freq_a == 7'010'000 && !sim.state().ptt; }));
  // Hamlib's client names the TX VFO Main or Sub, and reads the split frequency back with a
  // plain f (the selected VFO) in its usual mode: the rig is looked at instead.
  out = run("S 1 VFOB s I 7012000");
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"1", "Sub"})) << out;
  EXPECT_TRUE(settles([&] { return sim.state().split && sim.state().freq_b == 7'012'000; }));
  out = run("S 0 VFOA s");
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"0", "Main"})) << out;
  EXPECT_TRUE(settles([&] { return !sim.state().split; }));
  out = run("l STRENGTH l SWR l ALC l RFPOWER");
  EXPECT_EQ(lines_of(out).size(), 4u) << out;
  out = run("\\dump_state \\chk_vfo v");
  EXPECT_NE(out.find("150000.000000 54000000.000000"), std::string::npos) << out;
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "0") << out;
  EXPECT_EQ(lines.back(), "VFOA") << out;
}

// Selecting VFO B, then tuning: on a rig that can receive on B the frequency lands on B; on one
// that cannot, the selection is refused and the frequency lands where the rig listens, and the
// read-backs say so.
TEST_P(CatRigctl, SelectingVfoBIsDoneOrRefused) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  connect();
  if (HasFatalFailure()) return;
  const bool selects_b = GetParam() != Rig::Ft991a;
  // Hamlib's client names the selected VFO Main or Sub once it has selected one itself, and
  // writes its own trace before an error.
  std::string out = run("V VFOB v F 7100000 f");
  std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 2u) << out;
  if (selects_b) {
    EXPECT_EQ(lines, (std::vector<std::string>{"Sub", "7100000"})) << out;
    EXPECT_TRUE(settles([&] { return sim.state().on_b && sim.state().freq_b == 7'100'000; }));
    EXPECT_EQ(sim.state().freq_a, 14'074'000u);
    out = run("V VFOA v f");
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"Main", "14074000"})) << out;
  } else {
    EXPECT_TRUE(lines.front().starts_with("set_vfo: error")) << out;
    EXPECT_NE(out.find("Feature not available"), std::string::npos) << out;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{"VFOA", "7100000"}))
        << out;
    EXPECT_TRUE(settles([&] { return sim.state().freq_a == 7'100'000; }));
    EXPECT_EQ(sim.state().freq_b, 7'074'000u) << "VFO B was tuned though the rig listens on A";
    EXPECT_TRUE(settles([&] { return console.app->settings.view.frequency == 7'100'000; }));
    out = run("G TOGGLE v");
    EXPECT_TRUE(out.starts_with("vfo_op: error")) << out;
    EXPECT_NE(out.find("Feature not available"), std::string::npos) << out;
    EXPECT_EQ(lines_of(out).back(), "VFOA") << out;
  }
}

// The calls of a WSJT-X session through Hamlib's Python binding: the rig ends up where the
// program left it, and the VFO B it selects is reached, or refused where the rig cannot.
TEST_P(CatRigctl, AWsjtxSessionLeavesTheRigSetAsAsked) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/Hamlib.py"))
    GTEST_SKIP() << "the Hamlib Python binding is not installed (python3-hamlib)";
  connect();
  if (HasFatalFailure()) return;
  int status = -1;
  const std::string out =
      rigctl::testing::run_program({"/usr/bin/python3", TAMRIX_WSJTX_SESSION, fmt::format("127.0.0.1:{}", port)}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("open 0\nfreq 14074000\nset_freq 0\nfreq 14074000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set_split_freq 0\nsplit_on 0\nsplit_off 0\n"), std::string::npos) << out;
  const char* vfo_b = GetParam() == Rig::Ft991a ? "set_vfo -11 VFOA\nfreq 14074000\nfreq 14074000\n"
                                                : "set_vfo 0 VFOB\nfreq 14075500\nfreq 14074000\n";
  EXPECT_NE(out.find(vfo_b), std::string::npos) << out;
  EXPECT_NE(out.find("ptt 1\nptt 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("close 0"), std::string::npos) << out;
  EXPECT_TRUE(settles([&] {
    const RigState r = sim.state();
    return r.freq_a == 14'074'000 && r.freq_b == 14'075'500 && !r.on_b && !r.split && !r.ptt;
  })) << sim.state().freq_a << " " << sim.state().freq_b;
}

// A rig that refuses split or transmitting (some do in FM, or out of their bands): the program's
// setting is answered before the rig has spoken, but what it reads next is what the rig kept, and
// the window shows that and says why.
TEST_P(CatRigctl, ASettingTheRigRefusesIsReadBackAsTheRigKeptIt) {
  if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  if (!sim.refuse_split_and_tx()) GTEST_SKIP() << "this simulated rig takes every split and PTT";
  connect();
  if (HasFatalFailure()) return;
  App& app = *console.app;
  struct Case {
    const char* set;
    const char* status;
    const char* read;
    std::vector<std::string> read_back;
    std::function<bool()> window_on;
    std::function<bool()> rig_on;
  };
  const Case cases[] = {
      {"S 1 VFOB", "The radio refused split on", "s", {"0", "VFOA"}, [&] { return app.settings.view.split; },
       [&] { return sim.state().split; }},
      {"T 1", "The radio refused to transmit", "t", {"0"}, [&] { return app.settings.view.ptt; },
       [&] { return sim.state().ptt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    run(c.set);
    EXPECT_TRUE(settles([&] { return app.session.status_text && app.session.status_text->starts_with(c.status); }))
        << app.session.status_text.value_or("(none)");
    std::string out;
    EXPECT_TRUE(settles([&] {
      out = run(c.read);
      return lines_of(out) == c.read_back && !c.window_on();
    })) << out;
    EXPECT_FALSE(c.rig_on());
  }
}

INSTANTIATE_TEST_SUITE_P(Rigs, CatRigctl, ::testing::Values(Rig::Ft991a, Rig::Ic7300),
                         [](const ::testing::TestParamInfo<Rig>& p) { return p.param == Rig::Ft991a ? "Ft991a" : "Ic7300"; });

}  // namespace
}  // namespace tamrix::gui
