#include "tamrix/radio/composite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
namespace cmd = types::cmd;
using runtime::Receiver;
using runtime::Sender;
using types::RadioCommand;

constexpr auto kWait = 10s;  // generous: the machine is loaded

runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "test runtime");
  return std::move(r).value();
}

// The PTT delays on a clock the test steps.
class SteppedTimer final : public PttTimer {
 public:
  void start(runtime::Duration delay, Sender<PttTimerFired> loop, PttTimerFired fired) override {
    std::lock_guard lock(m_);
    pending_.push_back({now_ + delay, std::move(loop), fired});
    ++started_;
  }
  // Moves the clock on and delivers every delay that has run out, in due order.
  void advance(runtime::Duration step) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(m_);
      now_ += step;
      auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const Pending& p) { return p.due > now_; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
      pending_.erase(split, pending_.end());
    }
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (auto& p : due) (void)p.loop.try_send(p.fired);
  }
  std::size_t started() const {
    std::lock_guard lock(m_);
    return started_;
  }

 private:
  struct Pending {
    runtime::Duration due;
    Sender<PttTimerFired> loop;
    PttTimerFired fired;
  };
  mutable std::mutex m_;
  runtime::Duration now_{};
  std::vector<Pending> pending_;
  std::size_t started_ = 0;
};

// A member radio seen only through its queues.
struct FakeChild {
  Receiver<RadioCommand> commands;
  Sender<RadioEvent> events;

  // Every command up to and including the first that `last` accepts.
  template <class Pred>
  std::vector<RadioCommand> until(Pred last) {
    std::vector<RadioCommand> got;
    for (;;) {
      auto r = commands.recv_for(kWait);
      if (!r) {
        ADD_FAILURE() << "child command missing";
        return got;
      }
      got.push_back(std::move(*r));
      if (last(got.back())) return got;
    }
  }
  template <class T>
  std::vector<RadioCommand> until() {
    return until([](const RadioCommand& c) { return c.is<T>(); });
  }
  void send(RadioEvent e) { ASSERT_TRUE(events.try_send(std::move(e)).ok()); }
};

struct RigOptions {
  CompositeSettings settings;
  bool audio_out = true;
  std::size_t child_queue = 256;
  runtime::Duration stop_deadline = CompositeRadio::kStopDeadline;
  bool stepped_timer = true;
};

struct Rig {
  runtime::Runtime rt = make_runtime();
  std::vector<FakeChild> kids;
  Sender<SampleBlock> audio_in;
  Sender<SpectrumFrame> spectrum_in, monitor_in, tx_spectrum_in;
  Sender<RadioCommand> cmd;
  Receiver<RadioEvent> events;
  Receiver<SampleBlock> audio_out;
  Receiver<SpectrumFrame> spectrum_out, monitor_out, tx_spectrum_out;
  std::shared_ptr<SteppedTimer> timer = std::make_shared<SteppedTimer>();
  runtime::TaskHandle<RunResult> task;

  Rig(const std::vector<RoleFlags>& roles, RigOptions opt = {},
      std::vector<runtime::TaskHandle<void>> child_tasks = {}) {
    std::vector<CompositeChild> children;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      auto [ctx, crx] = runtime::Channel<RadioCommand>::bounded(opt.child_queue);
      auto [etx, erx] = runtime::Channel<RadioEvent>::bounded(256);
      children.push_back({"kid" + std::to_string(i), ctx, std::move(erx), roles[i]});
      kids.push_back({std::move(crx), etx});
    }
    CompositeStreams streams;
    std::tie(audio_in, streams.audio) = runtime::Channel<SampleBlock>::bounded(4);
    std::tie(spectrum_in, streams.spectrum) = runtime::Channel<SpectrumFrame>::bounded(4);
    std::tie(monitor_in, streams.monitor) = runtime::Channel<SpectrumFrame>::bounded(4);
    std::tie(tx_spectrum_in, streams.tx_spectrum) = runtime::Channel<SpectrumFrame>::bounded(4);
    auto radio = CompositeRadio::create(std::move(children), std::move(streams), opt.settings);
    if (opt.audio_out) {
      Sender<SampleBlock> out;
      std::tie(out, audio_out) = runtime::Channel<SampleBlock>::bounded(64);
      radio.audio_tx = out;
    }
    if (opt.stepped_timer) radio.ptt_timer = timer;
    radio.stop_deadline = opt.stop_deadline;
    radio.child_tasks = std::move(child_tasks);
    cmd = radio.cmd_tx;
    events = std::move(*radio.events_rx);
    spectrum_out = std::move(*radio.spectrum_rx);
    monitor_out = std::move(*radio.monitor_rx);
    tx_spectrum_out = std::move(*radio.tx_spectrum_rx);
    task = rt.handle().spawn(CompositeRadio::run(std::move(radio)));
  }

  void command(RadioCommand c) { ASSERT_TRUE(cmd.try_send(std::move(c)).ok()); }

  // The next event the window gets; ends the test when none comes.
  RadioEvent event() {
    auto r = events.recv_for(kWait);
    TAMRIX_CHECK(r.ok(), "composite event missing");
    return std::move(*r);
  }
  template <class T>
  T event_of() {
    for (;;) {
      RadioEvent e = event();
      if (const T* t = e.get_if<T>()) return *t;
    }
  }
  // Waits until everything sent before has been handled: SetActiveVfo answers with a VFO event.
  void sync() {
    command(cmd::SetActiveVfo{types::Vfo::A});
    (void)event_of<ev::VfoChanged>();
  }
  // Receive audio on its way through the relay while the composite transmits or not.
  SampleBlock audio_through(SampleBlock block) {
    EXPECT_TRUE(audio_in.try_send(std::move(block)).ok());
    auto r = audio_out.recv_for(kWait);
    TAMRIX_CHECK(r.ok(), "audio block missing");
    return std::move(*r);
  }
  bool muted() { return audio_through({0.5f, -0.5f}) == SampleBlock{0.0f, 0.0f}; }
  // A delay's firing and a command race in the loop's select: wait for the firing to count.
  bool unmuted_soon() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (muted()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  RunResult stop() {
    command(cmd::Stop{});
    return task.join_for(kWait).value();
  }
};

