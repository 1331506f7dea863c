// The remote session's sound card threads and tasks on the audio engine's fake sound card: the
// microphone's blocks, the stereo and dual-watch output, and device changes that keep the old
// device when the new one does not open.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fake_host.hpp"
#include "runtime_helpers.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/proxy_audio.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeDevice;
using audio::testing::make_runtime;
using audio::testing::run;

template <class F>
bool eventually(F&& done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// What the sound layer saw, in order: "open Mic", "close Mic", ...
struct Journal {
  mutable std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(m);
    return events;
  }
  bool has(const std::string& e) const {
    std::lock_guard lock(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};

class WatchedStream final : public audio::Stream {
 public:
  WatchedStream(std::unique_ptr<audio::Stream> inner, std::shared_ptr<Journal> j, std::string name)
      : inner_(std::move(inner)), journal_(std::move(j)), name_(std::move(name)) {}
  ~WatchedStream() override {
    inner_.reset();
    journal_->add("close " + name_);
  }
  Result<void, std::string> play() override { return inner_->play(); }

 private:
  std::unique_ptr<audio::Stream> inner_;
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

// A fake device whose streams are written in the journal when they open and close.
class WatchedDevice final : public audio::Device {
 public:
  WatchedDevice(std::shared_ptr<FakeDevice> fake, std::shared_ptr<Journal> j) : fake(std::move(fake)), journal_(std::move(j)) {}
  std::string name() const override { return fake->name(); }
  bool supports_input() const override { return fake->supports_input(); }
  bool supports_output() const override { return fake->supports_output(); }
  Result<audio::DeviceConfig, std::string> default_input_config() const override { return fake->default_input_config(); }
  Result<audio::DeviceConfig, std::string> default_output_config() const override { return fake->default_output_config(); }
  Result<std::vector<audio::SupportedConfigRange>, std::string> supported_input_configs() const override {
    return fake->supported_input_configs();
  }
  Result<std::vector<audio::SupportedConfigRange>, std::string> supported_output_configs() const override {
    return fake->supported_output_configs();
  }
  Result<std::unique_ptr<audio::Stream>, std::string> build_output_stream(const audio::StreamConfig& c,
                                                                          audio::OutputCallback data,
                                                                          audio::ErrorCallback error) override {
    return watch(fake->build_output_stream(c, std::move(data), std::move(error)));
  }
  Result<std::unique_ptr<audio::Stream>, std::string> build_input_stream(const audio::StreamConfig& c,
                                                                         audio::InputCallback data,
                                                                         audio::ErrorCallback error) override {
    return watch(fake->build_input_stream(c, std::move(data), std::move(error)));
  }

  std::shared_ptr<FakeDevice> fake;

 private:
  Result<std::unique_ptr<audio::Stream>, std::string> watch(Result<std::unique_ptr<audio::Stream>, std::string> r) {
    if (!r) return r;
    journal_->add("open " + name());
    return std::unique_ptr<audio::Stream>(std::make_unique<WatchedStream>(std::move(r).value(), journal_, name()));
  }
  std::shared_ptr<Journal> journal_;
};

// Speakers and Headphones to play on, Mic and Headset to listen with.
class Card final : public audio::Host {
  std::vector<std::shared_ptr<audio::Device>> list_;  // before the devices that add themselves

 public:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<WatchedDevice> speakers = add("Speakers", false, true);
  std::shared_ptr<WatchedDevice> headphones = add("Headphones", false, true);
  std::shared_ptr<WatchedDevice> mic = add("Mic", true, false);
  std::shared_ptr<WatchedDevice> headset = add("Headset", true, false);

  audio::DevicePtr default_input_device() override { return mic; }
  audio::DevicePtr default_output_device() override { return speakers; }
  Result<std::vector<audio::DevicePtr>, std::string> devices() override { return select([](auto&) { return true; }); }
  Result<std::vector<audio::DevicePtr>, std::string> input_devices() override {
    return select([](const audio::Device& d) { return d.supports_input(); });
  }
  Result<std::vector<audio::DevicePtr>, std::string> output_devices() override {
    return select([](const audio::Device& d) { return d.supports_output(); });
  }

 private:
  std::shared_ptr<WatchedDevice> add(std::string name, bool in, bool out) {
    auto d = std::make_shared<WatchedDevice>(std::make_shared<FakeDevice>(std::move(name), in, out), journal);
    list_.push_back(d);
    return d;
  }
  template <class P>
  std::vector<audio::DevicePtr> select(P keep) {
    std::vector<audio::DevicePtr> out;
    for (auto& d : list_)
      if (keep(*d)) out.push_back(d);
    return out;
  }
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

AudioBlock next_block(runtime::Receiver<AudioBlock>& rx) {
  auto r = rx.recv_for(30s);
  TAMRIX_CHECK(r.ok(), "an audio block");
  return std::move(r).value();
}

struct Tap {
  std::pair<runtime::Sender<AudioBlock>, runtime::Receiver<AudioBlock>> q = runtime::Channel<AudioBlock>::unbounded();
  std::shared_ptr<std::atomic<bool>> on;
  explicit Tap(bool wanted) : on(std::make_shared<std::atomic<bool>>(wanted)) {}
  AudioTap tap() const { return AudioTap{q.first, on, false}; }
};

TEST(DualWatchMixer, LeftIsMainRightFollowsTheFlags) {
  const std::vector<float> main = ramp(960, 1.0f);
  std::vector<float> stereo;
  struct Case {
    const char* what;
    bool dual, out_of_phase;
    std::size_t backlog_before, backlog_after;
    std::function<float(std::size_t)> right;
  };
  const std::vector<Case> cases{
      {"plain", false, false, 0, 0, [&](std::size_t i) { return main[i]; }},
      {"out of phase", false, true, 0, 0, [&](std::size_t i) { return -main[i]; }},
      {"no dual watch empties the backlog", false, false, 3000, 0, [&](std::size_t i) { return main[i]; }},
      {"dual watch, nothing received yet", true, true, 0, 0, [](std::size_t) { return 0.0f; }},
      // Trimmed to 960 + 4800 (the oldest go), then one block's worth consumed.
      {"dual watch trims the lag", true, false, 10'000, 4'800, [](std::size_t i) { return -(4241.0f + i); }},
      {"dual watch, short backlog", true, false, 100, 0, [](std::size_t i) { return i < 100 ? -(1.0f + i) : 0.0f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DualWatchMixer mixer;
    if (c.backlog_before) {
      std::vector<float> second(c.backlog_before);
      for (std::size_t i = 0; i < second.size(); ++i) second[i] = -(1.0f + static_cast<float>(i));
      mixer.push_second(second);
    }
    mixer.mix(main, c.dual, c.out_of_phase, stereo);
    ASSERT_EQ(stereo.size(), 2 * main.size());
    EXPECT_EQ(mixer.backlog(), c.backlog_after);
    for (std::size_t i = 0; i < main.size(); ++i) {
      ASSERT_EQ(stereo[2 * i], main[i]) << i;
      ASSERT_EQ(stereo[2 * i + 1], c.right(i)) << i;
    }
  }
  // The backlog holds at most one second.
  DualWatchMixer mixer;
  for (int k = 0; k < 60; ++k) mixer.push_second(std::vector<float>(960, static_cast<float>(k)));
  EXPECT_EQ(mixer.backlog(), 48'000u);
}

struct MicRig {
  runtime::Runtime rt = make_runtime();
  std::shared_ptr<Card> card = std::make_shared<Card>();  // engine threads keep it while they run
  audio::HostPtr host = card;
  std::pair<runtime::Sender<AudioBlock>, runtime::Receiver<AudioBlock>> mic = runtime::Channel<AudioBlock>::bounded(64);
  std::pair<runtime::Sender<DeviceName>, runtime::Receiver<DeviceName>> changes = runtime::Channel<DeviceName>::unbounded();
  Tap tap{true};
  runtime::TaskHandle<void> task;

  explicit MicRig(DeviceName first) {
    ProxyMicInputs in;
    in.mic_tap = tap.tap();
    in.device = std::move(first);
    in.device_changes = std::move(changes.second);
    in.mic_tx = mic.first;
    in.host = host;
    mic.first = {};  // the task holds the session's only other sender
    task = rt.handle().spawn(proxy_mic_task(std::move(in)));
  }
};

TEST(ProxyMic, BlocksOfAtMost960AndDeviceChanges) {
  log::CaptureSink cap("info");
  MicRig rig(std::nullopt);
  ASSERT_TRUE(eventually([&] { return rig.card->journal->has("open Mic"); }));

  // 2000 samples waiting at a tick go out as 960, 960 and 80, each also to the enabled tap.
  const auto voice = ramp(2000, 0.0f);
  rig.card->mic->fake->input_stream->feed(voice);
  for (auto* q : {&rig.mic.second, &rig.tap.q.second}) {
    const AudioBlock a = next_block(*q), b = next_block(*q), c = next_block(*q);
    EXPECT_EQ(a, std::vector<float>(voice.begin(), voice.begin() + 960));
    EXPECT_EQ(b, std::vector<float>(voice.begin() + 960, voice.begin() + 1920));
    EXPECT_EQ(c, std::vector<float>(voice.begin() + 1920, voice.end()));
  }

  // A capture device that does not exist: one warning, the old microphone keeps sending.
  ASSERT_TRUE(rig.changes.first.try_send(std::string("Missing")).ok());
  ASSERT_TRUE(eventually([&] { return cap.contains("proxy mic device change failed: Input device 'Missing' not found"); }));
  rig.tap.on->store(false);
  rig.card->mic->fake->input_stream->feed(ramp(100, 5000.0f));
  EXPECT_EQ(next_block(rig.mic.second), ramp(100, 5000.0f));

  // A working one opens before the old one closes.
  ASSERT_TRUE(rig.changes.first.try_send(std::string("Headset")).ok());
  // The old device closes on its own thread; the task says so once it has let it go.
  ASSERT_TRUE(eventually(
      [&] { return rig.card->journal->has("close Mic") && cap.contains("proxy mic restarted on new device"); }));
  EXPECT_EQ(rig.card->journal->all(), (std::vector<std::string>{"open Mic", "open Headset", "close Mic"}));
  rig.card->headset->fake->input_stream->feed(ramp(300, -1.0f));
  EXPECT_EQ(next_block(rig.mic.second), ramp(300, -1.0f));
  EXPECT_EQ(rig.tap.q.second.try_recv().error(), runtime::TryRecvError::Empty) << "the tap was switched off";

  // No more device changes: the task ends and lets the device go.
  rig.changes.first = {};
  ASSERT_TRUE(rig.task.join_for(30s).ok());
  EXPECT_TRUE(eventually([&] { return rig.card->journal->has("close Headset"); }));
  EXPECT_EQ(cap.count("proxy mic input failed to start"), 0u);
}

TEST(ProxyMic, StartsLaterWhenTheFirstDeviceFailsAndEndsWithTheSession) {
  log::CaptureSink cap("info");
  MicRig rig(std::string("Missing"));
  ASSERT_TRUE(eventually([&] { return cap.contains("proxy mic input failed to start: Input device 'Missing' not found"); }));
  ASSERT_TRUE(rig.changes.first.try_send(std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return rig.card->journal->has("open Mic"); }));
  rig.card->mic->fake->input_stream->feed(ramp(480, 1.0f));
  EXPECT_EQ(next_block(rig.mic.second), ramp(480, 1.0f));

  // The session's microphone queue closes: the next block ends the task and closes the device.
  rig.mic.second = {};
  rig.card->mic->fake->input_stream->feed(ramp(480, 1.0f));
  ASSERT_TRUE(rig.task.join_for(30s).ok());
  EXPECT_TRUE(eventually([&] { return rig.card->journal->has("close Mic"); }));
}

struct AudioRig {
  runtime::Runtime rt = make_runtime();
  std::shared_ptr<Card> card = std::make_shared<Card>();  // engine threads keep it while they run
  audio::HostPtr host = card;
  std::pair<runtime::Sender<AudioBlock>, runtime::Receiver<AudioBlock>> main = runtime::Channel<AudioBlock>::bounded(512);
  // One block at a time, so that the test knows when the task has taken one.
  std::pair<runtime::Sender<AudioBlock>, runtime::Receiver<AudioBlock>> second = runtime::Channel<AudioBlock>::bounded(1);
  std::pair<runtime::Sender<DeviceName>, runtime::Receiver<DeviceName>> changes = runtime::Channel<DeviceName>::unbounded();
  Tap tap_a{true}, tap_b{false};
  std::shared_ptr<std::atomic<bool>> dual = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> out_of_phase = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskHandle<void> task;
  std::size_t played = 0;  // blocks the tap has seen

  AudioRig(bool dual_watch, bool phase) {
    dual->store(dual_watch);
    out_of_phase->store(phase);
    auto sidetone = audio::Sidetone::create(600.0, 0.0f);
    auto first = run(rt, spawn_proxy_audio(std::nullopt, sidetone, host));
    TAMRIX_CHECK(first.ok(), "the session's first playback thread");
    ProxyAudioInputs in;
    in.taps = {tap_a.tap(), tap_b.tap()};
    in.audio = std::move(main.second);
    in.audio_second = std::move(second.second);
    in.device_changes = std::move(changes.second);
    in.dual_watch = dual;
    in.out_of_phase = out_of_phase;
    in.sidetone = sidetone;
    in.output = std::move(first).value();
    in.host = host;
    task = rt.handle().spawn(proxy_audio_task(std::move(in)));
  }

  void second_block(AudioBlock b) {
    TAMRIX_CHECK(second.first.try_send(std::move(b)).ok(), "second-receiver block");
    // An empty block fits only once the task has taken the real one.
    while (!second.first.try_send(AudioBlock{}).ok()) std::this_thread::sleep_for(1ms);
  }
  // Eight main blocks; returns the stereo the device plays for the first seven (they are in the
  // ring once the tap has the eighth; together they exceed the playback's start level).
  std::vector<float> play(FakeDevice& device, float base) {
    for (int k = 0; k < 8; ++k) TAMRIX_CHECK(main.first.try_send(ramp(960, base + 1000.0f * k)).ok(), "main block");
    for (int k = 0; k < 8; ++k) EXPECT_EQ(next_block(tap_a.q.second), ramp(960, base + 1000.0f * k));
    return device.output_stream->pull(2 * 960 * 7);
  }
};

TEST(ProxyAudio, StereoOutOfPhaseAndTaps) {
  AudioRig rig(false, true);
  ASSERT_TRUE(rig.card->journal->has("open Speakers"));
  const auto out = rig.play(*rig.card->speakers->fake, 0.0f);
  for (std::size_t i = 0; i < 960 * 7; ++i) {
    const float main = static_cast<float>(1000 * (i / 960) + i % 960);
    ASSERT_EQ(out[2 * i], main) << i;
    ASSERT_EQ(out[2 * i + 1], -main) << i;
  }
  EXPECT_EQ(rig.tap_b.q.second.try_recv().error(), runtime::TryRecvError::Empty) << "a tap switched off gets nothing";
}

TEST(ProxyAudio, DualWatchPutsTheSecondReceiverOnTheRight) {
  AudioRig rig(true, true);
  rig.second_block(AudioBlock(1000, 0.25f));
  const auto out = rig.play(*rig.card->speakers->fake, 0.0f);
  for (std::size_t i = 0; i < 960 * 7; ++i) {
    ASSERT_EQ(out[2 * i], static_cast<float>(1000 * (i / 960) + i % 960)) << i;
    ASSERT_EQ(out[2 * i + 1], i < 1000 ? 0.25f : 0.0f) << "right channel at " << i;
  }
}

TEST(ProxyAudio, DeviceChangesAndTheEndOfTheSession) {
  log::CaptureSink cap("info");
  AudioRig rig(false, false);
  // A playback device that does not exist: the old one stays.
  ASSERT_TRUE(rig.changes.first.try_send(std::string("Nope")).ok());
  ASSERT_TRUE(eventually([&] { return cap.contains("proxy audio device change failed: Output device 'Nope' not found"); }));
  auto out = rig.play(*rig.card->speakers->fake, 0.0f);
  EXPECT_EQ(out[2 * 960 * 6], 6000.0f);

  // A working one: the new thread opens first, then the old one closes.
  ASSERT_TRUE(rig.changes.first.try_send(std::string("Headphones")).ok());
  ASSERT_TRUE(eventually([&] { return rig.card->journal->has("close Speakers"); }));
  // Said once the old output is gone, which its close above can come just before.
  EXPECT_TRUE(eventually([&] { return cap.contains("proxy audio output restarted on new device"); }));
  EXPECT_EQ(rig.card->journal->all(), (std::vector<std::string>{"open Speakers", "open Headphones", "close Speakers"}));

  // The second receiver's queue closing ends nothing; the main audio plays on the new device.
  rig.second.first = {};
  out = rig.play(*rig.card->headphones->fake, 0.5f);
  for (std::size_t i = 0; i < 960 * 7; ++i) ASSERT_EQ(out[2 * i + 1], out[2 * i]) << i;
  EXPECT_EQ(out[0], 0.5f);

  // The session's audio queue closes: the task ends and the device is let go.
  rig.main.first = {};
  ASSERT_TRUE(rig.task.join_for(30s).ok());
  EXPECT_TRUE(eventually([&] { return rig.card->journal->has("close Headphones"); }));
}

}  // namespace
}  // namespace tamrix::gui
