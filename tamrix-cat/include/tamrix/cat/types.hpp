#pragma once
// The identifiers and records every CAT driver shares.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::cat {

enum class Vfo : std::uint8_t { A = 0, B = 1 };
std::string_view to_string(Vfo v) noexcept;  // "A" or "B"

// The operating mode as drivers see it. The data flag travels beside it (ModeAndData) and
// means something for Lsb and Usb only. Other carries the radio's raw mode code.
struct CatMode {
  enum Kind : std::uint8_t { Lsb = 0, Usb = 1, Am = 2, Fm = 3, Cw = 4, CwR = 5, Other = 6 };

  constexpr CatMode(Kind k = Usb) noexcept : kind(k) {}
  static constexpr CatMode other(std::uint8_t code) noexcept {
    CatMode m(Other);
    m.raw = code;
    return m;
  }

  Kind kind;
  std::uint8_t raw = 0;  // Other only

  friend constexpr bool operator==(CatMode a, CatMode b) noexcept {
    return a.kind == b.kind && (a.kind != Other || a.raw == b.raw);
  }
};

struct ModeAndData {
  CatMode mode;
  bool data = false;
  friend constexpr bool operator==(ModeAndData a, ModeAndData b) noexcept { return a.mode == b.mode && a.data == b.data; }
};

// The shared mode numbering: Lsb → LSB (DIGL with data), Usb → USB (DIGU), Am → AM, Fm → FM,
// Cw → CWU, CwR → CWL, Other → USB.
types::Mode to_shared_mode(CatMode mode, bool data) noexcept;

enum class CatLevel : std::uint8_t { AfGain = 0, RfGain = 1, Squelch = 2, TxPower = 3, Monitor = 4 };
enum class CatMeter : std::uint8_t { Signal = 0, Power = 1, Swr = 2, Alc = 3 };
// Values: 0 off, 1 on; Preamp may also be 2 on radios with two steps.
enum class CatFunction : std::uint8_t { Preamp = 0, NoiseBlanker = 1, NoiseReduction = 2, Compressor = 3, Vox = 4 };
enum class CwKeyLine : std::uint8_t { Dtr = 0, Rts = 1 };
std::string_view to_string(CwKeyLine l) noexcept;  // "dtr" or "rts"

// One sweep of a radio's band scope.
struct ScopeLine {
  static constexpr std::size_t kMaxPoints = 2048;
  std::vector<std::uint8_t> amplitudes;  // [size: <= kMaxPoints], one per point across the span
  std::uint64_t center_hz = 0;
  std::uint64_t span_hz = 0;  // full width
  std::uint8_t receiver = 0;  // 0 main, 1 sub
  std::uint8_t max_amplitude = 0;  // the value that stands for full scale

  // What an amplitude is divided by: max_amplitude, 0 read as 1.
  std::uint8_t full_scale() const noexcept { return max_amplitude == 0 ? 1 : max_amplitude; }
  bool operator==(const ScopeLine&) const = default;
};

// An unsolicited report from a radio.
struct CatEvent {
  struct Frequency {
    std::uint64_t hz = 0;
    bool operator==(const Frequency&) const = default;
  };
  struct Mode {
    CatMode mode;
    bool data = false;
    bool operator==(const Mode&) const = default;
  };
  struct Ptt {
    bool transmitting = false;
    bool operator==(const Ptt&) const = default;
  };
  struct Scope {
    ScopeLine line;
    bool operator==(const Scope&) const = default;
  };
  std::variant<Frequency, Mode, Ptt, Scope> value;
  bool operator==(const CatEvent&) const = default;
};

// Each driver's event broadcast holds this many events; a slower receiver is told how many it
// missed.
inline constexpr std::size_t kCatEventCapacity = 64;

// The audio link of a networked radio.
struct IcomNetAudio {
  static constexpr std::size_t kQueueCapacity = 64;
  runtime::Receiver<std::vector<float>> rx;  // receive blocks, -1.0 … +1.0, one per packet
  runtime::Sender<std::vector<float>> tx;    // transmit blocks, any length
  std::uint32_t sample_rate = 48000;
  std::uint16_t rx_channels = 1;
  std::uint16_t tx_channels = 1;
};

// The stream's side of an IcomNetAudio: where received blocks go, where transmit blocks come from.
struct IcomNetAudioStreamEnds {
  runtime::Sender<std::vector<float>> rx;
  runtime::Receiver<std::vector<float>> tx;
};
std::pair<IcomNetAudio, IcomNetAudioStreamEnds> make_icom_net_audio();

}  // namespace tamrix::cat
