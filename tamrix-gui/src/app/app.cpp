#include "tamrix/gui/app.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <bit>
#include <cstdio>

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
  if (!s.remote) s.remote = unavailable_remote_service();
  if (!s.local_opener) s.local_opener = product_local_radio_opener();
}

AppServices with_defaults(AppServices s) {
  fill_defaults(s);
  return s;
}

class UnavailableRigctl final : public RigctlService {
 public:
  Result<runtime::TaskHandle<void>, std::string> start(const runtime::RuntimeHandle&, runtime::Sender<types::RadioCommand>,
                                                       std::shared_ptr<rigctl::SharedSnapshot>, const RigctlListen&) override {
    return Err(std::string(kRigctlUnavailable));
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
    ProxyListResult r = Err(std::string(kRemoteUnavailable));
    (void)result.try_send(std::move(r));
    gui.request_repaint();
    co_return;
  }
};

class RigctlServerService final : public RigctlService {
 public:
  Result<runtime::TaskHandle<void>, std::string> start(const runtime::RuntimeHandle& rt,
                                                       runtime::Sender<types::RadioCommand> requests,
                                                       std::shared_ptr<rigctl::SharedSnapshot> snapshot,
                                                       const RigctlListen& listen) override {
    rigctl::ServerOptions options;
    options.address = listen.address;
    options.port = listen.port;
    options.radio_open = listen.radio_open;
    auto started = rigctl::RigctlServer::start(rt, std::move(options), std::move(snapshot), std::move(requests));
    if (!started) return Err(std::move(started).error());
    return std::move(started).value().task;
  }
};

}  // namespace

std::shared_ptr<RigctlService> rigctl_server_service() { return std::make_shared<RigctlServerService>(); }
std::shared_ptr<RigctlService> unavailable_rigctl_service() { return std::make_shared<UnavailableRigctl>(); }
std::shared_ptr<RemoteService> unavailable_remote_service() { return std::make_shared<UnavailableRemote>(); }

std::string default_hub_url(std::string_view configured) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!configured.empty() && blank(configured.front())) configured.remove_prefix(1);
  while (!configured.empty() && blank(configured.back())) configured.remove_suffix(1);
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

  std::tie(app_command_tx, app_command_rx) = runtime::Channel<types::RadioCommand>::unbounded();
  settings.app_command_tx = [tx = app_command_tx](types::RadioCommand c) { (void)tx.try_send(std::move(c)); };
  settings_form.audio_outputs = name_and_default(services.output_devices());
  settings_form.audio_inputs = name_and_default(services.input_devices());
  settings_form.serial_ports = services.serial_ports();
  settings_form.midi_inputs = services.midi_inputs();

  refresh_device_lists();
  device_lists.registry_notes = services.build_registry(settings.local_radios);
  for (const std::string& note : device_lists.registry_notes) TAMRIX_WARN(kTarget, "{}", note);
  // Files from before radios of this computer were keyed by id name them by their place.
  settings.rename_radio_keys(positional_radio_keys(local_registry()));

  keymap_midi.ports = services.midi_inputs();
  std::tie(sink_request_tx, sink_request_rx) = runtime::Channel<viewmodel::SinkRequest>::unbounded();
  std::tie(cw_audio_tx, cw_audio_rx) = runtime::Channel<AudioBlock>::unbounded();
  cw_reader_gate->store(settings.cw_reader_config.enabled);

  TAMRIX_CHECK(creation.gpu != nullptr, "the window must run on the GPU renderer");
  renderer = std::make_shared<ui::spectrum::GpuSpectrumRenderer>(creation.gpu);
  spectrum = std::make_unique<ui::spectrum::SpectrumView>(renderer);
  const viewmodel::ViewState& v = settings.view;
  ui::spectrum::set_palette(*spectrum, v.waterfall_palette);
  ui::spectrum::set_spectrum_smoothing(*spectrum, v.spectrum_smoothing);
  ui::spectrum::set_adc_gain_calibration(*spectrum, v.adc_gain_calibration_db);
  ui::spectrum::set_spectrum_gamma(*spectrum, v.spectrum_gamma);
  TAMRIX_INFO(kTarget, "window renders on {}", adapter_description);
  ui::theme::apply_theme(gui, v.ui_theme);
  theme_kept = v.ui_theme;
  // A change of the desktop's colour scheme shows in the next frame.
  if (const auto bus = ui::theme::session_bus_address())
    desktop_theme = ui::theme::DesktopThemeWatcher::start(*bus, [r = repaint] { r.request_repaint(); });

  auto [rig_tx, rig_rx] = runtime::Channel<types::RadioCommand>::bounded(kRigctlRequestQueue);
  rigctl_tx = std::move(rig_tx);
  runtime.spawn(forward_rigctl_commands(std::move(rig_rx), rigctl_radio, rigctl_keyer));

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
        rigctl_refused = at;
        TAMRIX_WARN(kTarget, "rigctld server not started on port {}: {}", *port, started.error());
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
  // The file first, whatever happens to the radio afterwards.
  settings.exit_save();

  take_handovers();
  if (radio_tx) {
    const types::RadioCommand stop = types::cmd::Stop{};
    raise_safety_lane(*radio_tx, stop);
    (void)radio_tx->commands.try_send(stop);
  } else if (radio_tx_handover && runtime.valid()) {
    runtime.spawn(stop_when_handed_over_task(std::move(*radio_tx_handover)));
    radio_tx_handover.reset();
  }
  // The protocol client drops PTT and says goodbye to the radio as the session ends.
  if (session_task.valid()) (void)session_task.join_for(kShutdownRadioWait);
  finish_rx_recording_at_close(*this);
  std::fflush(stderr);

  // Explicit order: the radio's routes, then the session's queues, then the shared records.
  radio_tx.reset();
  local_keyer.reset();
  remote_audio_devices.reset();
  local_audio_devices.reset();
  radio_tx_handover.reset();
  local_audio_handover.reset();
  session_rx.reset();
  remote_session.reset();
  connection = std::monostate{};
  rigctl_server.reset();  // detaches: the server ends with the process
  proxy_list_rx.reset();
  // Last: no task of ours may still run while the process tears down its statics.
  if (services.stop_runtime_at_close) runtime::stop_runtime(runtime);
}

