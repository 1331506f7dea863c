/*
 * Gives radio commands their JSON form and screens them for numbers that are not finite. The
 * records in `cmd` name the keys of each multi-value command; those for receive settings are
 * expanded from the settings table, and compile-time checks tie both tables to the command
 * variant. Text is parsed into a node and then read into a `RadioCommand`, while writing takes the
 * reverse path, both through the tagged codec. The finite check is a separate step that callers
 * run themselves, since neither conversion calls it.
 */
#include "tamrix/types/command.hpp"

#include <cmath>

#include "tamrix/base/log.hpp"

namespace tamrix::types {

namespace cmd {

// The pattern for the records below: both statics are built on the first call, fields before the
// spec that takes them, and the returned reference stays valid until the program ends. The strings
// are the JSON keys, so renaming one changes what peers and stored text must contain.
const json::RecordSpec& ApplyRxState::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&ApplyRxState::rx>("rx"),
      json::field<&ApplyRxState::state>("state"),
  };
  static const json::RecordSpec spec{"ApplyRxState", "struct variant RadioCommand::ApplyRxState", fields};
  return spec;
}

const json::RecordSpec& SetRxFrequency::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxFrequency::rx>("rx"),
      json::field<&SetRxFrequency::freq>("freq"),
  };
  static const json::RecordSpec spec{"SetRxFrequency", "struct variant RadioCommand::SetRxFrequency", fields};
  return spec;
}

const json::RecordSpec& SetRxMode::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxMode::rx>("rx"),
      json::field<&SetRxMode::mode>("mode"),
  };
  static const json::RecordSpec spec{"SetRxMode", "struct variant RadioCommand::SetRxMode", fields};
  return spec;
}

const json::RecordSpec& SetRxFilter::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxFilter::rx>("rx"),
      json::field<&SetRxFilter::low>("low"),
      json::field<&SetRxFilter::high>("high"),
  };
  static const json::RecordSpec spec{"SetRxFilter", "struct variant RadioCommand::SetRxFilter", fields};
  return spec;
}

const json::RecordSpec& SetRxFilterPreset::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxFilterPreset::rx>("rx"),
      json::field<&SetRxFilterPreset::filter>("filter"),
  };
  static const json::RecordSpec spec{"SetRxFilterPreset", "struct variant RadioCommand::SetRxFilterPreset", fields};
  return spec;
}

// Has the same keys as `SetRxFilter`, so the tag around the record is what tells the two apart.
const json::RecordSpec& SetRxFilterCustom::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxFilterCustom::rx>("rx"),
      json::field<&SetRxFilterCustom::low>("low"),
      json::field<&SetRxFilterCustom::high>("high"),
  };
  static const json::RecordSpec spec{"SetRxFilterCustom", "struct variant RadioCommand::SetRxFilterCustom", fields};
  return spec;
}

// Both edges travel in one command, which is why `filter_low` and `filter_high` are StateOnly rows
// in the transmit table. There is no `rx` key, as the transmitter is not one of several receivers.
const json::RecordSpec& SetTxFilter::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetTxFilter::low>("low"),
      json::field<&SetTxFilter::high>("high"),
  };
  static const json::RecordSpec spec{"SetTxFilter", "struct variant RadioCommand::SetTxFilter", fields};
  return spec;
}

// Writes the `json_record` of a receive setting's command: the receiver plus one payload, whose
// member name is also its JSON key. StateOnly rows expand to nothing. The body holds commas that
// braces do not shield from the preprocessor, so the TAMRIX_ROW_IF helpers have to be variadic.
#define TAMRIX_RX_COMMAND_RECORD(c, kind, type, member, key, stored, start, presence, command, payload, ...) \
  TAMRIX_ROW_IF_##kind(const json::RecordSpec& command::json_record() {                                  \
    static const json::FieldSpec fields[] = {                                                            \
        json::field<&command::rx>("rx"),                                                                 \
        json::field<&command::payload>(#payload),                                                        \
    };                                                                                                   \
    static const json::RecordSpec spec{#command, "struct variant RadioCommand::" #command, fields};      \
    return spec;                                                                                         \
  })
// The two expansions that follow this one define nothing; they stop the build when a table row
// names a command that is not an alternative of the variant. Transmit rows get that check but no
// record here, because their commands carry a bare value, as in `{"SetMicGain": 6.0}`, with no
// receiver beside it.
TAMRIX_RX_SETTINGS(TAMRIX_RX_COMMAND_RECORD, _)
#undef TAMRIX_RX_COMMAND_RECORD

