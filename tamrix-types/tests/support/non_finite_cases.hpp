#pragma once
// Every floating-point field of every command, made not finite: one case per field and per value
// (NaN, +inf, -inf), for the tests of each command boundary. A case's command is otherwise its
// alternative's default with every optional and list given one element.
#include <cstddef>
#include <string>
#include <vector>

#include "tamrix/types/command.hpp"

namespace tamrix::types::test {

struct NonFiniteCase {
  RadioCommand command;
  std::string field;  // "SetMicGain", "ApplyTxState.mic_gain_db", "LoadTxLoopBuffer.samples[0]"
  double value = 0.0;
  // The boundary's warning for it.
  std::string log_line() const;
};

// Alternative `index` of RadioCommand, default-made, its optionals and lists filled.
RadioCommand filled_command(std::size_t index);
// The paths of the floating-point values of a filled command, in walk order ("" for a
// one-value command).
std::vector<std::string> float_paths(RadioCommand& command);

std::vector<NonFiniteCase> non_finite_cases();

// What is wrong with the warnings a boundary logged for `cases`: each case's line that is not in
// `messages` exactly once, and a note for every other refusal line. Empty when all is well.
std::vector<std::string> refusal_log_faults(const std::vector<std::string>& messages,
                                            const std::vector<NonFiniteCase>& cases);

}  // namespace tamrix::types::test
