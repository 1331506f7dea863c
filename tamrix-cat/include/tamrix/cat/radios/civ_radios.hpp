#pragma once
// The CI-V drivers: Xiegu G90 and X6100, and the stock Icom command set (IC-705, IC-7300 and
// networked Icom radios).
//
//   auto link = CivTransport::open_serial(rt, path, 19200, civ::kG90, true, true);
//   auto g90 = G90::create(rt, std::move(link).value());
//   auto ic = IcomStock::open_serial(rt, path, 19200, civ::kIc7300, models::ic7300, "IC-7300");
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamrix/cat/civ.hpp"
#include "tamrix/cat/smeter.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat {

// Raw reading of meter 15 02 to dB relative to S9 (readings beyond the last point take it).
inline constexpr smeter::CurvePoint kIcomSmeterCurve[] = {{0, -54}, {10, -48}, {30, -36}, {60, -24},
                                                          {90, -12}, {120, 0},  {241, 64}};

// Operations both Xiegu models and the stock Icom driver share.
class CivRadio : public Transceiver {
 public:
  // Sub-commands of cmd 0x14 (levels), 0x15 (meters), 0x16 (functions) in CatLevel, CatMeter and
  // CatFunction order; 0 marks one the model lacks (no valid sub is 0).
  struct SubTables {
    std::uint8_t level[5];
    std::uint8_t meter[4];
    std::uint8_t function[5];
  };
  // What the radio has shown of the data-mode command 1A 06 (G90 and stock Icom).
  enum class DataModeSupport : std::uint8_t { Unknown = 0, Supported = 1, Unsupported = 2 };

  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> vfo_swap() override;
  CatTask<bool> read_ptt() override;
  CatTask<void> set_ptt(bool transmit) override;
  bool unkey_now() noexcept override { return link_.write_now(CivFrame{0, 0, 0x1C, {0x00, 0x00}}); }
  CatTask<float> read_meter(CatMeter meter) override;
  CatTask<float> read_smeter() override;
  CatTask<float> read_level(CatLevel level) override;
  CatTask<std::uint8_t> read_function(CatFunction function) override;
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return events_.subscribe(); }

  const CivTransport& link() const noexcept { return link_; }

 protected:
  CivRadio(const runtime::RuntimeHandle& rt, CivTransport link, const SubTables& subs,
           std::span<const smeter::CurvePoint> curve, std::string name);

  // cmd 0x14 sub + the raw value (0..255) as two BCD bytes.
  CatTask<void> write_level(CatLevel level, std::uint32_t raw);
  CatTask<void> write_function(CatFunction function, std::uint8_t value);

  CivTransport link_;
  CatEventChannel events_;
  const SubTables& subs_;
  std::span<const smeter::CurvePoint> curve_;
};

class G90 final : public CivRadio {
 public:
  static std::shared_ptr<G90> create(const runtime::RuntimeHandle& rt, CivTransport link);

  const ModelInfo& model_info() const override;
  CatTask<ModeAndData> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_level(CatLevel level, float value) override;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) override;
  CatTask<std::uint32_t> read_filter_bw_hz() override;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;

  DataModeSupport data_mode_support() const noexcept { return support_.load(); }
  explicit G90(const runtime::RuntimeHandle& rt, CivTransport link);

 private:
  void set_support(DataModeSupport s) noexcept;

  mutable std::mutex m_;
  Vfo active_vfo_ = Vfo::A;  // guarded by m_; never held across a wait
  // Mode operations may run from several tasks at once.
  std::atomic<DataModeSupport> support_{DataModeSupport::Unknown};
  // A bare 0F switches split on here: split is what the console last set, never asked.
  std::atomic<bool> split_{false};
};

class X6100 final : public CivRadio {
 public:
  static std::shared_ptr<X6100> create(const runtime::RuntimeHandle& rt, CivTransport link);

