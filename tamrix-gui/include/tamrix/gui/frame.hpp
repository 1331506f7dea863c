#pragma once
// The window's per-frame records besides the application record's other records: what the radio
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
#include "tamrix/gui/scan_result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/filter.hpp"
#include "tamrix/types/state.hpp"
#include "tamrix/ui/desktop_theme.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

struct ImGuiContext;

namespace tamrix::runtime {
class RuntimeHandle;
}
namespace tamrix::ui::tune_mic {
struct TuneMicState;
}

namespace tamrix::gui {

class SettingsModel;
struct CwReaderFront;
struct KeysState;
struct PanadapterRecord;
struct RecorderFrame;
struct RecorderState;
struct RigctlRecord;
struct SessionRecord;
struct WindowQueues;

namespace frame {

using Instant = std::chrono::steady_clock::time_point;

// Every mode, and split, VFO B, RIT, XIT, dual watch, attenuator and bytes 12..14 on: what a
// radio that has not reported yet is assumed to offer.
radio::Capabilities default_capability_block();

// What the radio reports about itself; only the event handling writes it.
struct DisplayRecord {
  std::vector<types::ModeWidths> filter_widths;  // per mode, widths the radio can select
  std::vector<std::uint32_t> sample_rates;       // the rates the radio offers, Hz
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rx_only_bands;  // inclusive, Hz
  radio::Capabilities capabilities = default_capability_block();
  std::uint64_t rx_frequency = 0;
  types::Mode rx_mode = types::Mode::USB;
  bool ptt = false;
  radio::VfoState vfo;
  std::uint8_t rf_gain_pct = 50;  // the radios' starting value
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
  // A whole state sent that the radio has not yet been seen to hold: `sent` and `before` (what
  // the radio held as far as the window knew) differ in just the fields still on their way. A
  // report that shows such a field at its old value was made before the radio applied the state
  // (or while it held it back a second): the field stays as sent. Ended by the state's echo, by
  // reports of every such field changed, or after a wait, which gives the view the last report.
  template <class State>
  struct InFlight {
    State sent;
    State before;
    Instant sent_at;
    std::optional<State> held;  // the last report with a field held back
  };
  std::optional<InFlight<types::RxState>> rx_in_flight;
  std::optional<InFlight<types::TxState>> tx_in_flight;
  // The frequencies the opening push gave the radio, for the first whole states after it: a
  // report the radio sent before it took the push must not travel back inside them.
  std::optional<std::uint64_t> pushed_rx_frequency, pushed_tx_frequency;
  std::optional<BypassSet> bypass_saved;
  // The out-of-phase switch as the connected radio last got it; none: no radio took a push.
  std::optional<bool> out_of_phase;
  // A radio that keeps its own filter gets the opening push once it has reported that filter,
  // or after a wait for one that never does: the push's whole receive state would otherwise
  // carry the window's stored passband to it, and so would the whole states the frames send,
  // which wait with it. A composite relays its rig's reports after it is up, so they can come
  // frames late.
  bool filter_reported = false;
  std::optional<Instant> push_held_since;
  // A network radio announces, once its link is first up, the frequency, mode, filter and VFOs
  // it was made with, its VFOs last, and only then reads the commands queued meanwhile. Set while
  // such an announcement comes in after the opening push: its reports are not what the radio
  // holds, and band tracking would write them into the band memories.
  bool stale_announcement = false;
};

struct SwrTripInfo {
  double swr = 0.0;
  double threshold = 0.0;
};

using DeviceList = std::vector<protocol::GenericDevice>;

// The connection panel's device list and the one-shot result of the discovery it started.
struct DiscoveryState {
  std::optional<runtime::OneShotReceiver<ScanResult>> result_rx;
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
  std::vector<radio::RadioEvent> event_batch;  // the radio-event step's list, kept for its capacity
  // The status record as the status step read it, for the panels of this frame.
  RadioStatus status;
  // The newest session seen taking the status record (its generation; 0: none yet).
  std::uint64_t claimed_generation = 0;
};

// ---- the steps of App::update that are the frame's own, each on the records it uses ----
void cw_reader_switch(FrameState& f, SettingsModel& settings, CwReaderFront& reader);
void apply_theme(ImGuiContext* gui, SettingsModel& settings, types::UiTheme& kept,
                 const ui::theme::DesktopThemeWatcher* desktop);
void take_local_audio_devices(SessionRecord& session);  // local device sessions
// A failed search says why in `status_text`, the line other connection failures use.
void install_discovery_result(DiscoveryState& discovery, std::optional<std::string>& status_text);
void take_command_sender(SessionRecord& session);
// The main panadapter, the transmit spectrum and the transmit monitor.
void drain_spectrum_frames(SessionRecord& session, PanadapterRecord& panadapter, FrameState& f,
                           ui::spectrum::MonitorSpectrum& monitor);
// Every record an event can touch: the rigctld mirror, the display record, the view, the
// session's texts, the recorder, MIDI learning, the auto-tune.
struct EventRecords {
  SessionRecord& session;
  SettingsModel& settings;
  FrameState& frame;
  PanadapterRecord& panadapter;
  RigctlRecord& rigctl;
  RecorderState& recorder;
  RecorderFrame& recorder_frame;
  KeysState& keys;
  ui::tune_mic::TuneMicState& tune_job;
  WindowQueues& queues;                   // the sink of MIDI-bound actions
  const runtime::RuntimeHandle& runtime;  // a lost remote link closes its session on it
  std::uint64_t emitter_id = 0;           // this window's changes, for their echoes
  ui::RepaintHandle repaint{};            // the reconnect countdown's frames
};
// Before the radio events: once a newer session has taken the status record, an earlier
// attempt's failure or "Disconnected" no longer describes the radio; its banner goes.
void drop_earlier_session_texts(SessionRecord& session, FrameState& f);
void drain_radio_events(EventRecords records);
void read_status(SessionRecord& session, SettingsModel& settings, FrameState& f);
// The records a command handed back to the window can reach.
struct AppCommandRecords {
  SettingsModel& settings;
  StateSync& sync;
  PanadapterRecord& panadapter;
  SessionRecord& session;
};
void drain_app_commands(runtime::Receiver<types::RadioCommand>& commands, AppCommandRecords records);
void state_synchronisation(StateSync& sync, const viewmodel::ViewState& view, std::uint64_t emitter_id, Instant now,
                           viewmodel::CommandSink& sink);
void publish_out_of_phase(const FrameState& f, const viewmodel::ViewState& view);
void periodic_persist(std::uint64_t frame_count, SettingsModel& settings);

// ---- radio events ----
// `cat_meters`: the transmit meters are a CAT transceiver's own readings (a CAT rig, or a
// composite, whose transmitter is one), not the console's meters in dB.
void mirror_into_rig_state(RigctlRecord& rigctl, const radio::RadioEvent& event, bool cat_meters = false);
// A volume or keyer speed a rigctl client set and the radio took: the window shows it.
void take_rigctl_settings(RigctlRecord& rigctl, viewmodel::ViewState& view);
// The window's volume and keyer speed into the snapshot when they change, so that AF, KEYSPD,
// un-MUTE and wait_morse go by what is in force.
void publish_window_levels(RigctlRecord& rigctl, const viewmodel::ViewState& view);
void update_display_record(DisplayRecord& display, const radio::RadioEvent& event);
// What the radio said it can do goes (PTT, capabilities, filter widths, rates, receive-only
// bands): when its link is lost, and when another session starts, since a radio that ends on
// Stop says nothing and the next one need not report every list.
void forget_radio_reports(DisplayRecord& display);
void apply_event(EventRecords records, const radio::RadioEvent& event);

// ---- state synchronisation ----
// Sends the whole state once to a newly connected radio (34 commands).
void initial_push(SessionRecord& session, SettingsModel& settings);
// Whether the connected radio's own frequency, mode and VFOs win over the stored ones.
bool radio_keeps_its_tuning(const SessionRecord& session);
// Whether the connected radio's own filter wins too: it receives on a CAT transceiver, alone or
// as a composite's receive-audio member, set on its front panel.
bool radio_keeps_its_filter(const SessionRecord& session);
// An RTL-SDR or FLEX-1500 with no stored record yet: the window takes the state it starts with
// (its configured start frequency) and the opening push leaves its tuning alone.
bool radio_starts_as_configured(const SessionRecord& session, const SettingsModel& settings);
// After each event: switches the transmit processing off while a digital mode is keyed.
void digital_mode_bypass(SessionRecord& session, FrameState& f, const viewmodel::ViewState& view);
// A command the sink handed back to the window.
void handle_app_command(AppCommandRecords records, types::RadioCommand command);
// Field-by-field, NaN unequal, origin ignored.
bool same_rx_state(const types::RxState& a, const types::RxState& b);
bool same_tx_state(const types::TxState& a, const types::TxState& b);

}  // namespace frame
}  // namespace tamrix::gui
