#include "tamrix/rigctl/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/types/filter.hpp"
#include "levels.hpp"
#include "tamrix/keyer/morse.hpp"

namespace tamrix::rigctl {

namespace {

namespace cmd = types::cmd;
using Args = std::span<const std::string>;
using types::RadioCommand;

constexpr const char* kTarget = "tamrix_rigctl::commands";

class SteadyMorseClock final : public MorseClock {
 public:
  runtime::Instant now() const override { return runtime::Clock::now(); }
  runtime::Task<void> sleep_for(runtime::Duration d) const override { return runtime::sleep_for(d); }
};

RigctlReply ok() { return OkReply{}; }
RigctlReply error(std::int32_t code) { return ErrorReply{code}; }
RigctlReply values(std::vector<std::pair<std::string_view, std::string>> items) { return ValuesReply{std::move(items)}; }
std::string flag(bool b) { return b ? "1" : "0"; }
std::string_view vfo_name(std::uint8_t active) { return active == 1 ? "VFOB" : "VFOA"; }

enum class Target : std::uint8_t { A, B, Active };
Target target_of(const std::string* first) {
  if (first && (*first == "VFOA" || *first == "Main")) return Target::A;
  if (first && (*first == "VFOB" || *first == "Sub")) return Target::B;
  return Target::Active;
}
const std::string* first_of(Args args) { return args.empty() ? nullptr : &args[0]; }

std::uint64_t frequency_of(const RigctlSnapshot& s, Target t) {
  return t == Target::A ? s.vfo_a_hz : t == Target::B ? s.vfo_b_hz : s.frequency_hz;
}

// Edges to width: 0 when below 1.
std::int32_t width_of(std::int32_t low, std::int32_t high) {
  const std::int64_t w = std::int64_t{high} - low;
  return w < 1 ? 0 : saturating_cast<std::int32_t>(w);
}

// Callers name the task before awaiting it: g++ 12 destroys some temporaries of a full
// expression holding co_await twice (a command carrying a heap string was freed twice).
runtime::Task<bool> hand_over(DispatchContext& ctx, RadioCommand command) {
  auto sending = ctx.requests.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return false;
  ++ctx.handed_over;
  co_return true;
}

// ---- queries ----

RigctlReply get_rig_info(const RigctlSnapshot& s) {
  const std::int32_t rit = s.rit_on ? s.rit_hz : 0;
  const std::int32_t xit = s.xit_on ? s.xit_hz : 0;
  const int split = s.split ? 1 : 0;
  return RawReply{fmt::format(
      "VFO=VFOA Freq={} Mode={} Width={} RIT={} XIT={} Split={} SatMode=0\n"
      "VFO=VFOB Freq={} Mode={} Width={} RIT={} XIT={} Split={} SatMode=0\n"
      "Split={} SatMode=0\n"
      "RPRT 0\n",
      s.vfo_a_hz, mode_name(s.rx_mode), s.passband_hz, rit, xit, split, s.vfo_b_hz, mode_name(s.tx_mode),
      default_passband_width(s.tx_mode), rit, xit, split, split)};
}

RigctlReply query(Kind kind, Args args, const RigctlSnapshot& s) {
  switch (kind) {
    case Kind::GetFreq:
      return values({{"Frequency", std::to_string(frequency_of(s, target_of(first_of(args))))}});
    case Kind::GetMode:
      return values({{"Mode", std::string(mode_name(s.rx_mode))}, {"Passband", std::to_string(s.passband_hz)}});
    case Kind::GetVfo:
      return values({{"VFO", std::string(vfo_name(s.active_vfo))}});
    case Kind::GetSplitVfo:
      return values({{"Split", flag(s.split)}, {"TX VFO", std::string(s.split ? "VFOB" : vfo_name(s.active_vfo))}});
    case Kind::GetSplitFreq:
      return values({{"TX Frequency", std::to_string(s.vfo_b_hz)}});
    case Kind::GetPtt:
      return values({{"PTT", flag(s.ptt)}});
    case Kind::GetSplitMode:
      return values({{"TX Mode", std::string(mode_name(s.tx_mode))},
                     {"TX Passband", std::to_string(default_passband_width(s.tx_mode))}});
    case Kind::GetSplitFreqMode:
      return values({{"TX Frequency", std::to_string(s.vfo_b_hz)},
                     {"TX Mode", std::string(mode_name(s.tx_mode))},
                     {"TX Passband", std::to_string(default_passband_width(s.tx_mode))}});
    case Kind::GetVfoInfo:
      return values({{"Freq", std::to_string(frequency_of(s, target_of(first_of(args))))},
                     {"Mode", std::string(mode_name(s.rx_mode))},
                     {"Width", std::to_string(s.passband_hz)},
                     {"Split", flag(s.split)},
                     {"SatMode", "0"}});
    case Kind::GetRit:
      return values({{"RIT", std::to_string(s.rit_on ? s.rit_hz : 0)}});
    case Kind::GetXit:
      return values({{"XIT", std::to_string(s.xit_on ? s.xit_hz : 0)}});
    case Kind::GetDualWatch:
      return values({{"Dual Watch", flag(s.dual_watch)}});
    case Kind::GetReverse:
      return values({{"Reverse", flag(s.reverse)}});
    case Kind::GetTs:
      return values({{"Tuning Step", std::to_string(s.tuning_step_hz)}});
    case Kind::GetDcd: {
      const bool open = s.squelch_level <= 0.0 || s.signal_dbm >= s.squelch_level * 80.0 - 120.0;
      return values({{"DCD", flag(open)}});
    }
    case Kind::GetRigInfo:
      return get_rig_info(s);
    case Kind::GetLevel:
      return get_level(skip_vfo_arg(args), s);
    case Kind::GetFunc:
      return get_func(skip_vfo_arg(args), s);
    default:
      return error(kUnsupported);
  }
}

bool is_query(Kind kind) {
  switch (kind) {
    case Kind::GetFreq: case Kind::GetMode: case Kind::GetVfo: case Kind::GetSplitVfo: case Kind::GetSplitFreq:
    case Kind::GetPtt: case Kind::GetSplitMode: case Kind::GetSplitFreqMode: case Kind::GetVfoInfo: case Kind::GetRit:
    case Kind::GetXit: case Kind::GetDualWatch: case Kind::GetReverse: case Kind::GetTs: case Kind::GetDcd:
    case Kind::GetRigInfo: case Kind::GetLevel: case Kind::GetFunc:
      return true;
    default:
      return false;
  }
}

// Answers that need no snapshot.
std::optional<RigctlReply> constant_reply(Kind kind, Args args) {
  switch (kind) {
    case Kind::GetInfo:
      return RawReply{"Tamrix rigctld server\n"};
    case Kind::GetPowerstat:
      return values({{"Power Status", "1"}});
    case Kind::GetLockMode:
      return RawReply{"0\nRPRT 0\n"};
    case Kind::GetTrn:
      return values({{"Transceive", "OFF"}});
    case Kind::GetAnt: {
      const Args rest = skip_vfo_arg(args);
      return values({{"Antenna", rest.empty() ? std::string("1") : rest[0]},
                     {"Option", "0"},
                     {"TX Antenna", "1"},
                     {"RX Antenna", "1"}});
    }
    case Kind::ChkVfo:
      return values({{"ChkVFO", "0"}});
    case Kind::GetSeparator:
      return values({{"Separator", "\n"}});
    case Kind::HamlibVersion:
      return values({{"Version", "Hamlib 4.5 (tamrix-rigctl)"}});
    case Kind::Power2Mw: {
      const std::optional<double> p = args.empty() ? std::nullopt : parse_float(args[0]);
      if (!p) return error(kBadArgument);
      const double mw = std::round(clamp_total(*p, 0.0, 1.0) * 5000.0);
      return values({{"Power mW", std::to_string(saturating_cast<std::uint64_t>(mw))}});
    }
    case Kind::Mw2Power: {
      const std::optional<double> mw = args.empty() ? std::nullopt : parse_float(args[0]);
      if (!mw) return error(kBadArgument);
      return values({{"Power", fmt::format("{:.6f}", clamp_total(*mw / 5000.0, 0.0, 1.0))}});
    }
    case Kind::DumpCaps:
      return RawReply{std::string(dump_caps_text())};
    case Kind::DumpState:
      return RawReply{std::string(dump_state_text())};
    case Kind::Quit:
      return RawReply{};
    case Kind::SetPowerstat: case Kind::SetLockMode: case Kind::SetAnt: case Kind::Reset: case Kind::SetVfoOpt:
    case Kind::SetSeparator: case Kind::ClientVersion: case Kind::Pause: case Kind::Password:
      return ok();
    case Kind::SetTrn: {
      const Args rest = skip_vfo_arg(args);
      return rest.empty() || rest[0] == "OFF" ? ok() : error(kUnsupported);
    }
    case Kind::Unknown:
      return error(kUnsupported);
    default:
      return std::nullopt;
  }
}

// ---- setting commands ----

runtime::Task<RigctlReply> set_freq(Args args, DispatchContext& ctx) {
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
  ctx.snapshot->write([&](RigctlSnapshot& s) {
    const Target t = target == Target::Active ? (s.active_vfo == 1 ? Target::B : Target::A) : target;
    (t == Target::A ? s.vfo_a_hz : s.vfo_b_hz) = *hz;
    if ((t == Target::A) == (s.active_vfo == 0)) s.frequency_hz = *hz;
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_mode(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<types::Mode> mode = rest.empty() ? std::nullopt : parse_mode(rest[0]);
  if (!mode) co_return error(kBadArgument);
  std::optional<std::int32_t> passband = rest.size() > 1 ? parse_i32(rest[1]) : std::nullopt;
  if (passband && *passband <= 0) passband.reset();

  auto handing_rx_mode = hand_over(ctx, cmd::SetRxMode{0, *mode});
  bool sent = co_await std::move(handing_rx_mode);
  if (!sent) co_return error(kNotHandedOver);
  auto handing_tx_mode = hand_over(ctx, cmd::SetTxMode{*mode});
  sent = co_await std::move(handing_tx_mode);
  if (!sent) co_return error(kNotHandedOver);
  std::int32_t low = 0, high = 0;
  if (passband) {
    const types::FilterEdges e = types::passband_for_mode(*mode, *passband, 0);
    low = e.low;
    high = e.high;
    auto handing_rx_filter = hand_over(ctx, cmd::SetRxFilterCustom{0, low, high});
    sent = co_await std::move(handing_rx_filter);
    if (!sent) co_return error(kNotHandedOver);
    auto handing_tx_filter = hand_over(ctx, cmd::SetTxFilter{low, high});
    sent = co_await std::move(handing_tx_filter);
    if (!sent) co_return error(kNotHandedOver);
  } else {
    const auto [l, h] = default_passband_hz(*mode);
    low = saturating_cast<std::int32_t>(l);
    high = saturating_cast<std::int32_t>(h);
  }
  ctx.snapshot->write([&](RigctlSnapshot& s) {
    s.rx_mode = *mode;
    s.filter_low_hz = low;
    s.filter_high_hz = high;
    s.passband_hz = width_of(low, high);
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_vfo(Args args, DispatchContext& ctx) {
  const std::string* first = first_of(args);
  if (!first) co_return error(kBadArgument);
  if (*first == "currVFO") co_return ok();
  if (*first != "VFOA" && *first != "Main" && *first != "VFOB" && *first != "Sub") co_return error(kBadArgument);
  const types::Vfo vfo = target_of(first) == Target::B ? types::Vfo::B : types::Vfo::A;
  auto handing = hand_over(ctx, cmd::SetActiveVfo{vfo});
  (void)co_await std::move(handing);
  co_return ok();
}

runtime::Task<RigctlReply> set_split_freq_mode(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<std::uint64_t> hz = parse_arg(rest[0]);
  const std::optional<types::Mode> mode = parse_mode(rest[1]);
  if (!hz || !mode) co_return error(kBadArgument);
  std::optional<std::int32_t> passband = rest.size() > 2 ? parse_i32(rest[2]) : std::nullopt;
  auto handing_frequency = hand_over(ctx, cmd::SetVfoBFrequency{*hz});
  bool sent = co_await std::move(handing_frequency);
  if (!sent) co_return error(kNotHandedOver);
  auto handing_mode = hand_over(ctx, cmd::SetTxMode{*mode});
  sent = co_await std::move(handing_mode);
  if (!sent) co_return error(kNotHandedOver);
  if (passband && *passband > 0) {
    const types::FilterEdges e = types::passband_for_mode(*mode, *passband, 0);
    auto handing = hand_over(ctx, cmd::SetTxFilter{e.low, e.high});
    sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
  }
  ctx.snapshot->write([&](RigctlSnapshot& s) {
    s.vfo_b_hz = *hz;
    s.tx_mode = *mode;
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_offset(Args args, DispatchContext& ctx, bool xit) {
  const Args rest = skip_vfo_arg(args);
  const std::optional<std::int32_t> hz = rest.empty() ? std::nullopt : parse_i32(rest[0]);
  if (!hz) co_return error(kBadArgument);
  const bool on = *hz != 0;
  auto handing = hand_over(ctx, xit ? RadioCommand(cmd::SetXit{on, *hz}) : RadioCommand(cmd::SetRit{on, *hz}));
  const bool sent = co_await std::move(handing);
  if (!sent) co_return error(kNotHandedOver);
  ctx.snapshot->write([&](RigctlSnapshot& s) {
    (xit ? s.xit_on : s.rit_on) = on;
    (xit ? s.xit_hz : s.rit_hz) = *hz;
  });
  co_return ok();
}

runtime::Task<RigctlReply> vfo_op(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.empty()) co_return error(kBadArgument);
  const std::string& op = rest[0];
  if (op == "TUNE") co_return ok();
  if (op == "UP" || op == "DOWN") {
    const bool up = op == "UP";
    const std::uint64_t hz = ctx.snapshot->write([&](RigctlSnapshot& s) {
      const std::uint64_t step = s.tuning_step_hz == 0 ? 1 : s.tuning_step_hz;
      const std::uint64_t f = s.frequency_hz;
      std::uint64_t next = 0;
      if (up) {
        const std::uint64_t raised = f > std::numeric_limits<std::uint64_t>::max() - step
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : f + step;
        next = raised / step * step;
      } else {
        next = f < step ? 0 : f - ((f - 1) % step) - 1;
      }
      s.frequency_hz = next;
      (s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz) = next;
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
    ctx.snapshot->write([](RigctlSnapshot& s) {
      if (s.active_vfo == 1) {
        s.vfo_a_hz = s.vfo_b_hz;
      } else {
        s.vfo_b_hz = s.vfo_a_hz;
      }
    });
    co_return ok();
  }
  if (op == "XCHG") {
    auto handing = hand_over(ctx, cmd::VfoSwap{});
    const bool sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
    ctx.snapshot->write([](RigctlSnapshot& s) {
      std::swap(s.vfo_a_hz, s.vfo_b_hz);
      s.frequency_hz = s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz;
    });
    co_return ok();
  }
  if (op == "TOGGLE") {
    const std::uint8_t active = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.active_vfo; });
    auto handing = hand_over(ctx, cmd::SetActiveVfo{active == 1 ? types::Vfo::A : types::Vfo::B});
    const bool sent = co_await std::move(handing);
    if (!sent) co_return error(kNotHandedOver);
    ctx.snapshot->write([](RigctlSnapshot& s) {
      s.active_vfo = s.active_vfo == 1 ? 0 : 1;
      s.frequency_hz = s.active_vfo == 1 ? s.vfo_b_hz : s.vfo_a_hz;
    });
    co_return ok();
  }
  co_return error(kBadArgument);
}

// The longest beginning of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

runtime::Task<RigctlReply> send_morse(Args args, DispatchContext& ctx) {
  const std::string text(cut_at_boundary(args.empty() ? std::string_view() : std::string_view(args[0]), kMaxMorseBytes));
  TAMRIX_INFO(kTarget, "send_morse: {}", text);
  if (text.empty()) co_return ok();
  const std::uint8_t wpm = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.keyer_wpm; });
  const runtime::Instant until = ctx.clock->now() + morse_duration(text, wpm);
  ctx.snapshot->write([&](RigctlSnapshot& s) { s.cw_busy_until = until; });
  auto handing = hand_over(ctx, cmd::SendCwText{text});
  (void)co_await std::move(handing);
  co_return ok();
}

runtime::Task<RigctlReply> stop_morse(DispatchContext& ctx) {
  auto handing = hand_over(ctx, cmd::SetCwKey{false});
  (void)co_await std::move(handing);
  ctx.snapshot->write([](RigctlSnapshot& s) { s.cw_busy_until.reset(); });
  co_return ok();
}

runtime::Task<RigctlReply> wait_morse(DispatchContext& ctx) {
  const MorseClock& clock = *ctx.clock;
  const runtime::Instant start = clock.now();
  for (;;) {
    const auto busy = ctx.snapshot->read([](const RigctlSnapshot& s) { return s.cw_busy_until; });
    const runtime::Instant now = clock.now();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start);
    if (!busy || *busy <= now || waited >= kWaitMorseLimit) break;
    const runtime::Duration remaining = *busy - now;
    auto sleeping = clock.sleep_for(std::min<runtime::Duration>(remaining, kWaitMorsePoll));
    co_await std::move(sleeping);
  }
  const runtime::Instant now = clock.now();
  const bool gave_up = std::chrono::duration_cast<std::chrono::seconds>(now - start) >= kWaitMorseLimit;
  ctx.snapshot->write([&](RigctlSnapshot& s) {
    if (s.cw_busy_until && (*s.cw_busy_until <= now || gave_up)) s.cw_busy_until.reset();
  });
  co_return ok();
}

runtime::Task<RigctlReply> set_level(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<double> raw = parse_float(rest[1]);
  const LevelEntry* level = find_level(rest[0]);
  if (!raw || !level || !level->command) co_return error(kBadArgument);
  auto handing = hand_over(ctx, level->command(*raw));
  (void)co_await std::move(handing);
  if (level->store) ctx.snapshot->write([&](RigctlSnapshot& s) { level->store(s, *raw); });
  co_return ok();
}

runtime::Task<RigctlReply> set_func(Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  if (rest.size() < 2) co_return error(kBadArgument);
  const std::optional<bool> on = parse_bool(rest[1]);
  const FuncEntry* func = find_func(rest[0]);
  if (!on || !func) co_return error(kBadArgument);
  if (func->is_mute) {
    const double level = ctx.snapshot->write([&](RigctlSnapshot& s) { return apply_mute(s, *on); });
    auto handing = hand_over(ctx, cmd::SetVolume{level});
    (void)co_await std::move(handing);
    co_return ok();
  }
  if (func->command) {
    const RigctlSnapshot before = ctx.snapshot->read();
    auto handing = hand_over(ctx, func->command(*on, before));
    (void)co_await std::move(handing);
  }
  ctx.snapshot->write([&](RigctlSnapshot& s) { s.*(func->flag) = *on; });
  co_return ok();
}

// Commands that hand one value over and store it; a failed hand-over is an error only where
// `strict` says so.
template <class Store>
runtime::Task<RigctlReply> hand_and_store(DispatchContext& ctx, RadioCommand command, bool strict, Store store) {
  auto handing = hand_over(ctx, std::move(command));
  const bool sent = co_await std::move(handing);
  if (!sent && strict) co_return error(kNotHandedOver);
  ctx.snapshot->write(store);
  co_return ok();
}

runtime::Task<RigctlReply> simple_setter(Kind kind, Args args, DispatchContext& ctx) {
  const Args rest = skip_vfo_arg(args);
  const std::string* a = first_of(rest);
  switch (kind) {
    case Kind::SetSplitVfo: {
      const std::optional<bool> on = a ? parse_bool(*a) : std::nullopt;
      if (!on) co_return error(kBadArgument);
      {
        auto handing = hand_and_store(ctx, cmd::ToggleSplit{*on}, false, [on](RigctlSnapshot& s) { s.split = *on; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetSplitFreq: {
      const std::optional<std::uint64_t> hz = a ? parse_arg(*a) : std::nullopt;
      if (!hz) co_return error(kBadArgument);
      {
        auto handing = hand_and_store(ctx, cmd::SetVfoBFrequency{*hz}, false, [hz](RigctlSnapshot& s) { s.vfo_b_hz = *hz; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetSplitMode: {
      const std::optional<types::Mode> mode = a ? parse_mode(*a) : std::nullopt;
      if (!mode) co_return error(kBadArgument);
      {
        auto handing = hand_and_store(ctx, cmd::SetTxMode{*mode}, true, [mode](RigctlSnapshot& s) { s.tx_mode = *mode; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetPtt: {
      if (!a || a->size() != 1 || (*a)[0] < '0' || (*a)[0] > '3') co_return error(kBadArgument);
      const bool on = (*a)[0] != '0';
      {
        auto handing = hand_and_store(ctx, cmd::SetPtt{on}, true, [on](RigctlSnapshot& s) { s.ptt = on; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetDualWatch: {
      const std::optional<bool> on = a ? parse_bool(*a) : std::nullopt;
      if (!on) co_return error(kBadArgument);
      {
        auto handing = hand_and_store(ctx, cmd::SetDualWatch{*on}, false, [on](RigctlSnapshot& s) { s.dual_watch = *on; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetReverse: {
      const std::optional<bool> on = a ? parse_bool(*a) : std::nullopt;
      if (!on) co_return error(kBadArgument);
      {
        auto handing = hand_and_store(ctx, cmd::VfoReverse{*on}, false, [on](RigctlSnapshot& s) { s.reverse = *on; });
        co_return co_await std::move(handing);
      }
    }
    case Kind::SetTs: {
      const std::optional<std::uint64_t> step = a ? parse_unsigned(*a) : std::nullopt;
      if (!step) co_return error(kBadArgument);
      ctx.snapshot->write([&](RigctlSnapshot& s) { s.tuning_step_hz = *step; });
      co_return ok();
    }
    default:
      co_return error(kUnsupported);
  }
}

}  // namespace

const MorseClock& steady_morse_clock() {
  static const SteadyMorseClock clock;
  return clock;
}

runtime::Task<RigctlReply> execute(const ParsedCommand& request, DispatchContext& ctx) {
  const Kind kind = request.command.kind;
  const Args args = request.args;
  if (is_query(kind)) co_return ctx.snapshot->read([&](const RigctlSnapshot& s) { return query(kind, args, s); });
  if (std::optional<RigctlReply> constant = constant_reply(kind, args)) co_return std::move(*constant);
  switch (kind) {
    case Kind::SetFreq:
      {
        auto running = set_freq(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetMode:
      {
        auto running = set_mode(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetVfo:
      {
        auto running = set_vfo(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetSplitFreqMode:
      {
        auto running = set_split_freq_mode(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetRit:
      {
        auto running = set_offset(args, ctx, false);
        co_return co_await std::move(running);
      }
    case Kind::SetXit:
      {
        auto running = set_offset(args, ctx, true);
        co_return co_await std::move(running);
      }
    case Kind::VfoOp:
      {
        auto running = vfo_op(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SendMorse:
      {
        auto running = send_morse(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::StopMorse:
      {
        auto running = stop_morse(ctx);
        co_return co_await std::move(running);
      }
    case Kind::WaitMorse:
      {
        auto running = wait_morse(ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetLevel:
      {
        auto running = set_level(args, ctx);
        co_return co_await std::move(running);
      }
    case Kind::SetFunc:
      {
        auto running = set_func(args, ctx);
        co_return co_await std::move(running);
      }
    default:
      {
        auto running = simple_setter(kind, args, ctx);
        co_return co_await std::move(running);
      }
  }
}

runtime::Task<std::string> dispatch(const ParsedCommand& request, DispatchContext& ctx) {
  ctx.handed_over = 0;
  const Kind kind = request.command.kind;
  // Queries are answered without a task of their own: they are most of the traffic.
  if (is_query(kind)) {
    co_return render_reply(ctx.snapshot->read([&](const RigctlSnapshot& s) { return query(kind, request.args, s); }),
                           request.extended, long_name(kind));
  }
  auto running = execute(request, ctx);
  RigctlReply reply = co_await std::move(running);
  co_return render_reply(reply, request.extended, long_name(kind));
}

std::chrono::milliseconds morse_duration(std::string_view text, unsigned wpm) {
  std::uint64_t units = 0;
  bool word_start = true;
  for (char raw : text) {
    const char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 'a' + 'A') : raw;
    if (c == ' ') {
      units += 7;
      word_start = true;
      continue;
    }
    const std::optional<std::string_view> pattern = keyer::morse_pattern(c);
    if (!pattern) continue;
    if (!word_start) units += 3;
    for (char e : *pattern) units += e == '.' ? 1 : 3;
    units += pattern->size() - 1;
    word_start = false;
  }
  const std::uint64_t unit_ms = 1200 / (wpm < 2 ? 1 : wpm);
  return std::chrono::milliseconds(static_cast<std::int64_t>(units * unit_ms));
}

}  // namespace tamrix::rigctl
