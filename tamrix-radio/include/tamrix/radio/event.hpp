#pragma once
// What a radio reports to the window over its event queue. Keep the order: the variant index
// is the event's number.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tamrix/base/variant.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/protocol1_types.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/meter.hpp"
#include "tamrix/types/radio_reports.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

// The one-byte flags of the capability record, declared in record order (bytes 4 to 15).
struct CapabilityFlags {
  static constexpr std::size_t kCount = 12;
  bool has_split = false;
  bool has_vfo_b = false;
  bool has_rit = false;
  bool has_xit = false;
  bool has_dual_watch = false;
  bool has_tx_audio_gain = false;  // transmit audio through a sound-card input with a makeup gain
  bool has_rf_gain = false;        // a settable receive gain (an LNA on HPSDR boards)
  bool has_attenuator = false;
  bool has_coupler = false;    // forward power measured at a directional coupler
  bool has_reflected = false;  // reflected power and SWR reported
  bool has_squelch = false;
  bool squelch_in_data_modes = false;

  // The flags as the record's bytes 4 to 15 carry them.
  constexpr std::array<bool, kCount> in_record_order() const noexcept {
    return {has_split,   has_vfo_b,         has_rit,     has_xit,       has_dual_watch, has_tx_audio_gain,
            has_rf_gain, has_attenuator,    has_coupler, has_reflected, has_squelch,    squelch_in_data_modes};
  }
  static constexpr CapabilityFlags from_record_order(const std::array<bool, kCount>& b) noexcept {
    return {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]};
  }
  friend bool operator==(const CapabilityFlags&, const CapabilityFlags&) = default;
};

// What a radio supports; a link may adjust it before it is sent.
struct Capabilities {
  std::uint16_t mode_mask = 0;  // bit k: mode k can be used
  std::int8_t lna_gain_min_db = 0;
  std::int8_t lna_gain_max_db = 0;
  CapabilityFlags flags;
  // VFO B can be made the receiving VFO. Not in the link record: a remote radio is taken to.
  bool selects_vfo_b = true;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

namespace ev {
// The events named from types::report are the ones a remote link reports the same way.
struct Connected { protocol::DiscoveredDevice device; };
struct Disconnected {};
using types::report::Ptt;
using types::report::Tune;
struct TunePower { std::uint8_t percent = 0; };
struct RfGain { std::uint8_t percent = 0; };
using types::report::SquelchLevel;
using types::report::RxFrequency;
using types::report::RxMode;
using types::report::RxFilter;
using types::report::RxMeter;
using types::report::TxMeters;
using types::report::DspLoad;
struct LinkStatus { protocol::Protocol1Status status; };
struct DspProfileChanged { types::DspProfile profile; };
struct SampleRateChanged { std::uint32_t hz = 0; };
struct VfoChanged { VfoState vfo; };
using types::report::RxState;
using types::report::TxState;
struct Reconnecting { std::uint32_t attempt = 0; double wait_s = 0.0; };
// The radio as it was found again: it may answer at another address now.
struct Reconnected { protocol::DiscoveredDevice device; };
struct CwKey { bool down = false; };
// Whether an input reached us from this computer; only such input may drive the key bindings.
enum class InputOrigin : std::uint8_t { Remote, Local };
// A MIDI message of the keyer's inputs for the key bindings. Remote until the window's
// forwarder of a session on this computer marks it local.
struct KeymapInput { std::uint8_t kind = 0; std::uint32_t value = 0; InputOrigin origin = InputOrigin::Remote; };
using types::report::SwrTrip;
struct MicCaptured { std::vector<float> samples; std::uint32_t sample_rate = 48'000; };
struct TxLoopStatus { float length_s = 0; float capacity_s = 0; bool recording = false; bool playing = false; };
struct TxLoopRecorded { std::vector<float> samples; std::uint32_t sample_rate = 48'000; };
struct IqCalibration { float re = 0; float im = 0; };
struct Capabilities { radio::Capabilities caps; };
struct ModelRecords { std::vector<std::vector<std::uint8_t>> records; };
using types::report::SampleRates;
using types::report::RxOnlyBands;
using types::report::SessionValues;
struct StatusText { std::string text; };
}  // namespace ev

using RadioEventBase =
    std::variant<ev::Connected, ev::Disconnected, ev::Ptt, ev::Tune, ev::TunePower, ev::RfGain, ev::SquelchLevel,
                 ev::RxFrequency, ev::RxMode, ev::RxFilter, ev::RxMeter, ev::TxMeters, ev::DspLoad, ev::LinkStatus,
                 ev::DspProfileChanged, ev::SampleRateChanged, ev::VfoChanged, ev::RxState, ev::TxState,
                 ev::Reconnecting, ev::Reconnected, ev::CwKey, ev::KeymapInput, ev::SwrTrip, ev::MicCaptured,
                 ev::TxLoopStatus, ev::TxLoopRecorded, ev::IqCalibration, ev::Capabilities, ev::ModelRecords,
                 ev::SampleRates, ev::RxOnlyBands, ev::StatusText, ev::SessionValues>;

struct RadioEvent : RadioEventBase {
  // Defined once, in event.cpp: a copy or move of the 34-way variant is costly to instantiate.
  RadioEvent();
  RadioEvent(const RadioEvent&);
  RadioEvent(RadioEvent&&) noexcept;
  RadioEvent& operator=(const RadioEvent&);
  RadioEvent& operator=(RadioEvent&&) noexcept;
  ~RadioEvent();
  // An event from one of its alternatives, by exact type.
  template <class Alt, class A = std::remove_cvref_t<Alt>>
    requires is_alternative_v<A, RadioEventBase>
  RadioEvent(Alt&& alt) noexcept(std::is_nothrow_constructible_v<A, Alt&&>)
      : RadioEventBase(std::in_place_type<A>, std::forward<Alt>(alt)) {}
  template <std::size_t I, class... Args>
  explicit RadioEvent(std::in_place_index_t<I> i, Args&&... args) : RadioEventBase(i, std::forward<Args>(args)...) {}
  template <class A, class... Args>
  explicit RadioEvent(std::in_place_type_t<A> t, Args&&... args) : RadioEventBase(t, std::forward<Args>(args)...) {}
  static constexpr std::size_t kVariantCount = 34;

  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(static_cast<const RadioEventBase*>(this));
  }
  template <class Alt>
  bool is() const noexcept {
    return std::holds_alternative<Alt>(static_cast<const RadioEventBase&>(*this));
  }
};
static_assert(std::variant_size_v<RadioEventBase> == RadioEvent::kVariantCount);

}  // namespace tamrix::radio