std::unique_ptr<App> create_app(AppCreation creation, AppServices services) {
  return std::make_unique<App>(std::move(creation), std::move(services));
}

void App::take_handovers() {
  if (!radio_tx && radio_tx_handover) {
    if (auto r = radio_tx_handover->try_recv()) {
      radio_tx = std::move(r).value();
      radio_tx_handover.reset();
    } else if (r.error() == runtime::TryRecvError::Closed) {
      radio_tx_handover.reset();
    }
  }
  if (local_audio_handover) {
    if (auto r = local_audio_handover->try_recv()) {
      local_audio_devices = std::move(r).value();
      local_audio_handover.reset();
    } else if (r.error() == runtime::TryRecvError::Closed) {
      local_audio_handover.reset();
    }
  }
}

std::unique_ptr<viewmodel::CommandSink> App::command_sink() {
  SinkTargets t;
  t.radio_tx = radio_tx ? &*radio_tx : nullptr;
  t.app_command_tx = &app_command_tx;
  t.sink_request_tx = &sink_request_tx;
  t.local_keyer = local_keyer.get();
  if (remote_audio_devices) t.remote_audio_devices = AudioDeviceQueues{&remote_audio_devices->first, &remote_audio_devices->second};
  if (local_audio_devices) t.local_audio_devices = audio_device_queues(*local_audio_devices);
  return make_command_sink(t);
}

