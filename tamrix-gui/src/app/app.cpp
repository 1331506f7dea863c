#include "tamrix/gui/app.hpp"
#include "tamrix/gui/remote_frame.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <bit>
#include <cstdio>
#include <thread>

#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/registry.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/gui/rigctl_forwarder.hpp"
#include "tamrix/rigctl/server.hpp"
#include "tamrix/gui/spectrum_panels.hpp"
#include "tamrix/keyer/inputs.hpp"
#include "tamrix/keyer/midi.hpp"
#include "tamrix/runtime/owner_thread.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/base/text.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kTarget = "tamrix_gui::app";

std::vector<std::pair<std::string, bool>> name_and_default(const std::vector<audio::AudioDeviceInfo>& devices) {
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(devices.size());
  for (const audio::AudioDeviceInfo& d : devices) out.emplace_back(d.name, d.is_default);
  return out;
}

// Odd, so never zero; differs between windows started in the same nanosecond by the stack.
std::uint64_t draw_emitter_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t nanos =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  int local = 0;
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local));
  return ((nanos ^ std::rotl(address, 17)) * 0x9E3779B97F4A7C15ull) | 1ull;
}

void fill_defaults(AppServices& s) {
  if (!s.start_runtime) {
    s.start_runtime = [] { return runtime::start_runtime_thread(); };
    s.stop_runtime_at_close = true;
  }
  if (s.settings_path.empty()) s.settings_path = settings_path();
  if (s.recordings_folder.empty()) s.recordings_folder = recordings_folder();
  if (!s.output_devices) s.output_devices = [] { return audio::list_output_devices(); };
  if (!s.input_devices) s.input_devices = [] { return audio::list_input_devices(); };
  if (!s.serial_ports) s.serial_ports = [] { return keyer::list_serial_ports(); };
  if (!s.midi_inputs) s.midi_inputs = [] { return keyer::list_midi_inputs(); };
  if (!s.build_registry) s.build_registry = [](const types::RadioSet& set) { return devices::build_device_registry(set); };
  if (!s.rigctl) s.rigctl = rigctl_server_service();
  if (!s.remote) s.remote = proxy_remote_service(s.broker_root_certificates);
  if (!s.local_opener) s.local_opener = product_local_radio_opener();
}

AppServices with_defaults(AppServices s) {
  fill_defaults(s);
  return s;
}

class UnavailableRigctl final : public RigctlService {
 public:
  Result<RigctlServerHandle, rigctl::ListenError> start(const runtime::RuntimeHandle&, runtime::Sender<types::RadioCommand>,
                                                        std::shared_ptr<rigctl::SharedSnapshot>, const RigctlListen&) override {
    return Err(rigctl::ListenError::other(kRigctlUnavailable));
  }
};

class UnavailableRemote final : public RemoteService {
 public:
  bool available() const override { return false; }
  bool start_proxy_session(const runtime::RuntimeHandle&, const RemoteTarget&, std::function<void(std::uint8_t)>) override {
    TAMRIX_ERROR(kTarget, "{}", kRemoteUnavailable);
    return false;
  }
  runtime::Task<void> list_proxies(std::string, Secret, ui::RepaintHandle gui, runtime::Sender<ProxyListResult> result) override {
    ProxyListResult r = Err(proxy_client::BrokerError::refused(kRemoteUnavailable));
    (void)result.try_send(std::move(r));
    gui.request_repaint();
    co_return;
  }
};

class RigctlServerService final : public RigctlService {
 public:
  Result<RigctlServerHandle, rigctl::ListenError> start(const runtime::RuntimeHandle& rt,
                                                runtime::Sender<types::RadioCommand> requests,
                                                std::shared_ptr<rigctl::SharedSnapshot> snapshot,
                                                const RigctlListen& listen) override {
    rigctl::ServerOptions options;
    options.address = listen.address;
    options.port = listen.port;
    options.radio_open = listen.radio_open;
    auto started = rigctl::RigctlServer::start(rt, std::move(options), std::move(snapshot), std::move(requests));
    if (!started) return Err(std::move(started).error());
    auto server = std::make_shared<rigctl::StartedServer>(std::move(started).value());
    RigctlServerHandle h;
    h.task = server->task;
    h.bound = server->bound;
    h.stop = [server] { server->stop(); };
    return h;
  }
};

}  // namespace

