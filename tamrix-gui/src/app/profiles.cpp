/*
 * Passes the profile actions on to the settings and keeps the rigctl server matching them. The
 * wanted endpoint is compared with the one running and the one last refused, and the server is
 * touched only when they differ, so update_rigctl_server can be called again and again. The texts
 * for the settings form are made afterwards from the resulting record.
 */
#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"

namespace tamrix::gui {

namespace {
constexpr const char* kTarget = "tamrix_gui::app";
}  // namespace

void App::save_as_profile(std::string_view name) {
  // When the save is turned down, the typed name stays in the field.
  if (settings.save_as_profile(name)) settings_form.profile_name_text.clear();
}

void App::switch_profile(std::string_view name) { settings.switch_profile(name); }

void App::delete_profile(std::string_view name) { settings.delete_profile(name); }

void App::reset_settings() { settings.reset_to_defaults(); }

Result<void, rigctl::ListenError> App::start_rigctl_server(const RigctlEndpoint& at) {
  RigctlListen listen;
  listen.address = at.address;
  listen.port = at.port;
  // Captures the slot and not a sender, so each call asks for the radio connected at that moment,
  // across any change of session.
  listen.radio_open = [slot = rigctl.radio] {
    const std::optional<RadioTx> tx = slot->current();
    return tx && tx->commands.valid();
  };
  auto started = services.rigctl->start(runtime, rigctl.requests, rigctl.rig_state, listen);
  // A failure leaves the record as it was; the caller has already emptied it.
  if (!started) return Err(std::move(started).error());
  rigctl.server = std::move(started).value();
  rigctl.running = at;
  return {};
}

std::string rigctl_status_text(const RigctlRecord& rigctl, bool enabled) {
  if (!enabled) return {};
  if (rigctl.server && rigctl.running) {
    // The address reported by the server is preferred; if it is empty, the requested address and
    // port are shown.
    const std::string& bound = rigctl.server->bound;
    return fmt::format("Listening on {}", bound.empty() ? fmt::format("{}:{}", rigctl.running->address, rigctl.running->port) : bound);
  }
  if (rigctl.refused) return fmt::format("Not listening: {}", rigctl.refused_reason);
  return "Not listening";
}

void App::update_rigctl_server() {
  bring_rigctl_in_line();
  // What the CAT Control section shows in the next frame.
  settings_form.rigctl_status = rigctl_status_text(rigctl, settings.rigctl_enabled);
  settings_form.rigctl_listening = rigctl.server.has_value();
}

void App::bring_rigctl_in_line() {
  if (!settings.rigctl_enabled) {
    // Forgetting the refusal lets the user switch the server off and on again to retry the same
    // endpoint.
    rigctl.refused.reset();
    if (!rigctl.server) return;
    rigctl.server->abort();
    rigctl.server.reset();
    rigctl.running.reset();
    TAMRIX_INFO(kTarget, "rigctld server stopped");
    persist_settings();
    return;
  }
  // A text that is not a port leaves a running server as it is.
  const auto port = viewmodel::parse_rigctl_port_text(settings.rigctl_port_text);
  if (!port) return;
  const RigctlEndpoint at{*port, settings.rigctl_listen_address};
  if (rigctl.server && rigctl.running == at) return;
  // A refused endpoint isn't tried again on each call, which would repeat the notice and the log
  // line. If port 5000 was refused, typing 5001 makes the endpoints differ and leads to a new
  // attempt.
  if (rigctl.refused == at) return;
  // Read before the reset below, because a failed start must still save the settings if it cost a
  // running server.
  const bool was_running = rigctl.server.has_value();
  if (rigctl.server) rigctl.server->abort();
  rigctl.server.reset();
  rigctl.running.reset();
  auto started = start_rigctl_server(at);
  if (!started) {
    rigctl.refused = at;
    rigctl.refused_reason = started.error().message();
    // Once in the status line; the CAT Control section keeps saying it.
    session.status_notice = fmt::format("rigctld server not started: {}", rigctl.refused_reason);
    TAMRIX_WARN(kTarget, "rigctld server not started on port {}: {}", *port, rigctl.refused_reason);
    if (was_running) persist_settings();
    return;
  }
  rigctl.refused.reset();
  rigctl.refused_reason.clear();
  TAMRIX_INFO(kTarget, "rigctld server (re)started on port {}", *port);
  persist_settings();
}

}  // namespace tamrix::gui