constexpr RoleFlags kTx{.tx = true};
constexpr RoleFlags kRx{.rx_audio = true};
constexpr RoleFlags kSpec{.spectrum = true};
constexpr RoleFlags kAll{true, true, true, true};

std::vector<std::uint64_t> vfo_a_of(const std::vector<RadioCommand>& got) {
  std::vector<std::uint64_t> out;
  for (const auto& c : got)
    if (const auto* f = c.get_if<cmd::SetVfoAFrequency>()) out.push_back(f->value);
  return out;
}

template <class T>
std::size_t count_of(const std::vector<RadioCommand>& got) {
  return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const RadioCommand& c) { return c.is<T>(); }));
}

// ---- pure parts ----

TEST(CompositeRouting, CommandRolesFollowTheTable) {
  struct Case {
    RadioCommand c;
    CommandRole role;
  };
  const Case cases[] = {
      {cmd::ApplyTxState{}, CommandRole::Tx},           {cmd::SetCwKey{true}, CommandRole::Tx},
      {cmd::SetQrgOffset{5}, CommandRole::Tx},          {cmd::TxLoopPlayStop{}, CommandRole::Tx},
      {cmd::SetKeyerSpeed{20}, CommandRole::Tx},        {cmd::ApplyRxState{}, CommandRole::RxAudio},
      {cmd::SetVolume{0.5}, CommandRole::RxAudio},      {cmd::SetDspProfile{}, CommandRole::RxAudio},
      {cmd::SetSquelch{3}, CommandRole::RxAudio},       {cmd::StartIqCalibration{}, CommandRole::Spectrum},
      {cmd::SetSpectrumGamma{1.f}, CommandRole::Spectrum}, {cmd::SetSampleRate{96000}, CommandRole::None},
      {cmd::SetRit{}, CommandRole::None},               {cmd::SetCompactIq{true}, CommandRole::None},
      {cmd::SetAudioOutputDevice{}, CommandRole::None}, {cmd::SetPtt{true}, CommandRole::None},
  };
  for (const auto& k : cases) EXPECT_EQ(command_role(k.c), k.role) << k.c.name();
}

TEST(CompositeTracking, OffsetArithmeticSaturatesAndStopsAtZero) {
  EXPECT_EQ(offset_frequency(7'074'000, 100, 0.0), 7'074'100u);
  EXPECT_EQ(offset_frequency(10'000'000, 0, 1.5), 10'000'015u);
  EXPECT_EQ(offset_frequency(1'000, -5'000, 0.0), 0u);
  EXPECT_EQ(offset_frequency(1'000'000, 0, -1'000'000.0), 0u);  // exactly 0
  EXPECT_EQ(offset_frequency(7'000'000, 0, std::nan("")), 7'000'000u);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(offset_frequency(kMax, std::numeric_limits<std::int64_t>::max(), 1e300), kMax);
  EXPECT_EQ(offset_frequency(5, std::numeric_limits<std::int64_t>::min(), -1e300), 0u);
  // Half away from zero: 1 Hz * 0.5 ppm... scaled so the product is exactly 2.5 and -2.5.
  EXPECT_EQ(offset_frequency(5'000'000, 0, 0.5), 5'000'003u);
  EXPECT_EQ(offset_frequency(5'000'000, 0, -0.5), 4'999'997u);
  EXPECT_EQ(corrected_frequency(7'074'100, 100, 0.0), 7'074'000u);
  EXPECT_EQ(corrected_frequency(50, 100, 0.0), 0u);
  EXPECT_EQ(corrected_frequency(10, std::numeric_limits<std::int64_t>::min(), 0.0), kMax);
}

TEST(CompositeMerge, CapabilitiesFollowTheByteTable) {
  Capabilities t;
  t.mode_mask = 0x00FF;
  t.lna_gain_min_db = -5;
  t.lna_gain_max_db = 5;
  t.flags = {};
  t.flags.has_tx_audio_gain = true;  // byte 9
  t.flags.has_coupler = false;       // byte 12
  t.flags.has_reflected = true;      // byte 13
  Capabilities r;
  r.mode_mask = 0x0F0F;
  r.lna_gain_min_db = -12;
  r.lna_gain_max_db = 48;
  std::array<bool, 12> all_set{};
  all_set.fill(true);
  r.flags = CapabilityFlags::from_record_order(all_set);
  r.flags.has_attenuator = false;        // byte 11
  r.flags.has_squelch = false;           // byte 14
  r.flags.squelch_in_data_modes = true;  // byte 15

  const auto both = merge_capabilities(t, r);
  EXPECT_EQ(both.mode_mask, 0x000F);
  EXPECT_EQ(both.lna_gain_min_db, -12);
  EXPECT_EQ(both.lna_gain_max_db, 48);
  const std::array<bool, 12> want_both{true, true, false, false, false, true, true, false, false, true, false, true};
  EXPECT_EQ(both.flags.in_record_order(), want_both);

  const auto no_t = merge_capabilities(std::nullopt, r);
  EXPECT_EQ(no_t.mode_mask, 0x0F0F);
  const std::array<bool, 12> want_no_t{true, true, false, false, false, false, true, false, true, true, false, true};
  EXPECT_EQ(no_t.flags.in_record_order(), want_no_t);

  const auto no_r = merge_capabilities(t, std::nullopt);
  EXPECT_EQ(no_r.mode_mask, 0x00FF);
  EXPECT_EQ(no_r.lna_gain_min_db, 0);
  EXPECT_EQ(no_r.lna_gain_max_db, 0);
  const std::array<bool, 12> want_no_r{true, true, false, false, false, true, false, true, false, true, true, false};
  EXPECT_EQ(no_r.flags.in_record_order(), want_no_r);

  const auto none = merge_capabilities(std::nullopt, std::nullopt);
  EXPECT_EQ(none.mode_mask, 0xFFFF);
}

