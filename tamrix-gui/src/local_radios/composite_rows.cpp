// The body of a composite radio entry: its roles, frequency tracking and transmit sequencing.
#include <fmt/format.h>
#include <imgui.h>

#include <limits>

#include "rows.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui::local_radios {

namespace {

using types::CompositeConfig;
using types::SpectrumFollow;

// Shared by the menu entry and the closed combo's preview, so both show the same text.
constexpr std::string_view kSameAsTx = "(same as transmit)";

struct FollowChoice {
  SpectrumFollow value;
  std::string_view label;
};
// Menu order. The first entry is also what follow_label falls back to, and Rx is the value an
// absent setting is read as.
constexpr FollowChoice kFollows[] = {
    {SpectrumFollow::Rx, "the RX frequency (VFO A)"},
    {SpectrumFollow::Tx, "the TX frequency (VFO B)"},
    {SpectrumFollow::Fixed, "nothing — stay put"},
};

constexpr const char* kTrimHover = "Reference-error trim for a source whose oscillator is off frequency.";

// Edits one role in place and returns true when a row is picked. The role stores the candidate's
// id, while the menu shows its name. Both pushed ids are needed because every role combo uses the
// label "##role": `id` separates the roles of one composite and `i` separates composites.
bool role_selector(const char* id, std::size_t i, std::span<const RoleCandidate> candidates,
                   std::optional<std::string>& role, bool transmit_only, bool offers_same_as_tx) {
  bool changed = false;
  ImGui::PushID(id);
  ImGui::PushID(static_cast<int>(i));
  if (ui::begin_combo("##role", role_preview(role, candidates, offers_same_as_tx))) {
    // Absent and empty both count as "same as transmit", but picking this row stores absent.
    if (offers_same_as_tx && ui::selectable(kSameAsTx, !role || role->empty())) {
      role.reset();
      changed = true;
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const RoleCandidate& candidate = candidates[c];
      // The skip comes before PushID, so the id stack stays balanced.
      if (transmit_only && !candidate.can_transmit) continue;
      // Two radios may carry the same display name; the index keeps their rows distinct.
      ImGui::PushID(static_cast<int>(c));
      // An absent role equals no candidate, so nothing is highlighted then.
      if (ui::selectable(candidate.name, role == candidate.id)) {
        role = candidate.id;
        changed = true;
      }
      ImGui::PopID();
    }
    // The combo is ended only if it opened, whereas the two ids above are popped in either case.
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

bool follows_selector(std::size_t i, std::optional<SpectrumFollow>& follows) {
  bool changed = false;
  ImGui::PushID("tamrix_local_follows");
  ImGui::PushID(static_cast<int>(i));
  // The result is kept so that the hover text is handled whether or not the list is open.
  const bool open = ui::begin_combo("##follows", follow_label(follows));
  ui::hover_text(
      "Which VFO the panadapter centres on as you tune. \"Fixed\" leaves the spectrum source where it is — for a "
      "receiver watching one band while you work another.");
  if (open) {
    // An absent setting highlights the Rx row. Picking that row stores Rx explicitly, so the field
    // is no longer absent afterwards.
    const SpectrumFollow current = follows.value_or(SpectrumFollow::Rx);
    for (const FollowChoice& c : kFollows) {
      if (ui::selectable(c.label, c.value == current)) {
        follows = c.value;
        changed = true;
      }
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

// Zero is stored as absent, so an untouched composite writes no tracking or sequencing object.
template <class T>
bool zero_absent_field(std::string_view id, std::optional<T>& field, float speed, T min, T max, const char* format,
                       const char* hover) {
  // The drag works on a copy, with absent shown as zero. A stored 0.5 dragged to 0 becomes absent
  // again, and any other result is stored as it is.
  T v = field.value_or(T{});
  const bool changed = drag_scalar(id, data_type<T>(), &v, speed, &min, &max, format);
  ui::hover_text(hover);
  // Without an edit the field is left alone, so an explicit zero that was loaded stays until
  // someone drags the control.
  if (!changed) return false;
  if (v == T{})
    field.reset();
  else
    field = v;
  return true;
}

// The drag spans the whole integer range, so a large offset is not clamped. 12'000'000'000 is
// stored as entered and row_problem then explains it below the control. The check runs after the
// drag and so judges this frame's value.
bool offset_field(std::string_view id, std::optional<std::int64_t>& field, const char* hover) {
  const bool changed = zero_absent_field<std::int64_t>(id, field, 10.0f, std::numeric_limits<std::int64_t>::min(),
                                                       std::numeric_limits<std::int64_t>::max(), nullptr, hover);
  row_problem(offset_problem(field));
  return changed;
}

// Unlike the offsets, a trim is clamped, to ±100 ppm, so it needs no problem message.
bool trim_field(std::string_view id, std::optional<double>& field, const char* hover) {
  return zero_absent_field<double>(id, field, 0.1f, -100.0, 100.0, "%.3f", hover);
}

// Delays are clamped to 0 to 5000 ms, and 0 is stored as absent.
bool time_field(std::string_view id, std::optional<std::uint64_t>& field, const char* hover) {
  return zero_absent_field<std::uint64_t>(id, field, 1.0f, 0, 5000, nullptr, hover);
}

}  // namespace

// The returned view may point into `role` or into a candidate's name, so use it before either
// changes. role_selector does so by passing it to the combo before any row can assign the role.
std::string_view role_preview(const std::optional<std::string>& role, std::span<const RoleCandidate> candidates,
                              bool offers_same_as_tx) {
  if (!role || role->empty()) return offers_same_as_tx ? kSameAsTx : std::string_view("(none)");
  for (const RoleCandidate& c : candidates)
    if (c.id == *role) return c.name;
  // An id that matches no candidate, such as that of a removed radio, is shown raw so the dangling
  // reference stays visible.
  return *role;
}

std::string_view follow_label(std::optional<SpectrumFollow> follows) {
  const SpectrumFollow v = follows.value_or(SpectrumFollow::Rx);
  for (const FollowChoice& c : kFollows)
    if (c.value == v) return c.label;
  return kFollows[0].label;
}

// Both limits are inclusive: 10'000'000'000 passes and 10'000'000'001 gives the message. An absent
// offset is no problem.
std::optional<std::string> offset_problem(const std::optional<std::int64_t>& offset_hz) {
  if (!offset_hz || (*offset_hz >= -kMaxCompositeOffsetHz && *offset_hz <= kMaxCompositeOffsetHz)) return std::nullopt;
  return std::string("Beyond ±10 GHz: the shifted frequency is outside what any receiver tunes.");
}

// Binds each row directly to a field of `e`. The results are gathered with |=, which evaluates its
// right side every time; a short-circuiting || would stop drawing the rows after the first one
// that changed.
BodyResult composite_body(CompositeConfig& e, std::size_t i, std::span<const RoleCandidate> candidates) {
  BodyResult r;
  ImGui::PushID("tamrix_local_composite_grid");
  ImGui::PushID(static_cast<int>(i));
  // EndTable belongs to a successful begin_grid only, so it sits inside this branch.
  if (begin_grid()) {
    row("Name");
    r.changed |= text_field("##name", e.name, "shown in the device list", BlankText::Absent);
    row("Transmit");
    r.changed |= role_selector("tamrix_local_role_tx", i, candidates, e.roles.tx, true, false);
    row("Receive audio");
    r.changed |= role_selector("tamrix_local_role_rx", i, candidates, e.roles.rx_audio, false, false);
    row("Panadapter");
    r.changed |= role_selector("tamrix_local_role_sp", i, candidates, e.roles.spectrum, false, false);
    row("Dial master");
    // The one role that may be left to follow the transmitter, so its menu offers the row that
    // clears it.
    r.changed |= role_selector("tamrix_local_role_ctl", i, candidates, e.roles.control, false, true);
    row("Panadapter follows");
    r.changed |= follows_selector(i, e.tracking.spectrum_follows);
    row("RX offset (Hz)");
    r.changed |= offset_field("##rx_offset", e.tracking.rx_offset_hz,
                              "Added to the receiver's dial: an IF tap or a transverter's IF, where the receiver "
                              "doesn't sit on the same frequency as the rig.");
    row("RX trim (ppm)");
    r.changed |= trim_field("##rx_cal", e.tracking.rx_cal_ppm, kTrimHover);
    row("Panadapter offset (Hz)");
    r.changed |= offset_field("##spectrum_offset", e.tracking.spectrum_offset_hz, "As above, for the panadapter source.");
    row("Panadapter trim (ppm)");
    r.changed |= trim_field("##spectrum_cal", e.tracking.spectrum_cal_ppm, kTrimHover);
    row("Mute RX on transmit");
    // An absent switch is shown ticked; unticking it stores false.
    r.changed |= check_field("##rx_mute", e.tx_sequencing.rx_mute_on_tx, true);
    ui::hover_text(
        "The receiver is listening to your own transmitter. Leave this on unless it is protected some other way.");
    row("Freeze panadapter on transmit");
    r.changed |= check_field("##spectrum_freeze", e.tx_sequencing.spectrum_freeze_on_tx, true);
    row("Pre-transmit delay (ms)");
    r.changed |= time_field("##pre_tx_delay", e.tx_sequencing.pre_tx_delay_ms,
                            "Time between muting the receiver and keying the transmitter, so an external T/R relay "
                            "can settle before RF appears.");
    row("Hang time (ms)");
    r.changed |= time_field("##hang", e.tx_sequencing.hang_ms, "How long the receiver stays muted after release.");
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::PopID();
  // This only raises a flag, because the caller is still looping over the list that holds `e`. The
  // caller's own id scope keeps the equal button labels of several entries apart.
  if (ui::button("Remove this composite")) r.remove = true;
  return r;
}

}  // namespace tamrix::gui::local_radios
