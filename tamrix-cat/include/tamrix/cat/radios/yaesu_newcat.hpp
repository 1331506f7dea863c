#pragma once
// Yaesu NewCAT drivers: one core, YaesuNewcat, and the thin model types Ft991a, Ftdx10 and
// Ftdx3000 over it.
//
//   auto link = KenwoodTransport::open(rt, path, 38400);
//   auto radio = yaesu_newcat::make_ftdx10(rt, *link);   // sends nothing
//   co_await yaesu_newcat::auto_info_off(radio->core());  // AI0;
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>

#include "tamrix/cat/filters.hpp"
#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/smeter.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat {

// Timings of the drivers; tests shorten them.
struct NewcatConstants {
  runtime::Duration cw_play_delay = std::chrono::milliseconds(50);  // between KM5 and KY5
};

class YaesuNewcat {
 public:
  // Subscribes to the link's unsolicited frames and starts the event listener; sends nothing.
  static YaesuNewcat create(const runtime::RuntimeHandle& rt, KenwoodTransport transport,
                            std::span<const smeter::CurvePoint> smeter_curve, std::string name,
                            unsigned freq_digits, const NewcatFilterChart& chart, const NewcatConstants& constants = {});

  CatTask<std::string> query(std::string command, std::string prefix) const;
  // The reply after as many characters as the command has, as an unsigned number.
  CatTask<std::uint32_t> query_number(std::string command, std::string prefix) const;
  // Characters 3..5 of the "RM" + digit reply.
  CatTask<std::uint32_t> read_rm(char meter_digit) const;
  CatTask<void> send(std::string command) const;

  // The operations the three models share.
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
  CatTask<void> set_level(const ModelInfo& model, CatLevel level, float value) const;
  CatTask<std::uint8_t> read_function(CatFunction function) const;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) const;
  CatTask<void> send_cw_text(std::string text) const;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) const;
  CatTask<std::uint32_t> read_filter_bw_hz() const;
  runtime::BroadcastReceiver<CatEvent> subscribe() const { return events_.subscribe(); }

  const KenwoodTransport& transport() const noexcept { return transport_; }
  unsigned freq_digits() const noexcept { return freq_digits_; }
  const NewcatFilterChart& chart() const noexcept { return *chart_; }

 private:
  YaesuNewcat(KenwoodTransport transport, runtime::BroadcastSender<CatEvent> events,
              std::span<const smeter::CurvePoint> curve, unsigned digits, const NewcatFilterChart& chart,
              const NewcatConstants& constants)
      : transport_(std::move(transport)), events_(std::move(events)), smeter_curve_(curve), chart_(&chart),
        freq_digits_(digits), constants_(constants) {}

  KenwoodTransport transport_;
  runtime::BroadcastSender<CatEvent> events_;
  std::span<const smeter::CurvePoint> smeter_curve_;
  const NewcatFilterChart* chart_;
  unsigned freq_digits_;
  NewcatConstants constants_;
};

enum class NewcatModel : std::uint8_t { Ft991a, Ftdx10, Ftdx3000 };

// One model type per NewCAT radio; they differ only in how they pick and report the VFO and
// read and set split.
template <NewcatModel M>
class NewcatRadio final : public Transceiver {
 public:
  explicit NewcatRadio(YaesuNewcat core) : core_(std::move(core)) {}

  const YaesuNewcat& core() const noexcept { return core_; }

  const ModelInfo& model_info() const override;
  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<ModeAndData> read_mode() override { return core_.read_mode(); }
  CatTask<void> set_mode(CatMode mode, bool data) override { return core_.set_mode(mode, data); }
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override {
    return core_.write_frequency(vfo == Vfo::A ? "FA" : "FB", hz);
  }
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override { return core_.read_vfo_frequency(vfo); }
  CatTask<void> vfo_swap() override { return core_.vfo_swap(); }
  CatTask<bool> read_ptt() override { return core_.read_ptt(); }
  CatTask<void> set_ptt(bool on) override { return core_.set_ptt(on); }
  bool unkey_now() noexcept override { return core_.transport().write_now("TX0"); }
  CatTask<float> read_meter(CatMeter meter) override { return core_.read_meter(meter); }
  CatTask<float> read_smeter() override { return core_.read_smeter(); }
  CatTask<float> read_level(CatLevel level) override { return core_.read_level(level); }
  CatTask<void> set_level(CatLevel level, float value) override { return core_.set_level(model_info(), level, value); }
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
  Vfo active_vfo() const;
  void store_active_vfo(Vfo v);

  // The FTDX models' belief about the radio's active VFO; the lock is held only to copy it.
  struct VfoBelief {
    mutable std::mutex m;
    Vfo active = Vfo::A;
  };
  struct NoVfoState {};  // the FT-991A keeps none

  YaesuNewcat core_;
  [[no_unique_address]] std::conditional_t<M == NewcatModel::Ft991a, NoVfoState, VfoBelief> vfo_;
};

using Ft991a = NewcatRadio<NewcatModel::Ft991a>;
using Ftdx10 = NewcatRadio<NewcatModel::Ftdx10>;
using Ftdx3000 = NewcatRadio<NewcatModel::Ftdx3000>;

namespace yaesu_newcat {
// Raw "SM0" reading (0..255) against dB relative to S9.
extern const std::span<const smeter::CurvePoint> kCurve1;  // FT-991A, FTDX3000
extern const std::span<const smeter::CurvePoint> kCurve2;  // FTDX10

// "AI0": the radio stops announcing changes by itself. No reply is awaited.
CatTask<void> auto_info_off(const YaesuNewcat& core);

// The core built with the model's constants (name, digits, curve, chart), in its model type.
std::shared_ptr<Ft991a> make_ft991a(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
std::shared_ptr<Ftdx10> make_ftdx10(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
std::shared_ptr<Ftdx3000> make_ftdx3000(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c = {});
}  // namespace yaesu_newcat

}  // namespace tamrix::cat
