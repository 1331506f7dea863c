/*
 * Turns the radio lists of a configuration into registry entries and puts them into a registry,
 * one swap per list. CAT, RTL and FLEX-1500 entries are converted first, because each composite is
 * then checked against the converted CAT and RTL entries. A composite that fails is left out and
 * yields a message, while the others still load. The remaining functions work on finished entries:
 * they pick display names, fill the CAT open parameters, merge a composite's roles by derived
 * radio id and print the parameters for debugging.
 */
#include "tamrix/devices/registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::devices {
namespace {

// Outcome of one check: either `entry` is set and `message` is empty, or `entry` is empty and
// `message` gives the reason. The caller tells the two apart by `entry` alone.
struct CompositeCheck {
  std::optional<CompositeEntry> entry;
  std::string message;
};

// The reference between double quotes, with '"' and '\' escaped.
std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The first failed check returns, so a composite yields at most one message. `index` counts from
// zero and serves only as a title when there is no name, as in "composite #0".
CompositeCheck validate_composite(const types::CompositeConfig& config, std::size_t index,
                                  std::span<const CatRadioEntry> cat, std::span<const RtlRadioEntry> rtl,
                                  std::span<const std::string> known_ids) {
  const std::optional<std::string> name = trimmed_copy(config.name);
  const std::string title = name ? *name : fmt::format("composite #{}", index);
  auto reject = [](std::string message) { return CompositeCheck{std::nullopt, std::move(message)}; };

  const std::optional<std::string> tx_ref = trimmed_copy(config.roles.tx);
  const std::optional<std::string> rx_ref = trimmed_copy(config.roles.rx_audio);
  const std::optional<std::string> spectrum_ref = trimmed_copy(config.roles.spectrum);
  if (!tx_ref || !rx_ref || !spectrum_ref)
    return reject(fmt::format("composite '{}' is missing a tx/rx_audio/spectrum role", title));

  std::optional<ChildRadio> tx = resolve_role_reference(cat, rtl, *tx_ref);
  std::optional<ChildRadio> rx_audio = resolve_role_reference(cat, rtl, *rx_ref);
  std::optional<ChildRadio> spectrum = resolve_role_reference(cat, rtl, *spectrum_ref);
  if (!tx || !rx_audio || !spectrum)
    return reject(fmt::format("composite '{}' references an unknown radio (tx={} rx_audio={} spectrum={})", title,
                              escaped_quoted(*tx_ref), escaped_quoted(*rx_ref), escaped_quoted(*spectrum_ref)));

  // Only an RTL entry is refused here; the other kinds of child radio pass as a tx source.
  if (std::holds_alternative<RtlRadioEntry>(tx->radio))
    return reject(fmt::format("composite '{}': the tx source is an RTL-SDR, which is receive-only. Use a transceiver "
                              "(CAT or Hermes) as the tx source.",
                              title));

  const std::pair<const char*, const std::string*> roles[] = {
      {"tx", &*tx_ref}, {"rx_audio", &*rx_ref}, {"spectrum", &*spectrum_ref}};
  // Counts how many CAT and RTL entries carry the id each reference slugs to. Two entries with the
  // id `rig` give a count of 2, so a role whose slug is `rig` is refused. A count of 0 passes,
  // because the reference has already been resolved above.
  for (const auto& [role, ref] : roles) {
    const std::string slug = slugify_name(*ref);
    if (std::count(known_ids.begin(), known_ids.end(), slug) > 1)
      return reject(fmt::format("composite '{}': the {} role id '{}' is ambiguous \u2014 more than one configured radio "
                                "derives that id. Give the radios explicit `id`s to disambiguate.",
                                title, role, *ref));
  }

  // Taken while `tx` is still whole: it is moved into the entry further down, and the id is needed
  // after that as the default control id.
  const std::string tx_id = derive_radio_id(*tx);
  // Both conditions must hold. With radios A and B in the order tx, rx_audio, spectrum, A B A is
  // refused, while A A A and A B B pass.
  if (derive_radio_id(*spectrum) == tx_id && derive_radio_id(*rx_audio) != tx_id)
    return reject(fmt::format("composite '{}': spectrum source is the same radio as tx while rx_audio is a different "
                              "radio \u2014 a single VFO can't serve both the TX frequency and an independent "
                              "panadapter. Use a dedicated spectrum source.",
                              title));

  CompositeEntry e;
  e.control_id = tx_id;
  if (std::optional<std::string> control_ref = trimmed_copy(config.roles.control)) {
    // A control reference that names nothing falls back to the tx radio.
    if (std::optional<ChildRadio> control = resolve_role_reference(cat, rtl, *control_ref))
      e.control_id = derive_radio_id(*control);
  }
  e.name = name;
  e.tx = std::move(*tx);
  e.rx_audio = std::move(*rx_audio);
  e.spectrum = std::move(*spectrum);
  // Unset fields get neutral values: no offset, no correction, and a spectrum that follows the
  // receiver.
  const types::CompositeTracking& t = config.tracking;
  e.rx_offset_hz = t.rx_offset_hz.value_or(0);
  e.rx_cal_ppm = t.rx_cal_ppm.value_or(0.0);
  e.spectrum_offset_hz = t.spectrum_offset_hz.value_or(0);
  e.spectrum_cal_ppm = t.spectrum_cal_ppm.value_or(0.0);
  e.spectrum_follows = t.spectrum_follows.value_or(SpectrumFollows::Rx);
  const types::TxSequencing& s = config.tx_sequencing;
  e.pre_tx_delay_ms = s.pre_tx_delay_ms.value_or(0);
  e.hang_ms = s.hang_ms.value_or(0);
  // Muting and freezing are on unless configured otherwise; an explicit false is kept, since
  // value_or replaces only an unset field.
  e.rx_mute_on_tx = s.rx_mute_on_tx.value_or(true);
  e.spectrum_freeze_on_tx = s.spectrum_freeze_on_tx.value_or(true);
  return CompositeCheck{std::move(e), {}};
}

}  // namespace

