/*
 * Answers each operation from plain public fields and keeps a text record of what was asked. A
 * call passes through op or op_void, which record it, sleep for the configured latency, look for a
 * scripted error and then run a small closure on the fields. The mutex m_ guards the record, the
 * errors and the closures, and is released during the sleep, so a slow call does not block the
 * others. A test that changes fields during a run goes through with_state, or through fail,
 * succeed and set_latency, which take the same lock.
 */
#pragma once
// A scripted CAT transceiver for the traditional radio's tests: every operation of the
// interface, state that the operations read and write, an optional latency, an error on demand
// per operation, a record of every call, and its own event broadcast.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamrix/cat/transceiver.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::radio::testing {

// The operations are coroutines whose closures hold this, so the object must outlive every task it
// has handed out.
class FakeTransceiver final : public cat::Transceiver {
 public:
  explicit FakeTransceiver(const cat::ModelInfo& model = cat::models::ft991a) : model_(model) {}

  // Scripted state.
  std::uint64_t frequency = 7'074'000;
  cat::ModeAndData mode{cat::CatMode::Usb, false};
  cat::Vfo vfo = cat::Vfo::A;
  bool split = false;
  // Indexed by the numeric value of cat::Vfo. Independent of frequency: set_frequency leaves both
  // entries alone, and set_vfo_frequency does not change what read_frequency answers.
  std::array<std::uint64_t, 2> vfo_hz{7'074'000, 7'074'000};
  bool power = true;
  bool ptt = false;
  // read_ptt answers this when set, whatever set_ptt did (a radio that ignored the unkey).
  std::optional<bool> ptt_readback;
  // Indexed by the numeric value of cat::CatLevel, which must therefore stay within 0 to 4.
  std::array<float, 5> levels{};
  std::uint32_t filter_bw = 2400;
  bool iq_mode = false;
  bool scope = false;
  bool cw_key_down = false;
  std::uint32_t cw_pitch = 600;
  // Keyed by mode number and data flag; a pair without an entry answers with an empty table.
  std::map<std::pair<std::uint8_t, bool>, std::vector<std::uint32_t>> width_tables;
  // Each call waits this long first (on the runtime's clock); per operation name when set.
  runtime::Duration latency{0};
  // An entry replaces latency instead of adding to it, so a zero entry makes one operation
  // immediate while the others stay slow.
  std::map<std::string, runtime::Duration> latency_of;
  // read_meter answers by meter id; read_smeter answers smeter_dbm.
  std::map<int, float> meter_values{{0, 0.25f}, {1, 0.25f}, {2, 0.25f}, {3, 0.25f}};
  float smeter_dbm = -73.0f;
  // The driver's event broadcast; close_events() drops it, as a driver that went away does.
  std::optional<cat::CatEventChannel> events{std::in_place};
  void send_event(cat::CatEvent e) {
    if (events) events->send(std::move(e));
  }
  void close_events() { events.reset(); }

  // The next calls of `op` (and every later one) fail with `error`.
  void fail(const std::string& op, cat::CatError error) {
    std::lock_guard lock(m_);
    // A second error for the same operation replaces the first. The key is the bare name:
    // "read_meter" fails every meter, while "read_meter(1)" would match nothing.
    failures_.insert_or_assign(op, std::move(error));
  }
  void succeed(const std::string& op) {
    std::lock_guard lock(m_);
    failures_.erase(op);
  }
  // Changes the scripted state while a run is reading it from its workers.
  template <class F>
  void with_state(F change) {
    // The change runs with m_ held, and the mutex is not recursive: it must not call count, calls,
    // fail or another member that locks.
    std::lock_guard lock(m_);
    change();
  }
  void set_latency(const std::string& op, runtime::Duration d) {
    std::lock_guard lock(m_);
    // A call that is already sleeping keeps the delay it looked up; only later lookups see the new
    // one.
    latency_of[op] = d;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(m_);
    // Compares the whole recorded text, so setters need their arguments, as in "set_ptt(false)".
    // Calls that fail or still hang count too, because they are recorded first.
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    // A copy, so a test can walk through it while the run goes on adding calls.
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
  }

  const cat::ModelInfo& model_info() const override { return model_; }

