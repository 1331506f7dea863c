/*
 * Turns a parsed rigctl command into its reply text. The handler is looked up by command kind in
 * one table and is a query, a constant answer or a setting command. Queries run against the shared
 * snapshot under its read lock, and dispatch answers them directly; the rest goes through execute.
 * Setting commands typically check their arguments, send a RadioCommand through hand_over and
 * write the expected result into the snapshot, so that the next query already shows the change.
 * Handlers differ in whether a failed hand-over becomes kNotHandedOver or is passed over.
 */
#include "tamrix/rigctl/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/types/rigctl.hpp"
#include "levels.hpp"
#include "tamrix/keyer/morse.hpp"

namespace tamrix::rigctl {

namespace {

namespace cmd = types::cmd;
using Args = std::span<const std::string>;
using types::RadioCommand;

constexpr const char* kTarget = "tamrix_rigctl::commands";

// The MorseClock backed by the runtime's own clock. The Morse handlers see just the MorseClock
// interface in their context, so time can come from another implementation without touching them.
class SteadyMorseClock final : public MorseClock {
 public:
  runtime::Instant now() const override { return runtime::Clock::now(); }
  runtime::Task<void> sleep_for(runtime::Duration d) const override { return runtime::sleep_for(d); }
};

RigctlReply ok() { return OkReply{}; }
RigctlReply error(std::int32_t code) { return ErrorReply{code}; }
// The labels are views and are not copied here, so they must outlive the reply; the handlers pass
// string literals.
RigctlReply values(std::vector<std::pair<std::string_view, std::string>> items) { return ValuesReply{std::move(items)}; }
std::string flag(bool b) { return b ? "1" : "0"; }
// Any value other than 1 counts as VFO A.
std::string_view vfo_name(std::uint8_t active) { return active == 1 ? "VFOB" : "VFOA"; }

enum class Target : std::uint8_t { A, B, Active };
// A null pointer or any other word, such as a frequency in first place, means Active. It has to
// see the arguments before skip_vfo_arg has dropped the VFO name. Since unknown names are not
// reported, a caller that must refuse them checks for itself, as set_vfo does.
Target target_of(const std::string* first) {
  if (first && (*first == "VFOA" || *first == "Main")) return Target::A;
  if (first && (*first == "VFOB" || *first == "Sub")) return Target::B;
  return Target::Active;
}
const std::string* first_of(Args args) { return args.empty() ? nullptr : &args[0]; }

// The active frequency has a field of its own beside those of A and B, so code that changes the
// active VFO's frequency has to keep both in step.
std::uint64_t frequency_of(const RigctlSnapshot& s, Target t) {
  return t == Target::A ? s.vfo_a_hz : t == Target::B ? s.vfo_b_hz : s.frequency_hz;
}

// Callers name the task before awaiting it: g++ 12 destroys some temporaries of a full
// expression holding co_await twice (a command carrying a heap string was freed twice).
runtime::Task<bool> hand_over(DispatchContext& ctx, RadioCommand command) {
  auto sending = ctx.requests.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return false;
  // Counts successful sends only; dispatch sets the counter back to 0 at the start of each
  // request.
  ++ctx.handed_over;
  co_return true;
}

// ---- queries: answered from the snapshot under its read lock ----

RigctlReply get_freq(Args args, const RigctlSnapshot& s) {
  return values({{"Frequency", std::to_string(frequency_of(s, target_of(first_of(args))))}});
}
RigctlReply get_mode(Args, const RigctlSnapshot& s) {
  return values({{"Mode", std::string(mode_name(s.rx_mode))}, {"Passband", std::to_string(s.passband_hz)}});
}
RigctlReply get_vfo(Args, const RigctlSnapshot& s) { return values({{"VFO", std::string(vfo_name(s.active_vfo))}}); }
RigctlReply get_split_vfo(Args, const RigctlSnapshot& s) {
  // With split on, the transmit VFO is reported as B whichever VFO is active; with split off it is
  // the active one.
  return values({{"Split", flag(s.split)}, {"TX VFO", std::string(s.split ? "VFOB" : vfo_name(s.active_vfo))}});
}
// Reports VFO B whether split is on or off, matching set_split_freq, which writes that same field.
RigctlReply get_split_freq(Args, const RigctlSnapshot& s) { return values({{"TX Frequency", std::to_string(s.vfo_b_hz)}}); }
RigctlReply get_ptt(Args, const RigctlSnapshot& s) { return values({{"PTT", flag(s.ptt)}}); }
RigctlReply get_split_mode(Args, const RigctlSnapshot& s) {
  // The width is derived from the transmit mode and not read from the snapshot, so a width given
  // to set_split_freq_mode does not show up here.
  return values({{"TX Mode", std::string(mode_name(s.tx_mode))},
                 {"TX Passband", std::to_string(default_passband_width(s.tx_mode))}});
}
RigctlReply get_split_freq_mode(Args, const RigctlSnapshot& s) {
  return values({{"TX Frequency", std::to_string(s.vfo_b_hz)},
                 {"TX Mode", std::string(mode_name(s.tx_mode))},
                 {"TX Passband", std::to_string(default_passband_width(s.tx_mode))}});
}
RigctlReply get_vfo_info(Args args, const RigctlSnapshot& s) {
  return values({{"Freq", std::to_string(frequency_of(s, target_of(first_of(args))))},
                 {"Mode", std::string(mode_name(s.rx_mode))},
                 {"Width", std::to_string(s.passband_hz)},
                 {"Split", flag(s.split)},
                 {"SatMode", "0"}});
}
// An offset that is switched off reads as 0, whatever value the snapshot still holds for it.
RigctlReply get_rit(Args, const RigctlSnapshot& s) { return values({{"RIT", std::to_string(s.rit_on ? s.rit_hz : 0)}}); }
RigctlReply get_xit(Args, const RigctlSnapshot& s) { return values({{"XIT", std::to_string(s.xit_on ? s.xit_hz : 0)}}); }
RigctlReply get_dual_watch(Args, const RigctlSnapshot& s) { return values({{"Dual Watch", flag(s.dual_watch)}}); }
RigctlReply get_reverse(Args, const RigctlSnapshot& s) { return values({{"Reverse", flag(s.reverse)}}); }
RigctlReply get_ts(Args, const RigctlSnapshot& s) { return values({{"Tuning Step", std::to_string(s.tuning_step_hz)}}); }
RigctlReply get_dcd(Args, const RigctlSnapshot& s) {
  // The squelch level maps linearly to a threshold in dBm: 0.5 gives 0.5 * 80 - 120 = -80, and 1.0
  // gives -40. A level of 0 or below counts as open without looking at the signal.
  const bool open = s.squelch_level <= 0.0 || s.signal_dbm >= s.squelch_level * 80.0 - 120.0;
  return values({{"DCD", flag(open)}});
}
RigctlReply get_rig_info(Args, const RigctlSnapshot& s) {
  const std::int32_t rit = s.rit_on ? s.rit_hz : 0;
  const std::int32_t xit = s.xit_on ? s.xit_hz : 0;
  const int split = s.split ? 1 : 0;
  // VFO A is described by the receive mode and its stored width, VFO B by the transmit mode and
  // that mode's default width. Both lines carry the same RIT, XIT and split values, and the text
  // brings its own RPRT line.
  return RawReply{fmt::format(
      "VFO=VFOA Freq={} Mode={} Width={} RIT={} XIT={} Split={} SatMode=0\n"
      "VFO=VFOB Freq={} Mode={} Width={} RIT={} XIT={} Split={} SatMode=0\n"
      "Split={} SatMode=0\n"
      "RPRT 0\n",
      s.vfo_a_hz, mode_name(s.rx_mode), s.passband_hz, rit, xit, split, s.vfo_b_hz, mode_name(s.tx_mode),
      default_passband_width(s.tx_mode), rit, xit, split, split)};
}
RigctlReply get_level(Args args, const RigctlSnapshot& s) { return level_reply(skip_vfo_arg(args), s); }
RigctlReply get_func(Args args, const RigctlSnapshot& s) { return func_reply(skip_vfo_arg(args), s); }

// ---- answers that need no snapshot ----

RigctlReply get_info(Args) { return RawReply{"Tamrix rigctld server\n"}; }
RigctlReply get_powerstat(Args) { return values({{"Power Status", "1"}}); }
RigctlReply get_lock_mode(Args) { return RawReply{"0\nRPRT 0\n"}; }
RigctlReply get_trn(Args) { return values({{"Transceive", "OFF"}}); }
RigctlReply get_ant(Args args) {
  const Args rest = skip_vfo_arg(args);
  // Echoes the antenna the client asked about, or 1 when it named none; nothing is looked up.
  return values({{"Antenna", rest.empty() ? std::string("1") : rest[0]},
                 {"Option", "0"},
                 {"TX Antenna", "1"},
                 {"RX Antenna", "1"}});
}
RigctlReply chk_vfo(Args) { return values({{"ChkVFO", "0"}}); }
RigctlReply get_separator(Args) { return values({{"Separator", "\n"}}); }
RigctlReply hamlib_version(Args) { return values({{"Version", "Hamlib 4.5 (tamrix-rigctl)"}}); }
RigctlReply power2mw(Args args) {
  const std::optional<double> p = args.empty() ? std::nullopt : parse_finite(args[0]);
  if (!p) return error(kBadArgument);
  // The argument is a fraction of 5000 mW full power and is clamped before scaling: 0.5 gives
  // 2500, and 1.7 gives 5000.
  const double mw = std::round(clamp_total(*p, 0.0, 1.0) * 5000.0);
  return values({{"Power mW", std::to_string(saturating_cast<std::uint64_t>(mw))}});
}
RigctlReply mw2power(Args args) {
  const std::optional<double> mw = args.empty() ? std::nullopt : parse_finite(args[0]);
  if (!mw) return error(kBadArgument);
  // The inverse of power2mw: 2500 gives 0.500000, and 10000 is clamped to 1.000000.
  return values({{"Power", fmt::format("{:.6f}", clamp_total(*mw / 5000.0, 0.0, 1.0))}});
}
RigctlReply dump_caps(Args) { return RawReply{std::string(dump_caps_text())}; }
RigctlReply dump_state(Args) { return RawReply{std::string(dump_state_text())}; }
RigctlReply quit(Args) { return RawReply{}; }
// Accepted and answered, with nothing to do.
RigctlReply ignored(Args) { return ok(); }
RigctlReply set_trn(Args args) {
  const Args rest = skip_vfo_arg(args);
  // OFF is the one state get_trn reports, so asking for OFF, or for nothing, succeeds, and any
  // other value is refused.
  return rest.empty() || rest[0] == "OFF" ? ok() : error(kUnsupported);
}

// ---- setting commands ----

runtime::Task<RigctlReply> set_freq(Args args, DispatchContext& ctx) {
  // Read from the full argument list, before the VFO name is skipped: "VFOB 7100000" tunes B,
  // while "7100000" alone tunes the active VFO.
  const Target target = target_of(first_of(args));
  const Args rest = skip_vfo_arg(args);
  const std::optional<std::uint64_t> hz = rest.empty() ? std::nullopt : parse_arg(rest[0]);
  if (!hz) co_return error(kBadArgument);
  RadioCommand c = target == Target::A   ? RadioCommand(cmd::SetVfoAFrequency{*hz})
                   : target == Target::B ? RadioCommand(cmd::SetVfoBFrequency{*hz})
                                         : RadioCommand(cmd::SetRxFrequency{0, *hz});
  auto handing = hand_over(ctx, std::move(c));
  const bool sent = co_await std::move(handing);
  if (!sent) co_return error(kNotHandedOver);
  // Reached only after a successful hand-over, so a frequency that was never sent does not appear
  // in later queries.
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
    if (target == Target::Active) {
      on_rx_frequency(s, *hz);
    } else {
      on_vfo_frequency(s, target == Target::B ? 1 : 0, *hz);
    }
  });
  co_return ok();
}