// The first call builds the registry, and the language guarantees that this happens once even when
// several threads arrive together.
DeviceRegistry& DeviceRegistry::global() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static DeviceRegistry* registry = new DeviceRegistry;
  return *registry;
}

// The lists are swapped one after another, not as one step, so code that reads two of them must
// not assume that both come from the same call.
void DeviceRegistry::replace(std::vector<CatRadioEntry> cat, std::vector<RtlRadioEntry> rtl,
                             std::vector<Flex1500Entry> flex, std::vector<CompositeEntry> composite) {
  // The old lists are freed here, after each lock is released.
  cat_.swap_in(cat);
  rtl_.swap_in(rtl);
  flex_.swap_in(flex);
  composite_.swap_in(composite);
}

// Returns the messages of the rejected composites in configuration order, or an empty vector when
// all were accepted. The registry is replaced in either case. A CAT config that converts to
// nothing is skipped without a message.
std::vector<std::string> build_device_registry(const types::RadioSet& set, DeviceRegistry& registry) {
  std::vector<CatRadioEntry> cat;
  for (const types::TraditionalConfig& c : set.traditional)
    if (std::optional<CatRadioEntry> e = to_cat_entry(c)) cat.push_back(std::move(*e));
  std::vector<RtlRadioEntry> rtl;
  for (const types::RtlConfig& c : set.rtl) rtl.push_back(to_rtl_entry(c));
  std::vector<Flex1500Entry> flex;
  for (const types::Flex1500Config& c : set.flex1500) {
    flex.push_back(to_flex1500_entry(c));
    // Kept, so positions stay as configured; the driver reaches only one device.
    if (flex.size() > 1)
      TAMRIX_WARN("tamrix_devices::persist",
                  "config: more than one FLEX-1500 is configured \u2014 entry {} ('{}') opens the same single device "
                  "as the first",
                  flex.size() - 1, flex.back().id);
  }

  // Duplicates must stay in this list: validate_composite recognises an ambiguous id by finding it
  // more than once, so a set would defeat that check.
  std::vector<std::string> known_ids;
  for (const CatRadioEntry& e : cat) known_ids.push_back(e.id);
  for (const RtlRadioEntry& e : rtl) known_ids.push_back(e.id);

  std::vector<CompositeEntry> composite;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < set.composite.size(); ++i) {
    // `i` is the position in the configuration, not in `composite`, so the title stays right after
    // earlier composites were dropped.
    CompositeCheck check = validate_composite(set.composite[i], i, cat, rtl, known_ids);
    if (check.entry) {
      composite.push_back(std::move(*check.entry));
    } else {
      messages.push_back(std::move(check.message));
    }
  }
  // This has to come last, because the checks above read `cat` and `rtl` through spans and moving
  // the vectors sooner would leave those with nothing to resolve against.
  registry.replace(std::move(cat), std::move(rtl), std::move(flex), std::move(composite));
  return messages;
}

// Without a name, the last part of the port path tells apart two radios of one model: /dev/ttyUSB0
// adds [ttyUSB0]. A path ending in a slash has no last part, so the whole path is shown.
std::string display_name_with_detail(const CatRadioEntry& entry) {
  if (std::optional<std::string> name = trimmed_copy(entry.name)) return *name;
  const std::filesystem::path last = entry.port.filename();
  return fmt::format("{} [{}]", label(entry.model), path_text(last.empty() ? entry.port : last));
}

std::string rtl_display_name(const RtlRadioEntry& entry) {
  if (std::optional<std::string> name = trimmed_copy(entry.name)) return *name;
  return fmt::format("RTL-SDR #{}", entry.device_index);
}

