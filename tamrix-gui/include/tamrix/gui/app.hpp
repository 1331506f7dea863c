#pragma once
// The window's application record: the runtime handle, the settings and the live state, the
// queues from the window's own code, and one record per concern (session and connection,
// rigctld, panadapter, recorder, keys and bindings, broker, each window's own state); each step
// of the frame takes the records it uses. Owned by the UI thread; built once before the first
// frame, and its end saves the settings and stops the radio.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamrix/audio/device.hpp"
#include "tamrix/gui/app_services.hpp"
#include "tamrix/gui/broker_record.hpp"
#include "tamrix/gui/command_routing.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/main_panels.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/keys.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/gui/recorder.hpp"
#include "tamrix/gui/rigctl_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/gui/spectrum_panels.hpp"
#include "tamrix/gui/window_queues.hpp"
#include "tamrix/gui/settings_file.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/settings_window.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/ui/desktop_theme.hpp"
#include "tamrix/ui/tune_mic.hpp"
#include "tamrix/ui/window_host.hpp"

struct ImGuiContext;

namespace tamrix::emu {
struct SharedSignalSettings;
}

namespace tamrix::gui {

struct ProxySessionInputs;

// The runner's creation context.
struct AppCreation {
  ImGuiContext* gui = nullptr;
  ui::RepaintHandle repaint;
  // The window's GPU render state; the panadapter cannot be drawn without it.
  std::shared_ptr<ui::spectrum::SpectrumGpu> gpu;
  std::string adapter_description;
};

// What App::new reaches outside; every empty entry takes the product's own.
struct AppServices {
  std::function<runtime::RuntimeHandle()> start_runtime;  // the runtime-owner thread
  bool stop_runtime_at_close = false;  // set with the default runtime, which the close stops
  std::string settings_path;                              // settings.json in the configuration folder
  std::string recordings_folder;
  FileSystem* file_system = nullptr;
  std::function<std::vector<audio::AudioDeviceInfo>()> output_devices;
  std::function<std::vector<audio::AudioDeviceInfo>()> input_devices;
  std::function<std::vector<std::string>()> serial_ports;
  std::function<std::vector<std::string>()> midi_inputs;
  // Fills the device registry; returns its notes about entries it skipped.
  std::function<std::vector<std::string>(const types::RadioSet&)> build_registry;
  std::shared_ptr<RigctlService> rigctl;
  std::shared_ptr<RemoteService> remote;
  std::shared_ptr<LocalRadioOpener> local_opener;
  RadioFactory create_radio;  // network sessions; empty: the radio actor's own
  radio::RunOptions run_options;
  audio::HostPtr audio_host;  // local device and remote sessions; null: ALSA
  std::string default_hub_url = kDefaultBrokerUrl;
  // A PEM file whose certificates alone the broker and hub connections trust (the default remote
  // service's and every hub session's); empty: the system's store.
  std::string broker_root_certificates;
  // Called on every remote start's inputs; tests keep the link on loopback and the sound on a
  // fake card. Empty: the inputs as the settings make them.
  std::function<void(ProxySessionInputs&)> adjust_remote_start;
};

// The progress reporter a remote session gets: stores the phase and asks for a repaint.
std::function<void(std::uint8_t)> spawn_proxy_session_closure(std::shared_ptr<SessionPhase> phase, ui::RepaintHandle gui);

// The settings key of a device in the connection panel's list.
std::string settings_key(const protocol::GenericDevice& device);

// The kind K and index I of a radio on this computer from its "0.0.K.I[:port]" reference.
struct AttachedReference {
  LocalRadioKind kind;
  std::size_t index;
  friend bool operator==(const AttachedReference&, const AttachedReference&) = default;
};
std::optional<AttachedReference> parse_attached_reference(std::string_view address);

// The settings key of a radio on this computer: by its entry's stable id ("local|cat:{id}",
// "local|rtl:{id}", "local|flex:{id}", "local|composite:{control id}"), so that its settings
// stay with it when the list is reordered. None when the registry has no such entry.
std::optional<std::string> local_radio_settings_key(const devices::DeviceRegistry& registry, AttachedReference ref);
// The keys older files used for the radios now in the registry (their place in each list),
// each with its stable key.
std::vector<std::pair<std::string, std::string>> positional_radio_keys(const devices::DeviceRegistry& registry);

// Sends Stop on `radio_tx`, waiting for room; the result is ignored. The safety lane is raised
// first, so a full queue cannot hold the stop up.
runtime::Task<void> send_stop_task(RadioTx radio_tx);
// Stops a radio whose sender has not reached the window yet, once it does.
runtime::Task<void> stop_when_handed_over_task(runtime::OneShotReceiver<RadioTx> radio_tx);
runtime::Task<void> close_remote_session_task(std::shared_ptr<RemoteSession> session);

// The settings window's working copies besides those the settings model holds (the audio
// devices, rigctld switch and port text are the model's).
struct SettingsWindowFields {
  std::vector<std::pair<std::string, bool>> audio_outputs;  // name, is the default
  std::vector<std::pair<std::string, bool>> audio_inputs;
  std::vector<std::string> serial_ports;
  std::vector<std::string> midi_inputs;
  std::string profile_name_text;  // the "save as" field
  std::optional<std::string> rigctl_port_draft;  // the rigctld port while it is typed
  std::string rigctl_status;  // the server's state as the CAT Control section shows it
  bool rigctl_listening = false;
};

class App {
 public:
  // App::new. Fatal when no runtime can be had or the window has no GPU render state.
  explicit App(AppCreation creation, AppServices services = {});
  // App::drop: saves synchronously, stops the radio, waits a bounded time for the session.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One frame of the window.
  void update(ui::FrameContext& frame);