// ---- the orchestrator ----

TEST(CompositeStart, UsedRecordIsRefusedStreamsFirst) {
  auto rt = make_runtime();
  auto fresh = [] {
    auto [atx, arx] = runtime::Channel<SampleBlock>::bounded(1);
    CompositeStreams s{std::move(arx), {}, {}, {}};
    return CompositeRadio::create({}, std::move(s), {});
  };
  auto both = fresh();
  both.streams.reset();
  both.cmd_rx.reset();
  EXPECT_EQ(rt.handle().spawn(CompositeRadio::run(std::move(both))).join_for(kWait).value().error().message(),
            "composite: streams already taken");
  auto no_cmd = fresh();
  no_cmd.cmd_rx.reset();
  EXPECT_EQ(rt.handle().spawn(CompositeRadio::run(std::move(no_cmd))).join_for(kWait).value().error().message(),
            "composite: cmd_rx already taken");
}

TEST(CompositeStart, RolesGoToTheFirstFlaggedChildAndControlFallsBack) {
  struct Case {
    std::vector<RoleFlags> roles;
    const char* line;
  };
  const Case cases[] = {
      {{kRx, kTx, kTx, kSpec}, "composite: 4 children (tx=Some(1) rx_audio=Some(0) spectrum=Some(3) control=Some(1))"},
      {{kSpec, kRx}, "composite: 2 children (tx=None rx_audio=Some(1) spectrum=Some(0) control=Some(1))"},
      {{kSpec, {.control = true}, kTx}, "composite: 3 children (tx=Some(2) rx_audio=None spectrum=Some(0) control=Some(1))"},
      {{kSpec}, "composite: 1 children (tx=None rx_audio=None spectrum=Some(0) control=None)"},
  };
  for (const auto& k : cases) {
    log::CaptureSink capture("tamrix_radio::composite=info");
    Rig rig(k.roles);
    rig.sync();
    EXPECT_TRUE(capture.contains(k.line)) << k.line;
    EXPECT_TRUE(rig.stop().ok());
  }
}

TEST(CompositeRouting, CommandsGoToTheirRoleOrAreDropped) {
  Rig rig({kTx, kRx, kSpec});
  const RadioCommand sent[] = {
      cmd::SetTxDrive{9},       cmd::SetVolume{0.25},        cmd::SetWaterfallPalette{},
      cmd::SetSampleRate{96000}, cmd::VfoReverse{true},        cmd::SetRit{true, 50},
      cmd::SetXit{true, 50},    cmd::SetDualWatch{true},      cmd::SetAudioInputDevice{"x"},
      cmd::SetCompactIq{true},  cmd::ResetSettings{},         cmd::SetAdcGainCalibration{1.5},
      cmd::SetRxMode{0, types::Mode::CWU},
  };
  for (const auto& c : sent) rig.command(c);
  EXPECT_TRUE(rig.stop().ok());
  const auto tx = rig.kids[0].until<cmd::Stop>();
  const auto rx = rig.kids[1].until<cmd::Stop>();
  const auto sp = rig.kids[2].until<cmd::Stop>();
  const std::vector<RadioCommand> want_tx{cmd::SetTxDrive{9}, cmd::ResetSettings{}, cmd::Stop{}};
  const std::vector<RadioCommand> want_rx{cmd::SetVolume{0.25}, cmd::ResetSettings{}, cmd::SetAdcGainCalibration{1.5},
                                          cmd::SetRxMode{0, types::Mode::CWU}, cmd::Stop{}};
  const std::vector<RadioCommand> want_sp{cmd::SetWaterfallPalette{}, cmd::ResetSettings{},
                                          cmd::SetAdcGainCalibration{1.5}, cmd::Stop{}};
  EXPECT_EQ(tx, want_tx);
  EXPECT_EQ(rx, want_rx);
  EXPECT_EQ(sp, want_sp);
  // Stop goes out twice after a Stop command.
  for (auto& k : rig.kids) EXPECT_TRUE(k.commands.recv_for(kWait).value().is<cmd::Stop>());
}

TEST(CompositeRouting, AdcCalibrationGoesOnceWhenOneChildHoldsBothRoles) {
  Rig rig({kTx, {.rx_audio = true, .spectrum = true}});
  rig.command(cmd::SetAdcGainCalibration{2.0});
  EXPECT_TRUE(rig.stop().ok());
  const auto rx = rig.kids[1].until<cmd::Stop>();
  EXPECT_EQ(rx, (std::vector<RadioCommand>{cmd::SetAdcGainCalibration{2.0}, cmd::Stop{}}));
}

