// Radio commands as the remote link sends them.
#include "json_round_trip.hpp"
#include "tamrix/types/command.hpp"

using namespace tamrix;
using namespace tamrix::types;

TAMRIX_FUZZ_TARGET(radio_command) {
  auto command = radio_command_from_json(fuzz::as_text(input));
  if (!command) {
    (void)command.error().to_string();
    return;
  }
  (void)fmt::format("{}", command.value());
  (void)fmt::format("{:#}", command.value());
  for (auto style : {json::Writer::Style::Compact, json::Writer::Style::Pretty}) {
    auto once = radio_command_to_json(command.value(), style);
    if (!once) {
      FUZZ_CHECK(command->is<cmd::SetKeyerConfig>());
      return;
    }
    auto back = radio_command_from_json(once.value());
    FUZZ_CHECK(back.ok());
    auto twice = radio_command_to_json(back.value(), style);
    FUZZ_CHECK(twice.ok() && twice.value() == once.value());
    // Equal values unless a number or text had to be replaced while writing.
    json::Writer w(style);
    json::Codec<RadioCommand>::write(w, command.value(), nullptr);
    if (w.sanitized().empty() && w.replaced_text().empty()) FUZZ_CHECK(back.value() == command.value());
  }
}