// Hamlib's passband argument: a width, RIG_PASSBAND_NOCHANGE (-1) or RIG_PASSBAND_NORMAL (0).
// A missing or malformed one counts as normal, as does any other width below 1.
constexpr std::int32_t kPassbandNoChange = -1;

// The filter edges `set_mode` asks of the radio, placed as the window's own presets place a
// width in that mode.
types::FilterEdges requested_edges(types::Mode mode, std::optional<std::int32_t> passband, const RigctlSnapshot& now) {
  // An empty optional never equals -1, so a missing passband falls through to the width branch
  // below.
  if (passband == kPassbandNoChange) {
    // The radio's current filter, where its edges fit the new mode; else its width placed for it.
    std::int32_t low = now.filter_low_hz, high = now.filter_high_hz;
    // A false result means the current edges already suit the new mode, so they are kept exactly
    // as they are, including an asymmetric filter.
    if (!types::conform_filter_edges(mode, low, high)) return {now.filter_low_hz, now.filter_high_hz};
    return types::passband_for_mode(mode, now.passband_hz, now.click_tune_offset);
  }
  // Missing, 0 and values below -1 all end up at the mode's normal width. For a mode with Hamlib
  // bit 0x2 a passband of 0 gives 500, while 300 is taken as 300.
  const std::int32_t width = passband && *passband > 0 ? *passband : normal_passband_width(mode);
  return types::passband_for_mode(mode, width, now.click_tune_offset);
}

