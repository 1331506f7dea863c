/*
 * Builds the table of commands that each carry one NaN or infinity, and compares logged refusals
 * with it. A command is made by index, then a walk fills its optionals and lists and notes the
 * path of every float. A second walk, counting in the same order, overwrites one of them by
 * position, so paths and positions must come from the same filled command.
 */
#include "non_finite_cases.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <limits>
#include <utility>

namespace tamrix::types::test {

namespace {

// Turns a runtime index into a compile-time one through a table with one maker per alternative. An
// index past the end throws from at().
template <std::size_t... I>
RadioCommand make_alternative(std::size_t index, std::index_sequence<I...>) {
  using Make = RadioCommand (*)();
  static constexpr std::array<Make, sizeof...(I)> kMakers{+[] { return RadioCommand(std::in_place_index<I>); }...};
  return kMakers.at(index)();
}

struct Filler final : json::FloatWalk {
  Filler() : FloatWalk(true) {}
  std::vector<std::string> paths;
  bool on(double&) override { return note(); }
  bool on(float&) override { return note(); }
  bool note() {
    paths.push_back(path());
    return true;
  }
};

// Sets the n-th value of the walk.
struct Setter final : json::FloatWalk {
  Setter(std::size_t n, double v) : target(n), value(v) {}
  std::size_t target;
  double value;
  std::size_t seen = 0;
  bool on(double& d) override { return hit(d); }
  bool on(float& f) override { return hit(f); }
  // Returning true lets the walk go on and false ends it. With target 2, two values pass untouched
  // and the third is set.
  template <class T>
  bool hit(T& x) {
    if (seen++ != target) return true;
    x = static_cast<T>(value);
    return false;
  }
};

}  // namespace

// Splits at the first dot only: "ApplyRxState.state.agc_target_db" gives the inner name
// "state.agc_target_db", and "SetMicGain", without a dot, gives "value".
std::string NonFiniteCase::log_line() const {
  const std::size_t dot = field.find('.');
  const std::string name = field.substr(0, dot);
  const std::string inner = dot == std::string::npos ? std::string("value") : field.substr(dot + 1);
  return fmt::format("{} refused: {} is {}, not a finite number", name, inner, value);
}

RadioCommand filled_command(std::size_t index) {
  RadioCommand c = make_alternative(index, std::make_index_sequence<RadioCommand::kVariantCount>{});
  Filler fill;
  (void)json::walk_floats(fill, c);
  return c;
}

std::vector<std::string> float_paths(RadioCommand& command) {
  Filler fill;
  (void)json::walk_floats(fill, command);
  return std::move(fill.paths);
}

std::vector<NonFiniteCase> non_finite_cases() {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<NonFiniteCase> out;
  for (std::size_t i = 0; i < RadioCommand::kVariantCount; ++i) {
    RadioCommand base = filled_command(i);
    const std::vector<std::string> paths = float_paths(base);
    for (std::size_t n = 0; n < paths.size(); ++n) {
      for (double v : {kNan, kInf, -kInf}) {
        // A fresh copy for each value keeps every other float finite.
        RadioCommand c = base;
        Setter set(n, v);
        (void)json::walk_floats(set, c);
        const std::string field = paths[n].empty() ? std::string(c.name()) : fmt::format("{}.{}", c.name(), paths[n]);
        out.push_back({std::move(c), field, v});
      }
    }
  }
  return out;
}

std::vector<std::string> refusal_log_faults(const std::vector<std::string>& messages,
                                            const std::vector<NonFiniteCase>& cases) {
  std::map<std::string, std::size_t> seen;
  for (const std::string& m : messages)
    if (m.find(" refused: ") != std::string::npos) ++seen[m];
  std::vector<std::string> faults;
  for (const NonFiniteCase& c : cases) {
    const std::string line = c.log_line();
    auto it = seen.find(line);
    const std::size_t n = it == seen.end() ? 0 : it->second;
    if (n != 1) faults.push_back(fmt::format("{} time(s): {}", n, line));
    // Matched lines are removed, so whatever remains belongs to no case. Two cases with the same
    // line would therefore report the second as seen 0 times.
    if (it != seen.end()) seen.erase(it);
  }
  for (const auto& [line, n] : seen) faults.push_back(fmt::format("not a case's line, {} time(s): {}", n, line));
  return faults;
}

}  // namespace tamrix::types::test