#define TAMRIX_RX_COMMAND_ROUTED(c, kind, type, member, key, stored, start, presence, command, ...) \
  TAMRIX_ROW_IF_##kind(static_assert(is_alternative_v<command, RadioCommandBase::Base>,       \
                                    "a receive setting's command needs its place in RadioCommand");)
TAMRIX_RX_SETTINGS(TAMRIX_RX_COMMAND_ROUTED, _)
#undef TAMRIX_RX_COMMAND_ROUTED

#define TAMRIX_TX_COMMAND_ROUTED(c, kind, type, member, where, key, stored, start, presence, command, ...) \
  TAMRIX_ROW_IF_##kind(static_assert(is_alternative_v<command, RadioCommandBase::Base>,              \
                                    "a transmit value's command needs its place in RadioCommand");)
TAMRIX_TX_SETTINGS(TAMRIX_TX_COMMAND_ROUTED, _)
#undef TAMRIX_TX_COMMAND_ROUTED

const json::RecordSpec& SetRxEqEnabled::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxEqEnabled::rx>("rx"),
      json::field<&SetRxEqEnabled::enabled>("enabled"),
  };
  static const json::RecordSpec spec{"SetRxEqEnabled", "struct variant RadioCommand::SetRxEqEnabled", fields};
  return spec;
}

const json::RecordSpec& SetRxEqGains::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxEqGains::rx>("rx"),
      json::field<&SetRxEqGains::low_db>("low_db"),
      json::field<&SetRxEqGains::mid_db>("mid_db"),
      json::field<&SetRxEqGains::high_db>("high_db"),
  };
  static const json::RecordSpec spec{"SetRxEqGains", "struct variant RadioCommand::SetRxEqGains", fields};
  return spec;
}

const json::RecordSpec& SetRxFreqShift::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRxFreqShift::rx>("rx"),
      json::field<&SetRxFreqShift::offset_hz>("offset_hz"),
  };
  static const json::RecordSpec spec{"SetRxFreqShift", "struct variant RadioCommand::SetRxFreqShift", fields};
  return spec;
}

// The transmit counterpart of `SetRxEqGains`, without `rx`. It sets three values at once, so the
// table keeps `eq_low_db`, `eq_mid_db` and `eq_high_db` as StateOnly rows.
const json::RecordSpec& SetEqGains::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetEqGains::low_db>("low_db"),
      json::field<&SetEqGains::mid_db>("mid_db"),
      json::field<&SetEqGains::high_db>("high_db"),
  };
  static const json::RecordSpec spec{"SetEqGains", "struct variant RadioCommand::SetEqGains", fields};
  return spec;
}

const json::RecordSpec& SetRit::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetRit::enabled>("enabled"),
      json::field<&SetRit::offset_hz>("offset_hz"),
  };
  static const json::RecordSpec spec{"SetRit", "struct variant RadioCommand::SetRit", fields};
  return spec;
}

const json::RecordSpec& SetXit::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SetXit::enabled>("enabled"),
      json::field<&SetXit::offset_hz>("offset_hz"),
  };
  static const json::RecordSpec spec{"SetXit", "struct variant RadioCommand::SetXit", fields};
  return spec;
}

const json::RecordSpec& CaptureMicInput::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&CaptureMicInput::duration_ms>("duration_ms"),
  };
  static const json::RecordSpec spec{"CaptureMicInput", "struct variant RadioCommand::CaptureMicInput", fields};
  return spec;
}

const json::RecordSpec& TxLoopRecordStart::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&TxLoopRecordStart::max_seconds>("max_seconds"),
  };
  static const json::RecordSpec spec{"TxLoopRecordStart", "struct variant RadioCommand::TxLoopRecordStart", fields};
  return spec;
}

const json::RecordSpec& LoadTxLoopBuffer::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&LoadTxLoopBuffer::samples>("samples"),
      json::field<&LoadTxLoopBuffer::sample_rate>("sample_rate"),
  };
  static const json::RecordSpec spec{"LoadTxLoopBuffer", "struct variant RadioCommand::LoadTxLoopBuffer", fields};
  return spec;
}

const json::RecordSpec& TxLoopPlayStart::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&TxLoopPlayStart::transmit>("transmit"),
      json::field<&TxLoopPlayStart::repeat>("repeat"),
  };
  static const json::RecordSpec spec{"TxLoopPlayStart", "struct variant RadioCommand::TxLoopPlayStart", fields};
  return spec;
}

}  // namespace cmd