runtime::Task<RigctlReply> set_mode(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<types::Mode> mode = rest.empty() ? std::nullopt : parse_mode(rest[0]);
  if (!mode) co_return error(kBadArgument);
  const std::optional<std::int32_t> passband = rest.size() > 1 ? parse_i32(rest[1]) : std::nullopt;
  // Worked out before anything is sent, because "no change" needs the filter that belongs to the
  // old mode. The read is finished before the first co_await, so the snapshot is not held while
  // waiting.
  const types::FilterEdges e =
      ctx.snapshot->read([&](const RigctlSnapshot& s) { return requested_edges(*mode, passband, s); });

  // A mode change resets the filter in the radio: the edges always follow it.
  auto handing_rx_mode = hand_over(ctx, cmd::SetRxMode{0, *mode});
  bool sent = co_await std::move(handing_rx_mode);
  if (!sent) co_return error(kNotHandedOver);
  auto handing_tx_mode = hand_over(ctx, cmd::SetTxMode{*mode});
  sent = co_await std::move(handing_tx_mode);
  if (!sent) co_return error(kNotHandedOver);
  // Has to come after the mode commands: sent earlier, these edges would be lost to the reset that
  // the mode change causes.
  auto handing_rx_filter = hand_over(ctx, cmd::SetRxFilterCustom{0, e.low, e.high});
  sent = co_await std::move(handing_rx_filter);
  if (!sent) co_return error(kNotHandedOver);
  auto handing_tx_filter = hand_over(ctx, cmd::SetTxFilter{e.low, e.high});
  sent = co_await std::move(handing_tx_filter);
  if (!sent) co_return error(kNotHandedOver);
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
    s.rx_mode = *mode;
    // The snapshot gets the same edges that were sent, so get_mode reports a passband belonging to
    // the new filter at once.
    on_rx_filter(s, e.low, e.high);
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_vfo(Args args, DispatchContext& ctx) {
  const std::string* first = first_of(args);
  if (!first) co_return error(kBadArgument);
  // Selecting the current VFO changes nothing, so nothing is sent.
  if (*first == "currVFO") co_return ok();
  // Checked by name because target_of maps an unknown word to Active, which the next line would
  // then treat as VFO A.
  if (*first != "VFOA" && *first != "Main" && *first != "VFOB" && *first != "Sub") co_return error(kBadArgument);
  const bool b = target_of(first) == Target::B;
  // A rig that cannot receive on B would stay on A, and the next F would tune A: say so instead.
  if (b && !ctx.snapshot->read([](const RigctlSnapshot& s) { return s.selects_vfo_b; })) co_return error(kUnsupported);
  auto handing = hand_over(ctx, cmd::SetActiveVfo{b ? types::Vfo::B : types::Vfo::A});
  (void)co_await std::move(handing);
  // A client reads the new VFO's frequency right after switching (and Hamlib caches it).
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { on_active_vfo(s, b ? 1 : 0); });
  co_return ok();
}

