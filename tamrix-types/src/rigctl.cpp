/*
 * Gives rigctl commands their names and their debug text. The names come from the same command
 * list macro as the kinds, and the debug output of a parsed command builds on that of the command
 * itself, hiding the arguments where they hold a password.
 */
#include "tamrix/types/rigctl.hpp"

#include "tamrix/base/secret.hpp"

namespace tamrix::types {

namespace {
#define TAMRIX_RIGCTL_KIND_NAME(variant, ...) #variant,
// Each list entry brings its own trailing comma, so "Unknown" follows as the last element. The
// position must equal the value of the kind, which makes Unknown the kind after all listed
// commands.
constexpr std::string_view kNames[] = {TAMRIX_RIGCTL_COMMANDS(TAMRIX_RIGCTL_KIND_NAME) "Unknown"};
#undef TAMRIX_RIGCTL_KIND_NAME
}  // namespace

std::string_view name(RigctlCommand::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

}  // namespace tamrix::types

namespace tamrix::json {

// A known command prints as its bare name; an unknown one also shows the text that was received,
// as the kind alone would not tell what it was.
void Codec<types::RigctlCommand>::debug(DebugWriter& d, const types::RigctlCommand& c) {
  if (c.kind != types::RigctlCommand::Kind::Unknown) {
    d.raw(types::name(c.kind));
    return;
  }
  d.begin_tuple("Unknown");
  d.tuple_item();
  Codec<std::string>::debug(d, c.unknown_text);
  d.end_tuple();
}

void Codec<types::ParsedCommand>::debug(DebugWriter& d, const types::ParsedCommand& c) {
  d.begin_struct("ParsedCommand");
  d.field("command");
  Codec<types::RigctlCommand>::debug(d, c.command);
  d.field("args");
  // The mask replaces the whole argument list, so not even the number of arguments shows.
  if (c.command.kind == types::RigctlCommand::Kind::Password) {
    d.raw(Secret::kMask);
  } else {
    Codec<std::vector<std::string>>::debug(d, c.args);
  }
  d.field("extended");
  if (c.extended) {
    d.begin_tuple("Some");
    d.tuple_item();
    // Going through unsigned char keeps a byte above 127 from being sign-extended: 0xE9 stays 0xE9
    // instead of becoming 0xFFFFFFE9 where char is signed.
    Codec<char32_t>::debug(d, static_cast<char32_t>(static_cast<unsigned char>(*c.extended)));
    d.end_tuple();
  } else {
    d.raw("None");
  }
  d.end_struct();
}

}  // namespace tamrix::json
