#pragma once
// The entry bodies of the radios editor and the small controls they share: two-column grid
// rows bound to optional settings fields, and the values a row shows for an absent field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <imgui.h>

#include "tamrix/gui/local_radios.hpp"
#include "tamrix/base/secret.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::gui::local_radios {

struct BodyResult {
  bool changed = false;
  bool remove = false;
};

BodyResult cat_body(types::TraditionalConfig& entry, std::size_t index, const LocalRadioNames& names,
                    TypedPort& typed_port);
BodyResult rtl_body(types::RtlConfig& entry, std::size_t index);
BodyResult flex_body(types::Flex1500Config& entry, std::size_t index);
BodyResult composite_body(types::CompositeConfig& entry, std::size_t index, std::span<const RoleCandidate> candidates);

// ---- what the rows show ----

// 10 for a network entry; else the model of `radio`, 0 when absent or unknown.
std::size_t cat_model_index(const types::TraditionalConfig& entry);
std::string_view cat_short_label(std::size_t model_index);
std::uint32_t shown_baud(const types::TraditionalConfig& entry);
bool shows_cat_spectrum(const types::TraditionalConfig& entry);
bool shown_cat_spectrum(const types::TraditionalConfig& entry);
std::string_view cw_line_preview(const std::optional<std::string>& line);
// The stored device name, else "(system default)".
std::string_view audio_device_preview(const std::optional<std::string>& device);
// 0 (antenna jack) for an absent or unknown key; quiet, unlike the registry's reader.
std::size_t antenna_index(const std::optional<std::string>& key);
std::string_view antenna_label(std::size_t index);
std::string_view role_preview(const std::optional<std::string>& role, std::span<const RoleCandidate> candidates,
                              bool offers_same_as_tx);
std::string_view follow_label(std::optional<types::SpectrumFollow> follows);

// Messages for stored values that cannot work; none when the value is usable.
std::optional<std::string> baud_problem(const types::TraditionalConfig& entry);
std::optional<std::string> rtl_rate_problem(const types::RtlConfig& entry);
std::optional<std::string> offset_problem(const std::optional<std::int64_t>& offset_hz);

inline constexpr std::int64_t kMaxCompositeOffsetHz = 10'000'000'000;

// ---- controls ----

// The widest a control of the grid's second column gets.
inline constexpr float kControlWidth = 320.0f;
// The two-column grid of an entry body: labels at their width, controls filling the rest.
bool begin_grid();
// Starts a grid row: the label in the first column, the cursor in the second.
void row(std::string_view label);
// A message under a row's control, in the theme's error colour.
void row_problem(const std::optional<std::string>& message);

enum class BlankText { Absent, Kept };
// A one-line field on an optional text; the field's label is `id` ("##…").
bool text_field(std::string_view id, std::optional<std::string>& field, const char* hint, BlankText blank);
bool password_field(std::string_view id, std::optional<Secret>& field);

template <class T>
constexpr ImGuiDataType data_type() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return ImGuiDataType_U16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ImGuiDataType_U32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ImGuiDataType_S32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ImGuiDataType_U64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ImGuiDataType_S64;
  else return ImGuiDataType_Double;
}
bool drag_scalar(std::string_view id, ImGuiDataType type, void* value, float speed, const void* min, const void* max,
                 const char* format);
// A drag on an optional number showing `absent_shows` until the first change, which stores.
template <class T>
bool drag_field(std::string_view id, std::optional<T>& field, T absent_shows, float speed, T min, T max,
                const char* format = nullptr) {
  T v = field.value_or(absent_shows);
  if (!drag_scalar(id, data_type<T>(), &v, speed, &min, &max, format)) return false;
  field = v;
  return true;
}
// A check box without text on an optional switch, ticked as `absent_shows` while absent.
bool check_field(std::string_view id, std::optional<bool>& field, bool absent_shows);

}  // namespace tamrix::gui::local_radios