runtime::Task<RigctlReply> set_split_freq_mode(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  // Frequency and mode are required, the width is optional. All of them are parsed before the
  // first command goes out, so a bad argument changes nothing in the radio.
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<std::uint64_t> hz = parse_arg(rest[0]);
  const std::optional<types::Mode> mode = parse_mode(rest[1]);
  if (!hz || !mode) co_return error(kBadArgument);
  std::optional<std::int32_t> passband = rest.size() > 2 ? parse_i32(rest[2]) : std::nullopt;
  // Fetched up front as a copy for placing the filter edges later, when no snapshot read is open.
  const std::uint32_t offset = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.click_tune_offset; });
  auto handing_frequency = hand_over(ctx, cmd::SetVfoBFrequency{*hz});
  bool sent = co_await std::move(handing_frequency);
  if (!sent) co_return error(kNotHandedOver);
  auto handing_mode = hand_over(ctx, cmd::SetTxMode{*mode});
  sent = co_await std::move(handing_mode);
  if (!sent) co_return error(kNotHandedOver);
  // A transmit filter is sent only for an explicit positive width; 0, -1 or a missing one sends no
  // filter command at all.
  if (passband && *passband > 0) {
    const types::FilterEdges e = types::passband_for_mode(*mode, *passband, offset);
    auto handing = hand_over(ctx, cmd::SetTxFilter{e.low, e.high});
    sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
  }
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
    s.vfo_b_hz = *hz;
    // When B is the active VFO its frequency is also the active frequency, and get_freq without a
    // VFO name reads the latter.
    if (s.active_vfo == 1) s.frequency_hz = *hz;
    s.tx_mode = *mode;
  });
  co_return ok();
}

