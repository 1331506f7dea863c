/*
 * Defaults RadioEvent's construction, copying, moving and destruction out of line, so they are
 * compiled here once.
 */
#include "tamrix/radio/event.hpp"

namespace tamrix::radio {

RadioEvent::RadioEvent() = default;
RadioEvent::RadioEvent(const RadioEvent&) = default;
RadioEvent::RadioEvent(RadioEvent&&) noexcept = default;
RadioEvent& RadioEvent::operator=(const RadioEvent&) = default;
RadioEvent& RadioEvent::operator=(RadioEvent&&) noexcept = default;
RadioEvent::~RadioEvent() = default;

}  // namespace tamrix::radio