TEST(CompositeTracking, EachRoleIsTunedFromTheVfoModel) {
  RigOptions opt;
  opt.settings.rx_offset_hz = 100;
  opt.settings.spectrum_offset_hz = -1'000;
  opt.settings.spectrum_follows = SpectrumFollows::Tx;
  Rig rig({kAll, kRx, kTx, kSpec, {.control = true}}, opt);
  rig.command(cmd::ToggleSplit{true});
  rig.command(cmd::SetVfoBFrequency{14'100'000});
  rig.command(cmd::SetVfoAFrequency{14'074'000});
  EXPECT_TRUE(rig.stop().ok());
  auto all = rig.kids[0].until<cmd::Stop>();
  ASSERT_GE(all.size(), 4u);
  const std::vector<RadioCommand> last_triple(all.end() - 4, all.end() - 1);
  EXPECT_EQ(last_triple, (std::vector<RadioCommand>{cmd::SetVfoAFrequency{14'074'000},
                                                    cmd::SetVfoBFrequency{14'100'000}, cmd::ToggleSplit{true}}));
  EXPECT_EQ(vfo_a_of(rig.kids[1].until<cmd::Stop>()).back(), 14'074'100u);  // A + offset
  EXPECT_EQ(vfo_a_of(rig.kids[2].until<cmd::Stop>()).back(), 14'100'000u);  // B
  EXPECT_EQ(vfo_a_of(rig.kids[3].until<cmd::Stop>()).back(), 14'099'000u);  // follows B, own offset
  EXPECT_EQ(rig.kids[4].until<cmd::Stop>().size(), 1u);                     // control only: never tuned
}

TEST(CompositeTracking, UnchangedTriplesAreNotResentAndTheFloorIsZero) {
  RigOptions opt;
  opt.settings.rx_offset_hz = -20'000'000;
  opt.settings.spectrum_follows = SpectrumFollows::Fixed;
  Rig rig({kTx, kRx, kSpec}, opt);
  rig.command(cmd::SetRxFrequency{1, 3'000'000});  // another receiver: nothing
  rig.command(cmd::SetRxFrequency{0, 7'100'000});
  EXPECT_EQ(rig.event_of<ev::RxFrequency>().hz, 7'100'000u);
  rig.command(cmd::SetVolume{0.1});
  EXPECT_EQ(rig.kids[1].until<cmd::SetVolume>(),
            (std::vector<RadioCommand>{cmd::SetVfoAFrequency{0}, cmd::SetVolume{0.1}}));
  (void)rig.kids[0].until([](const RadioCommand& c) { return c == RadioCommand(cmd::SetVfoAFrequency{7'100'000}); });

  rig.command(cmd::SetRxFrequency{0, 7'100'000});  // the same again: nothing for anyone
  rig.command(cmd::SetTxDrive{1});
  EXPECT_EQ(rig.kids[0].until<cmd::SetTxDrive>(), std::vector<RadioCommand>{cmd::SetTxDrive{1}});
  rig.command(cmd::SetRxFrequency{0, 7'200'000});  // still 0 Hz for the rx child
  rig.command(cmd::SetVolume{0.2});
  EXPECT_EQ(rig.kids[1].until<cmd::SetVolume>(), std::vector<RadioCommand>{cmd::SetVolume{0.2}});
  EXPECT_TRUE(rig.stop().ok());
  EXPECT_EQ(rig.kids[2].until<cmd::Stop>().size(), 1u);  // fixed panadapter
}

TEST(CompositeControl, EchoWithinOneHertzIsIgnoredTwoHertzRetunes) {
  Rig rig({{.rx_audio = true, .control = true}, kTx});
  rig.command(cmd::SetVfoAFrequency{7'010'000});
  (void)rig.event_of<ev::VfoChanged>();
  (void)rig.kids[0].until<cmd::SetVfoAFrequency>();
  rig.kids[0].send(ev::RxFrequency{0, 7'010'001});  // echo
  rig.kids[0].send(ev::StatusText{"mark"});
  auto e = rig.event();
  ASSERT_TRUE(e.is<ev::StatusText>());
  EXPECT_EQ(e.get_if<ev::StatusText>()->text, "kid0: mark");

  rig.kids[0].send(ev::RxFrequency{0, 7'010'003});  // 2 Hz from the last accepted value
  EXPECT_EQ(rig.event_of<ev::RxFrequency>().hz, 7'010'003u);
  const auto vfo = rig.event_of<ev::VfoChanged>().vfo;
  EXPECT_EQ(vfo.vfo_a_hz, 7'010'003u);
  EXPECT_EQ(vfo.vfo_b_hz, 7'010'003u);
  // The tx child follows; the reporting child is not retuned.
  EXPECT_EQ(vfo_a_of(rig.kids[1].until([](const RadioCommand& c) {
              const auto* a = c.get_if<cmd::SetVfoAFrequency>();
              return a && a->value == 7'010'003;
            })).back(),
            7'010'003u);
  rig.command(cmd::SetVolume{0.3});
  EXPECT_EQ(vfo_a_of(rig.kids[0].until<cmd::SetVolume>()), std::vector<std::uint64_t>{});
  // A non-control child's report is only remembered.
  rig.kids[1].send(ev::RxFrequency{0, 3'500'000});
  rig.kids[1].send(ev::StatusText{"mark2"});
  EXPECT_TRUE(rig.event().is<ev::StatusText>());
  EXPECT_TRUE(rig.stop().ok());
}

