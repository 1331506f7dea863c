#pragma once
// Yaesu NewCAT radios: one driver, NewcatRadio, over one core, YaesuNewcat; what tells one model
// from another is its NewcatCaps record.
//
//   auto link = KenwoodTransport::open(rt, path, 38400);
//   auto radio = yaesu_newcat::make(rt, *link, newcat_models::ftdx10);  // sends nothing
//   co_await yaesu_newcat::auto_info_off(radio->core());               // AI0;
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "tamrix/cat/filters.hpp"
#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/model_info.hpp"
#include "tamrix/cat/smeter.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat {

// How a model reads and sets split.
enum class NewcatSplit : std::uint8_t {
  St,  // ST0/ST1; a reply digit other than 0 is split
  Ft,  // FT2/FT3 (transmit on B); an odd reply digit is split
};

// Everything that tells one NewCAT model from another.
struct NewcatCaps {
  ModelInfo descriptor;
  std::string_view log_name;  // in the event listener's log lines
  unsigned freq_digits;       // of the FA/FB Hz field
  std::span<const smeter::CurvePoint> smeter_curve;  // raw SM0 against dB relative to S9
  NewcatFilterChart chart;
  NewcatSplit split;
  // VS0/VS1 select the active VFO. Without them the active VFO is always A, and selecting B is
  // refused rather than believed.
  bool selects_vfo;
};

namespace newcat_models {
extern const NewcatCaps ft991a;
extern const NewcatCaps ftdx10;
extern const NewcatCaps ftdx3000;
}  // namespace newcat_models

// Timings of the drivers; tests shorten them.
struct NewcatConstants {
  runtime::Duration cw_play_delay = std::chrono::milliseconds(50);  // between KM5 and KY5
};

class YaesuNewcat {
 public:
  // Subscribes to the link's unsolicited frames and starts the event listener; sends nothing.
  static YaesuNewcat create(const runtime::RuntimeHandle& rt, KenwoodTransport transport, const NewcatCaps& caps,
                            const NewcatConstants& constants = {});

  CatTask<std::string> query(std::string command, std::string prefix) const;
  // The reply after as many characters as the command has, as an unsigned number.
  CatTask<std::uint32_t> query_number(std::string command, std::string prefix) const;
  // Characters 3..5 of the "RM" + digit reply.
  CatTask<std::uint32_t> read_rm(char meter_digit) const;
  CatTask<void> send(std::string command) const;

  // The operations every model has alike.
  CatTask<void> write_frequency(std::string letters, std::uint64_t hz) const;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) const;
  CatTask<ModeAndData> read_mode() const;
  CatTask<void> set_mode(CatMode mode, bool data) const;
  CatTask<void> vfo_swap() const;
  CatTask<bool> read_ptt() const;
  CatTask<void> set_ptt(bool on) const;
  CatTask<float> read_meter(CatMeter meter) const;
  CatTask<float> read_smeter() const;
  CatTask<float> read_level(CatLevel level) const;
  CatTask<void> set_level(CatLevel level, float value) const;
  CatTask<std::uint8_t> read_function(CatFunction function) const;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) const;
  CatTask<void> send_cw_text(std::string text) const;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) const;
  CatTask<std::uint32_t> read_filter_bw_hz() const;
  runtime::BroadcastReceiver<CatEvent> subscribe() const { return events_.subscribe(); }

  const KenwoodTransport& transport() const noexcept { return transport_; }
  const NewcatCaps& caps() const noexcept { return *caps_; }
  unsigned freq_digits() const noexcept { return caps_->freq_digits; }
  const NewcatFilterChart& chart() const noexcept { return caps_->chart; }

 private:
  YaesuNewcat(KenwoodTransport transport, CatEventChannel events, const NewcatCaps& caps,
              const NewcatConstants& constants)
      : transport_(std::move(transport)), events_(std::move(events)), caps_(&caps), constants_(constants) {}

  KenwoodTransport transport_;
  CatEventChannel events_;
  const NewcatCaps* caps_;
  NewcatConstants constants_;
};

// The driver of every NewCAT model: where models differ it asks the core's caps.
class NewcatRadio final : public Transceiver {
 public:
  explicit NewcatRadio(YaesuNewcat core) : core_(std::move(core)) {}

  const YaesuNewcat& core() const noexcept { return core_; }

  const ModelInfo& model_info() const override { return core_.caps().descriptor; }
  CatTask<std::uint64_t> read_frequency() override { return core_.read_vfo_frequency(active_vfo()); }
  CatTask<void> set_frequency(std::uint64_t hz) override { return core_.write_frequency(letters(active_vfo()), hz); }
  CatTask<ModeAndData> read_mode() override { return core_.read_mode(); }
  CatTask<void> set_mode(CatMode mode, bool data) override { return core_.set_mode(mode, data); }
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override { return core_.write_frequency(letters(vfo), hz); }
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override { return core_.read_vfo_frequency(vfo); }
  CatTask<void> vfo_swap() override { return core_.vfo_swap(); }
  CatTask<bool> read_ptt() override { return core_.read_ptt(); }
  CatTask<void> set_ptt(bool on) override { return core_.set_ptt(on); }
  bool unkey_now() noexcept override { return core_.transport().write_now("TX0"); }
  CatTask<float> read_meter(CatMeter meter) override { return core_.read_meter(meter); }
  CatTask<float> read_smeter() override { return core_.read_smeter(); }
  CatTask<float> read_level(CatLevel level) override { return core_.read_level(level); }
  CatTask<void> set_level(CatLevel level, float value) override { return core_.set_level(level, value); }
  CatTask<std::uint8_t> read_function(CatFunction f) override { return core_.read_function(f); }
  CatTask<void> set_function(CatFunction f, std::uint8_t value) override { return core_.set_function(f, value); }
  CatTask<std::uint32_t> read_filter_bw_hz() override { return core_.read_filter_bw_hz(); }
  CatTask<void> send_cw_text(std::string text) override { return core_.send_cw_text(std::move(text)); }
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const override {
    return core_.filter_bw_table(mode, data);
  }
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override {
    return core_.set_filter_bw_hz(mode, data, hz);
  }
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return core_.subscribe(); }

 private:
  static const char* letters(Vfo v) noexcept { return v == Vfo::A ? "FA" : "FB"; }
  Vfo active_vfo() const;
  void store_active_vfo(Vfo v);

  YaesuNewcat core_;
  // The driver's belief about the radio's active VFO (A on models that cannot select one); the
  // lock is held only to copy it.
  mutable std::mutex vfo_m_;
  Vfo active_vfo_ = Vfo::A;
};

namespace yaesu_newcat {
// The S-meter curves the models' records point at.
extern const std::span<const smeter::CurvePoint> kCurve1;  // FT-991A, FTDX3000
extern const std::span<const smeter::CurvePoint> kCurve2;  // FTDX10

// "AI0": the radio stops announcing changes by itself. No reply is awaited.
CatTask<void> auto_info_off(const YaesuNewcat& core);

// The driver for the model of `caps`; sends nothing.
std::shared_ptr<NewcatRadio> make(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatCaps& caps,
                                  const NewcatConstants& c = {});
std::shared_ptr<NewcatRadio> make_ft991a(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
std::shared_ptr<NewcatRadio> make_ftdx10(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
std::shared_ptr<NewcatRadio> make_ftdx3000(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
}  // namespace yaesu_newcat

}  // namespace tamrix::cat
