/*
 * Drives stock Icom transceivers over CI-V, on a serial port or a network link, with a ModelInfo
 * deciding which levels, functions and scope commands are accepted. Methods send a command or
 * query through link_ and check the shape of a reply before decoding it. Two facts are remembered
 * between calls: the VFO last set through set_vfo, guarded by m_ together with the network audio
 * and session, and an atomic record of whether the radio knows the data-mode command. The calls
 * that address a VFO depend on the first, the mode calls on the second.
 */
#include <algorithm>

#include "civ_common.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat {
namespace {

// Upper bound on the text bytes in one 0x17 command; send_cw_text splits longer text at this size.
constexpr std::size_t kCwChunk = 30;

// An empty list matches nothing, so a model without settable levels or functions refuses them all.
template <class T>
bool listed(std::span<const T> list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// The base gets name without std::move because the body still needs it. The body in turn uses the
// member link_, since the parameter link has already been moved from.
IcomStock::IcomStock(const runtime::RuntimeHandle& rt, CivTransport link, const ModelInfo& model,
                     std::span<const smeter::CurvePoint> curve, std::string name)
    : CivRadio(rt, std::move(link), civ::detail::kIcomSubs, curve, name), model_(model) {
  if (model_.has_scope) civ::spawn_civ_scope_listener(rt, link_, events_.sender(), std::move(name));
}

std::shared_ptr<IcomStock> IcomStock::create(const runtime::RuntimeHandle& rt, CivTransport link, const ModelInfo& model,
                                             std::span<const smeter::CurvePoint> curve, std::string name) {
  return std::make_shared<IcomStock>(rt, std::move(link), model, curve, std::move(name));
}

// A failed open passes the link's error on and builds no radio. The preamble length is baud / 768
// rounded up, which set_power uses later: 9600 baud gives 13 bytes, 19200 gives 25 and 115200
// gives 150.
CatResult<std::shared_ptr<IcomStock>> IcomStock::open_serial(const runtime::RuntimeHandle& rt, std::string_view path,
                                                             std::uint32_t baud, std::uint8_t addr,
                                                             const ModelInfo& model, std::string name,
                                                             const CivConstants& constants) {
  auto link = CivTransport::open_serial(rt, path, baud, addr, false, false, constants);
  if (!link.ok()) return Err{link.error()};
  auto radio = create(rt, std::move(link).value(), model, kIcomSmeterCurve, std::move(name));
  // Enough 0xFE bytes to wake the radio's CI-V port from standby at this baud rate.
  radio->preamble_len_ = (baud + 767) / 768;
  return radio;
}

// Holding the type-erased session pointer keeps the network session object alive for as long as
// the radio holds it.
void IcomStock::install_network(IcomNetAudio audio, std::shared_ptr<void> session) {
  std::lock_guard lock(m_);
  net_audio_ = std::move(audio);
  net_session_ = std::move(session);
}

// Answers from memory, without asking the radio. The lock covers just the copy, so coroutines can
// call this between awaits without holding m_.
Vfo IcomStock::selected() const {
  std::lock_guard lock(m_);
  return selected_vfo_;
}

// Radios without a data mode refuse 1A 06 or leave it unanswered: the mode alone still counts.
// A refusal is final; a radio that answered it once keeps it through a lost reply.
void IcomStock::data_mode_answered() noexcept {
  DataModeSupport cur = data_support_.load();
  // A failed exchange reloads cur, so a refusal recorded by another thread in the meantime is seen
  // and ends the loop. A plain store could overwrite it.
  while (cur != DataModeSupport::Unsupported && !data_support_.compare_exchange_weak(cur, DataModeSupport::Supported)) {
  }
}

// While the radio has neither answered nor refused, a failure of any kind, a lost reply included,
// settles it as Unsupported, and the mode calls then stop sending 1A 06.
void IcomStock::data_mode_failed(const CatError& e) noexcept {
  if (e.kind() != CatError::Kind::Nak && data_support_.load() == DataModeSupport::Supported) return;
  data_support_.store(DataModeSupport::Unsupported);
}

// Takes up to two queries: 04 for the mode, then 1A 06 for the data flag unless the radio is known
// to lack it. A failure of the first fails the read; a failure of the second does so only after an
// earlier answer.
CatTask<ModeAndData> IcomStock::read_mode() {
  auto r = co_await link_.query(0x04);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x04 || r->data.empty()) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  const CatMode mode = civ::mode_from_code(r->data[0]);  // the filter byte after it is not used
  if (data_support_.load() == DataModeSupport::Unsupported) co_return ModeAndData{mode, false};
  auto d = co_await link_.query_sub(0x1A, 0x06);
  // The first byte echoes the sub-command and the second is the flag: 06 01 reads as data on, 06
  // 00 as off, and a bare 06 still counts as an answer with the flag off.
  if (d.ok() && d->cmd == 0x1A && !d->data.empty() && d->data[0] == 0x06) {
    data_mode_answered();
    co_return ModeAndData{mode, d->data.size() >= 2 && d->data[1] != 0};
  }
  // A reply of the wrong shape becomes an error here, so it goes through the same decision as a
  // lost or refused one.
  const CatError failure = d.ok() ? CatError::unexpected_reply(d->cmd, 0x06) : d.error();
  // A radio that has answered before lost this reply: fail the read rather than show the flag off.
  if (data_support_.load() == DataModeSupport::Supported && failure.kind() != CatError::Kind::Nak)
    co_return Err{failure};
  data_mode_failed(failure);
  co_return ModeAndData{mode, false};
}

CatTask<void> IcomStock::set_mode(CatMode mode, bool data) {
  // Without a filter byte the radio picks the mode's default filter: pass on the one in use,
  // when the radio reports one with its mode (and so takes one).
  std::vector<std::uint8_t> m{civ::mode_code(mode)};
  auto cur = co_await link_.query(0x04);
  // A failed read is no error here: the mode is then sent without a filter byte, as it is when the
  // reported filter lies outside 1 to 3.
  if (cur.ok() && cur->cmd == 0x04 && cur->data.size() >= 2 && cur->data[1] >= 1 && cur->data[1] <= 3)
    m.push_back(cur->data[1]);
  auto r = co_await link_.command_data(0x06, std::move(m));
  if (!r.ok()) co_return r;
  // On a radio known to lack data mode, a request with data set still succeeds once the mode
  // itself is accepted.
  if (data_support_.load() == DataModeSupport::Unsupported) co_return CatResult<void>{};
  CatResult<void> dm;
  if (!data) {
    std::vector<std::uint8_t> off{0x06, 0x00};
    dm = co_await link_.command_data(0x1A, std::move(off));
  } else {
    // Keep the data filter the radio already uses; 1 when it does not say.
    std::uint8_t filter = 1;
    auto q = co_await link_.query_sub(0x1A, 0x06);
    // The filter is the third byte: a reply of 06 01 02 leads to the command 06 01 02, while a
    // failed or shorter reply leads to 06 01 01.
    if (q.ok() && q->cmd == 0x1A && q->data.size() >= 3 && q->data[0] == 0x06) filter = q->data[2];
    std::vector<std::uint8_t> on{0x06, 0x01, filter};
    dm = co_await link_.command_data(0x1A, std::move(on));
  }
  // The mode has changed: the data-mode step never fails it.
  if (dm.ok()) {
    data_mode_answered();
  } else {
    TAMRIX_DEBUG("tamrix_cat::radios::icom_stock", "data mode after set_mode: {}", dm.error().message());
    data_mode_failed(dm.error());
  }
  co_return CatResult<void>{};
}

CatTask<Vfo> IcomStock::read_vfo() { co_return selected(); }

// The remembered VFO changes only after the radio accepts the command; otherwise the 0x25 calls
// would address the wrong VFO. The lock is taken after the await, so m_ is not held while
// suspended.
CatTask<void> IcomStock::set_vfo(Vfo vfo) {
  auto r = co_await link_.command_sub(0x07, vfo == Vfo::A ? 0x00 : 0x01);
  if (r.ok()) {
    std::lock_guard lock(m_);
    selected_vfo_ = vfo;
  }
  co_return r;
}

CatTask<void> IcomStock::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (auto ok = civ::check_bcd_frequency(hz); !ok.ok()) co_return ok;
  // Command 0x25 addresses the selected VFO as 00 and the other as 01, not A and B: with B
  // selected, setting A sends 01. Five BCD bytes follow, lowest digits first, so 14074000 Hz goes
  // out as 00 40 07 14 00.
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(vfo == selected() ? 0x00 : 0x01)};
  const auto bcd = civ::bcd_le_encode_freq(hz);
  d.insert(d.end(), bcd.begin(), bcd.end());
  co_return co_await link_.command_data(0x25, std::move(d));
}

