#pragma once
// The capability lists that several model descriptors share; one object each, so that equal
// lists are one list.
#include <array>
#include <cstdint>

#include "tamrix/cat/types.hpp"

namespace tamrix::cat::models::lists {

inline constexpr std::array kAllModes{types::Mode::LSB, types::Mode::USB,  types::Mode::CWL,  types::Mode::CWU,
                                      types::Mode::AM,  types::Mode::FM,   types::Mode::DIGU, types::Mode::DIGL};
inline constexpr std::array kAllLevels{CatLevel::AfGain, CatLevel::RfGain, CatLevel::Squelch, CatLevel::TxPower,
                                       CatLevel::Monitor};
inline constexpr std::array kAllMeters{CatMeter::Signal, CatMeter::Power, CatMeter::Swr, CatMeter::Alc};
inline constexpr std::array kAllFunctions{CatFunction::Preamp, CatFunction::NoiseBlanker, CatFunction::NoiseReduction,
                                          CatFunction::Compressor, CatFunction::Vox};

}  // namespace tamrix::cat::models::lists
