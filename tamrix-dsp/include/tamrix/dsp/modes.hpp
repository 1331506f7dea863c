#pragma once
// The shared enumerations as the chains use them.
#include <cstdint>

#include "tamrix/types/enums.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::dsp {

using types::AgcMode;
using types::Deemphasis;
using types::Mode;
using types::NrMode;

}  // namespace tamrix::dsp
