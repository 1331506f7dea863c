#pragma once
// How a radio changes its stored state and tells the window: the receiver and transmitter
// helpers and their events, the VFO resolution, the transmit meters with SWR protection, the
// sorting of commands into receive and transmit side, and the command handler used while the
// radio is disconnected.
#include <cstdint>
#include <optional>
#include <utility>

#include "tamrix/protocol/protocol1_types.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/tx_pipeline.hpp"
#include "tamrix/spectrum/processor.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::radio {

// Never waits: an event that does not fit the queue is dropped.
void send_event(Radio& radio, RadioEvent event);

// The mode's starting passband, Hz.
std::pair<double, double> default_passband(types::Mode mode);
// The same edges as signed 32-bit values (saturated, NaN as 0).
std::pair<std::int32_t, std::int32_t> default_passband_i32(types::Mode mode);

void set_rx_mode(Radio& radio, std::uint64_t rx, types::Mode mode);
void set_rx_frequency(Radio& radio, std::uint64_t rx, std::uint64_t hz);
void set_rx_filter(Radio& radio, std::uint64_t rx, std::int32_t low, std::int32_t high);
void set_tx_drive(Radio& radio, std::uint8_t drive);
void set_ptt(Radio& radio, bool on);

void emit_rx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin);
void emit_tx_state_event(Radio& radio, std::optional<types::ChangeOrigin> origin);
void emit_vfo_event(Radio& radio);
// Every receiver's frequency, mode and filter, then the VFO block.
void publish_all_receivers(Radio& radio);

// Writes the receive frequency into receiver 0 and the transmit frequency into the transmitter.
void resolve_vfos(RadioState& state);

struct VfoFrequencies {
  std::uint64_t rx_hz = 0;
  std::uint64_t tx_hz = 0;
  friend bool operator==(const VfoFrequencies&, const VfoFrequencies&) = default;
};
// Resolves the VFOs and retunes the full-precision pipelines and both spectrum centres.
VfoFrequencies apply_vfo_change(Radio& radio, RxPipeline& rx, TxPipeline& tx, spectrum::SpectrumProcessor& rx_spectrum,
                                spectrum::SpectrumProcessor& tx_spectrum);

// The raw words of one status report: forward and reflected power, supply.
struct StatusWords {
  std::uint16_t forward = 0;
  std::uint16_t reflected = 0;
  std::uint16_t supply = 0;
};

// Feeds the transmit meters and the SWR protection; true while the protection holds the
// transmitter off. A trip takes PTT off here, at once, and also queues SetPtt(false) as a
// backstop. Sends TxMeters, then LinkStatus with the report as received.
bool update_tx_meters(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status, double alc_db,
                      double alc_gr_db, double mic_db);
// The same with the time in ms since the radio was created given by the caller.
bool update_tx_meters_at(Radio& radio, const StatusWords& words, const protocol::Protocol1Status& status,
                         double alc_db, double alc_gr_db, double mic_db, double now_ms);

struct CommandSides {
  bool receive_side = false;
  bool transmit_side = false;
  friend bool operator==(const CommandSides&, const CommandSides&) = default;
};
CommandSides classify_radio_command(const types::RadioCommand& command);

// The command handler while the radio waits to reconnect: the stored state and the pipelines
// follow every command, nothing is sent to the hardware. block_size is the loop's block length
// for the next pipeline build. With `due`, the state reports without an origin are left to the
// caller, marked there (a whole state that names its sender is still answered at once).
void apply_state(Radio& radio, const types::RadioCommand& command, RxPipeline& rx, TxPipeline& tx,
                 spectrum::SpectrumProcessor& rx_spectrum, spectrum::SpectrumProcessor& tx_spectrum,
                 std::uint32_t sample_rate, std::uint64_t& block_size, CommandSides* due = nullptr);

}  // namespace tamrix::radio