// Shared body of set_rit and set_xit; the flag picks both the command and the snapshot fields.
runtime::Task<RigctlReply> set_offset(Args args, DispatchContext& ctx, bool xit) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<std::int32_t> hz = rest.empty() ? std::nullopt : parse_i32(rest[0]);
  if (!hz) co_return error(kBadArgument);
  // An offset of 0 switches the function off: -250 is sent as {true, -250}, and 0 as {false, 0}.
  const bool on = *hz != 0;
  auto handing = hand_over(ctx, xit ? RadioCommand(cmd::SetXit{on, *hz}) : RadioCommand(cmd::SetRit{on, *hz}));
  const bool sent = co_await std::move(handing);
  if (!sent) co_return error(kNotHandedOver);
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
    (xit ? s.xit_on : s.rit_on) = on;
    (xit ? s.xit_hz : s.rit_hz) = *hz;
  });
  co_return ok();
}
runtime::Task<RigctlReply> set_rit(Args args, DispatchContext& ctx) { return set_offset(args, ctx, false); }
runtime::Task<RigctlReply> set_xit(Args args, DispatchContext& ctx) { return set_offset(args, ctx, true); }

// The operation name is compared exactly, in upper case, and an unknown one is a bad argument.
// TUNE is acknowledged without sending anything.
runtime::Task<RigctlReply> vfo_op(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.empty()) co_return error(kBadArgument);
  const std::string& op = rest[0];
  if (op == "TUNE") co_return ok();
  if (op == "UP" || op == "DOWN") {
    const bool up = op == "UP";
    // Reading the frequency, stepping it and storing it happen in one snapshot update, ahead of
    // the hand-over. A second UP that arrives while the first is still being sent therefore starts
    // from the new frequency.
    const std::uint64_t hz = ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
      // A step of 0 can be stored by set_ts; counting it as 1 keeps the division and the remainder
      // below defined.
      const std::uint64_t step = s.tuning_step_hz == 0 ? 1 : s.tuning_step_hz;
      const std::uint64_t f = s.frequency_hz;
      std::uint64_t next = 0;
      if (up) {
        // Stops at the largest 64-bit value; a plain addition would wrap round to a low frequency.
        const std::uint64_t raised = f > std::numeric_limits<std::uint64_t>::max() - step
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : f + step;
        // Lands on the next multiple of the step. With step 100, 7100050 is raised to 7100150 and
        // cut to 7100100, while 7100100, already on the grid, goes to 7100200.
        next = raised / step * step;
      } else {
        // Lands on the nearest multiple strictly below. With step 100, 7100050 loses 49 + 1 and
        // gives 7100000, and 7100000 loses 99 + 1 and gives 7099900. Below one step the result is
        // 0, which also keeps f - 1 from wrapping when f is 0.
        next = f < step ? 0 : f - ((f - 1) % step) - 1;
      }
      on_rx_frequency(s, next);
      return next;
    });
    auto handing = hand_over(ctx, cmd::SetRxFrequency{0, hz});
    const bool sent = co_await std::move(handing);
    co_return sent ? ok() : error(kNotHandedOver);
  }
  if (op == "CPY") {
    auto handing = hand_over(ctx, cmd::VfoEqualize{});
    const bool sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
    ctx.snapshot->set_by_client([](RigctlSnapshot& s) {
      const std::uint8_t other = s.active_vfo == 1 ? 0 : 1;
      // Mirrors the copy from the active VFO to the other one: with A active, B takes A's
      // frequency.
      on_vfo_frequency(s, other, s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz);
    });
    co_return ok();
  }
  if (op == "XCHG") {
    auto handing = hand_over(ctx, cmd::VfoSwap{});
    const bool sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
    ctx.snapshot->set_by_client([](RigctlSnapshot& s) {
      std::swap(s.vfo_a_hz, s.vfo_b_hz);
      // The same VFO stays active but now has the other frequency behind it, so it is selected
      // again after the swap.
      on_active_vfo(s, s.active_vfo);
    });
    co_return ok();
  }
  if (op == "TOGGLE") {
    const auto [active, selects_b] =
        ctx.snapshot->read([](const RigctlSnapshot& s) { return std::pair(s.active_vfo, s.selects_vfo_b); });
    // Only the way to B needs a rig that can receive there; going back to A is allowed in any
    // case.
    if (active != 1 && !selects_b) co_return error(kUnsupported);
    auto handing = hand_over(ctx, cmd::SetActiveVfo{active == 1 ? types::Vfo::A : types::Vfo::B});
    const bool sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
    ctx.snapshot->set_by_client([](RigctlSnapshot& s) { on_active_vfo(s, s.active_vfo == 1 ? 0 : 1); });
    co_return ok();
  }
  co_return error(kBadArgument);
}

// The longest beginning of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  // Besides saving work, this guarantees that text[n] below is a valid index, since the text is
  // longer than the limit from here on.
  if (text.size() <= limit) return text;
  // text[n] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
  // cut would split a character, so n moves back. With limit 3 and the bytes a, b, C3, A9, n goes
  // from 3 to 2 and "ab" remains.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

