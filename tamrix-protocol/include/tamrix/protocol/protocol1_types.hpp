#pragma once
// The values that cross between the radio actor and a protocol-1 link: commands, status
// records, the transmit IQ ring and the settings that connect reads once.
#include <fmt/format.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/base/spsc_ring.hpp"

namespace tamrix::protocol {

using Iq = std::complex<double>;

struct Protocol1Command {
  struct SetRxFrequency {
    std::uint64_t index;
    std::uint32_t hz;
  };
  struct SetTxFrequency {
    std::uint32_t hz;
  };
  struct SetSampleRate {
    std::uint32_t hz;
  };
  struct SetNddc {
    std::uint8_t count;
  };
  struct SetDrive {
    std::uint8_t level;
  };
  struct SetPtt {
    bool on;
  };
  struct SetCwMode {
    bool on;
  };
  struct SetAttenuation {
    std::uint8_t db;
  };
  struct SetLnaGain {
    std::uint8_t gain;
  };
  struct Stop {};

  using Variant = std::variant<SetRxFrequency, SetTxFrequency, SetSampleRate, SetNddc, SetDrive, SetPtt, SetCwMode,
                               SetAttenuation, SetLnaGain, Stop>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  Protocol1Command(T t) : v(std::move(t)) {}
  Protocol1Command() : v(Stop{}) {}
};

// One status cycle of the radio, raw readings (all zero until decoded).
struct Protocol1Status {
  std::uint16_t forward_power = 0;
  std::uint16_t reverse_power = 0;
  std::uint16_t exciter_power = 0;
  std::uint16_t ain3 = 0;
  std::uint16_t ain4 = 0;
  std::uint8_t adc_overload = 0;
  bool ptt = false;

  friend bool operator==(const Protocol1Status&, const Protocol1Status&) = default;
};

inline constexpr std::size_t kTxRingCapacity = 262'144;

// The radio actor's end of the transmit ring: it pushes, the link pops while MOX is set.
class TxIqProducer {
 public:
  TxIqProducer() = default;
  explicit TxIqProducer(std::shared_ptr<SpscRing<Iq>> ring) : ring_(std::move(ring)) {}

  explicit operator bool() const noexcept { return ring_ != nullptr; }
  std::size_t push(std::span<const Iq> samples) noexcept { return ring_ ? ring_->push_bulk(samples) : 0; }
  std::size_t free_space() const noexcept { return ring_ ? ring_->free_space() : 0; }
  std::size_t capacity() const noexcept { return ring_ ? ring_->capacity() : 0; }

 private:
  std::shared_ptr<SpscRing<Iq>> ring_;
};

// What connect reads once from the radio record.
struct LinkSettings {
  std::uint32_t sample_rate = 48000;
  std::vector<std::int64_t> rx_frequencies;  // receiver 0 first (Hz)
  std::int64_t frequency_offset = 0;         // added to every frequency (Hz)
  std::int64_t tx_frequency = 7074000;
  std::uint8_t drive = 128;
};

}  // namespace tamrix::protocol
