// CI-V transceivers driven as an operator drives them: a Xiegu G90, a Xiegu X6100 and an
// IC-7300, each a simulated radio with state on a pty, opened as the console opens them and run
// as a traditional radio: connect, tune, mode, filter, split, power, PTT and TUNE, meters, the
// radio's own panel, the rig switched off with its cable in, and the cable pulled.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cat_test_util.hpp"
#include "civ_rig.hpp"
#include "tamrix/devices/cat_open.hpp"
#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using cat::testing::CivRig;
constexpr auto kLimit = 60'000ms;

bool eventually(const std::function<bool()>& done) { return cat::testing::eventually(done, kLimit); }

devices::CatModel model_of(CivRig::Kind k) {
  switch (k) {
    case CivRig::Kind::G90: return devices::CatModel::G90;
    case CivRig::Kind::X6100: return devices::CatModel::X6100;
    case CivRig::Kind::Icom: return devices::CatModel::Ic7300;
  }
  return devices::CatModel::Ic7300;
}

// One session: the rig opened by the console's opener and run until the test ends or the cable
// goes; every event the window would see is kept.
class Session {
 public:
  explicit Session(CivRig& rig, CivRig::Kind kind, TraditionalTiming timing = {}) : rt_(cat::testing::make_runtime()) {
    devices::CatRadioEntry entry;
    entry.id = "rig";
    entry.model = model_of(kind);
    entry.port = rig.path();
    auto opened = cat::testing::await_on(rt_.handle(), devices::open_cat_radio(rt_.handle(), entry), kLimit);
    TAMRIX_CHECK(opened.ok(), "open");
    TraditionalRadio radio = TraditionalRadio::create(devices::cat_open_params(entry), std::move(opened).value());
    radio.timing = timing;
    commands_ = radio.cmd_tx;
    auto events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    auto [ready_tx, ready_rx] = runtime::oneshot<ReadyResult>();
    run_ = rt_.handle().spawn(TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    auto ready = ready_rx.recv_for(kLimit);
    ready_ok_ = ready.ok() && ready.value().ok();
    reader_ = std::thread([this, events = std::move(events)]() mutable {
      for (;;) {
        auto e = events.recv_for(100ms);
        if (e.ok()) {
          std::lock_guard lock(m_);
          events_.push_back(std::move(e).value());
        } else if (e.error() == runtime::RecvTimeoutError::Closed) {
          std::lock_guard lock(m_);
          closed_ = true;
          return;
        } else if (stop_) {
          return;
        }
      }
    });
  }
  ~Session() {
    (void)commands_.try_send(types::cmd::Stop{});
    if (run_.valid()) (void)run_.join_for(kLimit);
    stop_ = true;
    reader_.join();
  }

  bool ready() const { return ready_ok_; }
  void send(types::RadioCommand c) { TAMRIX_CHECK(commands_.try_send(std::move(c)).ok(), "command"); }
  std::vector<RadioEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  void forget() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  template <class E>
  std::optional<E> last() const {
    std::lock_guard lock(m_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (const E* e = it->get_if<E>()) return *e;
    return std::nullopt;
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  runtime::TaskHandle<Result<void, RunError>>& run() { return run_; }

 private:
  runtime::Runtime rt_;
  runtime::Sender<types::RadioCommand> commands_;
  runtime::TaskHandle<Result<void, RunError>> run_;
  bool ready_ok_ = false;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<RadioEvent> events_;
  bool closed_ = false;
};

class CivRigs : public ::testing::TestWithParam<CivRig::Kind> {};

// Connect, tune, mode, filter, split, drive, PTT with the rig's own meters, the rig's panel
// (dial, filter, RF gain, squelch, S-meter) and at last the cable pulled.
TEST_P(CivRigs, AnOperatorsSession) {
  const CivRig::Kind kind = GetParam();
  CivRig rig(kind);
  Session s(rig, kind);
  ASSERT_TRUE(s.ready());
  // What the rig holds at connect is what the window is told.
  EXPECT_TRUE(eventually([&] { return s.last<ev::RxFrequency>() && s.last<ev::RxFrequency>()->hz == 14'074'000; }));
  ASSERT_TRUE(s.last<ev::RxMode>());
  EXPECT_EQ(s.last<ev::RxMode>()->mode, types::Mode::USB);
  ASSERT_TRUE(s.last<ev::RxFilter>());
  const auto seeded = *s.last<ev::RxFilter>();
  EXPECT_EQ(seeded.high_hz - seeded.low_hz, kind == CivRig::Kind::X6100 ? 2450 : 2400);
  EXPECT_FALSE(rig.state().split) << "connecting switched split on";

  s.send(types::cmd::SetRxFrequency{0, 7'100'000});
  EXPECT_TRUE(eventually([&] { return rig.state().freq_a == 7'100'000; }));
  s.send(types::cmd::SetRxMode{0, types::Mode::CWU});
  EXPECT_TRUE(eventually([&] { return rig.state().mode == 0x03; }));
  s.send(types::cmd::SetRxMode{0, types::Mode::DIGU});
  EXPECT_TRUE(eventually([&] { return rig.state().mode == 0x01 && rig.state().data; }));
  s.send(types::cmd::SetRxMode{0, types::Mode::USB});
  s.send(types::cmd::SetRxFilter{0, 100, 1900});
  // FIL2 of a G90, the X6100's index 22 (1750 Hz, nearest below), the IC-7300's 1800 Hz.
  EXPECT_TRUE(eventually([&] {
    const auto st = rig.state();
    if (st.mode != 0x01 || st.data) return false;
    return kind == CivRig::Kind::G90 ? st.filter == 2 : st.width_index == 22;
  }));
  s.send(types::cmd::ToggleSplit{true});
  EXPECT_TRUE(eventually([&] { return rig.state().split; }));
  s.send(types::cmd::ToggleSplit{false});
  EXPECT_TRUE(eventually([&] { return !rig.state().split; }));
  s.send(types::cmd::SetTxDrive{128});
  EXPECT_TRUE(eventually([&] { return rig.state().tx_power == 128; }));

  rig.change([](CivRig::State& st) {
    st.po = 128;
    st.swr = 30;
  });
  s.send(types::cmd::SetPtt{true});
  EXPECT_TRUE(eventually([&] { return rig.state().ptt; }));
  EXPECT_TRUE(eventually([&] { return s.last<ev::TxMeters>() && s.last<ev::TxMeters>()->readings.forward_w > 4.9; }));
  s.send(types::cmd::SetPtt{false});
  EXPECT_TRUE(eventually([&] { return !rig.state().ptt; }));

  // The rig's own panel: the dial is announced, the rest is polled.
  rig.turn_dial(3'573'000);
  EXPECT_TRUE(eventually([&] { return s.last<ev::RxFrequency>() && s.last<ev::RxFrequency>()->hz == 3'573'000; }));
  rig.change([](CivRig::State& st) {
    st.filter = 3;
    st.width_index = 31;  // 2650 Hz on an X6100, 2700 Hz on an IC-7300
    st.rf = 102;
    st.squelch = 51;
    st.s_meter = 241;
  });
  const std::int32_t panel_width = kind == CivRig::Kind::G90 ? 3000 : kind == CivRig::Kind::X6100 ? 2650 : 2700;
  EXPECT_TRUE(eventually([&] {
    const auto f = s.last<ev::RxFilter>();
    return f && f->high_hz - f->low_hz == panel_width;
  }));
  EXPECT_TRUE(eventually([&] { return s.last<ev::SquelchLevel>() && s.last<ev::SquelchLevel>()->percent == 20; }));
  if (kind != CivRig::Kind::G90)  // the G90 has no RF gain to follow
    EXPECT_TRUE(eventually([&] { return s.last<ev::RfGain>() && s.last<ev::RfGain>()->percent == 40; }));
  EXPECT_TRUE(eventually([&] { return s.last<ev::RxMeter>() && s.last<ev::RxMeter>()->dbm > -20.0; }));

  rig.close();
  EXPECT_TRUE(s.run().join_for(kLimit).ok()) << "the run goes on without its radio";
  EXPECT_TRUE(eventually([&] { return s.closed(); }));
  const auto told = s.last<ev::StatusText>();
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->text.starts_with("Lost the CAT link to ")) << told->text;
}


// VFO B set at the radio, where only the tuned VFO is announced (or, on a G90, never read): a
// swap from the window shows the frequency the radio is on now, not the console's guess at B.
TEST_P(CivRigs, ASwapShowsTheFrequencyTheRadioSwappedTo) {
  CivRig rig(GetParam());
  Session s(rig, GetParam());
  ASSERT_TRUE(s.ready());
  rig.change([](CivRig::State& st) { st.freq_b = 7'123'000; });
  s.send(types::cmd::VfoSwap{});
  EXPECT_TRUE(eventually([&] { return rig.state().freq_a == 7'123'000; }));
  EXPECT_TRUE(eventually([&] {
    const auto f = s.last<ev::RxFrequency>();
    const auto v = s.last<ev::VfoChanged>();
    return f && f->hz == 7'123'000 && v && v->vfo.vfo_a_hz == 7'123'000 && v->vfo.vfo_b_hz == 14'074'000;
  })) << (s.last<ev::RxFrequency>() ? s.last<ev::RxFrequency>()->hz : 0);
}


// A frequency the radio refuses (a band button of 2 m on an HF rig) does not show as tuned: the
// window is told where the radio stayed, and why.
TEST_P(CivRigs, ARefusedFrequencyIsNotShownAsTuned) {
  CivRig rig(GetParam());
  Session s(rig, GetParam());
  ASSERT_TRUE(s.ready());
  s.forget();
  s.send(types::cmd::SetRxFrequency{0, 145'500'000});
  EXPECT_TRUE(eventually([&] {
    const auto f = s.last<ev::RxFrequency>();
    const auto v = s.last<ev::VfoChanged>();
    const auto t = s.last<ev::StatusText>();
    return f && f->hz == 14'074'000 && v && v->vfo.vfo_a_hz == 14'074'000 && t &&
           t->text.find("145.500000 MHz") != std::string::npos;
  })) << (s.last<ev::RxFrequency>() ? s.last<ev::RxFrequency>()->hz : 0);
  EXPECT_EQ(rig.state().freq_a, 14'074'000u);
  // One the radio takes still goes straight through.
  s.send(types::cmd::SetRxFrequency{0, 21'074'000});
  EXPECT_TRUE(eventually([&] { return s.last<ev::RxFrequency>() && s.last<ev::RxFrequency>()->hz == 21'074'000; }));
  EXPECT_EQ(rig.state().freq_a, 21'074'000u);
}

// Nor does a frequency it refuses for VFO B (a band button of 2 m with split on): VFO B shows
// what the radio kept.
TEST_P(CivRigs, ARefusedVfoBFrequencyIsNotShown) {
  CivRig rig(GetParam());
  Session s(rig, GetParam());
  ASSERT_TRUE(s.ready());
  s.forget();
  s.send(types::cmd::SetVfoBFrequency{145'500'000});
  EXPECT_TRUE(eventually([&] {
    const auto v = s.last<ev::VfoChanged>();
    const auto t = s.last<ev::StatusText>();
    return v && v->vfo.vfo_b_hz != 145'500'000 && t && t->text.starts_with("The radio refused 145.500000 MHz for VFO B");
  })) << (s.last<ev::StatusText>() ? s.last<ev::StatusText>()->text : "(no text)");
  EXPECT_EQ(rig.state().freq_b, 7'074'000u);
  ASSERT_TRUE(s.last<ev::VfoChanged>());
  EXPECT_EQ(s.last<ev::VfoChanged>()->vfo.vfo_b_hz, 7'074'000u);
  EXPECT_EQ(rig.state().freq_a, 14'074'000u);
  EXPECT_FALSE(rig.state().on_b);
}

// A mode the radio refuses does not show as set either: the window is told which it stayed in.
TEST_P(CivRigs, ARefusedModeIsNotShownAsSet) {
  CivRig rig(GetParam());
  rig.change([](CivRig::State& st) { st.refused_mode = 0x05; });  // FM
  Session s(rig, GetParam());
  ASSERT_TRUE(s.ready());
  s.forget();
  s.send(types::cmd::SetRxMode{0, types::Mode::FM});
  EXPECT_TRUE(eventually([&] {
    const auto m = s.last<ev::RxMode>();
    const auto t = s.last<ev::StatusText>();
    return m && m->mode == types::Mode::USB && t && t->text == "The radio refused FM; it stays in USB";
  })) << (s.last<ev::RxMode>() ? static_cast<int>(s.last<ev::RxMode>()->mode) : -1);
  EXPECT_EQ(rig.state().mode, 0x01);
  // One the radio takes still goes straight through.
  s.send(types::cmd::SetRxMode{0, types::Mode::AM});
  EXPECT_TRUE(eventually([&] { return s.last<ev::RxMode>() && s.last<ev::RxMode>()->mode == types::Mode::AM; }));
  EXPECT_EQ(rig.state().mode, 0x02);
}

// Switched off, its USB interface still plugged in: the port stays open and the rig never answers.
// The window is told once that it does not answer, and, once it is back, that it answers again and
// where it is now (it was tuned meanwhile, and said nothing of it). The run goes on throughout.
TEST_P(CivRigs, ARigThatStopsAnsweringIsToldAsSilentUntilItAnswersAgain) {
  const CivRig::Kind kind = GetParam();
  CivRig rig(kind);
  TraditionalTiming timing;
  timing.silence_limit = 1s;  // of unanswered polls; 3 s in use
  Session s(rig, kind, timing);
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(eventually([&] { return s.last<ev::RxMeter>().has_value(); }));
  const std::string name = kind == CivRig::Kind::G90 ? "Xiegu G90" : kind == CivRig::Kind::X6100 ? "Xiegu X6100" : "Icom IC-7300";
  const std::string silent = "The " + name + " on " + rig.path() + " does not answer: is it switched on?";
  const std::string back = "The " + name + " on " + rig.path() + " answers again";
  auto told = [&](const std::string& text) {
    const auto events = s.events();
    return std::count_if(events.begin(), events.end(), [&](const RadioEvent& e) {
      const auto* t = e.get_if<ev::StatusText>();
      return t && t->text == text;
    });
  };

  s.forget();
  rig.change([](CivRig::State& st) { st.silent = true; });
  EXPECT_TRUE(eventually([&] { return told(silent) == 1; }));
  // Polled on, unanswered, without a second notice.
  rig.clear();
  EXPECT_TRUE(eventually([&] { return rig.frames().size() >= 3; }));
  EXPECT_EQ(told(silent), 1);
  EXPECT_EQ(told(back), 0);
  EXPECT_FALSE(s.run().is_finished());

  rig.change([](CivRig::State& st) {
    st.silent = false;
    st.freq_a = 7'030'000;
    st.mode = 0x03;  // CW
  });
  EXPECT_TRUE(eventually([&] {
    const auto f = s.last<ev::RxFrequency>();
    const auto m = s.last<ev::RxMode>();
    return told(back) == 1 && f && f->hz == 7'030'000 && m && m->mode == types::Mode::CWU;
  })) << (s.last<ev::StatusText>() ? s.last<ev::StatusText>()->text : "(no status)");
  EXPECT_EQ(told(silent), 1);
  EXPECT_EQ(s.last<ev::StatusText>()->text, back);
  EXPECT_FALSE(s.run().is_finished());
}

INSTANTIATE_TEST_SUITE_P(Models, CivRigs, ::testing::Values(CivRig::Kind::G90, CivRig::Kind::X6100, CivRig::Kind::Icom));

}  // namespace
}  // namespace tamrix::radio