runtime::Task<RigctlReply> send_morse(Args args, DispatchContext& ctx) {
  // Only the first argument is sent; a missing one counts as empty text, which is acknowledged
  // without keying anything.
  const std::string text(cut_at_boundary(args.empty() ? std::string_view() : std::string_view(args[0]), kMaxMorseBytes));
  TAMRIX_INFO(kTarget, "send_morse: {}", text);
  if (text.empty()) co_return ok();
  const std::uint8_t wpm = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.keyer_wpm; });
  // An estimate from the text and the keyer speed, not a report from the radio; wait_morse relies
  // on it.
  const runtime::Instant until = ctx.clock->now() + morse_duration(text, wpm);
  // Stored before the hand-over suspends, so a wait_morse that runs in the meantime already finds
  // the deadline.
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { s.cw_busy_until = until; });
  auto handing = hand_over(ctx, cmd::SendCwText{text});
  (void)co_await std::move(handing);
  co_return ok();
}

runtime::Task<RigctlReply> stop_morse(Args, DispatchContext& ctx) {
  // A key-up alone leaves the keyer sending the rest of the text: the text is dropped first.
  auto aborting = hand_over(ctx, cmd::AbortCwMacro{});
  (void)co_await std::move(aborting);
  auto handing = hand_over(ctx, cmd::SetCwKey{false});
  (void)co_await std::move(handing);
  // Clearing the deadline also ends a wait_morse in progress, which notices it at its next poll.
  ctx.snapshot->set_by_client([](RigctlSnapshot& s) { s.cw_busy_until.reset(); });
  co_return ok();
}

// Waits until the estimated end of the text has passed, the deadline has been cleared or the limit
// is reached; all three are answered with OK.
runtime::Task<RigctlReply> wait_morse(Args, DispatchContext& ctx) {
  const MorseClock& clock = *ctx.clock;
  const runtime::Instant start = clock.now();
  for (;;) {
    // Read afresh in every round, because another request may clear or move the deadline during
    // the sleep.
    const auto busy = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.cw_busy_until; });
    const runtime::Instant now = clock.now();
    // Cut down to whole seconds: 2.9 s counts as 2, so the limit takes effect only once its full
    // number of seconds has passed.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start);
    if (!busy || *busy <= now || waited >= kWaitMorseLimit) break;
    const runtime::Duration remaining = *busy - now;
    // Sleeps no longer than one poll interval, so that a cleared deadline is noticed soon, and no
    // longer than the time left, so that the answer is not late.
    auto sleeping = clock.sleep_for(std::min<runtime::Duration>(remaining, kWaitMorsePoll));
    co_await std::move(sleeping);
  }
  const runtime::Instant now = clock.now();
  const bool gave_up = std::chrono::duration_cast<std::chrono::seconds>(now - start) >= kWaitMorseLimit;
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) {
    // Tests the deadline again inside the update: one that was set meanwhile and still lies ahead
    // is kept, unless the wait ended at its limit.
    if (s.cw_busy_until && (*s.cw_busy_until <= now || gave_up)) s.cw_busy_until.reset();
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_level(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<double> raw = parse_finite(rest[1]);
  const LevelEntry* level = find_level(rest[0]);
  // An unknown level, a value that does not parse and a level without a command, which can only be
  // read, all give the same error.
  if (!raw || !level || !level->command) co_return error(kBadArgument);
  auto handing = hand_over(ctx, level->command(*raw));
  (void)co_await std::move(handing);
  // Some levels have no store function; for those the value is sent and the snapshot is left
  // alone.
  if (level->store) ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { level->store(s, *raw); });
  co_return ok();
}

runtime::Task<RigctlReply> set_func(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<bool> on = parse_bool(rest[1]);
  const FuncEntry* func = find_func(rest[0]);
  if (!on || !func) co_return error(kBadArgument);
  if (func->is_mute) {
    // Muting is carried out through the volume: apply_mute updates the snapshot and returns the
    // level to send. That is why the snapshot changes before the hand-over here, unlike in the
    // other functions.
    const double level = ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { return apply_mute(s, *on); });
    auto handing = hand_over(ctx, cmd::SetVolume{level});
    (void)co_await std::move(handing);
    co_return ok();
  }
  if (func->command) {
    // The command is built from the state as it was before the flag changes below.
    const RigctlSnapshot before = ctx.snapshot->read();
    auto handing = hand_over(ctx, func->command(*on, before));
    (void)co_await std::move(handing);
  }
  // The table names the snapshot field by member pointer. A function without a command consists of
  // this flag alone.
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { s.*(func->flag) = *on; });
  co_return ok();
}

