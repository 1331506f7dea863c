#pragma once
// The local device session's opener for the radios configured on this computer.
#include <memory>

#include "tamrix/devices/open.hpp"
#include "tamrix/gui/sessions.hpp"

namespace tamrix::gui {

// Opens through open_configured_radio with an empty host list and the session's taps; the
// context's defaults are the product's.
std::shared_ptr<LocalRadioOpener> configured_radio_opener(devices::OpenContext context = {});

// The session's view of an opened radio.
LocalRadioHandle local_radio_handle(devices::OpenedRadio opened);

}  // namespace tamrix::gui
