/*
 * Converts the shared enumerations by carrying each number over unchanged, without a table or
 * check, so both sides must keep equal codes.
 */
#pragma once
// The shared enumerations as the full-precision stages number them (the same codes).
#include <cstdint>

#include "tamrix/dsp/agc.hpp"
#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/nr_mode.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::radio {

// Narrows to eight bits on the way: code 4 stays 4, but 256 would become 0.
template <class To, class From>
constexpr To by_code(From v) noexcept {
  return static_cast<To>(static_cast<std::uint8_t>(v));
}
constexpr std::uint8_t dsp_mode(types::Mode m) noexcept { return static_cast<std::uint8_t>(m); }
constexpr dsp::AgcMode dsp_agc_mode(types::AgcMode m) noexcept { return by_code<dsp::AgcMode>(m); }
constexpr dsp::NrMode dsp_nr_mode(types::NrMode m) noexcept { return by_code<dsp::NrMode>(m); }
constexpr dsp::Deemphasis dsp_deemphasis(types::Deemphasis d) noexcept { return by_code<dsp::Deemphasis>(d); }

}  // namespace tamrix::radio