std::string ChildRadio::display_name() const {
  if (const auto* c = std::get_if<CatRadioEntry>(&radio)) {
    if (std::optional<std::string> name = trimmed_copy(c->name)) return *name;
    return std::string(label(c->model));
  }
  if (const auto* r = std::get_if<RtlRadioEntry>(&radio)) return rtl_display_name(*r);
  // Whatever is neither CAT nor RTL must be an HpsdrRef here. A further alternative in the variant
  // needs its own branch above, or std::get throws.
  return std::get<HpsdrRef>(radio).label;
}

std::string composite_display_name(const CompositeEntry& entry) {
  if (std::optional<std::string> name = trimmed_copy(entry.name)) return *name;
  return fmt::format("{} + {}", entry.tx.display_name(), entry.spectrum.display_name());
}

CatOpenParams cat_open_params(const CatRadioEntry& entry) {
  CatOpenParams p;
  p.audio_in = entry.audio_in;
  p.audio_out = entry.audio_out;
  p.iq_source = entry.iq_source;
  p.cw_key_port = entry.cw_key_port;
  // For a network radio serial_port keeps its default value, whatever the entry's port says.
  if (!entry.network) p.serial_port = path_text(entry.port);
  // Seconds count in a signed 64-bit value: a stored count beyond it means "as long as possible".
  using Rep = std::chrono::seconds::rep;
  // An unset count becomes zero seconds.
  p.power_on_timeout = std::chrono::seconds(saturating_cast<Rep>(entry.power_on_timeout_secs.value_or(0)));
  p.tx_audio_gain_db = entry.tx_audio_gain_db;
  p.rx_audio_gain_db = entry.rx_audio_gain_db;
  p.force_data_mode = entry.force_data_mode;
  p.cat_spectrum = entry.cat_spectrum;
  p.rf_gain_poll = entry.rf_gain_poll;
  p.power_on_connect = entry.power_on_connect;
  p.power_off_disconnect = entry.power_off_disconnect;
  p.cw_key_line = entry.cw_key_line;
  p.pre_connect = entry.pre_connect;
  p.post_disconnect = entry.post_disconnect;
  p.hook_timeout_secs = entry.hook_timeout_secs;
  return p;
}

// Radios are matched by derived id, so one that fills several roles becomes a single member: a
// call for tx and a later one for spectrum with the same radio leave one member with both flags.
// Flags are only added, never cleared, and members keep the order in which they first appeared.
// The control flag is not passed in but follows from comparing the id with `control_id`.
void add_composite_child_role(std::vector<CompositeMember>& members, const ChildRadio& child,
                              std::string_view control_id, bool tx, bool rx_audio, bool spectrum) {
  const std::string id = derive_radio_id(child);
  const RoleFlags flags{tx, rx_audio, spectrum, id == control_id};
  for (CompositeMember& m : members) {
    if (derive_radio_id(m.child) == id) {
      m.roles.tx = m.roles.tx || flags.tx;
      m.roles.rx_audio = m.roles.rx_audio || flags.rx_audio;
      m.roles.spectrum = m.roles.spectrum || flags.spectrum;
      m.roles.control = m.roles.control || flags.control;
      return;
    }
  }
  members.push_back(CompositeMember{ChildRadio::from_ref(child), flags});
}

}  // namespace tamrix::devices

namespace tamrix::json {

void Codec<devices::CatOpenParams>::debug(DebugWriter& d, const devices::CatOpenParams& v) {
  // decay_t strips const and the reference from the deduced type, so that the codec of the plain
  // type is chosen.
  auto put = [&d](std::string_view name, const auto& value) {
    d.field(name);
    Codec<std::decay_t<decltype(value)>>::debug(d, value);
  };
  d.begin_struct("CatOpenParams");
  put("audio_in", v.audio_in);
  put("audio_out", v.audio_out);
  put("iq_source", v.iq_source);
  put("cw_key_port", v.cw_key_port);
  put("serial_port", v.serial_port);
  // Written by hand to show the unit: five seconds print as 5s.
  d.field("power_on_timeout");
  d.raw(fmt::format("{}s", v.power_on_timeout.count()));
  put("tx_audio_gain_db", v.tx_audio_gain_db);
  put("rx_audio_gain_db", v.rx_audio_gain_db);
  put("force_data_mode", v.force_data_mode);
  put("cat_spectrum", v.cat_spectrum);
  put("rf_gain_poll", v.rf_gain_poll);
  put("power_on_connect", v.power_on_connect);
  put("power_off_disconnect", v.power_off_disconnect);
  d.field("cw_key_line");
  d.raw(v.cw_key_line ? cat::to_string(*v.cw_key_line) : std::string_view("none"));
  put("pre_connect", v.pre_connect);
  put("post_disconnect", v.post_disconnect);
  put("hook_timeout_secs", v.hook_timeout_secs);
  d.end_struct();
}

}  // namespace tamrix::json
