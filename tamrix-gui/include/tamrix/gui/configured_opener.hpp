#pragma once
// The local device session's opener for the radios configured on this computer.
#include <memory>

#include "tamrix/open/open.hpp"
#include "tamrix/gui/sessions.hpp"

namespace tamrix::gui {

// Opens through open_configured_radio with an empty host list and the session's taps; the
// context's defaults are the product's.
std::shared_ptr<LocalRadioOpener> configured_radio_opener(open::OpenContext context = {});

// The session's view of an opened radio.
LocalRadioHandle local_radio_handle(open::OpenedRadio opened);

}  // namespace tamrix::gui