  // ---- sessions ----
  void connect_selected_device(protocol::GenericDevice device);
  // The registry the connection panel lists radios of this computer from.
  const devices::DeviceRegistry& local_registry() const;
  void disconnect();
  static void set_rigctl_keyer(std::shared_ptr<const LocalKeyerHandle> keyer, const std::shared_ptr<RigctlKeyerSlot>& slot);
  void refresh_proxy_list();
  void refresh_device_lists();
  // Takes the radio's command sender and the local audio record once a session hands them over.
  void take_handovers();
  // The sink for one piece of window code; it borrows this record.
  std::unique_ptr<viewmodel::CommandSink> command_sink();
  // The records the radio-event step reaches.
  frame::EventRecords event_records();
  // The records the connection panel reaches, its connect and remote start on this record.
  ConnectionPanelRecords connection_panel_records();
  BrokerRecords broker_records();

  // ---- settings ----
  ProfileSettings snapshot_profile() const { return settings.snapshot_profile(); }
  void persist_settings() { settings.persist_settings(); }
  // The settings window's requests.
  void save_as_profile(std::string_view name);
  void switch_profile(std::string_view name);
  void delete_profile(std::string_view name);
  // A ResetSettings command handed back to the window.
  void reset_settings();
  // Deletes the settings file and resets the state, with the radios listed from it.
  void wipe_settings();
  // Starts, restarts or stops the rigctld server to match the settings; once per frame.
  void update_rigctl_server();
  void bring_rigctl_in_line();
  // Starts a server at `at` and keeps its handle; the error text when it cannot listen.
  Result<void, rigctl::ListenError> start_rigctl_server(const RigctlEndpoint& at);

  // ---- the record ----
  runtime::RuntimeHandle runtime;
  ImGuiContext* gui = nullptr;
  ui::RepaintHandle repaint;
  std::string adapter_description;
  AppServices services;

  // Settings and the settings window.
  std::unique_ptr<SettingsStore> store;
  SettingsModel settings;  // view, connection-form address, keymap, radios, profile names, …
  std::uint64_t emitter_id = 0;
  SettingsWindowFields settings_form;
  KeysState keys;  // bound actions, hold keys, capture, MIDI learn and the key-bindings MIDI input
  DeviceLists device_lists;

  WindowQueues queues;  // from the window's own code back into the frame

  // The audio the sessions tap for the window: the CW reader's, the recorder's.
  CwAudioTap cw_tap;
  RecorderState recorder;        // the recorder's taps and the voice-message slots
  RecorderFrame recorder_frame;  // recordings, captures and playback
  CwReaderFront cw_reader;

  SessionRecord session;
  RigctlRecord rigctl;
  std::shared_ptr<emu::SharedSignalSettings> emulator_settings;
  BrokerRecord broker;
  PanadapterRecord panadapter;

  // The window itself.
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t frame_count = 0;
  types::UiTheme theme_kept = types::UiTheme::System;
  // The desktop's colour-scheme preference that the System theme follows; none without a bus.
  std::unique_ptr<ui::theme::DesktopThemeWatcher> desktop_theme;
  frame::FrameState frame_state;  // display record, state sync, discovery result, frame clock
  MainPanelsState main_panels;    // meter block, control strip
  EmulatorWindow emulator_window;
  TxMonitorWindow tx_monitor;
  ConnectionPanelState connpanel;  // connection panel, emulator switch, status bar
  SettingsWindow settings_window;  // the settings window and the band editor
  ui::tune_mic::TuneMicState tune_job;  // TX auto-tune: capture request, running job, recommendation

 private:
  // The frame's parts: the queues and records read before drawing; inside the main window the
  // connection area, the other windows and the main panels.
  void read_inputs();
  void draw_connection_area(const ui::FrameContext& frame);
  void draw_windows(ui::FrameContext& frame, viewmodel::CommandSink& sink);
  void draw_main_panels(const ui::FrameContext& frame, viewmodel::CommandSink& sink);
  void start_network_session(protocol::GenericDevice device);
  void start_local_session(const protocol::GenericDevice& device, AttachedReference ref);
  // A second connect ends the first session before the next starts.
  void end_running_session();
  void begin_session_records();
  void shutdown() noexcept;
  bool shut_down_ = false;
};

// The window runner's application factory: App::new, boxed.
std::unique_ptr<App> create_app(AppCreation creation, AppServices services = {});

}  // namespace tamrix::gui
