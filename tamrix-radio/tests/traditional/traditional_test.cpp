/*
 * Checks a CAT-controlled radio record against a fake transceiver: the commands sent, the state
 * stored, the events and log lines produced, and the capabilities reported. A `Fixture` shares one
 * fake between the test and the radio, and `run()` waits for an operation to end, so the fake's
 * call list can be read straight afterwards. Errors are scripted by command name with `fail()`,
 * and a `CaptureSink` collects what is logged about them. The teardown tests follow the order in
 * which the transmitter is released, both in an orderly stop and when the task owning the record
 * is aborted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_transceiver.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransceiver;
using types::Mode;

constexpr auto kJoin = 60s;

runtime::Runtime make_runtime() {
  auto rt = runtime::Runtime::create();
  TAMRIX_CHECK(rt.ok(), "runtime");
  return std::move(rt).value();
}

// The assertion returns from this helper and not from the calling test, so after a timeout the
// test is marked failed but goes on with its next line. The task's own result is discarded.
template <class T>
void run(runtime::Runtime& rt, runtime::Task<T> task) {
  auto h = rt.handle().spawn(std::move(task));
  ASSERT_TRUE(h.join_for(kJoin).ok());
}

// Polls until `done` holds or a generous limit passes; the work itself is not timed.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + kJoin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// These arrays have static storage, so they outlive the models that are given them as their mode
// or level lists.
constexpr Mode kAllModes[] = {Mode::LSB, Mode::USB, Mode::DSB,  Mode::CWL, Mode::CWU,  Mode::FM,   Mode::AM,
                              Mode::SAM, Mode::DIGL, Mode::DIGU, Mode::DRM, Mode::SPEC, Mode::TUNE, Mode::WFM};
constexpr cat::CatLevel kAllLevels[] = {cat::CatLevel::RfGain, cat::CatLevel::Squelch, cat::CatLevel::TxPower};
// Leaves out both Squelch and TxPower, so it also serves as the list of a model whose power cannot
// be set.
constexpr cat::CatLevel kNoSquelch[] = {cat::CatLevel::RfGain};

// A model with every optional part, for teardown.
cat::ModelInfo full_model() {
  // Starts from a real profile and overrides the optional parts, so the remaining fields stay
  // realistic.
  cat::ModelInfo m = cat::models::ic7300;
  m.name = "Test full";
  m.has_iq_mode = true;
  m.has_scope = true;
  m.has_power_control = true;
  return m;
}
// The counterpart without optional parts. The flags are cleared explicitly so that the tests do
// not depend on what the base profile says; the name shows up in an expected log line.
cat::ModelInfo bare_model() {
  cat::ModelInfo m = cat::models::ft991a;
  m.name = "Test bare";
  m.has_iq_mode = false;
  m.has_scope = false;
  m.has_power_control = false;
  return m;
}

// Owns a radio and keeps a second reference to its transceiver, through which a test scripts
// answers and reads calls.
struct Fixture {
  explicit Fixture(const cat::ModelInfo& model, devices::CatOpenParams params = {})
      : fake(std::make_shared<FakeTransceiver>(model)), radio(TraditionalRadio::create(std::move(params), fake)) {}
  ~Fixture() {
    // Tests that never tear down still want a quiet end.
    if (radio.transmit_owner) radio.transmit_owner->set_released(true);
  }
  // Must stay declared before `radio`: members are initialised in this order, and `radio` is built
  // from `fake`.
  std::shared_ptr<FakeTransceiver> fake;
  TraditionalRadio radio;
};

TEST(TraditionalModes, TablesBothWays) {
  struct Row {
    Mode mode;
    cat::CatMode::Kind kind;
    bool data;
    // The data flag expected when data mode is forced. It turns true for voice modes such as USB,
    // but stays false for the two CW modes, SPEC and TUNE.
    bool data_when_forced;
  };
  const Row rows[] = {
      {Mode::LSB, cat::CatMode::Lsb, false, true},  {Mode::USB, cat::CatMode::Usb, false, true},
      {Mode::DSB, cat::CatMode::Am, false, true},   {Mode::CWL, cat::CatMode::CwR, false, false},
      {Mode::CWU, cat::CatMode::Cw, false, false},  {Mode::FM, cat::CatMode::Fm, false, true},
      {Mode::AM, cat::CatMode::Am, false, true},    {Mode::SAM, cat::CatMode::Am, false, true},
      {Mode::DIGL, cat::CatMode::Lsb, true, true},  {Mode::DIGU, cat::CatMode::Usb, true, true},
      {Mode::DRM, cat::CatMode::Am, true, true},    {Mode::SPEC, cat::CatMode::Usb, false, false},
      {Mode::TUNE, cat::CatMode::Usb, false, false}, {Mode::WFM, cat::CatMode::Fm, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    EXPECT_EQ(cat_mode_for(r.mode), (cat::ModeAndData{r.kind, r.data}));
    EXPECT_EQ(cat_mode_for(r.mode, true), (cat::ModeAndData{r.kind, r.data_when_forced}));
  }
  struct Back {
    cat::CatMode mode;
    Mode plain;
    Mode with_data;
  };
  // The way back is not an inverse. DSB and SAM both go out as Am, which returns as AM, and the
  // data flag changes the answer for Lsb and Usb alone. An unknown code such as 0x42 reads as USB
  // with or without data.
  const Back back[] = {
      {cat::CatMode::Lsb, Mode::LSB, Mode::DIGL}, {cat::CatMode::Usb, Mode::USB, Mode::DIGU},
      {cat::CatMode::Am, Mode::AM, Mode::AM},     {cat::CatMode::Fm, Mode::FM, Mode::FM},
      {cat::CatMode::Cw, Mode::CWU, Mode::CWU},   {cat::CatMode::CwR, Mode::CWL, Mode::CWL},
      {cat::CatMode::other(0x42), Mode::USB, Mode::USB},
  };
  for (const Back& b : back) {
    EXPECT_EQ(mode_from_cat(b.mode, false), b.plain);
    EXPECT_EQ(mode_from_cat(b.mode, true), b.with_data);
  }
}

TEST(TraditionalCatOps, PushModeForcesDataExceptForCwAndRecordsTheModeFirst) {
  auto rt = make_runtime();
  devices::CatOpenParams p;
  p.force_data_mode = true;
  Fixture f(cat::models::ft991a, p);
  run(rt, push_mode(f.radio, Mode::USB));
  // The record holds the mode as sent, not as asked: USB with forced data becomes DIGU. CWU has no
  // data variant and stays as it is.
  EXPECT_EQ(f.radio.last_commanded_mode, static_cast<std::uint8_t>(Mode::DIGU));
  run(rt, push_mode(f.radio, Mode::CWU));
  EXPECT_EQ(f.radio.last_commanded_mode, static_cast<std::uint8_t>(Mode::CWU));
  EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_mode(1,true)", "set_mode(4,false)"}));

  // A set that draws no answer still leaves what was asked for, with the warning.
  f.fake->fail("set_mode", cat::CatError::timeout());
  log::CaptureSink cap("debug");
  run(rt, push_mode(f.radio, Mode::LSB));
  // DIGL is recorded although the set timed out, which shows that the record is written whatever
  // the radio answers. The warning names the requested LSB.
  EXPECT_EQ(f.radio.last_commanded_mode, static_cast<std::uint8_t>(Mode::DIGL));
  EXPECT_TRUE(cap.contains("CAT set_mode(LSB): "));
}

TEST(TraditionalCatOps, PushRxFilter) {
  auto rt = make_runtime();
  Fixture f(cat::models::ft991a);
  log::CaptureSink cap("debug");

  // The width is high minus low. Here it is 0, so neither a stored width nor a command results,
  // yet the time stamp is set.
  run(rt, push_rx_filter(f.radio, Mode::USB, 500, 500));
  EXPECT_TRUE(f.radio.filter_set_at.has_value()) << "stamped even when nothing is sent";
  EXPECT_FALSE(f.radio.radio_filter_width.has_value());
  EXPECT_TRUE(f.fake->calls().empty());

  // 3000 - 100 = 2900 Hz. DIGU reaches the radio as base code 1 with the data flag, the same pair
  // that `push_mode` sends.
  run(rt, push_rx_filter(f.radio, Mode::DIGU, 100, 3000));
  EXPECT_EQ(f.radio.radio_filter_width, 2900u);
  EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_filter_bw_hz(1,true,2900)"}));
  EXPECT_TRUE(cap.contains("CAT push_rx_filter(DIGU, 2900 Hz)"));

  // The width saturates at the largest signed 32-bit value.
  f.fake->clear_calls();
  // The true difference is 10 + 2,147,483,648 = 2,147,483,658, just above the limit of
  // 2,147,483,647. Subtracting in 32 bits would overflow instead.
  run(rt, push_rx_filter(f.radio, Mode::LSB, std::numeric_limits<std::int32_t>::min(), 10));
  EXPECT_EQ(f.radio.radio_filter_width, 2147483647u);

  // With the IQ source the DSP filters: the width is kept, nothing is sent.
  f.fake->clear_calls();
  f.radio.rx_audio_source = true;
  run(rt, push_rx_filter(f.radio, Mode::USB, 200, 2200));
  EXPECT_EQ(f.radio.radio_filter_width, 2000u);
  EXPECT_TRUE(f.fake->calls().empty());
  f.radio.rx_audio_source = false;

  f.fake->fail("set_filter_bw_hz", cat::CatError::unsupported("set_filter_bw_hz"));
  // The DIGU push above has already logged a `push_rx_filter` line, which would defeat the check
  // for silence.
  cap.clear();
  run(rt, push_rx_filter(f.radio, Mode::USB, 100, 2500));
  EXPECT_FALSE(cap.contains("push_rx_filter")) << "Unsupported is silent";

  // Scripts a different error for the same command: a timeout is logged, unlike a command the
  // radio does not support.
  f.fake->fail("set_filter_bw_hz", cat::CatError::timeout());
  run(rt, push_rx_filter(f.radio, Mode::USB, 100, 2500));
  EXPECT_TRUE(cap.contains("CAT push_rx_filter(USB, 2400 Hz): "));
}

TEST(TraditionalCatOps, PowerVfoAndPtt) {
  auto rt = make_runtime();
  cat::ModelInfo with_power = bare_model();
  // The list has to contain TxPower, otherwise `push_tx_power` sends nothing, as the last part of
  // this test shows.
  with_power.settable_levels = kAllLevels;
  Fixture f(with_power);
  // The 0 to 255 scale becomes a fraction: 128 / 255 = 0.50196, shown as 0.5020, and 255 gives 1.
  run(rt, push_tx_power(f.radio, 128));
  run(rt, push_vfo_frequency(f.radio, cat::Vfo::A, cat::Vfo::A, 14'074'000));
  // When the two VFO arguments match, the plain `set_frequency` is used. When they differ, as
  // here, the command has to name the VFO.
  run(rt, push_vfo_frequency(f.radio, cat::Vfo::B, cat::Vfo::A, 14'076'000));
  run(rt, push_ptt(f.radio, true));
  run(rt, push_ptt(f.radio, false));
  EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_level(3,0.5020)", "set_frequency(14074000)",
                                                        "set_vfo_frequency(B,14076000)", "set_ptt(true)",
                                                        "set_ptt(false)"}));

  log::CaptureSink cap("debug");
  // With all three commands failing, the operations still run to their end and the error shows up
  // only in the log.
  f.fake->fail("set_vfo_frequency", cat::CatError::nak());
  f.fake->fail("set_ptt", cat::CatError::timeout());
  f.fake->fail("set_level", cat::CatError::nak());
  run(rt, push_vfo_frequency(f.radio, cat::Vfo::B, cat::Vfo::A, 7'000'000));
  run(rt, push_ptt(f.radio, true));
  run(rt, push_tx_power(f.radio, 255));
  EXPECT_TRUE(cap.contains("TraditionalRadio: set VFO B freq 7000000: "));
  EXPECT_TRUE(cap.contains("CAT set_ptt(true): "));
  EXPECT_TRUE(cap.contains("CAT set_level(TxPower, 1): "));

  // A model that cannot set the power is sent nothing.
  cat::ModelInfo no_power = bare_model();
  no_power.settable_levels = kNoSquelch;
  Fixture g(no_power);
  run(rt, push_tx_power(g.radio, 200));
  EXPECT_TRUE(g.fake->calls().empty());
}

TEST(TraditionalCatOps, EventsAndActiveVfo) {
  Fixture f(cat::models::ft991a);
  f.radio.vfo.vfo_a_hz = 3'573'000;
  f.radio.vfo.vfo_b_hz = 10'136'000;
  f.radio.vfo.active_vfo = types::Vfo::B;
  // B is active, so its frequency must land in both the receiver and the transmitter; A's
  // 3,573,000 is ignored.
  follow_active_vfo(f.radio);
  EXPECT_EQ(f.radio.rx[0].frequency, 10'136'000u);
  EXPECT_EQ(f.radio.tx.frequency, 10'136'000u);

  // Gives the record an origin to prove that the emitted event does not carry it.
  f.radio.tx.origin = types::ChangeOrigin{7, 9};
  emit_tx_state(f.radio);
  emit_vfo_state(f.radio);
  // Events come out in the order they were emitted: the transmit state first, then the VFO state.
  auto first = f.radio.events_rx->try_recv();
  ASSERT_TRUE(first.ok());
  const auto* tx = first->get_if<ev::TxState>();
  ASSERT_NE(tx, nullptr);
  EXPECT_FALSE(tx->state.origin.has_value());
  EXPECT_EQ(tx->state.frequency, 10'136'000u);
  auto second = f.radio.events_rx->try_recv();
  ASSERT_TRUE(second.ok());
  ASSERT_NE(second->get_if<ev::VfoChanged>(), nullptr);
  EXPECT_EQ(second->get_if<ev::VfoChanged>()->vfo, f.radio.vfo);

  // A full queue loses the event instead of waiting.
  for (std::size_t i = 0; i < kTraditionalEventQueue + 10; ++i) emit_vfo_state(f.radio);
  EXPECT_EQ(f.radio.events_rx->size(), kTraditionalEventQueue);
}

TEST(TraditionalCatOps, CapabilitiesOfEveryModel) {
  auto has = [](std::span<const cat::CatLevel> list, cat::CatLevel l) {
    return std::find(list.begin(), list.end(), l) != list.end();
  };
  for (const cat::ModelInfo* model : cat::models::all()) {
    SCOPED_TRACE(std::string(model->name));
    // Each model is checked with both audio sources, because the source changes two of the flags
    // below.
    for (bool iq_source : {false, true}) {
      Fixture f(*model);
      f.radio.rx_audio_source = iq_source;
      const Capabilities c = radio_capabilities(f.radio);
      std::uint16_t mask = 0;
      // One bit per mode, at the position of its enum value: modes 0 and 1 together give 0b11.
      for (Mode m : model->modes) mask |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(m));
      EXPECT_EQ(c.mode_mask, mask);
      EXPECT_EQ(c.lna_gain_min_db, 0);
      EXPECT_EQ(c.lna_gain_max_db, 0);
      // Compared by position, so the entries must follow the order of `in_record_order()`. With
      // the IQ source, squelch counts as present even if the model cannot set it, and the last
      // flag turns false.
      const std::array<bool, 12> flags = {model->can_transmit,
                                          model->has_vfo_b,
                                          model->has_rit,
                                          model->has_xit,
                                          false,
                                          true,
                                          has(model->settable_levels, cat::CatLevel::RfGain),
                                          false,
                                          true,
                                          true,
                                          iq_source || has(model->settable_levels, cat::CatLevel::Squelch),
                                          !iq_source};
      EXPECT_EQ(c.flags.in_record_order(), flags);
    }
  }
  // The edge case: no settable squelch and the audio from the radio.
  cat::ModelInfo m = bare_model();
  // RF gain stays settable, so the two checks show that the flags are looked up separately.
  m.settable_levels = kNoSquelch;
  Fixture f(m);
  EXPECT_FALSE(radio_capabilities(f.radio).flags.has_squelch);
  EXPECT_TRUE(radio_capabilities(f.radio).flags.has_rf_gain);
}

TEST(TraditionalCatOps, FilterWidthTableKeys) {
  cat::ModelInfo m = bare_model();
  // Gives the model all fourteen modes, more than one radio need offer, so that each mapping is
  // exercised.
  m.modes = kAllModes;
  Fixture f(m);
  // Each key answers with a table that names it: 100 * base code + 10 * data.
  for (std::uint8_t code = 0; code < 6; ++code)
    for (bool data : {false, true})
      f.fake->width_tables[{code, data}] = {static_cast<std::uint32_t>(100 * code + (data ? 10 : 0))};
  f.fake->width_tables[{3, false}] = {};  // FM offers no widths: FM and WFM are skipped
  const std::vector<ModeWidthTable> got = filter_width_tables(f.radio);
  // The first number of a row matches the mode's place in `kAllModes`; 5 and 13, FM and WFM, are
  // absent. DRM at 10 is asked as Am with data and gets 210, while CWL at 3 is asked as CwR and
  // gets 500.
  const std::vector<ModeWidthTable> want = {
      {0, {0}},    {1, {100}}, {2, {200}}, {3, {500}}, {4, {400}},  {6, {200}},
      {7, {200}},  {8, {10}},  {9, {110}}, {10, {210}}, {11, {100}}, {12, {100}},
  };
  EXPECT_EQ(got, want);
  // With the IQ source the radio's own filter is not in use, so no table is reported at all.
  f.radio.rx_audio_source = true;
  EXPECT_TRUE(filter_width_tables(f.radio).empty());
}

TEST(TraditionalRecord, ConstructionClampsAndDefaults) {
  devices::CatOpenParams p;
  // Gains are limited to 40 dB either way and then turned into amplitude factors: 10^(40/20) = 100
  // and 10^(-40/20) = 0.01. The stored dB value is the limited one.
  p.tx_audio_gain_db = 50.0;
  p.rx_audio_gain_db = -60.0;
  p.pre_connect = "rigctl power on";
  p.hook_timeout_secs = 5;
  Fixture f(cat::models::qmx, p);
  const TraditionalRadio& r = f.radio;
  EXPECT_EQ(r.tx.tx_audio_gain_db, 40.0);
  EXPECT_FLOAT_EQ(r.tx_gain, 100.0f);
  EXPECT_FLOAT_EQ(r.rx_gain, 0.01f);
  EXPECT_EQ(r.settings.pre_connect, "rigctl power on") << "carried as text only";
  ASSERT_EQ(r.rx.size(), 1u);
  EXPECT_EQ(r.rx[0].frequency, 7'074'000u);
  EXPECT_EQ(r.rx[0].mode, Mode::USB);
  EXPECT_EQ(r.rx[0].filter_low, 100);
  EXPECT_EQ(r.rx[0].filter_high, 3000);
  EXPECT_EQ(r.sample_rate, 48'000u);
  EXPECT_EQ(r.tx_channels, 2u);
  EXPECT_EQ(r.rx_channels, 1u);
  EXPECT_EQ(r.volume, 1.0f);
  EXPECT_EQ(r.last_commanded_mode, kNoCommandedMode);
  EXPECT_FALSE(r.connected || r.rf_gain_known || r.squelch_known || r.tx_loop_recording || r.tx_loop_playing);
  EXPECT_FALSE(r.tx_loop || r.mic_capture.buffer || r.radio_filter_width || r.filter_set_at || r.mic_source);
  // `cw_key()` is called on the fixture's own radio because `r` is a const reference.
  EXPECT_TRUE(std::holds_alternative<CwKeyMethod::None>(f.radio.cw_key().method));
  EXPECT_EQ(r.cmd_tx.capacity(), kTraditionalCommandQueue);
  EXPECT_EQ(r.events_tx.capacity(), kTraditionalEventQueue);
  EXPECT_EQ(r.spectrum_tx.capacity(), 8u);
  EXPECT_EQ(r.tx_spectrum_tx.capacity(), 8u);
  EXPECT_EQ(r.monitor_tx.capacity(), 8u);
  EXPECT_TRUE(r.cmd_rx && r.events_rx && r.spectrum_rx && r.tx_spectrum_rx && r.monitor_rx);

  auto [writer1, first] = audio::HeadlessMicSource::create();
  auto [writer2, second] = audio::HeadlessMicSource::create();
  // A weak pointer watches the source without keeping it alive, so once it has expired the radio
  // must have let go of it.
  std::weak_ptr<audio::MicSource> first_seen;
  {
    std::shared_ptr<audio::MicSource> shared = std::move(first);
    first_seen = shared;
    f.radio.set_mic_source(std::move(shared));
  }
  // The address is taken before the move, which leaves `second` empty.
  audio::MicSource* second_raw = second.get();
  f.radio.set_mic_source(std::move(second));
  EXPECT_TRUE(first_seen.expired()) << "the first source is dropped";
  EXPECT_EQ(f.radio.mic_source.get(), second_raw);
}

// Records the modem lines of a key port.
struct LineLog {
  // Guards `calls`, since lines may be set on a runtime thread while the test thread reads the
  // log.
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(m);
    calls.push_back(std::move(s));
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return calls;
  }
};
// A key port that writes line changes to a log. The port takes sole ownership of this object, so
// the log is shared and stays readable from the test. Setting a line succeeds each time.
class FakeLines final : public cat::serial::LineControl {
 public:
  explicit FakeLines(std::shared_ptr<LineLog> log) : log_(std::move(log)) {}
  Result<void, cat::serial::SerialError> set_dtr(bool on) override {
    log_->add(fmt::format("dtr {}", on));
    return {};
  }
  Result<void, cat::serial::SerialError> set_rts(bool on) override {
    log_->add(fmt::format("rts {}", on));
    return {};
  }
  Result<cat::serial::ModemStatus, cat::serial::SerialError> read_status() override {
    return cat::serial::ModemStatus{};
  }

 private:
  std::shared_ptr<LineLog> log_;
};

TEST(TraditionalTeardown, OrderWithCatKeyingIqAndScope) {
  auto rt = make_runtime();
  const cat::ModelInfo model = full_model();
  Fixture f(model);
  // With CAT keying the key is released by a command, which has to go out before PTT is dropped.
  f.radio.cw_key().method = CwKeyMethod::Cat{cat::CwKeyLine::Rts};
  f.radio.scope_enabled = true;
  // Every step runs whatever the one before gave.
  f.fake->fail("set_cw_key", cat::CatError::timeout());
  f.fake->fail("set_iq_mode", cat::CatError::nak());
  log::CaptureSink cap("debug");
  run(rt, f.radio.teardown());
  EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_cw_key(rts,false)", "set_ptt(false)", "read_ptt",
                                                        "set_iq_mode(false)", "set_scope(false)"}));
  EXPECT_TRUE(cap.contains("TraditionalRadio: CW key release on stop: "));
  EXPECT_TRUE(cap.contains("TraditionalRadio: teardown set_iq_mode(false): "));
  // Once the owner counts as released, destroying the record does not unkey a second time.
  EXPECT_TRUE(f.radio.transmit_owner->released());
}

TEST(TraditionalTeardown, SerialKeyPortReleasesBothLinesAndBareModelGetsNoIqOrScope) {
  auto rt = make_runtime();
  const cat::ModelInfo model = bare_model();
  Fixture f(model);
  auto lines = std::make_shared<LineLog>();
  // The port now owns the fake lines, so the test follows them through the shared log.
  f.radio.cw_key().method =
      CwKeyMethod::SerialLine{cat::KeyPort(std::make_unique<FakeLines>(lines), cat::CwKeyLine::Dtr)};
  f.radio.scope_enabled = true;  // the model has no scope: nothing is sent for it
  run(rt, f.radio.teardown());
  // Keying runs over the serial port here, so no `set_cw_key` appears among the CAT calls.
  EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_ptt(false)", "read_ptt"}));
  const auto l = lines->get();
  // Both lines must drop even though only DTR is the key line, and DTR must not be raised on the
  // way.
  EXPECT_NE(std::find(l.begin(), l.end(), "dtr false"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "rts false"), l.end());
  EXPECT_EQ(std::find(l.begin(), l.end(), "dtr true"), l.end());
}

TEST(TraditionalTeardown, PttStillOnAfterReleaseIsAnError) {
  auto rt = make_runtime();
  Fixture f(bare_model());
  f.fake->ptt_readback = true;  // the unkey "succeeded" but the radio still transmits
  log::CaptureSink cap("debug");
  run(rt, f.radio.teardown());
  EXPECT_TRUE(cap.contains("TraditionalRadio: the radio still transmits after PTT off"));
  const auto entries = cap.entries();
  // Exactly one entry at Error level: the condition is reported once and nothing else in the
  // teardown counts as an error.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const log::CaptureSink::Entry& e) { return e.level == log::Level::Error; }),
            1);

  // A model without a PTT read-back is trusted quietly.
  f.fake->ptt_readback.reset();
  f.fake->fail("read_ptt", cat::CatError::unsupported("read_ptt"));
  cap.clear();
  run(rt, f.radio.teardown());
  EXPECT_FALSE(cap.contains("still transmits"));
}

TEST(TraditionalTeardown, PowerOffRules) {
  auto rt = make_runtime();
  {
    // Three cases follow: the setting is off, it is on with a model that has power control, and it
    // is on with a model that has none.
    devices::CatOpenParams p;  // power_off_disconnect off
    Fixture f(full_model(), p);
    run(rt, f.radio.power_off_at_disconnect());
    EXPECT_TRUE(f.fake->calls().empty());
  }
  devices::CatOpenParams p;
  p.power_off_disconnect = true;
  {
    Fixture f(full_model(), p);
    log::CaptureSink cap("debug");
    run(rt, f.radio.power_off_at_disconnect());
    EXPECT_EQ(f.fake->calls(), (std::vector<std::string>{"set_power(false)"}));
    EXPECT_TRUE(cap.contains("TraditionalRadio: powering the radio off over CAT"));
    // A power-off that fails is logged, and the call still completes.
    f.fake->fail("set_power", cat::CatError::timeout());
    run(rt, f.radio.power_off_at_disconnect());
    EXPECT_TRUE(cap.contains("TraditionalRadio: power-off command failed: "));
  }
  {
    Fixture f(bare_model(), p);
    log::CaptureSink cap("debug");
    run(rt, f.radio.power_off_at_disconnect());
    // Without a power command nothing is sent, but the log says why the setting had no effect.
    EXPECT_TRUE(f.fake->calls().empty());
    EXPECT_TRUE(cap.contains(
        "TraditionalRadio: power-off at disconnect is enabled but Test bare has no CAT power command — ignoring"));
  }
}

// Stands for a run that owns the record and is stopped from outside.
runtime::Task<void> hold_until_aborted(TraditionalRadio radio, runtime::Receiver<int> never) {
  // The radio is a by-value parameter and so lives in the coroutine frame; aborting the task
  // destroys the frame and the record with it. The wait does not end by itself as long as the
  // caller keeps the sender.
  auto wait = never.recv();
  (void)co_await std::move(wait);
  (void)radio;
}

TEST(TraditionalTeardown, AbortedRunStillUnkeys) {
  auto rt = make_runtime();
  const cat::ModelInfo model = bare_model();
  auto fake = std::make_shared<FakeTransceiver>(model);
  TraditionalRadio radio = TraditionalRadio::create({}, fake);
  radio.cw_key().method = CwKeyMethod::Cat{cat::CwKeyLine::Dtr};
  // Unkeying after an abort needs a runtime to run on. The handle is set before the move below,
  // after which the test can no longer reach the record.
  radio.transmit_owner->runtime = rt.handle();  // built off the runtime here
  // Starts with the transmitter and the CW key both down, so the checks at the end prove a real
  // change.
  fake->ptt = true;
  fake->cw_key_down = true;
  // `keep` has to stay in scope: dropping the sender would end the wait and let the task finish
  // normally.
  auto [keep, never] = runtime::Channel<int>::bounded(1);
  log::CaptureSink cap("debug");
  auto h = rt.handle().spawn(hold_until_aborted(std::move(radio), std::move(never)));
  h.abort();
  EXPECT_FALSE(h.join_for(kJoin).ok());
  // The join covers the aborted task but not the release that follows it. `read_ptt` is the last
  // step of that release, so once it appears the call list is complete.
  ASSERT_TRUE(eventually([&] {
    auto c = fake->calls();
    return std::find(c.begin(), c.end(), "read_ptt") != c.end();
  }));
  // The same order as in an orderly teardown: key up, PTT off, read back.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"set_cw_key(dtr,false)", "set_ptt(false)", "read_ptt"}));
  EXPECT_FALSE(fake->ptt);
  EXPECT_FALSE(fake->cw_key_down);
  EXPECT_TRUE(cap.contains("TraditionalRadio: stopped without teardown"));
}

TEST(TraditionalTeardown, OrderlyTeardownLeavesNothingBehind) {
  auto rt = make_runtime();
  auto fake = std::make_shared<FakeTransceiver>(bare_model());
  {
    TraditionalRadio radio = TraditionalRadio::create({}, fake);
    // The record is destroyed at the closing brace with its owner already released, so the calls
    // below must be those of the teardown alone, sent once.
    run(rt, radio.teardown());
  }
  rt.shutdown();
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"set_ptt(false)", "read_ptt"}));
}

}  // namespace
}  // namespace tamrix::radio