runtime::Task<void> RemoteService::login(std::string, std::string, Secret, ui::RepaintHandle gui,
                                         runtime::Sender<LoginResult> result) {
  LoginResult r = Err(proxy_client::BrokerError::refused(kRemoteUnavailable));
  (void)result.try_send(std::move(r));
  gui.request_repaint();
  co_return;
}

runtime::Task<void> RemoteService::logout(std::string, Secret) { co_return; }

runtime::Task<void> RemoteService::claim(std::string, Secret, std::string, ui::RepaintHandle gui,
                                         runtime::Sender<ClaimResult> result) {
  ClaimResult r = Err(proxy_client::BrokerError::refused(kRemoteUnavailable));
  (void)result.try_send(std::move(r));
  gui.request_repaint();
  co_return;
}

std::shared_ptr<RigctlService> rigctl_server_service() { return std::make_shared<RigctlServerService>(); }
std::shared_ptr<RigctlService> unavailable_rigctl_service() { return std::make_shared<UnavailableRigctl>(); }
std::shared_ptr<RemoteService> unavailable_remote_service() { return std::make_shared<UnavailableRemote>(); }

std::string default_hub_url(std::string_view configured) {
  configured = trim_ascii(configured);
  return configured.empty() ? std::string(kDefaultBrokerUrl) : std::string(configured);
}

