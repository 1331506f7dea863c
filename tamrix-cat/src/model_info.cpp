#include "tamrix/cat/model_info.hpp"

#include <array>

namespace tamrix::cat::models {
namespace {

using types::Mode;
using L = CatLevel;
using M = CatMeter;
using F = CatFunction;

constexpr std::array kAllModes{Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM, Mode::DIGU, Mode::DIGL};
constexpr std::array kNoDataModes{Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM};

constexpr std::array kAllLevels{L::AfGain, L::RfGain, L::Squelch, L::TxPower, L::Monitor};
constexpr std::array kLevelsNoMonitor{L::AfGain, L::RfGain, L::Squelch, L::TxPower};
constexpr std::array kGainLevels{L::AfGain, L::RfGain};
constexpr std::array kG90Levels{L::AfGain, L::Squelch, L::TxPower};

constexpr std::array kAllMeters{M::Signal, M::Power, M::Swr, M::Alc};
constexpr std::array kSignalMeter{M::Signal};
constexpr std::array kG90Meters{M::Signal, M::Power, M::Swr};

constexpr std::array kAllFunctions{F::Preamp, F::NoiseBlanker, F::NoiseReduction, F::Compressor, F::Vox};
constexpr std::array kVox{F::Vox};
constexpr std::array kG90Functions{F::Preamp, F::NoiseBlanker, F::Compressor};
constexpr std::array kX6100Settable{F::Preamp, F::NoiseBlanker, F::NoiseReduction};

constexpr std::array<std::uint32_t, 8> kIcomSpans{5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};

// Flags in field order: vfo_b, transmit, tracks_vfo, rit, xit, filter_bw, power, reports_freq,
// scope, iq_mode, iq_follows_pitch.
struct Flags {
  bool v[11];
};
constexpr Flags kYaesuFlags{{1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}};
constexpr Flags kQmxFlags{{1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1}};
constexpr Flags kFx4crFlags{{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr Flags kG90Flags{{1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0}};
// read_vfo is the driver's memory, not the radio's answer: the console selects A as it connects.
constexpr Flags kX6100Flags{{1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0}};
constexpr Flags kIcomFlags{{1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}};

constexpr ModelInfo make(std::string_view name, std::span<const Mode> modes, std::span<const L> readable,
                         std::span<const L> settable, std::span<const M> meters, std::span<const F> rfun,
                         std::span<const F> sfun, std::span<const std::uint32_t> spans, std::uint32_t iq_offset,
                         const Flags& f) {
  return ModelInfo{name, modes, readable, settable, meters, rfun, sfun, spans, iq_offset,
                   f.v[0], f.v[1], f.v[2], f.v[3], f.v[4], f.v[5], f.v[6], f.v[7], f.v[8], f.v[9], f.v[10]};
}

}  // namespace

constinit const ModelInfo ft991a = make("Yaesu FT-991A", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions,
                              kAllFunctions, {}, 0, kYaesuFlags);
constinit const ModelInfo ftdx10 = make("Yaesu FTDX10", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions,
                              kAllFunctions, {}, 0, kYaesuFlags);
constinit const ModelInfo ftdx3000 = make("Yaesu FTDX3000", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions,
                                kAllFunctions, {}, 0, kYaesuFlags);
constinit const ModelInfo qmx = make("QRP Labs QMX+", kAllModes, kGainLevels, kGainLevels, kAllMeters, kVox, kVox, {}, 12000,
                           kQmxFlags);
constinit const ModelInfo fx4cr_stock = make("FX-4CR (stock)", kNoDataModes, kLevelsNoMonitor, kLevelsNoMonitor, kSignalMeter,
                                   {}, {}, {}, 0, kFx4crFlags);
constinit const ModelInfo fx4cr_v2 = make("FX-4CR (custom v2)", kNoDataModes, kLevelsNoMonitor, kLevelsNoMonitor, kSignalMeter,
                                {}, {}, {}, 0, kFx4crFlags);
constinit const ModelInfo xiegu_g90 = make("Xiegu G90", kAllModes, kG90Levels, kG90Levels, kG90Meters, kG90Functions,
                                 kG90Functions, {}, 0, kG90Flags);
constinit const ModelInfo xiegu_x6100 = make("Xiegu X6100", kAllModes, kAllLevels, kLevelsNoMonitor, kAllMeters, kAllFunctions,
                                   kX6100Settable, {}, 0, kX6100Flags);
constinit const ModelInfo ic705 = make("Icom IC-705", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions, kAllFunctions,
                             kIcomSpans, 0, kIcomFlags);
constinit const ModelInfo ic7300 = make("Icom IC-7300", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions,
                              kAllFunctions, kIcomSpans, 0, kIcomFlags);
constinit const ModelInfo icom_lan = make("Icom (LAN/WLAN)", kAllModes, kAllLevels, kAllLevels, kAllMeters, kAllFunctions,
                                kAllFunctions, kIcomSpans, 0, kIcomFlags);

std::span<const ModelInfo* const> all() {
  static const std::array<const ModelInfo*, 11> list{&ft991a,      &ftdx10,    &ftdx3000, &qmx,
                                                     &fx4cr_stock, &fx4cr_v2,  &xiegu_g90, &xiegu_x6100,
                                                     &ic705,       &ic7300,    &icom_lan};
  return list;
}

}  // namespace tamrix::cat::models
