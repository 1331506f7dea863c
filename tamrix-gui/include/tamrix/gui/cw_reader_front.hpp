#pragma once
// The CW reader's front end, run in the frame on the UI thread: 17 Goertzel tone bins over the
// receive audio, up to three tones tracked as channels, each with its own decoder, and the
// decoded text kept per tone for the status bar and overlay.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/skimmer/cw_reader.hpp"
#include "tamrix/types/enums.hpp"

namespace tamrix::gui {

class SettingsModel;

inline constexpr float kCwPeakFactor = 2.8183827f;  // 4.5 dB above the noise, in power
inline constexpr std::size_t kCwPeakSpacing = 3;    // bins; closer peaks are one tone
inline constexpr std::size_t kCwPendingChars = 24;
inline constexpr std::size_t kCwLineChars = 512;
inline constexpr std::size_t kCwMaxLines = 3;
inline constexpr std::uint64_t kCwLineExpiryMs = 20'000;

// One tone's decoded text.
struct CwTextLine {
  std::string text;
  std::uint64_t last_ms = 0;  // on the reader clock
  std::uint16_t id = 0;       // tone frequency, Hz
  std::uint8_t wpm = 0;
};

struct CwReaderFront {
  std::optional<skimmer::CwReader> reader;  // absent while off or out of CW
  std::uint64_t generation = 0;  // of the reader's settings, bumped when it is switched
  std::optional<std::uint64_t> configured_generation;  // the one the reader was set up at
  // The reader clock starts with the window's first frame.
  std::optional<std::chrono::steady_clock::time_point> clock_start;
  std::uint64_t last_vfo_a_hz = 0;  // 0: none seen yet
  bool last_ptt = false;
  std::vector<CwTextLine> lines;  // [size: ≤ kCwMaxLines]
};

// The reader was switched on or off: a new generation, and switching off clears the lines.
void cw_reader_switched(CwReaderFront& front, bool enabled);

// The reader's audio from the session and the gate that lets it through.
struct CwAudioTap {
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  runtime::Sender<std::vector<float>> tx;
  runtime::Receiver<std::vector<float>> rx;
};

// Each frame: sets the tap's gate, configures, resets or drops the reader, analyses what the tap
// delivered and updates the text lines. `rx_mode` and `ptt` are the display record's.
void run_cw_reader_step(CwReaderFront& front, CwAudioTap& tap, const SettingsModel& settings, types::Mode rx_mode,
                        bool ptt, std::chrono::steady_clock::time_point now);

// The same on the reader alone. Queued audio is given as blocks.
struct CwReaderInputs {
  bool enabled = false;
  types::CwReaderConfig config;  // min_wpm, max_wpm, keying_tolerance
  std::uint64_t generation = 0;  // of the reader's settings, bumped when it is switched
  types::Mode rx_mode = types::Mode::CWU;
  bool ptt = false;
  std::uint64_t vfo_a_hz = 0;
  std::int32_t filter_low = 0;
  std::int32_t filter_high = 0;
  std::uint64_t now_ms = 0;  // reader clock
};
// Returns whether the CW reader tap should forward audio. Every block queued on `audio` is
// analysed or discarded.
bool cw_reader_frame(CwReaderFront& front, const CwReaderInputs& in, runtime::Receiver<std::vector<float>>& audio);

// Feeds samples through the ring; an analysis runs every hop once the ring is full.
void cw_reader_push_samples(skimmer::CwReader& reader, std::span<const float> samples);
// One analysis of the ring: bins, floors, noise, peaks, channels, candidates.
void cw_reader_analyse(skimmer::CwReader& reader);

// Moves the frame's text pieces into the lines, then drops lines idle for over 20 s.
void merge_cw_text(std::vector<CwTextLine>& lines, std::vector<skimmer::CwTextPiece>& pieces, std::uint64_t now_ms);

// The last `n` code points of `text`.
std::string_view last_code_points(std::string_view text, std::size_t n) noexcept;

}  // namespace tamrix::gui