// Commands that hand one value over and store it; a failed hand-over is an error only where
// `strict` says so.
template <class Store>
runtime::Task<RigctlReply> hand_and_store(DispatchContext& ctx, RadioCommand command, bool strict, Store store) {
  // Both the command and the store function are held by value in this task. The callers' lambdas
  // capture by value too, so nothing refers back to a caller's locals while the send is pending.
  auto handing = hand_over(ctx, std::move(command));
  const bool sent = co_await std::move(handing);
  if (!sent && strict) co_return error(kNotHandedOver);
  ctx.snapshot->set_by_client(store);
  co_return ok();
}

// Empty both for a missing argument and for one that is not a boolean; callers answer either with
// kBadArgument.
std::optional<bool> bool_arg(Args args) {
  const Args rest = skip_vfo_arg(args);
  return rest.empty() ? std::nullopt : parse_bool(rest[0]);
}

runtime::Task<RigctlReply> set_split_vfo(Args args, DispatchContext& ctx) {
  const std::optional<bool> on = bool_arg(args);
  if (!on) co_return error(kBadArgument);
  // Not strict: the split flag is stored and OK is answered even when the hand-over failed.
  auto handing = hand_and_store(ctx, cmd::ToggleSplit{*on}, false, [on](RigctlSnapshot& s) { s.split = *on; });
  co_return co_await std::move(handing);
}

runtime::Task<RigctlReply> set_split_freq(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<std::uint64_t> hz = rest.empty() ? std::nullopt : parse_arg(rest[0]);
  if (!hz) co_return error(kBadArgument);
  // The split frequency is simply VFO B's, the VFO that get_split_vfo reports as transmitting.
  auto handing =
      hand_and_store(ctx, cmd::SetVfoBFrequency{*hz}, false, [hz](RigctlSnapshot& s) { on_vfo_frequency(s, 1, *hz); });
  co_return co_await std::move(handing);
}

runtime::Task<RigctlReply> set_split_mode(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<types::Mode> mode = rest.empty() ? std::nullopt : parse_mode(rest[0]);
  if (!mode) co_return error(kBadArgument);
  auto handing = hand_and_store(ctx, cmd::SetTxMode{*mode}, true, [mode](RigctlSnapshot& s) { s.tx_mode = *mode; });
  co_return co_await std::move(handing);
}

runtime::Task<RigctlReply> set_ptt(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::string* a = first_of(rest);
  // Exactly one character from 0 to 3 is accepted, so "01" and "4" are refused. 0 releases the
  // transmitter, and 1, 2 and 3 all key it alike.
  if (!a || a->size() != 1 || (*a)[0] < '0' || (*a)[0] > '3') co_return error(kBadArgument);
  const bool on = (*a)[0] != '0';
  // Strict: a key-down or key-up that was not handed over must not be shown as done in the
  // snapshot.
  auto handing = hand_and_store(ctx, cmd::SetPtt{on}, true, [on](RigctlSnapshot& s) { s.ptt = on; });
  RigctlReply reply = co_await std::move(handing);
  // The caller's flag follows acknowledged changes only: after a failed key-up it still says that
  // this client holds the key. A null pointer means the caller does not keep track.
  if (ctx.holds_key && std::holds_alternative<OkReply>(reply)) ctx.holds_key->store(on);
  co_return reply;
}

runtime::Task<RigctlReply> set_dual_watch(Args args, DispatchContext& ctx) {
  const std::optional<bool> on = bool_arg(args);
  if (!on) co_return error(kBadArgument);
  auto handing = hand_and_store(ctx, cmd::SetDualWatch{*on}, false, [on](RigctlSnapshot& s) { s.dual_watch = *on; });
  co_return co_await std::move(handing);
}

runtime::Task<RigctlReply> set_reverse(Args args, DispatchContext& ctx) {
  const std::optional<bool> on = bool_arg(args);
  if (!on) co_return error(kBadArgument);
  auto handing = hand_and_store(ctx, cmd::VfoReverse{*on}, false, [on](RigctlSnapshot& s) { s.reverse = *on; });
  co_return co_await std::move(handing);
}

runtime::Task<RigctlReply> set_ts(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<std::uint64_t> step = rest.empty() ? std::nullopt : parse_unsigned(rest[0]);
  if (!step) co_return error(kBadArgument);
  // The step exists only in the snapshot, where vfo_op uses it for UP and DOWN; no command goes to
  // the radio.
  ctx.snapshot->set_by_client([&](RigctlSnapshot& s) { s.tuning_step_hz = *step; });
  co_return ok();
}