// Defaulted here instead of in the class, so the code that copies, moves and destroys the whole
// variant is generated in this one translation unit. The moves are declared noexcept, which lets
// containers such as std::vector move commands when they grow.
RadioCommand::RadioCommand() = default;
RadioCommand::RadioCommand(const RadioCommand&) = default;
RadioCommand::RadioCommand(RadioCommand&&) noexcept = default;
RadioCommand& RadioCommand::operator=(const RadioCommand&) = default;
RadioCommand& RadioCommand::operator=(RadioCommand&&) noexcept = default;
RadioCommand::~RadioCommand() = default;

// Equal when both hold the same alternative with equal contents. Comparing the underlying variants
// keeps this operator from calling itself.
bool operator==(const RadioCommand& a, const RadioCommand& b) { return a.base() == b.base(); }

// `SetKeyerConfig` has no JSON form and is turned down before a writer exists, so callers must
// handle the error even for a well-formed command.
Result<std::string, std::string> radio_command_to_json(const RadioCommand& command, json::Writer::Style style) {
  if (command.is<cmd::SetKeyerConfig>())
    return Err{std::string("the enum variant RadioCommand::SetKeyerConfig cannot be serialized")};
  json::Writer w(style);
  json::Codec<RadioCommand>::write(w, command, nullptr);
  // Has to come before `take()`, while the writer still holds what it reports on.
  json::warn_sanitized(w, "command", "tamrix_types::command");
  return w.take();
}

Result<RadioCommand, json::Error> radio_command_from_json(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return Err{std::move(node).error()};
  // `Stop` is just a starting value for `read` to overwrite; on failure the error is returned and
  // this command is dropped.
  RadioCommand c{cmd::Stop{}};
  auto r = json::read(*node, c);
  if (!r) return Err{std::move(r).error()};
  return c;
}

namespace {

// Visits the floating-point values of a command and keeps the first NaN or infinity with its path.
// Widening a float to double preserves both, so one check serves the two types. Returning false
// ends the walk, which is what makes the recorded value the first; the path is taken at that
// moment because it describes the walk's current position.
struct FirstNonFinite final : json::FloatWalk {
  std::optional<NonFiniteValue> found;
  bool on(double& v) override { return check(v); }
  bool on(float& v) override { return check(static_cast<double>(v)); }
  bool check(double v) {
    if (std::isfinite(v)) return true;
    found = NonFiniteValue{path(), v};
    return false;
  }
};

}  // namespace

std::optional<NonFiniteValue> first_non_finite(const RadioCommand& command) {
  FirstNonFinite walk;
  // A walk that does not fill only reads.
  (void)json::walk_floats(walk, const_cast<RadioCommand&>(command));
  // A member of a local is not moved implicitly on return, so without std::move the result would
  // be copied.
  return std::move(walk.found);
}

// True means the command was refused and logged, and the caller must not carry it out; false means
// every visited value is finite. A command that is itself the value has an empty path, so the log
// says "value": an infinite one reads "refused: value is inf, not a finite number".
bool refuse_non_finite(const RadioCommand& command, std::string_view log_target) {
  const std::optional<NonFiniteValue> bad = first_non_finite(command);
  if (!bad) return false;
  TAMRIX_WARN(log_target, "{} refused: {} is {}, not a finite number", command.name(),
              bad->field.empty() ? std::string_view("value") : std::string_view(bad->field), bad->value);
  return true;
}

}  // namespace tamrix::types

namespace tamrix::json {

// Hands the walk to whichever alternative is held, by mutable reference so that a walk that fills
// can write into the command. The walk's result is passed back unchanged.
bool Floats<types::RadioCommand>::walk(FloatWalk& w, types::RadioCommand& command) {
  return std::visit([&](auto& a) { return walk_alternative_floats(w, a, false); }, command.base());
}

// The three functions forward to the shared tagged codec, which pairs the command's name with its
// contents. Keeping the calls here confines the expansion over all alternatives to this file.
Result<void, Error> Codec<types::RadioCommand>::read(const Node& n, types::RadioCommand& out) {
  return TaggedCodec<types::RadioCommand>::read(n, out);
}
void Codec<types::RadioCommand>::write(Writer& w, const types::RadioCommand& v, const types::RadioCommand* fallback) {
  TaggedCodec<types::RadioCommand>::write(w, v, fallback);
}
void Codec<types::RadioCommand>::debug(DebugWriter& d, const types::RadioCommand& v) {
  TaggedCodec<types::RadioCommand>::debug(d, v);
}

}  // namespace tamrix::json
