#pragma once
// The one task that hands rigctld's requests to whatever radio is current, or the three CW-text
// requests to a remote session's local keyer. Sessions come and go underneath it through the
// two slots.
#include <cstddef>
#include <memory>

#include "tamrix/gui/radio_status.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command_fwd.hpp"

namespace tamrix::gui {

inline constexpr std::size_t kRigctlRequestQueue = 64;

// Forwards in arrival order, waiting for room in the radio's queue; ends when every sender of
// `rigctl_rx` is gone. A volume or keyer speed the radio took also goes to `to_window`, which
// has no other way of learning it.
runtime::Task<void> forward_rigctl_commands(runtime::Receiver<types::RadioCommand> rigctl_rx,
                                            std::shared_ptr<RigctlRadioSlot> rigctl_radio,
                                            std::shared_ptr<RigctlKeyerSlot> rigctl_keyer,
                                            runtime::Sender<types::RadioCommand> to_window = {});

}  // namespace tamrix::gui
