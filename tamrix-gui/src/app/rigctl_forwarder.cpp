#include "tamrix/gui/rigctl_forwarder.hpp"

#include "tamrix/base/log.hpp"

namespace tamrix::gui {

namespace {

namespace cmd = types::cmd;

// Only the three CW-text requests go to a local keyer; the rest of the keyer's requests belong
// to the radio.
bool to_local_keyer(const LocalKeyerHandle& keyer, const types::RadioCommand& command) {
  std::optional<LocalKeyerCommand> c;
  if (auto* m = command.get_if<cmd::SendCwMacro>())
    c = keyer_cmd::SendMacro{m->value};
  else if (auto* t = command.get_if<cmd::SendCwText>())
    c = keyer_cmd::SendText{t->value};
  else if (command.is<cmd::AbortCwMacro>())
    c = keyer_cmd::Abort{};
  // A release goes on to the radio; the keyer learns of it, as it still holds its own PTT.
  if (auto* p = command.get_if<cmd::SetPtt>(); p && !p->value && keyer.command_tx.valid())
    (void)keyer.command_tx.try_send(keyer_cmd::PttReleased{});
  if (!c) return false;
  if (keyer.command_tx.valid()) (void)keyer.command_tx.try_send(std::move(*c));
  return true;
}

bool window_shows(const types::RadioCommand& command) {
  return command.is<cmd::SetVolume>() || command.is<cmd::SetKeyerSpeed>();
}

}  // namespace

runtime::Task<void> forward_rigctl_commands(runtime::Receiver<types::RadioCommand> rigctl_rx,
                                            std::shared_ptr<RigctlRadioSlot> rigctl_radio,
                                            std::shared_ptr<RigctlKeyerSlot> rigctl_keyer,
                                            runtime::Sender<types::RadioCommand> to_window) {
  for (;;) {
    auto next = rigctl_rx.recv();
    std::optional<types::RadioCommand> command = co_await std::move(next);
    if (!command) break;

    const std::shared_ptr<const LocalKeyerHandle> keyer = rigctl_keyer ? rigctl_keyer->current() : nullptr;
    if (keyer && to_local_keyer(*keyer, *command)) continue;

    std::optional<RadioTx> radio_tx = rigctl_radio ? rigctl_radio->current() : std::nullopt;
    if (!radio_tx || !radio_tx->commands.valid()) {
      TAMRIX_DEBUG(kAppTarget, "rigctld: no radio connected, dropping {}", *command);
      continue;
    }
    // A release must not wait behind a full queue: the lane carries it at once.
    raise_safety_lane(*radio_tx, *command);
    std::optional<types::RadioCommand> shown;
    if (to_window.valid() && window_shows(*command)) shown = *command;
    auto sending = radio_tx->commands.send(std::move(*command));
    auto sent = co_await std::move(sending);
    if (!sent)
      TAMRIX_WARN(kAppTarget, "rigctld forwarder: send failed: {}", "channel closed");
    else if (shown)
      (void)to_window.try_send(std::move(*shown));
  }
}

}  // namespace tamrix::gui