App::App(AppCreation creation, AppServices s)
    : gui(creation.gui),
      repaint(std::move(creation.repaint)),
      adapter_description(std::move(creation.adapter_description)),
      services(with_defaults(std::move(s))),
      store(std::make_unique<SettingsStore>(services.settings_path,
                                            services.file_system ? *services.file_system : real_file_system())),
      settings(*store, SettingsModel::Options{services.default_hub_url}) {
  // The runtime first: every later spawn goes through it.
  runtime = services.start_runtime();
  TAMRIX_CHECK(runtime.valid(), "could not obtain the runtime handle");

  // Settings, the profile, the live state (its keymap completed and migrated).
  settings.start_up();
  emitter_id = draw_emitter_id();

  recorder.voice.recordings_dir = services.recordings_folder;
  recorder.voice.scan();
  std::tie(recorder.recording_tx, recorder.recording_rx) = runtime::Channel<AudioBlock>::unbounded();
  std::tie(recorder.voice_tx, recorder.voice_rx) = runtime::Channel<AudioBlock>::unbounded();

  queues = WindowQueues::open();
  settings.app_command_tx = [tx = queues.app_command_tx](types::RadioCommand c) { (void)tx.try_send(std::move(c)); };
  settings_form.audio_outputs = name_and_default(services.output_devices());
  settings_form.audio_inputs = name_and_default(services.input_devices());
  settings_form.serial_ports = services.serial_ports();
  settings_form.midi_inputs = services.midi_inputs();

  refresh_device_lists();
  device_lists.registry_notes = services.build_registry(settings.local_radios);
  for (const std::string& note : device_lists.registry_notes) TAMRIX_WARN(kTarget, "{}", note);
  // Files from before radios of this computer were keyed by id name them by their place.
  settings.rename_radio_keys(positional_radio_keys(local_registry()));

  keys.keymap_midi.ports = services.midi_inputs();
  std::tie(cw_tap.tx, cw_tap.rx) = runtime::Channel<AudioBlock>::unbounded();
  cw_tap.gate->store(settings.cw_reader_config.enabled);

  TAMRIX_CHECK(creation.gpu != nullptr, "the window must run on the GPU renderer");
  panadapter.renderer = std::make_shared<ui::spectrum::GpuSpectrumRenderer>(creation.gpu);
  panadapter.spectrum = std::make_unique<ui::spectrum::SpectrumView>(panadapter.renderer);
  const viewmodel::ViewState& v = settings.view;
  ui::spectrum::set_palette(*panadapter.spectrum, v.waterfall_palette);
  ui::spectrum::set_spectrum_smoothing(*panadapter.spectrum, v.spectrum_smoothing);
  ui::spectrum::set_adc_gain_calibration(*panadapter.spectrum, v.adc_gain_calibration_db);
  ui::spectrum::set_spectrum_gamma(*panadapter.spectrum, v.spectrum_gamma);
  TAMRIX_INFO(kTarget, "window renders on {}", adapter_description);
  ui::theme::apply_theme(gui, v.ui_theme);
  theme_kept = v.ui_theme;
  // A change of the desktop's colour scheme shows in the next frame.
  if (const auto bus = ui::theme::session_bus_address())
    desktop_theme = ui::theme::DesktopThemeWatcher::start(*bus, [r = repaint] { r.request_repaint(); });

  auto [rig_tx, rig_rx] = runtime::Channel<types::RadioCommand>::bounded(kRigctlRequestQueue);
  rigctl.requests = std::move(rig_tx);
  auto [shown_tx, shown_rx] = runtime::Channel<types::RadioCommand>::unbounded();
  rigctl.shown = std::move(shown_rx);
  runtime.spawn(forward_rigctl_commands(std::move(rig_rx), rigctl.radio, rigctl.keyer, std::move(shown_tx)));
  frame::publish_window_levels(rigctl, settings.view);

  if (settings.rigctl_enabled) {
    const auto port = viewmodel::parse_rigctl_port_text(settings.rigctl_port_text);
    if (!port) {
      TAMRIX_WARN(kTarget, "rigctld server not started: \"{}\" is not a port", settings.rigctl_port_text);
    } else {
      const RigctlEndpoint at{*port, settings.rigctl_listen_address};
      auto started = start_rigctl_server(at);
      if (started) {
        TAMRIX_INFO(kTarget, "rigctld server started on port {} (awaiting radio)", *port);
      } else {
        rigctl.refused = at;
        rigctl.refused_reason = started.error().message();
        session.status_notice = fmt::format("rigctld server not started: {}", rigctl.refused_reason);
        TAMRIX_WARN(kTarget, "rigctld server not started on port {}: {}", *port, rigctl.refused_reason);
      }
    }
  }

  emulator_settings = std::make_shared<emu::SharedSignalSettings>();
  emulator_settings->write(emu::SignalSettings{0.0001, 48000});
  started_at = std::chrono::steady_clock::now();
}

App::~App() { shutdown(); }

