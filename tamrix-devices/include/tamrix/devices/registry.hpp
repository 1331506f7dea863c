#pragma once
// The device registry: the radios configured on this computer in the form the opening code
// needs, in four process-wide lists (CAT, RTL-SDR, FLEX-1500, composite).
//
//   auto messages = build_device_registry(settings.radios);   // one text per rejected composite
//   auto cats = DeviceRegistry::global().cat_entries();        // a copy of the whole list
//   auto one = DeviceRegistry::global().cat_entry(2);          // a copy of one entry, or none
//
// Each list has its own read-write lock, held only to copy or to swap the list; no two of them
// are ever held at once, so a reader may see the new lists of earlier kinds beside the old lists
// of later kinds while a build runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/devices/persist.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::devices {

using types::default_rx_only_bands;
using SpectrumFollows = types::SpectrumFollow;

// One validated composite radio.
struct CompositeEntry {
  std::string control_id;           // derived id of the radio that steers the composite
  std::optional<std::string> name;  // trimmed
  ChildRadio tx;
  ChildRadio rx_audio;
  ChildRadio spectrum;
  std::int64_t rx_offset_hz = 0;
  double rx_cal_ppm = 0.0;
  std::int64_t spectrum_offset_hz = 0;
  double spectrum_cal_ppm = 0.0;
  SpectrumFollows spectrum_follows = SpectrumFollows::Rx;
  std::uint64_t pre_tx_delay_ms = 0;
  std::uint64_t hang_ms = 0;
  bool rx_mute_on_tx = true;
  bool spectrum_freeze_on_tx = true;
  friend bool operator==(const CompositeEntry&, const CompositeEntry&) = default;
};

using types::RoleFlags;

// One distinct radio of a composite about to be opened.
struct CompositeMember {
  ChildRadio child;
  RoleFlags roles;
  friend bool operator==(const CompositeMember&, const CompositeMember&) = default;
};

// What a CAT entry hands to the traditional radio.
struct CatOpenParams {
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<std::string> iq_source;
  std::optional<std::string> cw_key_port;
  std::optional<std::string> serial_port;  // none for a network entry
  std::chrono::seconds power_on_timeout{0};  // zero when unset
  double tx_audio_gain_db = 0.0;
  double rx_audio_gain_db = 0.0;
  bool force_data_mode = false;
  bool cat_spectrum = false;
  bool rf_gain_poll = true;
  bool power_on_connect = false;
  bool power_off_disconnect = false;
  std::optional<cat::CwKeyLine> cw_key_line;  // none: no serial keying
  // The stored hook commands, carried as texts only: nothing runs them.
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;
  friend bool operator==(const CatOpenParams&, const CatOpenParams&) = default;
};

class DeviceRegistry {
 public:
  // The process-wide registry, empty until the first build.
  static DeviceRegistry& global();

  DeviceRegistry() = default;
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  std::vector<CatRadioEntry> cat_entries() const { return cat_.copy(); }
  std::vector<RtlRadioEntry> rtl_entries() const { return rtl_.copy(); }
  std::vector<Flex1500Entry> flex1500_entries() const { return flex_.copy(); }
  std::vector<CompositeEntry> composite_entries() const { return composite_.copy(); }
  // One entry by position, none past the end.
  std::optional<CatRadioEntry> cat_entry(std::size_t index) const { return cat_.at(index); }
  std::optional<RtlRadioEntry> rtl_entry(std::size_t index) const { return rtl_.at(index); }
  std::optional<Flex1500Entry> flex1500_entry(std::size_t index) const { return flex_.at(index); }
  std::optional<CompositeEntry> composite_entry(std::size_t index) const { return composite_.at(index); }

  // Swaps in new lists, one lock at a time, in the order CAT, RTL-SDR, FLEX-1500, composite.
  void replace(std::vector<CatRadioEntry> cat, std::vector<RtlRadioEntry> rtl, std::vector<Flex1500Entry> flex,
               std::vector<CompositeEntry> composite);

 private:
  template <class T>
  class List {
   public:
    std::vector<T> copy() const {
      std::shared_lock lock(m_);
      return items_;
    }
    std::optional<T> at(std::size_t i) const {
      std::shared_lock lock(m_);
      if (i >= items_.size()) return std::nullopt;
      return items_[i];
    }
    void swap_in(std::vector<T>& items) {
      std::unique_lock lock(m_);
      items_.swap(items);
    }

   private:
    mutable std::shared_mutex m_;
    std::vector<T> items_;
  };

  List<CatRadioEntry> cat_;
  List<RtlRadioEntry> rtl_;
  List<Flex1500Entry> flex_;
  List<CompositeEntry> composite_;
};

// Builds all four lists from `set` and replaces `registry`'s lists with them. Returns one
// message per rejected composite, in configuration order; they are not logged.
std::vector<std::string> build_device_registry(const types::RadioSet& set,
                                               DeviceRegistry& registry = DeviceRegistry::global());

// The trimmed name, else "<model label> [<last part of the port>]".
std::string display_name_with_detail(const CatRadioEntry& entry);
// The trimmed name, else "RTL-SDR #<device index>".
std::string rtl_display_name(const RtlRadioEntry& entry);
// The trimmed name, else "<tx child> + <spectrum child>".
std::string composite_display_name(const CompositeEntry& entry);
CatOpenParams cat_open_params(const CatRadioEntry& entry);

// Adds `child` with its roles to `members`, or ORs them into the member of the same derived id
// (which keeps its own ChildRadio). The control flag is whether the child's id is `control_id`.
void add_composite_child_role(std::vector<CompositeMember>& members, const ChildRadio& child,
                              std::string_view control_id, bool tx, bool rx_audio, bool spectrum);

}  // namespace tamrix::devices

namespace tamrix::json {
template <>
struct Codec<devices::CatOpenParams> {
  static void debug(DebugWriter& d, const devices::CatOpenParams& v);
};
}  // namespace tamrix::json
TAMRIX_DEBUG_FORMATTER(tamrix::devices::CatOpenParams);
