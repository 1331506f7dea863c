#include "tamrix/cat/transceiver.hpp"

#include "tamrix/base/log.hpp"

namespace tamrix::cat {
namespace {

constexpr const char* kTarget = "tamrix_cat::transceiver";

template <class T>
CatTask<T> unsupported(std::string_view op) {
  co_return Err{CatError::unsupported(op)};
}

}  // namespace

CatTask<void> Transceiver::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  auto active = co_await read_vfo();
  if (!active) co_return Err{std::move(active).error()};
  const Vfo was = *active;
  if (was == vfo) co_return co_await set_frequency(hz);
  auto selected = co_await set_vfo(vfo);
  if (!selected) co_return selected;
  auto set = co_await set_frequency(hz);
  // Put the operator's VFO back whatever the frequency step gave.
  auto restored = co_await set_vfo(was);
  if (!restored) {
    TAMRIX_WARN(kTarget, "set_vfo_frequency: could not restore active VFO {}: {}", to_string(was),
                restored.error().message());
  }
  if (!set) co_return set;
  co_return restored;
}

CatTask<std::uint64_t> Transceiver::read_vfo_frequency(Vfo) { return unsupported<std::uint64_t>("read_vfo_frequency"); }
CatTask<void> Transceiver::vfo_swap() { return unsupported<void>("vfo_swap"); }
CatTask<void> Transceiver::set_power(bool) { return unsupported<void>("set_power"); }
CatTask<bool> Transceiver::read_ptt() { return unsupported<bool>("read_ptt"); }
CatTask<std::uint8_t> Transceiver::read_function(CatFunction) { return unsupported<std::uint8_t>("read_function"); }
CatTask<void> Transceiver::set_function(CatFunction, std::uint8_t) { return unsupported<void>("set_function"); }
CatTask<std::uint32_t> Transceiver::read_filter_bw_hz() { return unsupported<std::uint32_t>("read_filter_bw_hz"); }
CatTask<void> Transceiver::send_cw_text(std::string) { return unsupported<void>("send_cw_text"); }
CatTask<void> Transceiver::set_cw_key(CwKeyLine, bool) { return unsupported<void>("set_cw_key"); }
CatTask<void> Transceiver::set_iq_mode(bool) { return unsupported<void>("set_iq_mode"); }
CatTask<void> Transceiver::set_cw_pitch_hz(std::uint32_t) { return unsupported<void>("set_cw_pitch_hz"); }
std::vector<std::uint32_t> Transceiver::filter_bw_table(CatMode, bool) const { return {}; }
CatTask<void> Transceiver::set_filter_bw_hz(CatMode, bool, std::uint32_t) { return unsupported<void>("set_filter_bw_hz"); }
CatTask<bool> Transceiver::read_iq_mode() { return unsupported<bool>("read_iq_mode"); }
CatTask<void> Transceiver::set_scope(bool) { return unsupported<void>("set_scope"); }
CatTask<void> Transceiver::set_scope_span(std::uint32_t) { return unsupported<void>("set_scope_span"); }
std::optional<IcomNetAudio> Transceiver::take_network_audio() { return std::nullopt; }

CatEventChannel::CatEventChannel() : tx_(runtime::Broadcast<CatEvent>::make(kCatEventCapacity).first) {}

}  // namespace tamrix::cat