void App::update(ui::FrameContext& frame) {
  // Never waits: every queue below is drained with non-blocking receives, every command is a
  // try-send. Steps marked for other parts of the window are filled in their own files.

  // 1. Frame counter.
  ++frame_count;

  // 2. CW reader switch.
  frame::cw_reader_switch(*this);

  // 3. CW reader front end: gate, audio, tone analysis, decoders, text lines.
  run_cw_reader_step(*this, frame_state.display.rx_mode, frame_state.display.ptt, frame_state.now());

  // 4. Recorder requests queued by the command sink.
  run_recorder_requests(*this);

  // 5. Recorder audio: RX recording tap, voice tap, recording readouts.
  drain_recorder_audio(*this);

  // 6. Theme, every frame; persisted on change.
  frame::apply_theme(*this);

  // 7. Sessions: a local device session's audio-device queues; remote start and reconnect timer.
  frame::take_local_audio_devices(*this);
  // [step 7: remote session start and reconnect]

  // 8. Broker results: login, proxy list, claim.
  // [step 8: broker results]

  // 9. The device list of the last discovery.
  frame::install_discovery_result(*this);

  // 10. Remote session mirror.
  // [step 10: remote session mirror]

  // 11. The radio's command sender.
  frame::take_command_sender(*this);

  // 12. Local keyer of a remote session, key-binding MIDI device choice, keyer MIDI messages.
  // [step 12: local keyer and MIDI]
  poll_midi_devices(*this);

  // 13. Dedicated key-binding MIDI input.
  // [step 13: key-binding MIDI input]
  drain_keybindings_midi(*this);

  // 14. Spectrum frames: main panadapter, transmit spectrum, transmit monitor.
  frame::drain_spectrum_frames(*this);

  // 15. Radio events, in arrival order.
  frame::drain_radio_events(*this);

  // 16. Status record; the initial push to a newly connected radio.
  frame::read_status(*this);

  // 17. Commands handed back to the window.
  frame::drain_app_commands(*this);

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(frame.size);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus;
  const bool main_visible = ImGui::Begin("##tamrix_main", nullptr, flags);
  // The title line until the status bar takes the top of the window.
  if (main_visible) ImGui::TextUnformatted("Tamrix SDR Radio");

  // 18. Banners and panels: SWR trip, settings-load error, status banner, connection panel.
  if (main_visible) {
    // [step 18: banners and connection panel]
    connpanel.fonts = frame.fonts;
    if (!frame_state.status.connected) top_connection_panel(*this, false);
    draw_banners(*this);
  }

  // 19. The command sink for the rest of the frame.
  std::unique_ptr<viewmodel::CommandSink> sink = command_sink();

  // 20. Windows: settings window and what it asks for, band editor, key bindings and keys,
  // emulator, TX monitor.
  // [step 20: settings window]
  update_rigctl_server();
  // [step 20: band editor, key bindings and keys, emulator window, TX monitor]
  run_keyboard_step(*this, frame, frame_state.status.connected);
  if (connpanel.show_emulator_settings) draw_emulator_window(*this, frame, connpanel.show_emulator_settings);
  gui::tx_monitor_window(*this, frame.fonts);

  // 21. Main panels: status bar, control bar, spectrum panel, overlay.
  if (main_visible) {
    // [step 21: main panels]
    if (frame_state.status.connected) {
      StatusBarInputs bar = status_bar_inputs(*this, frame.size);
      bar.s_meter = meter_block_drawer(*this, frame);
      status_bar_area(*this, bar);
    }
    if (const std::string hint = key_hint_line(settings.keymap); !hint.empty()) ImGui::TextUnformatted(hint.c_str());
    begin_main_area(*this, frame);  // what is left above the control strip
    gui::central_spectrum_panel(*this, *sink, frame.fonts);  // fills that area
    end_main_area(*this, frame, *sink);  // the S-meter panel beside it, the control strip below
  }
  ImGui::End();

  // 22. State synchronisation.
  frame::state_synchronisation(*this, *sink);
  // The tune-mic capture request goes out first in the tune-mic frame below.

  // 23. TX auto-tune: capture request, a finished job, the window of its state. An accepted
  // proposal reaches the radio through the next frame's state synchronisation.
  ui::tune_mic::tune_mic_frame(tune_job, settings.view, *sink,
                               {frame_state.now(), frame.size,
                                [repaint = frame.repaint](std::chrono::steady_clock::duration d) {
                                  repaint.request_repaint_after(d);
                                },
                                frame.fonts});

  // 24. Out-of-phase flag for the local audio playback.
  frame::publish_out_of_phase(*this);

  // 25. Persist on every 60th frame.
  frame::periodic_persist(*this);
}

}  // namespace tamrix::gui