// A frequency the control member refused (it reports where it stayed) is sent to it again when
// asked for again, here through VFO B with split off: the member holds its own frequency, not the
// one it was last told.
TEST(CompositeControl, AFrequencyTheControlRefusedIsSentAgainWhenAskedAgain) {
  Rig rig({kTx, kRx});  // control falls back to the tx child
  rig.command(cmd::SetRxFrequency{0, 146'520'000});
  EXPECT_EQ(rig.event_of<ev::RxFrequency>().hz, 146'520'000u);
  rig.kids[0].send(ev::RxFrequency{0, 7'012'000});  // refused: the rig stayed
  EXPECT_EQ(rig.event_of<ev::RxFrequency>().hz, 7'012'000u);
  rig.command(cmd::SetVfoBFrequency{146'520'000});
  EXPECT_EQ(rig.event_of<ev::RxFrequency>().hz, 146'520'000u);
  EXPECT_TRUE(rig.stop().ok());
  const std::vector<std::uint64_t> told = vfo_a_of(rig.kids[0].until<cmd::Stop>());
  EXPECT_EQ(std::count(told.begin(), told.end(), 146'520'000u), 2) << "the second ask never reached the rig";
}

TEST(CompositeControl, TxControlInSplitMovesVfoBAndModesAreMirrored) {
  Rig rig({kTx, kRx});  // control falls back to the tx child
  rig.command(cmd::ToggleSplit{true});
  (void)rig.event_of<ev::VfoChanged>();
  rig.kids[0].send(ev::RxFrequency{0, 7'200'000});
  const auto vfo = rig.event_of<ev::VfoChanged>().vfo;
  EXPECT_EQ(vfo.vfo_a_hz, kCompositeStartHz);
  EXPECT_EQ(vfo.vfo_b_hz, 7'200'000u);
  EXPECT_TRUE(vfo.split);
  rig.kids[0].send(ev::RxMode{3, types::Mode::CWL});
  const auto mode = rig.event_of<ev::RxMode>();
  EXPECT_EQ(mode.rx, 0u);
  EXPECT_EQ(mode.mode, types::Mode::CWL);
  const auto rx = rig.kids[1].until<cmd::SetRxMode>();
  EXPECT_EQ(rx.back(), RadioCommand(cmd::SetRxMode{0, types::Mode::CWL}));
  // Split off copies A into B.
  rig.command(cmd::ToggleSplit{false});
  const auto off = rig.event_of<ev::VfoChanged>().vfo;
  EXPECT_EQ(off.vfo_b_hz, kCompositeStartHz);
  EXPECT_FALSE(off.split);
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositePtt, DelayedKeyCancelledByReleaseAndHangHoldsTheMute) {
  RigOptions opt;
  opt.settings.pre_tx_delay_ms = 50;
  opt.settings.hang_ms = 200;
  Rig rig({kTx, kRx}, opt);
  EXPECT_FALSE(rig.muted());
  rig.command(cmd::SetPtt{true});
  rig.sync();
  EXPECT_TRUE(rig.muted());  // at once, before the key goes out
  rig.command(cmd::SetPtt{false});
  rig.sync();
  rig.timer->advance(60ms);  // the void key delay runs out
  rig.sync();
  EXPECT_TRUE(rig.muted());  // hanging
  rig.timer->advance(150ms);
  EXPECT_TRUE(rig.unmuted_soon());
  rig.command(cmd::SetTxDrive{7});
  EXPECT_EQ(rig.kids[0].until<cmd::SetTxDrive>(), (std::vector<RadioCommand>{cmd::SetPtt{false}, cmd::SetTxDrive{7}}));

  // Keying again inside the hang keeps the transmit flag up throughout.
  rig.command(cmd::SetPtt{true});
  rig.command(cmd::SetPtt{false});
  rig.command(cmd::SetPtt{true});
  rig.sync();
  rig.timer->advance(1s);
  rig.sync();
  EXPECT_TRUE(rig.muted());
  const auto last = rig.kids[0].until([](const RadioCommand& c) { return c == RadioCommand(cmd::SetPtt{true}); });
  EXPECT_EQ(last.front(), RadioCommand(cmd::SetPtt{false}));
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositePtt, NoTxChildIgnoresPtt) {
  Rig rig({kRx});
  rig.command(cmd::SetPtt{true});
  rig.sync();
  EXPECT_FALSE(rig.muted());
  EXPECT_EQ(rig.timer->started(), 0u);
  EXPECT_TRUE(rig.stop().ok());
}

// Many PTT decisions against delays that run out at random steps: whatever the order, the tx
// child is never left keyed after a release and the transmit flag agrees.
TEST(CompositePtt, StressNeverEndsKeyedAfterRelease) {
  RigOptions opt;
  opt.settings.pre_tx_delay_ms = 20;
  opt.settings.hang_ms = 30;
  Rig rig({kTx, kRx}, opt);
  std::mt19937 rng(1234);
  bool key = false;
  std::optional<bool> last_ptt;
  // The fake radio reports back every PTT command it takes, as a real one does.
  auto take = [&](const RadioCommand& c) {
    if (const auto* p = c.get_if<cmd::SetPtt>()) {
      last_ptt = p->value;
      rig.kids[0].send(ev::Ptt{p->value});
    }
  };
  for (int round = 0; round < 40; ++round) {
    const int decisions = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < decisions; ++d) {
      key = !key;
      rig.command(cmd::SetPtt{key});
      if (rng() % 2) rig.timer->advance(std::chrono::milliseconds(rng() % 40));
      if (rng() % 3 == 0) {
        while (auto c = rig.kids[0].commands.try_recv()) take(*c);
      }
    }
    if (key) {
      key = false;
      rig.command(cmd::SetPtt{false});
    }
    rig.sync();
    rig.timer->advance(1s);  // every delay runs out
    rig.command(cmd::SetTxDrive{static_cast<std::uint8_t>(round)});
    for (const auto& c : rig.kids[0].until<cmd::SetTxDrive>()) take(c);
    rig.kids[0].send(ev::StatusText{"reports in"});
    (void)rig.event_of<ev::StatusText>();
    rig.timer->advance(1s);
    rig.sync();
    ASSERT_TRUE(last_ptt.has_value());
    EXPECT_FALSE(*last_ptt) << "round " << round;
    EXPECT_TRUE(rig.unmuted_soon()) << "round " << round;
  }
  EXPECT_TRUE(rig.stop().ok());
}

