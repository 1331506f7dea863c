#pragma once
// The window's per-frame records besides the application record's own fields: what the radio
// reports about itself (the display record), the state synchronisation with the radio, the
// newest discovery result, and the frame's clock. UI thread only. Whether the whole state has
// been pushed to the connected radio is the settings model's `radio_state_sent`.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tamrix/gui/radio_status.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/types/state.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::gui {

class App;

namespace frame {

using Instant = std::chrono::steady_clock::time_point;

// Every mode, and split, VFO B, RIT, XIT, dual watch, attenuator and bytes 12..14 on: what a
// radio that has not reported yet is assumed to offer.
radio::Capabilities default_capability_block();

// What the radio reports about itself; only the event handling writes it.
struct DisplayRecord {
  std::vector<types::ModeWidths> filter_widths;  // per mode, widths the radio can select
  std::vector<std::uint32_t> values32;           // event 30
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rx_only_bands;  // inclusive, Hz
  radio::Capabilities capabilities = default_capability_block();
  std::uint64_t rx_frequency = 0;
  types::Mode rx_mode = types::Mode::USB;
  bool ptt = false;
  radio::VfoState vfo;
  std::uint8_t value5 = 50;  // event 5 (RF gain, percent); the radios' starting value
  std::uint8_t squelch_level = 0;
  friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

// The ten transmit-processing settings the digital modes switch off while keyed.
struct BypassSet {
  bool cessb = false;
  bool compressor = false;
  bool leveler = false;
  bool eq = false;
  bool mic_auto_gain = false;
  bool vox = false;
  bool alc = false;
  bool anf = false;  // receiver 0
  types::NrMode nr_mode = types::NrMode::Off;  // receiver 0
  bool monitor = false;
  friend bool operator==(const BypassSet&, const BypassSet&) = default;
};

struct StateSync {
  std::optional<types::RxState> last_rx;  // none: nothing sent or received yet
  std::optional<types::TxState> last_tx;
  std::uint64_t change_seq = 0;  // shared by receive and transmit
  std::uint64_t last_rx_seq = 0;
  std::uint64_t last_tx_seq = 0;
  std::uint32_t send_counter = 0;  // consecutive frames with an unsent difference
  std::optional<BypassSet> bypass_saved;
};

struct SwrTripInfo {
  double swr = 0.0;
  double threshold = 0.0;
};

using DeviceList = std::vector<protocol::GenericDevice>;

// The connection panel's device list and the one-shot result of the discovery it started.
struct DiscoveryState {
  std::optional<runtime::OneShotReceiver<DeviceList>> result_rx;
  DeviceList devices;
  bool discovery_running = false;
  std::optional<std::size_t> selected_row;
};

// The window's view of the transmit loop, kept from TxLoopStatus.
struct TxLoopReadout {
  bool recording = false;
  bool playing = false;
  float secs = 0.0f;
  float capacity_secs = 0.0f;
};

struct FrameState {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  DisplayRecord display;
  StateSync sync;
  std::optional<SwrTripInfo> swr_trip;
  DiscoveryState discovery;
  TxLoopReadout tx_loop;
  std::optional<bool> cw_reader_enabled_kept;  // none before the first frame
  // Read by the local audio playback of a session.
  std::shared_ptr<std::atomic<bool>> out_of_phase_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<Instant> last_main_frame_at;
  ui::spectrum::MonitorSpectrum monitor;
  std::vector<radio::RadioEvent> event_batch;  // step 15's list, kept for its capacity
  // The status record as the status step read it, for the panels of this frame.
  RadioStatus status;
};

// ---- the steps of App::update that are the frame's own ----
void cw_reader_switch(App& app);                   // 2
void apply_theme(App& app);                        // 6
void take_local_audio_devices(App& app);           // 7 (local device sessions)
void install_discovery_result(App& app);           // 9
void take_command_sender(App& app);                // 11
void drain_spectrum_frames(App& app);              // 14
void drain_radio_events(App& app);                 // 15
void read_status(App& app);                        // 16
void drain_app_commands(App& app);                 // 17
void state_synchronisation(App& app, viewmodel::CommandSink& sink);  // 22
void publish_out_of_phase(App& app);               // 24
void periodic_persist(App& app);                   // 25

// ---- radio events (step 15) ----
void mirror_into_rig_state(App& app, const radio::RadioEvent& event);
void update_display_record(DisplayRecord& display, const radio::RadioEvent& event);
void apply_event(App& app, const radio::RadioEvent& event);

// ---- state synchronisation ----
// Sends the whole state once to a newly connected radio (34 commands).
void initial_push(App& app);
// Whether the connected radio's own frequency, mode and VFOs win over the stored ones.
bool radio_keeps_its_tuning(const App& app);
// After each event: switches the transmit processing off while a digital mode is keyed.
void digital_mode_bypass(App& app);
// A command the sink handed back to the window.
void handle_app_command(App& app, types::RadioCommand command);
// Field-by-field, NaN unequal, origin ignored.
bool same_rx_state(const types::RxState& a, const types::RxState& b);
bool same_tx_state(const types::TxState& a, const types::TxState& b);

void clear_spectrum_history(App& app);

}  // namespace frame
}  // namespace tamrix::gui