CatTask<std::uint64_t> IcomStock::read_vfo_frequency(Vfo vfo) {
  const std::uint8_t sel = vfo == selected() ? 0x00 : 0x01;
  auto r = co_await link_.query_sub(0x25, sel);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x25) co_return Err{CatError::unexpected_reply(r->cmd, sel)};
  // The size must be exactly six, the echoed selector and five BCD bytes, because the fixed-size
  // span below reads five bytes from the second one on.
  if (r->data.size() != 6 || r->data[0] != sel) co_return Err{CatError::malformed("cmd 0x25 freq reply layout")};
  co_return civ::bcd_le_decode(std::span<const std::uint8_t, 5>(r->data.data() + 1, 5));
}

// Only switching on sends the wake-up bytes; switching off asks for a preamble of 0.
CatTask<void> IcomStock::set_power(bool on) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  return link_.command_with_preamble(0x18, std::move(d), on ? preamble_len_ : 0);
}

CatTask<void> IcomStock::set_level(CatLevel level, float value) {
  if (!listed(model_.settable_levels, level)) co_return Err{CatError::unsupported("set_level (this kind)")};
  co_return co_await write_level(level, civ::detail::round_fraction(value, 255.0));
}

CatTask<void> IcomStock::set_function(CatFunction function, std::uint8_t value) {
  if (!listed(model_.settable_functions, function)) co_return Err{CatError::unsupported("set_function (this kind)")};
  co_return co_await write_function(function, value);
}