// A tx child that does not read: its queue fills with tuning, the orchestrator keeps serving
// the others, and the release is the first thing the child gets once it reads again.
TEST(CompositePtt, ReleaseOvertakesTuningBehindBackPressure) {
  RigOptions opt;
  opt.child_queue = 4;
  Rig rig({kTx, kRx}, opt);
  rig.command(cmd::SetPtt{true});
  for (std::uint64_t i = 1; i <= 40; ++i) rig.command(cmd::SetVfoAFrequency{7'000'000 + i});
  rig.command(cmd::SetPtt{false});
  for (std::uint64_t i = 41; i <= 60; ++i) rig.command(cmd::SetVfoAFrequency{7'000'000 + i});
  rig.command(cmd::SetTxDrive{3});
  rig.command(cmd::SetVolume{0.9});
  // The rx child is served all the while.
  const auto rx = rig.kids[1].until<cmd::SetVolume>();
  EXPECT_EQ(vfo_a_of(rx).back(), 7'000'060u);

  const auto got = rig.kids[0].until<cmd::SetTxDrive>();
  // What sat in the full queue came first; the release is next and no keying follows it.
  const auto release = std::find(got.begin(), got.end(), RadioCommand(cmd::SetPtt{false}));
  ASSERT_NE(release, got.end());
  EXPECT_LE(release - got.begin(), 4);
  EXPECT_EQ(std::count(release, got.end(), RadioCommand(cmd::SetPtt{true})), 0);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], RadioCommand(cmd::SetVfoAFrequency{7'000'060}));  // the latest tuning wins
  EXPECT_LT(got.size(), 20u);  // coalesced, not one per step
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositePtt, RuntimeDelayKeysTheTxChild) {
  RigOptions opt;
  opt.stepped_timer = false;
  opt.settings.pre_tx_delay_ms = 5;
  opt.settings.hang_ms = 5;
  Rig rig({kTx, kRx}, opt);
  rig.command(cmd::SetPtt{true});
  EXPECT_EQ(rig.kids[0].until<cmd::SetPtt>().back(), RadioCommand(cmd::SetPtt{true}));
  rig.command(cmd::SetPtt{false});
  EXPECT_EQ(rig.kids[0].until<cmd::SetPtt>().back(), RadioCommand(cmd::SetPtt{false}));
  EXPECT_TRUE(rig.unmuted_soon());
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositePtt, TxChildReportsSequenceAndLinkLossClears) {
  RigOptions opt;
  opt.settings.hang_ms = 100;
  Rig rig({kTx, kRx}, opt);
  rig.kids[0].send(ev::Ptt{true});  // keyed at the radio (VOX, its own switch)
  EXPECT_TRUE(rig.event_of<ev::Ptt>().on);
  EXPECT_TRUE(rig.muted());
  rig.kids[0].send(ev::Disconnected{});
  EXPECT_TRUE(rig.event().is<ev::Disconnected>());
  EXPECT_FALSE(rig.muted());
  rig.kids[0].send(ev::Ptt{true});
  (void)rig.event_of<ev::Ptt>();
  rig.kids[0].send(ev::Reconnecting{1, 2.0});
  EXPECT_TRUE(rig.event().is<ev::Reconnecting>());
  EXPECT_FALSE(rig.muted());
  rig.kids[1].send(ev::Ptt{true});  // not the tx child: dropped
  rig.kids[1].send(ev::StatusText{"m"});
  EXPECT_TRUE(rig.event().is<ev::StatusText>());
  EXPECT_FALSE(rig.muted());
  EXPECT_TRUE(rig.stop().ok());
}

// ---- relays ----

TEST(CompositeRelays, MuteZeroesBlocksInPlaceOnlyWhenConfigured) {
  for (bool mute : {true, false}) {
    RigOptions opt;
    opt.settings.rx_mute_on_tx = mute;
    Rig rig({kTx, kRx}, opt);
    rig.command(cmd::SetPtt{true});
    rig.sync();
    const SampleBlock in{0.1f, 0.2f, -0.3f};
    const SampleBlock out = rig.audio_through(in);
    EXPECT_EQ(out.size(), in.size());
    EXPECT_EQ(out, mute ? SampleBlock(3, 0.0f) : in);
    EXPECT_TRUE(rig.audio_through({}).empty());
    EXPECT_TRUE(rig.stop().ok());
  }
}