  const ModelInfo& model_info() const override;
  CatTask<ModeAndData> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override;
  CatTask<void> set_level(CatLevel level, float value) override;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) override;
  CatTask<std::uint32_t> read_filter_bw_hz() override;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;

  explicit X6100(const runtime::RuntimeHandle& rt, CivTransport link);

 private:
  Vfo selected() const;
  // 0x25 addresses the selected (0x00) or the unselected (0x01) VFO.
  std::uint8_t vfo_sub(Vfo vfo) const { return vfo == selected() ? 0x00 : 0x01; }

  // The radio cannot be asked which VFO is selected (its 0x07 only selects or swaps): this is the
  // one the console last selected. Guarded by m_, never held across a wait.
  mutable std::mutex m_;
  Vfo active_vfo_ = Vfo::A;
  // As on the G90, a bare 0F switches split on: split is what the console last set.
  std::atomic<bool> split_{false};
};

class IcomStock final : public CivRadio {
 public:
  // Starts the event listener, and the scope listener when the model has a scope.
  static std::shared_ptr<IcomStock> create(const runtime::RuntimeHandle& rt, CivTransport link, const ModelInfo& model,
                                           std::span<const smeter::CurvePoint> curve, std::string name);
  // Opens the cable with DTR and RTS low; power-on then sends ceil(baud / 768) 0xFE bytes first.
  static CatResult<std::shared_ptr<IcomStock>> open_serial(const runtime::RuntimeHandle& rt, std::string_view path,
                                                           std::uint32_t baud, std::uint8_t addr,
                                                           const ModelInfo& model, std::string name,
                                                           const CivConstants& constants = {});

  // Filled by the network connect.
  void install_network(IcomNetAudio audio, std::shared_ptr<void> session);
  std::size_t preamble_len() const noexcept { return preamble_len_; }

  const ModelInfo& model_info() const override { return model_; }
  CatTask<ModeAndData> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override;
  CatTask<void> set_power(bool on) override;
  CatTask<void> set_level(CatLevel level, float value) override;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) override;
  CatTask<std::uint32_t> read_filter_bw_hz() override;
  CatTask<void> send_cw_text(std::string text) override;
  CatTask<void> set_cw_key(CwKeyLine line, bool down) override;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  CatTask<void> set_scope(bool on) override;
  CatTask<void> set_scope_span(std::uint32_t hz) override;
  std::optional<IcomNetAudio> take_network_audio() override;

  DataModeSupport data_mode_support() const noexcept { return data_support_.load(); }

  IcomStock(const runtime::RuntimeHandle& rt, CivTransport link, const ModelInfo& model,
            std::span<const smeter::CurvePoint> curve, std::string name);

 private:
  Vfo selected() const;
  void data_mode_answered() noexcept;
  void data_mode_failed(const CatError& e) noexcept;

  const ModelInfo& model_;
  // Mode operations may run from several tasks at once.
  std::atomic<DataModeSupport> data_support_{DataModeSupport::Unknown};
  mutable std::mutex m_;  // guards the three below; never held across a wait
  Vfo selected_vfo_ = Vfo::A;
  std::optional<IcomNetAudio> net_audio_;
  std::shared_ptr<void> net_session_;  // releasing it shuts the network session down
  std::size_t preamble_len_ = 0;
};

namespace civ {
// Mode byte of commands 0x04, 0x06 and 0x1A 0x06, both ways (Icom and Xiegu agree).
std::uint8_t mode_code(CatMode mode) noexcept;
CatMode mode_from_code(std::uint8_t code) noexcept;
// Stock Icom filter index (1A 03) and width for a mode kind; none for FM and Other.
std::optional<std::uint32_t> icom_filter_width(CatMode mode, std::uint8_t index) noexcept;
std::optional<std::uint8_t> icom_filter_index(CatMode mode, std::uint32_t hz) noexcept;
// X6100 filter index 0..34 (binary) and width.
std::uint32_t x6100_filter_width(CatMode mode, std::uint8_t index) noexcept;
// CW text as the radio may take it: printable ASCII only, upper case.
std::string cw_text_bytes(std::string_view text);
}  // namespace civ

}  // namespace tamrix::cat
