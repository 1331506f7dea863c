/*
 * Defines how receive and transmit states are laid out in JSON so that texts from different
 * program versions stay readable. Most fields come from settings tables expanded by macros, and
 * the fields without a table row are listed by hand. The fields are then sorted into a fixed key
 * order, with the origin stamp kept at the end. Compile-time checks make sure that a key outside
 * that order has a default, and the defaults functions supply the values for such keys when a text
 * lacks them.
 */
#include "tamrix/types/state.hpp"

#include <array>
#include <string_view>


namespace tamrix::types {

namespace {

// What the keys that a peer may leave out read as; the other fields are required.
RxState rx_read_defaults() {
  // Only rows marked Defaulted produce an assignment. The presence column is pasted into a macro
  // name, so it has to be a bare word such as Defaulted.
  RxState s;
#define TAMRIX_RX_READ_DEFAULT(c, kind, type, member, key, stored, start, presence, ...) \
  TAMRIX_ROW_IF_DEFAULTED_##presence(s.member = stored;)
  TAMRIX_RX_SETTINGS(TAMRIX_RX_READ_DEFAULT, _)
#undef TAMRIX_RX_READ_DEFAULT
  return s;
}

// Stored states and peers hold RxState's keys in this order; keys added to the settings table
// later are written after them, before the origin stamp.
constexpr std::string_view kRxKeyOrder[] = {
    "frequency",     "mode",          "filter_low",      "filter_high",      "agc_mode",         "gain_db",
    "nr_mode",       "nr_reduction",  "nr_strength",     "nr_release_ms",    "nr_threshold_db",  "nr_knee_db",
    "anf_enabled",   "nb_enabled",    "nb_threshold",    "agc_decay_ms",     "agc_target_db",    "agc_lookahead_ms",
    "fm_deemphasis", "wfm_deemphasis", "squelch_enabled", "squelch_level",   "filter",           "cw_pitch",
    "click_tune_offset", "superhet_enabled", "superhet_strength",
};

// The rank is below the length of the list for a key found in it, and not below it for an unknown
// key, which therefore sorts behind.
constexpr std::size_t rx_key_rank(std::string_view name) { return key_rank(kRxKeyOrder, name); }

// States stored and sent before a key existed lack it: it has to read as its default.
template <std::size_t N>
constexpr bool defaulted_if_new(const std::string_view (&order)[N], std::string_view name, json::Presence p) {
  // A listed key such as "frequency" passes with any presence. A key outside the list passes only
  // as Defaulted. N is taken from the array, so the limit follows the list when its length
  // changes.
  return key_rank(order, name) < N || p == json::Presence::Defaulted;
}

// Expands to one assertion for each table row, so a new key with the wrong presence stops the
// build instead of making older stored states unreadable.
#define TAMRIX_RX_NEW_KEY_DEFAULTED(c, kind, type, member, key, stored, start, presence, ...) \
  static_assert(defaulted_if_new(kRxKeyOrder, #member, json::Presence::presence),            \
                "a receive-state key added after the first ones must be Defaulted: " #member);
// No semicolon is needed here, as every expanded row ends with its own.
TAMRIX_RX_SETTINGS(TAMRIX_RX_NEW_KEY_DEFAULTED, _)
#undef TAMRIX_RX_NEW_KEY_DEFAULTED

TxState tx_read_defaults() {
  // Works like the receive version, but over the transmit table, whose rows carry one more column.
  TxState s;
#define TAMRIX_TX_READ_DEFAULT(c, kind, type, member, where, key, stored, start, presence, ...) \
  TAMRIX_ROW_IF_DEFAULTED_##presence(s.member = start;)
  TAMRIX_TX_SETTINGS(TAMRIX_TX_READ_DEFAULT, _)
#undef TAMRIX_TX_READ_DEFAULT
  return s;
}

// Stored states and peers hold TxState's keys in this order; keys added to the transmit table
// later are written after them, before the origin stamp.
constexpr std::string_view kTxKeyOrder[] = {
    "frequency",               "mode",                    "drive",                   "mic_gain_db",
    "mic_auto_gain",           "tx_audio_gain_db",        "ptt",                     "vox_enabled",
    "vox_threshold",           "vox_delay_ms",            "eq_enabled",              "eq_low_db",
    "eq_mid_db",               "eq_high_db",              "leveler_enabled",         "leveler_target_db",
    "leveler_max_gain_db",     "compressor_enabled",      "compressor_threshold_db", "compressor_ratio",
    "cessb_enabled",           "filter_low",              "filter_high",             "tune_enabled",
    "tune_power",              "original_mode",           "original_drive",          "swr_protect_enabled",
    "swr_protect_threshold",   "swr_protect_dwell_ms",    "cw_rise_time_ms",         "alc_enabled",
    "alc_max_level_db",        "monitor_enabled",         "monitor_volume_pct",      "compressor_mode",
    "spectral_compressor",
};

// Separate from the receive ranks because shared keys sit at different places: "filter_low" is
// third there and twenty-second here.
constexpr std::size_t tx_key_rank(std::string_view name) { return key_rank(kTxKeyOrder, name); }

#define TAMRIX_TX_NEW_KEY_DEFAULTED(c, kind, type, member, where, key, stored, start, presence, ...) \
  static_assert(defaulted_if_new(kTxKeyOrder, #member, json::Presence::presence),                   \
                "a transmit-state key added after the first ones must be Defaulted: " #member);
TAMRIX_TX_SETTINGS(TAMRIX_TX_NEW_KEY_DEFAULTED, _)
#undef TAMRIX_TX_NEW_KEY_DEFAULTED

}  // namespace

// Both keys are required, so a stamp is either complete or absent as a whole.
const json::RecordSpec& ChangeOrigin::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&ChangeOrigin::emitter>("emitter"),
      json::field<&ChangeOrigin::seq>("seq"),
  };
  static const json::RecordSpec spec{"ChangeOrigin", "struct ChangeOrigin", fields};
  return spec;
}

const json::RecordSpec& RxState::json_record() {
#define TAMRIX_RX_STATE_FIELD(c, kind, type, member, key, stored, start, presence, ...) \
  json::field<&RxState::member>(#member, json::Presence::presence),
  // The order inside the braces does not decide the written order, except among keys of equal
  // rank. The 1 keeps the last element out of the sort, so origin must remain the last entry. The
  // macro rows end in commas, which is why none follows the macro call. A setting that gets a
  // table row must leave the hand-written part, or its key would appear twice.
  static const auto fields = sorted_by_rank(
      std::array{
          json::field<&RxState::frequency>("frequency"),
          json::field<&RxState::mode>("mode"),
          json::field<&RxState::filter_low>("filter_low"),
          json::field<&RxState::filter_high>("filter_high"),
          TAMRIX_RX_SETTINGS(TAMRIX_RX_STATE_FIELD, _)
          json::field<&RxState::squelch_enabled>("squelch_enabled"),
          json::field<&RxState::squelch_level>("squelch_level"),
          json::field<&RxState::filter>("filter", json::Presence::Optional),
          json::field<&RxState::cw_pitch>("cw_pitch"),
          json::field<&RxState::click_tune_offset>("click_tune_offset"),
          json::field<&RxState::origin>("origin", json::Presence::OmitIfNone),
      },
      1, rx_key_rank);  // the origin stamp stays last
#undef TAMRIX_RX_STATE_FIELD
  // The defaults function is what lets a state stored before a key existed still be read.
  static const json::RecordSpec spec{"RxState", "struct RxState", fields, &json::defaults_of<RxState, &rx_read_defaults>};
  return spec;
}

const json::RecordSpec& TxState::json_record() {
#define TAMRIX_TX_STATE_FIELD(c, kind, type, member, where, key, stored, start, presence, ...) \
  json::field<&TxState::member>(#member, json::Presence::presence),
  // Follows the same scheme as the receive state: the hand-written fields come first here, yet ptt
  // and tune_enabled end up at their ranks in kTxKeyOrder.
  static const auto fields = sorted_by_rank(
      std::array{
          json::field<&TxState::frequency>("frequency"),
          json::field<&TxState::mode>("mode"),
          json::field<&TxState::ptt>("ptt"),
          json::field<&TxState::vox_threshold>("vox_threshold"),
          json::field<&TxState::tune_enabled>("tune_enabled"),
          json::field<&TxState::original_mode>("original_mode", json::Presence::Optional),
          json::field<&TxState::original_drive>("original_drive", json::Presence::Optional),
          TAMRIX_TX_SETTINGS(TAMRIX_TX_STATE_FIELD, _)
          json::field<&TxState::origin>("origin", json::Presence::OmitIfNone),
      },
      1, tx_key_rank);  // the origin stamp stays last
#undef TAMRIX_TX_STATE_FIELD
  static const json::RecordSpec spec{"TxState", "struct TxState", fields, &json::defaults_of<TxState, &tx_read_defaults>};
  return spec;
}

// Zero switches the squelch off and sets the level to 0; any other value switches it on. 25 gives
// 0.25, and 200 is limited to 100 and gives 1.0.
void apply_squelch_percent(RxState& state, std::uint8_t percent) {
  // The explicit int is needed because the two arguments differ in type, and dividing by 100.0
  // avoids integer division.
  state.squelch_level = std::min<int>(percent, 100) / 100.0;
  state.squelch_enabled = percent != 0;
}

}  // namespace tamrix::types