void App::shutdown() noexcept {
  if (shut_down_) return;
  shut_down_ = true;
  // The transmitter off before anything that can wait on the disk (a radio handed over since the
  // last frame included); then the file, whatever happens to the radio afterwards, and only then Stop.
  take_handovers();
  if (session.radio_tx) release_keying(*session.radio_tx);
  settings.exit_save();

  if (session.radio_tx) {
    const types::RadioCommand stop = types::cmd::Stop{};
    raise_safety_lane(*session.radio_tx, stop);
    (void)session.radio_tx->commands.try_send(stop);
  } else if (session.radio_tx_handover && runtime.valid()) {
    runtime.spawn(stop_when_handed_over_task(std::move(*session.radio_tx_handover)));
    session.radio_tx_handover.reset();
  }
  // The protocol client drops PTT and says goodbye to the radio as the session ends.
  if (session.task.valid()) (void)session.task.join_for(kShutdownRadioWait);
  // Stopping the runtime ends our own emulator too: it takes the session's last frames, the
  // unkey among them, before that.
  if (connpanel.emulator_task && connpanel.emulator_clients) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownRadioWait;
    while (connpanel.emulator_clients->load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finish_rx_recording_at_close(recorder, recorder_frame);
  std::fflush(stderr);

  // Explicit order: the radio's routes, then the session's queues, then the shared records.
  session.radio_tx.reset();
  session.local_keyer.reset();
  session.remote_audio_devices.reset();
  session.local_audio_devices.reset();
  session.radio_tx_handover.reset();
  session.local_audio_handover.reset();
  session.receivers.reset();
  session.remote_session.reset();
  session.connection = std::monostate{};
  rigctl.server.reset();  // detaches: the server ends with the process
  broker.proxy_list_rx.reset();
  broker.login_result_rx.reset();
  broker.claim_result_rx.reset();
  // Last: no task of ours may still run while the process tears down its statics.
  if (services.stop_runtime_at_close) runtime::stop_runtime(runtime);
}

std::unique_ptr<App> create_app(AppCreation creation, AppServices services) {
  return std::make_unique<App>(std::move(creation), std::move(services));
}

WindowQueues WindowQueues::open() {
  WindowQueues q;
  std::tie(q.app_command_tx, q.app_command_rx) = runtime::Channel<types::RadioCommand>::unbounded();
  std::tie(q.sink_request_tx, q.sink_request_rx) = runtime::Channel<viewmodel::SinkRequest>::unbounded();
  return q;
}

void take_handovers(SessionRecord& session) {
  if (!session.radio_tx && session.radio_tx_handover) {
    if (auto r = session.radio_tx_handover->try_recv()) {
      session.radio_tx = std::move(r).value();
      session.radio_tx_handover.reset();
    } else if (r.error() == runtime::TryRecvError::Closed) {
      session.radio_tx_handover.reset();
    }
  }
  if (session.local_audio_handover) {
    if (auto r = session.local_audio_handover->try_recv()) {
      session.local_audio_devices = std::move(r).value();
      session.local_audio_handover.reset();
    } else if (r.error() == runtime::TryRecvError::Closed) {
      session.local_audio_handover.reset();
    }
  }
}

void App::take_handovers() { gui::take_handovers(session); }

std::unique_ptr<viewmodel::CommandSink> session_command_sink(SessionRecord& session, WindowQueues& queues) {
  SinkTargets t;
  t.radio_tx = session.radio_tx ? &*session.radio_tx : nullptr;
  t.app_command_tx = &queues.app_command_tx;
  t.sink_request_tx = &queues.sink_request_tx;
  t.local_keyer = session.local_keyer.get();
  if (session.remote_audio_devices) t.remote_audio_devices = AudioDeviceQueues{&session.remote_audio_devices->first, &session.remote_audio_devices->second};
  if (session.local_audio_devices) t.local_audio_devices = audio_device_queues(*session.local_audio_devices);
  return make_command_sink(t);
}

std::unique_ptr<viewmodel::CommandSink> App::command_sink() { return session_command_sink(session, queues); }

frame::EventRecords App::event_records() {
  return {session, settings, frame_state, panadapter, rigctl, recorder, recorder_frame, keys, tune_job, queues, runtime,
          emitter_id, repaint};
}

void App::wipe_settings() { wipe_all_settings(connection_panel_records()); }

ConnectionPanelRecords App::connection_panel_records() {
  ConnectionPanelActions actions{
      [this](protocol::GenericDevice device) { connect_selected_device(std::move(device)); },
      [this](const RemoteTarget& target) {
        session.radio_name.clear();  // the target names it
        start_proxy_session(*this, target);
      },
      [this](const types::RadioSet& radios) { return services.build_registry(radios); },
      [this] { refresh_device_lists(); },
  };
  return {connpanel, frame_state.discovery, session, rigctl, settings, broker, device_lists, *services.remote, runtime,
          emulator_settings, repaint, services.default_hub_url, std::move(actions)};
}

BrokerRecords App::broker_records() { return {settings, broker, *services.remote, runtime, repaint}; }

void App::update(ui::FrameContext& frame) {
  // Never waits: every queue below is drained with non-blocking receives, every command is a
  // try-send.
  read_inputs();

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(frame.size);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus;
  const bool main_visible = ImGui::Begin("##tamrix_main", nullptr, flags);
  if (main_visible) draw_connection_area(frame);
  // The sink for the rest of the frame, made after the connection panel, which may disconnect.
  std::unique_ptr<viewmodel::CommandSink> sink = command_sink();
  draw_windows(frame, *sink);
  if (main_visible) draw_main_panels(frame, *sink);
  ImGui::End();

  frame::state_synchronisation(frame_state.sync, settings.view, emitter_id, frame_state.now(), *sink);
  // The tune-mic capture request goes out first in the tune-mic frame below.

  // TX auto-tune: capture request, a finished job, the window of its state. An accepted
  // proposal reaches the radio through the next frame's state synchronisation.
  ui::tune_mic::tune_mic_frame(tune_job, settings.view, *sink,
                               {frame_state.now(), frame.size,
                                [repaint = frame.repaint](std::chrono::steady_clock::duration d) {
                                  repaint.request_repaint_after(d);
                                },
                                frame.fonts});

  // Out-of-phase flag for the local audio playback; the remote microphone's gate and keyer.
  frame::publish_out_of_phase(frame_state, settings.view);
  frame::publish_window_levels(rigctl, settings.view);
  publish_mic_gate(*this);
  publish_keyer_pitch_and_speed(*this);
  frame::periodic_persist(frame_count, settings);
  // A full disk or a read-only folder is shown, not only logged: what is set now would be lost.
  if (auto failed = settings.take_save_error())
    session.status_notice = fmt::format("The settings could not be saved: {}", *failed);
  if (auto failed = settings.take_wipe_error())
    session.status_notice = fmt::format("The settings could not be wiped: {}", *failed);
}

void App::read_inputs() {
  ++frame_count;
  frame::cw_reader_switch(frame_state, settings, cw_reader);
  // CW reader front end: gate, audio, tone analysis, decoders, text lines.
  run_cw_reader_step(cw_reader, cw_tap, settings, frame_state.display.rx_mode, frame_state.display.ptt, frame_state.now());
  // Recorder requests queued by the command sink, then the recorder's audio taps.
  run_recorder_requests(queues.sink_request_rx,
                        {recorder, recorder_frame, session.remote_session != nullptr, *command_sink(),
                         session.local_audio_devices ? session.local_audio_devices->microphone_problem : std::nullopt,
                         types::is_cw(settings.view.mode)});
  drain_recorder_audio(recorder, recorder_frame);
  // The theme every frame; persisted on change.
  frame::apply_theme(gui, settings, theme_kept, desktop_theme.get());
  // A local device session's audio-device queues.
  frame::take_local_audio_devices(session);
  frame::install_discovery_result(frame_state.discovery, session.status_text);
  frame::take_command_sender(session);
  remote_session_frame(*this);
  drain_broker_results(broker_records());
  // The key-binding MIDI device choice and its input's messages.
  poll_midi_devices(keys, settings);
  drain_keybindings_midi({keys, settings, *command_sink()});
  frame::drain_spectrum_frames(session, panadapter, frame_state, tx_monitor.spectrum);
  // Radio events, in arrival order.
  frame::drop_earlier_session_texts(session, frame_state);
  frame::drain_radio_events(event_records());
  // Ended by the operator, the session's queue may go before the radio's last events are read.
  if (!session.running()) on_radio_disconnected(recorder_frame);
  // The status record; the initial push to a newly connected radio.
  const bool state_was_sent = settings.radio_state_sent;
  frame::read_status(session, settings, frame_state);
  // The push sets the window's volume and keyer speed on the radio: the snapshot hears it again.
  if (!state_was_sent && settings.radio_state_sent) rigctl.published.reset();
  // Commands handed back to the window.
  frame::drain_app_commands(queues.app_command_rx, {settings, frame_state.sync, panadapter, session});
  frame::take_rigctl_settings(rigctl, settings.view);
}

void App::draw_connection_area(const ui::FrameContext& frame) {
  // The title line until the status bar takes the top of the window.
  ImGui::TextUnformatted("Tamrix SDR Radio");
  // The connection panel while no radio is connected, and the SWR trip, settings-load error and
  // status banners below it. While connected the banners go below the status bar instead
  // (`draw_main_panels`).
  connpanel.fonts = frame.fonts;
  if (frame_state.status.connected) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  // Below the panel: last frame's banners and the key hint line.
  const float below = connpanel.banners_height +
                      (key_hint_line(settings.keymap).empty() ? 0.0f : ImGui::GetTextLineHeightWithSpacing());
  const float height = connection_panel_height(connpanel.content_height, ImGui::GetContentRegionAvail().y,
                                               main_panels.strip_height, below, style.ItemSpacing.y);
  ImGui::BeginChild("##connection_panel", {0.0f, height}, false);
  top_connection_panel(connection_panel_records(), false);
  const float content = ImGui::GetCursorPosY() - style.ItemSpacing.y;
  ImGui::EndChild();
  const float banners_top = ImGui::GetCursorPosY();
  draw_banners(frame_state, settings, session, [this] { wipe_settings(); });
  const float banners = ImGui::GetCursorPosY() - banners_top;
  // Sized from the last frame's measures: a change shows in the next frame, asked for here.
  if (content != connpanel.content_height || banners != connpanel.banners_height) {
    connpanel.content_height = content;
    connpanel.banners_height = banners;
    repaint.request_repaint();
  }
}

void App::draw_windows(ui::FrameContext& frame, viewmodel::CommandSink& sink) {
  // The settings window first: the rigctld switch and port it edits take effect in this frame.
  settings_window.draw(frame, {settings, settings_form, keys.learn, connpanel.show_settings, keys.window_open,
                               {frame_state.status.connected, session.remote_session != nullptr,
                                main_panels.meter.has_reflected},
                               sink, frame_state.now(), services.serial_ports, services.midi_inputs});
  resend_proxy_config(*this);
  update_rigctl_server();
  // The key-bindings window, the keys bound to actions and the hold keys.
  run_keyboard_step({keys, settings, sink}, services.midi_inputs, frame, frame_state.status.connected);
  if (connpanel.show_emulator_settings) emulator_window.draw(frame, emulator_settings.get(), connpanel.show_emulator_settings);
  tx_monitor.draw(settings.view, frame.fonts);
}

void App::draw_main_panels(const ui::FrameContext& frame, viewmodel::CommandSink& sink) {
  // The status bar, the key hint, the spectrum panel and the control strip.
  const RadioStatus& status = frame_state.status;
  if (status.connected) {
    StatusBarInputs bar = status_bar_inputs(session, status, cw_reader, frame.size);
    bar.now = frame_state.now();  // the clock the radio's events are stamped with
    // A CAT rig's ALC is its own meter's reading, as the rigctl server takes it too.
    main_panels.meter.cat_alc = frame::radio_keeps_its_tuning(session);
    bar.s_meter = meter_block_drawer(main_panels, status, settings.view, frame);
    status_bar_area({session, connpanel, settings, rigctl, queues, runtime, repaint}, bar);
  }
  // The banners take their room from the spectrum: one that appears or goes must not move the
  // status bar or the control bar under the pointer (a second click on TX would miss).
  float banners_height = 0.0f;
  if (status.connected) {
    const float before = ImGui::GetCursorPosY();
    draw_banners(frame_state, settings, session, [this] { wipe_settings(); });
    banners_height = ImGui::GetCursorPosY() - before;
  }
  if (const std::string hint = key_hint_line(settings.keymap); !hint.empty()) ImGui::TextUnformatted(hint.c_str());
  begin_main_area(main_panels, status.connected, frame, banners_height);  // what is left above the control strip
  central_spectrum_panel(panadapter, {session, settings, frame_state, repaint, sink, frame.fonts});  // fills that area
  // The S-meter panel beside it, the control strip below.
  refresh_side_panel_reports(main_panels.side_panel, frame_state, recorder, recorder_frame);
  end_main_area(main_panels, {frame_state, settings.view, panadapter.spectrum.get(), sink, &tune_job}, frame);
}

}  // namespace tamrix::gui
