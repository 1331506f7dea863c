#pragma once
// The QMX/QMX+ driver over the ASCII link.
//
//   auto radio = Qmx::open(rt, path, 38400);        // link, listener, then QB0; and SS0;
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat {

class Qmx final : public Transceiver {
 public:
  // Subscribes to the link's unsolicited frames and starts the event listener; sends nothing.
  static std::shared_ptr<Qmx> create(const runtime::RuntimeHandle& rt, KenwoodTransport transport);
  // create, then QB0; and (only if that was queued) SS0;. A failed send fails the whole start.
  static CatTask<std::shared_ptr<Qmx>> start(runtime::RuntimeHandle rt, KenwoodTransport transport);
  // Opens the link, then as start.
  static CatTask<std::shared_ptr<Transceiver>> open(runtime::RuntimeHandle rt, std::string path, std::uint32_t baud);

  Qmx(KenwoodTransport transport, CatEventChannel events)
      : transport_(std::move(transport)), events_(std::move(events)) {}

  CatTask<std::string> query(std::string command) const;
  CatTask<std::uint32_t> query_u32(std::string command) const;

  const ModelInfo& model_info() const override;
  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<ModeAndData> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override;
  CatTask<bool> read_ptt() override;
  CatTask<void> set_ptt(bool on) override;
  bool unkey_now() noexcept override { return transport_.write_now("TQ0"); }
  CatTask<float> read_meter(CatMeter meter) override;
  CatTask<float> read_smeter() override;
  CatTask<float> read_level(CatLevel level) override;
  CatTask<void> set_level(CatLevel level, float value) override;
  CatTask<std::uint8_t> read_function(CatFunction function) override;
  CatTask<void> set_function(CatFunction function, std::uint8_t value) override;
  CatTask<std::uint32_t> read_filter_bw_hz() override;
  CatTask<void> send_cw_text(std::string text) override;
  CatTask<void> set_iq_mode(bool on) override;
  CatTask<void> set_cw_pitch_hz(std::uint32_t hz) override;
  std::vector<std::uint32_t> filter_bw_table(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  CatTask<bool> read_iq_mode() override;
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return events_.subscribe(); }

 private:
  CatTask<bool> query_flag(std::string command, std::string_view error) const;
  CatTask<void> menu_write(std::string path, std::uint32_t value) const;

  KenwoodTransport transport_;
  CatEventChannel events_;
};

namespace qmx {
// command + payload, sent without waiting for a reply.
CatTask<void> send_command(const KenwoodTransport& link, std::string_view command, std::string_view payload);
// The unsigned number after the last '=' of a menu reply (all of it without '='), trimmed, with
// at most one leading '+'; none when that is not a number or the bytes are not UTF-8.
std::optional<std::uint32_t> parse_menu_value(std::string_view reply);

inline constexpr std::uint32_t kSsbLadder[] = {2500, 2700, 2900, 3200};
inline constexpr std::uint32_t kCwLadder[] = {50, 100, 150, 200, 250, 300, 400, 500};
inline constexpr std::string_view kSsbFilterPath = "SSB|Filter RX";
inline constexpr std::string_view kCwPassbandPath = "CW|CW passband";
inline constexpr std::string_view kCwOffsetPath = "CW|CW offset";
}  // namespace qmx

}  // namespace tamrix::cat