// ---- the command table's handlers ----

using QueryFn = RigctlReply (*)(Args, const RigctlSnapshot&);
using ConstantFn = RigctlReply (*)(Args);
using SetterFn = runtime::Task<RigctlReply> (*)(Args, DispatchContext&);

// One of the three: a query of the snapshot, an answer that needs none, or a setting command.
struct Handler {
  QueryFn query = nullptr;
  ConstantFn constant = nullptr;
  SetterFn setter = nullptr;
};
// Overloading on the function type puts each handler into its slot according to its signature, so
// a handler with any other signature does not compile.
constexpr Handler handler_of(QueryFn f) { return {f, nullptr, nullptr}; }
constexpr Handler handler_of(ConstantFn f) { return {nullptr, f, nullptr}; }
constexpr Handler handler_of(SetterFn f) { return {nullptr, nullptr, f}; }

#define TAMRIX_RIGCTL_HANDLER(variant, long_name, letter, raw, shape, handler) handler_of(&handler),
// Built from the command list and indexed by the numeric value of Kind, so the rows of that list
// must stand in the order of the Kind values.
constexpr std::array<Handler, RigctlCommand::kKnownCount> kHandlers{{TAMRIX_RIGCTL_COMMANDS(TAMRIX_RIGCTL_HANDLER)}};
#undef TAMRIX_RIGCTL_HANDLER

const Handler* handler_for(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A kind beyond the table gives null, which execute answers with kUnsupported.
  return i < kHandlers.size() ? &kHandlers[i] : nullptr;
}

}  // namespace

const MorseClock& steady_morse_clock() {
  // One shared instance created on first use, so the reference stays valid until the program ends.
  static const SteadyMorseClock clock;
  return clock;
}

runtime::Task<RigctlReply> execute(const ParsedCommand& request, DispatchContext& ctx) {
  // A view into the request, not a copy: both request and ctx must live until the task has
  // finished.
  const Args args = request.args;
  const Handler* h = handler_for(request.command.kind);
  if (!h) co_return error(kUnsupported);
  // The handler runs inside the snapshot read; queries are plain functions and so cannot suspend
  // there.
  if (h->query) co_return ctx.snapshot->read([&](const RigctlSnapshot& s) { return h->query(args, s); });
  if (h->constant) co_return h->constant(args);
  auto running = h->setter(args, ctx);
  co_return co_await std::move(running);
}

runtime::Task<std::string> dispatch(const ParsedCommand& request, DispatchContext& ctx) {
  ctx.handed_over = 0;
  const Kind kind = request.command.kind;
  // Queries are answered without a task of their own: they are most of the traffic.
  const Handler* h = handler_for(kind);
  // A kind without a handler also falls through to execute, which supplies the error reply.
  if (h && h->query) {
    co_return render_reply(ctx.snapshot->read([&](const RigctlSnapshot& s) { return h->query(request.args, s); }),
                           request.extended, long_name(kind));
  }
  auto running = execute(request, ctx);
  RigctlReply reply = co_await std::move(running);
  co_return render_reply(reply, request.extended, long_name(kind));
}

// Counts in dot lengths: a dot is 1, a dash 3, the gap inside a character 1, between characters 3,
// and a space 7. "SOS" is 5 + 3 + 11 + 3 + 5 = 27 units, which at 20 wpm (60 ms each) makes 1620
// ms.
std::chrono::milliseconds morse_duration(std::string_view text, unsigned wpm) {
  std::uint64_t units = 0;
  bool word_start = true;
  for (char raw : text) {
    const char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 'a' + 'A') : raw;
    if (c == ' ') {
      units += 7;
      // The space takes the place of the character gap, so the next character adds no 3 of its
      // own: "E E" is 1 + 7 + 1 = 9 units.
      word_start = true;
      continue;
    }
    const std::optional<std::string_view> pattern = keyer::morse_pattern(c);
    // A character without a Morse pattern adds no time and leaves word_start as it was.
    if (!pattern) continue;
    if (!word_start) units += 3;
    for (char e : *pattern) units += e == '.' ? 1 : 3;
    // One unit between neighbouring elements; this relies on a pattern having at least one
    // element.
    units += pattern->size() - 1;
    word_start = false;
  }
  // Speeds 0 and 1 both count as 1 wpm, which avoids dividing by zero. The division drops the
  // fraction: 35 wpm gives 34 ms per unit.
  const std::uint64_t unit_ms = 1200 / (wpm < 2 ? 1 : wpm);
  return std::chrono::milliseconds(static_cast<std::int64_t>(units * unit_ms));
}

}  // namespace tamrix::rigctl