// The radio reports a filter index, whose width depends on the mode, so the mode is read as well.
// The index is one BCD byte: 0x31 means 31.
CatTask<std::uint32_t> IcomStock::read_filter_bw_hz() {
  auto r = co_await link_.read_sub_byte(0x1A, 0x03);
  if (!r.ok()) co_return Err{r.error()};
  auto index = civ::bcd_be_decode_byte(*r);
  if (!index.ok()) co_return Err{index.error()};
  auto mode = co_await read_mode();
  if (!mode.ok()) co_return Err{mode.error()};
  auto width = civ::icom_filter_width(mode->mode, *index);
  if (!width) co_return Err{CatError::unsupported("read_filter_bw_hz (mode)")};
  co_return *width;
}

// Text of 70 bytes goes out as chunks of 30, 30 and 10, and empty text sends nothing and succeeds.
// An error stops the loop, but the chunks before it have already been sent.
CatTask<void> IcomStock::send_cw_text(std::string text) {
  const std::string bytes = civ::cw_text_bytes(text);
  for (std::size_t at = 0; at < bytes.size(); at += kCwChunk) {
    const std::string_view chunk = std::string_view(bytes).substr(at, kCwChunk);
    std::vector<std::uint8_t> d(chunk.begin(), chunk.end());
    auto r = co_await link_.command_data(0x17, std::move(d));
    if (!r.ok()) co_return r;
  }
  co_return CatResult<void>{};
}

CatTask<void> IcomStock::set_cw_key(CwKeyLine line, bool down) {
  // On the network link a line change would go nowhere: say so instead of reporting success.
  if (!link_.has_control_lines()) co_return Err{CatError::unsupported("set_cw_key")};
  co_return co_await link_.set_control_line(ControlLineCommand{line, down});
}

// Widths to offer for a mode; empty when there are none. set_filter_bw_hz does not check its
// request against this list.
std::vector<std::uint32_t> IcomStock::filter_bw_table(CatMode mode, bool) const {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return {1800, 2100, 2400, 2700, 3000, 3600};
    case CatMode::Am: return {3000, 6000, 9000};
    case CatMode::Cw:
    case CatMode::CwR: return {50, 100, 250, 500, 1200, 2400};
    default: return {};
  }
}

CatTask<void> IcomStock::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  auto index = civ::icom_filter_index(mode, hz);
  if (!index) co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
  // The command carries the index but no mode, so the mode argument has to be the one the radio is
  // in.
  std::vector<std::uint8_t> d{0x03, civ::bcd_be_encode(*index, 1)[0]};
  co_return co_await link_.command_data(0x1A, std::move(d));
}

CatTask<void> IcomStock::set_scope(bool on) {
  if (!model_.has_scope) co_return Err{CatError::unsupported("set_scope")};
  const std::uint8_t v = on ? 0x01 : 0x00;
  // On: scope, then its output; off: the reverse.
  const std::uint8_t first = on ? 0x10 : 0x11;
  const std::uint8_t second = on ? 0x11 : 0x10;
  // If this step fails the second is not sent; if the second fails, this one stays in effect.
  auto r = co_await link_.command_sub2(0x27, first, v);
  if (!r.ok()) co_return r;
  co_return co_await link_.command_sub2(0x27, second, v);
}

CatTask<void> IcomStock::set_scope_span(std::uint32_t hz) {
  const auto spans = model_.scope_spans_hz;
  if (spans.empty()) co_return Err{CatError::unsupported("set_scope_span")};
  // Subtracts the smaller from the larger, since an unsigned difference would otherwise wrap. Ties
  // below go to the narrower span: with 5000 and 10000 on offer, 7500 picks 5000 and sends 2500.
  auto dist = [hz](std::uint32_t s) { return s > hz ? s - hz : hz - s; };
  std::uint32_t best = spans[0];
  for (std::uint32_t s : spans)
    if (dist(s) < dist(best) || (dist(s) == dist(best) && s < best)) best = s;
  std::vector<std::uint8_t> d{0x15};
  const auto bcd = civ::bcd_le_encode_freq(best / 2);  // the radio takes the half-width
  d.insert(d.end(), bcd.begin(), bcd.end());
  co_return co_await link_.command_data(0x27, std::move(d));
}

// Hands the audio over once: the exchange leaves nothing behind, so a second call gets an empty
// result until install_network runs again.
std::optional<IcomNetAudio> IcomStock::take_network_audio() {
  std::lock_guard lock(m_);
  return std::exchange(net_audio_, std::nullopt);
}

}  // namespace tamrix::cat
