#pragma once
// The FX-4CR driver (stock and custom v2 firmware) over the ASCII link. It runs no event
// listener: its subscribers receive no event, only the close when the link ends.
#include <cstdint>
#include <memory>

#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/smeter.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat {

class Fx4cr final : public Transceiver {
 public:
  // Sends nothing. `custom_v2` picks the "FX-4CR (custom v2)" descriptor.
  static std::shared_ptr<Fx4cr> create(const runtime::RuntimeHandle& rt, KenwoodTransport transport, bool custom_v2);
  Fx4cr(KenwoodTransport transport, bool custom_v2) : transport_(std::move(transport)), custom_v2_(custom_v2) {}

  // Raw "SM0" reading against dBm.
  static const std::span<const smeter::CurvePoint> kSmeterCurve;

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
  CatTask<void> set_ptt(bool on) override;
  bool unkey_now() noexcept override { return transport_.write_now("RX"); }
  CatTask<float> read_meter(CatMeter meter) override;
  CatTask<float> read_smeter() override;
  CatTask<float> read_level(CatLevel level) override;
  CatTask<void> set_level(CatLevel level, float value) override;
  runtime::BroadcastReceiver<CatEvent> subscribe() override { return events_.subscribe(); }

 private:
  CatTask<std::string> query(std::string command, std::string prefix) const;
  // "FA" or "FB": the receive VFO as the FR reply says.
  CatTask<std::string> receive_prefix() const;
  CatTask<std::uint32_t> read_sm0() const;

  KenwoodTransport transport_;
  CatEventChannel events_;
  bool custom_v2_;
};

}  // namespace tamrix::cat