  cat::CatTask<std::uint64_t> read_frequency() override { return op<std::uint64_t>("read_frequency", [this] { return frequency; }); }
  cat::CatTask<void> set_frequency(std::uint64_t hz) override {
    // The first string goes into the record with its arguments; the second is the bare key for
    // latency and errors.
    return op_void(fmt::format("set_frequency({})", hz), "set_frequency", [this, hz] { frequency = hz; });
  }
  cat::CatTask<cat::ModeAndData> read_mode() override { return op<cat::ModeAndData>("read_mode", [this] { return mode; }); }
  cat::CatTask<void> set_mode(cat::CatMode m, bool data) override {
    return op_void(fmt::format("set_mode({},{})", static_cast<int>(m.kind), data), "set_mode",
                   [this, m, data] { mode = {m, data}; });
  }
  cat::CatTask<cat::Vfo> read_vfo() override { return op<cat::Vfo>("read_vfo", [this] { return vfo; }); }
  cat::CatTask<void> set_vfo(cat::Vfo v) override {
    return op_void(fmt::format("set_vfo({})", cat::to_string(v)), "set_vfo", [this, v] { vfo = v; });
  }
  cat::CatTask<bool> read_split() override { return op<bool>("read_split", [this] { return split; }); }
  cat::CatTask<void> set_split(bool on) override {
    return op_void(fmt::format("set_split({})", on), "set_split", [this, on] { split = on; });
  }
  cat::CatTask<void> set_vfo_frequency(cat::Vfo v, std::uint64_t hz) override {
    return op_void(fmt::format("set_vfo_frequency({},{})", cat::to_string(v), hz), "set_vfo_frequency",
                   [this, v, hz] { vfo_hz[static_cast<std::size_t>(v)] = hz; });
  }
  cat::CatTask<std::uint64_t> read_vfo_frequency(cat::Vfo v) override {
    // Recorded without the VFO, so the record cannot tell a read of A from one of B.
    return op<std::uint64_t>("read_vfo_frequency", [this, v] { return vfo_hz[static_cast<std::size_t>(v)]; });
  }
  // Exchanges the two stored frequencies only; the selected VFO and frequency stay as they were.
  cat::CatTask<void> vfo_swap() override { return op_void("vfo_swap", "vfo_swap", [this] { std::swap(vfo_hz[0], vfo_hz[1]); }); }
  cat::CatTask<void> set_power(bool on) override {
    return op_void(fmt::format("set_power({})", on), "set_power", [this, on] { power = on; });
  }
  cat::CatTask<bool> read_ptt() override {
    return op<bool>("read_ptt", [this] { return ptt_readback.value_or(ptt); });
  }
  cat::CatTask<void> set_ptt(bool on) override {
    return op_void(fmt::format("set_ptt({})", on), "set_ptt", [this, on] { ptt = on; });
  }
  cat::CatTask<float> read_meter(cat::CatMeter meter) override {
    // The id is part of the record, and op cuts it off again for its lookups. An id missing from
    // meter_values is inserted and answers 0, which is a write, so it relies on op holding the
    // lock.
    return op<float>(fmt::format("read_meter({})", static_cast<int>(meter)),
                     [this, meter] { return meter_values[static_cast<int>(meter)]; });
  }
  cat::CatTask<float> read_smeter() override { return op<float>("read_smeter", [this] { return smeter_dbm; }); }
  cat::CatTask<float> read_level(cat::CatLevel level) override {
    return op<float>("read_level", [this, level] { return levels[static_cast<std::size_t>(level)]; });
  }
  cat::CatTask<void> set_level(cat::CatLevel level, float value) override {
    // Four fixed decimals give tests a stable text to compare: 0.039216 is recorded as
    // "set_level(3,0.0392)" for level 3.
    return op_void(fmt::format("set_level({},{:.4f})", static_cast<int>(level), value), "set_level",
                   [this, level, value] { levels[static_cast<std::size_t>(level)] = value; });
  }
  cat::CatTask<std::uint8_t> read_function(cat::CatFunction) override {
    return op<std::uint8_t>("read_function", [] { return std::uint8_t{0}; });
  }
  cat::CatTask<void> set_function(cat::CatFunction f, std::uint8_t value) override {
    // Leaves a record only: read_function goes on answering 0 whatever was set.
    return op_void(fmt::format("set_function({},{})", static_cast<int>(f), value), "set_function", [] {});
  }
  cat::CatTask<std::uint32_t> read_filter_bw_hz() override {
    return op<std::uint32_t>("read_filter_bw_hz", [this] { return filter_bw; });
  }
  cat::CatTask<void> send_cw_text(std::string text) override {
    return op_void(fmt::format("send_cw_text({})", text), "send_cw_text", [] {});
  }
  cat::CatTask<void> set_cw_key(cat::CwKeyLine line, bool down) override {
    // The line appears in the record only; both lines share the one cw_key_down.
    return op_void(fmt::format("set_cw_key({},{})", cat::to_string(line), down), "set_cw_key",
                   [this, down] { cw_key_down = down; });
  }
  cat::CatTask<void> set_iq_mode(bool on) override {
    return op_void(fmt::format("set_iq_mode({})", on), "set_iq_mode", [this, on] { iq_mode = on; });
  }
  cat::CatTask<void> set_cw_pitch_hz(std::uint32_t hz) override {
    return op_void(fmt::format("set_cw_pitch_hz({})", hz), "set_cw_pitch_hz", [this, hz] { cw_pitch = hz; });
  }
  std::vector<std::uint32_t> filter_bw_table(cat::CatMode m, bool data) const override {
    auto it = width_tables.find({static_cast<std::uint8_t>(m.kind), data});
    // A direct lookup, with no record, latency or scripted error.
    return it == width_tables.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  cat::CatTask<void> set_filter_bw_hz(cat::CatMode m, bool data, std::uint32_t hz) override {
    // Mode and data flag are recorded only, since a single filter_bw serves all modes.
    return op_void(fmt::format("set_filter_bw_hz({},{},{})", static_cast<int>(m.kind), data, hz), "set_filter_bw_hz",
                   [this, hz] { filter_bw = hz; });
  }
  cat::CatTask<bool> read_iq_mode() override { return op<bool>("read_iq_mode", [this] { return iq_mode; }); }
  cat::CatTask<void> set_scope(bool on) override {
    return op_void(fmt::format("set_scope({})", on), "set_scope", [this, on] { scope = on; });
  }
  cat::CatTask<void> set_scope_span(std::uint32_t hz) override {
    return op_void(fmt::format("set_scope_span({})", hz), "set_scope_span", [] {});
  }
  runtime::BroadcastReceiver<cat::CatEvent> subscribe() override {
    if (!events) {
      // Already gone: a receiver whose sender is dropped at once.
      cat::CatEventChannel gone;
      return gone.subscribe();
    }
    return events->subscribe();
  }
  std::optional<cat::IcomNetAudio> take_network_audio() override {
    note("take_network_audio");
    // Handed over once: the exchange empties the field, so a second call gets nullopt. Moving out
    // of the optional alone would leave it engaged.
    return std::exchange(network_audio, std::nullopt);
  }
  std::optional<cat::IcomNetAudio> network_audio;

 private:
  void note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  std::optional<cat::CatError> failure(const std::string& name) {
    std::lock_guard lock(m_);
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    // Returned as a copy, so the caller holds no reference into the map once the lock is gone.
    return it->second;
  }

  runtime::Duration delay_of(const std::string& name) {
    std::lock_guard lock(m_);
    auto it = latency_of.find(name);
    return it == latency_of.end() ? latency : it->second;
  }

  template <class T, class F>
  cat::CatTask<T> op(std::string name, F act) {
    // Recorded before any wait, so a test that sees the call in the record knows that a slow
    // operation has begun, not that it has finished.
    note(name);
    // "read_meter(1)" is looked up as "read_meter"; without a parenthesis find gives npos and the
    // whole name is used.
    const runtime::Duration d = delay_of(name.substr(0, name.find('(')));
    if (d > runtime::Duration::zero()) {
      auto wait = runtime::sleep_for(d);
      co_await std::move(wait);
    }
    // Looked up after the wait, so an error scripted while the call sleeps still reaches it. The
    // state is then not read.
    if (auto e = failure(name.substr(0, name.find('(')))) co_return Err{*e};
    // Poll tasks call in from other workers: the scripted state is read under the lock.
    std::unique_lock lock(m_);
    T value = act();
    lock.unlock();
    co_return value;
  }
  template <class F>
  cat::CatTask<void> op_void(std::string call, std::string name, F act) {
    note(std::move(call));
    const runtime::Duration d = delay_of(name);
    if (d > runtime::Duration::zero()) {
      auto wait = runtime::sleep_for(d);
      co_await std::move(wait);
    }
    // A failed setter has been recorded but leaves the state unchanged.
    if (auto e = failure(name)) co_return Err{*e};
    {
      std::lock_guard lock(m_);
      act();
    }
    co_return cat::CatResult<void>{};
  }

  cat::ModelInfo model_;
  // Mutable because the const members count and calls lock it too.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::map<std::string, cat::CatError> failures_;
};

}  // namespace tamrix::radio::testing