TEST(CompositeRelays, FreezeHoldsOnlyTheSpectrumStream) {
  RigOptions opt;
  opt.settings.spectrum_offset_hz = 1'000;
  Rig rig({kTx, kRx, kSpec}, opt);
  const SpectrumFrame f{{-90.f, -80.f}, 7'075'000, 0, 48'000};
  ASSERT_TRUE(rig.spectrum_in.try_send(f).ok());
  const auto corrected = rig.spectrum_out.recv_for(kWait).value();
  EXPECT_EQ(corrected.center_hz, 7'074'000u);
  EXPECT_EQ(corrected.bins, f.bins);
  EXPECT_EQ(corrected.span_hz, 48'000u);
  const SpectrumFrame low{{-1.f}, 500, 0, 48'000};
  ASSERT_TRUE(rig.spectrum_in.try_send(low).ok());
  EXPECT_EQ(rig.spectrum_out.recv_for(kWait).value().center_hz, 0u);

  rig.command(cmd::SetPtt{true});
  rig.sync();
  ASSERT_TRUE(rig.spectrum_in.try_send(f).ok());
  // The relay judges a frame when it takes it: once the queue (4) has taken five more frames,
  // the relay has taken two after f, so f was judged while transmitting.
  const SpectrumFrame filler{{-60.f}, 7'075'000, 0, 48'000};
  for (int accepted = 0; accepted < 5; ++accepted)
    while (!rig.spectrum_in.try_send(filler).ok()) std::this_thread::yield();
  ASSERT_TRUE(rig.monitor_in.try_send(f).ok());
  ASSERT_TRUE(rig.tx_spectrum_in.try_send(f).ok());
  EXPECT_EQ(rig.monitor_out.recv_for(kWait).value(), f);
  EXPECT_EQ(rig.tx_spectrum_out.recv_for(kWait).value(), f);
  rig.command(cmd::SetPtt{false});
  rig.sync();
  const SpectrumFrame after{{-70.f}, 7'075'000, 0, 48'000};
  while (!rig.spectrum_in.try_send(after).ok()) std::this_thread::yield();  // fillers may still queue
  auto out = rig.spectrum_out.recv_for(kWait).value();
  while (out.bins == filler.bins) out = rig.spectrum_out.recv_for(kWait).value();  // judged after the key-up
  EXPECT_EQ(out.bins, after.bins);  // the frozen frame never came
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositeRelays, SpectrumCorrectionFollowsTheSpectrumChildsRoles) {
  struct Case {
    std::vector<RoleFlags> roles;
    std::uint64_t want;
  };
  const Case cases[] = {
      {{{.tx = true, .spectrum = true}, kRx}, 7'000'000},        // the tx child: unchanged
      {{kTx, {.rx_audio = true, .spectrum = true}}, 6'999'900},  // the rx values
      {{kTx, kRx, kSpec}, 7'001'000},                            // its own values
  };
  for (const auto& k : cases) {
    RigOptions opt;
    opt.settings.rx_offset_hz = 100;
    opt.settings.spectrum_offset_hz = -1'000;
    Rig rig(k.roles, opt);
    ASSERT_TRUE(rig.spectrum_in.try_send(SpectrumFrame{{0.f}, 7'000'000, 0, 1}).ok());
    EXPECT_EQ(rig.spectrum_out.recv_for(kWait).value().center_hz, k.want);
    EXPECT_TRUE(rig.stop().ok());
  }
}

TEST(CompositeRelays, AudioIsDrainedWithoutAConsumer) {
  RigOptions opt;
  opt.audio_out = false;
  Rig rig({kTx, kRx}, opt);
  for (int i = 0; i < 50; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!rig.audio_in.try_send(SampleBlock(8, 1.0f)).ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the audio stream backed up";
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(rig.stop().ok());
}

// ---- merging ----

TEST(CompositeMerge, EventsAreFilteredAndRewrittenByRole) {
  Rig rig({kTx, kRx, kSpec});
  protocol::DiscoveredDevice dev;
  rig.kids[1].send(ev::Connected{dev});  // not the control child
  rig.kids[0].send(ev::Connected{dev});
  rig.kids[0].send(ev::Connected{dev});  // a second one
  rig.kids[0].send(ev::RxMeter{-70, 0.5, 0});
  rig.kids[0].send(ev::LinkStatus{});
  rig.kids[0].send(ev::VfoChanged{});
  rig.kids[0].send(ev::SessionValues{});
  rig.kids[0].send(ev::TxMeters{});
  rig.kids[0].send(ev::StatusText{"a"});
  EXPECT_TRUE(rig.event().is<ev::Connected>());
  EXPECT_TRUE(rig.event().is<ev::TxMeters>());
  EXPECT_EQ(rig.event().get_if<ev::StatusText>()->text, "kid0: a");

  rig.kids[1].send(ev::RxFilter{2, 100, 2'800});
  rig.kids[1].send(ev::TxMeters{});
  rig.kids[1].send(ev::RxMeter{-70, 0.5, 0});
  rig.kids[1].send(ev::RxMode{1, types::Mode::AM});
  const auto filter = rig.event();
  ASSERT_TRUE(filter.is<ev::RxFilter>());
  EXPECT_EQ(filter.get_if<ev::RxFilter>()->rx, 0u);
  EXPECT_EQ(filter.get_if<ev::RxFilter>()->high_hz, 2'800);
  EXPECT_TRUE(rig.event().is<ev::RxMeter>());
  const auto mode = rig.event();
  ASSERT_TRUE(mode.is<ev::RxMode>());
  EXPECT_EQ(mode.get_if<ev::RxMode>()->rx, 0u);

  rig.kids[2].send(ev::RxMeter{});
  rig.kids[2].send(ev::RxMode{0, types::Mode::AM});
  rig.kids[2].send(ev::IqCalibration{});
  rig.kids[2].send(ev::Disconnected{});
  EXPECT_TRUE(rig.event().is<ev::IqCalibration>());
  EXPECT_EQ(rig.event().get_if<ev::StatusText>()->text, "kid2: spectrum source disconnected");
  EXPECT_TRUE(rig.stop().ok());
}

TEST(CompositeMerge, CapabilitiesAreMergedAndSentOnlyOnChange) {
  Rig rig({kTx, kRx});
  Capabilities t;
  t.mode_mask = 0x0003;
  rig.kids[0].send(ev::Capabilities{t});
  const auto first = rig.event_of<ev::Capabilities>().caps;
  EXPECT_EQ(first, merge_capabilities(t, std::nullopt));
  rig.kids[0].send(ev::Capabilities{t});  // same content: nothing new
  Capabilities r;
  r.mode_mask = 0x0001;
  r.lna_gain_max_db = 30;
  rig.kids[1].send(ev::Capabilities{r});
  const auto second = rig.event();
  ASSERT_TRUE(second.is<ev::Capabilities>());
  EXPECT_EQ(second.get_if<ev::Capabilities>()->caps, merge_capabilities(t, r));
  EXPECT_TRUE(rig.stop().ok());
}

// ---- stop ----

runtime::Task<void> done_at_once() { co_return; }

runtime::Task<void> hang_until_closed(Receiver<char> rx) {
  auto never = co_await rx.recv();
  (void)never;
}

TEST(CompositeStop, HungChildGivesTheWarningThenSuccess) {
  log::CaptureSink capture("tamrix_radio::composite=debug");
  auto rt = make_runtime();
  auto [hold_tx, hold_rx] = runtime::Channel<char>::bounded(1);
  std::vector<runtime::TaskHandle<void>> tasks;
  tasks.push_back(rt.handle().spawn(done_at_once()));
  tasks.push_back(rt.handle().spawn(hang_until_closed(std::move(hold_rx))));
  RigOptions opt;
  opt.stop_deadline = 50ms;
  Rig rig({kTx, kRx}, opt, std::move(tasks));
  EXPECT_TRUE(rig.stop().ok());
  EXPECT_TRUE(capture.contains("composite: child tasks did not exit within 3s"));
  EXPECT_TRUE(capture.contains("composite: orchestrator exited"));
  hold_tx = Sender<char>();
}

TEST(CompositeStop, ChildrenGoneEndTheLoopWithOneStop) {
  log::CaptureSink capture("tamrix_radio::composite=debug");
  Rig rig({kTx, kRx});
  for (auto& k : rig.kids) k.events = Sender<RadioEvent>();
  EXPECT_TRUE(rig.task.join_for(kWait).value().ok());
  for (auto& k : rig.kids) {
    EXPECT_TRUE(k.commands.recv_for(kWait).value().is<cmd::Stop>());
    EXPECT_EQ(k.commands.recv_for(kWait).error(), runtime::RecvTimeoutError::Closed);
  }
  EXPECT_FALSE(capture.contains("did not exit"));
}

}  // namespace
}  // namespace tamrix::radio

namespace tamrix::radio {
namespace {

// The composite's run aborted while keyed: the transmitting member is released, every member
// gets its Stop, and the window hears PTT off.
TEST(CompositeStop, AnAbortedRunReleasesTheTxMemberAndStopsEveryMember) {
  log::CaptureSink capture("tamrix_radio::composite=warn");
  RigOptions opt;
  opt.stepped_timer = false;
  Rig rig({kTx, kRx}, opt);
  rig.command(cmd::SetPtt{true});
  const auto keyed = rig.kids[0].until([](const RadioCommand& c) {
    const auto* p = c.get_if<cmd::SetPtt>();
    return p && p->value;
  });
  ASSERT_FALSE(keyed.empty());
  rig.task.abort();
  EXPECT_FALSE(rig.task.join_for(kWait).ok());
  const auto released = rig.kids[0].until<cmd::Stop>();
  const auto off = std::find_if(released.begin(), released.end(), [](const RadioCommand& c) {
    const auto* p = c.get_if<cmd::SetPtt>();
    return p && !p->value;
  });
  EXPECT_NE(off, released.end()) << "the transmitting member was not released before its Stop";
  EXPECT_FALSE(rig.kids[1].until<cmd::Stop>().empty());
  EXPECT_TRUE(capture.contains("composite: ended without a stop while transmitting: PTT forced OFF"));
  bool told = false;
  while (auto e = rig.events.recv_for(1s)) {
    if (const auto* p = e->get_if<ev::Ptt>(); p && !p->on) told = true;
  }
  EXPECT_TRUE(told) << "the window was not told PTT off";
}

// Every floating-point field of every command made not finite: refused once by the composite,
// so no member radio is handed one (nor logs it again).
TEST(CompositeRouting, NonFiniteCommandsReachNoMember) {
  Rig rig({kTx, kRx, kSpec});
  log::CaptureSink logs("tamrix_radio=warn");
  const auto cases = types::test::non_finite_cases();
  for (const auto& c : cases) {
    auto sent = rig.cmd.try_send(c.command);
    for (int i = 0; !sent && sent.error().full() && i < 10'000; ++i) {
      std::this_thread::sleep_for(1ms);
      sent = rig.cmd.try_send(c.command);
    }
    ASSERT_TRUE(sent.ok()) << c.field;
  }
  EXPECT_TRUE(rig.stop().ok());
  for (auto& k : rig.kids) EXPECT_EQ(k.until<cmd::Stop>(), std::vector<RadioCommand>{cmd::Stop{}});
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrix::radio
