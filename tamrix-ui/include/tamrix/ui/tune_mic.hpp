#pragma once
// The tune-mic windows: capturing countdown, analysis progress, the recommendation with its
// two proposals, and errors; and the results body with its grids and plots. The state lives in
// the application record; the frame drives it once per frame.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <imgui.h>

#include "tamrix/tx_tune/job.hpp"
#include "tamrix/tx_tune/types.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::viewmodel {
class CommandSink;
}

namespace tamrix::ui {

class FontSet;

namespace tune_mic {

using Clock = std::chrono::steady_clock;
using tx_tune::Objective;
using tx_tune::TargetResult;
using tx_tune::TuneOutcome;

struct Idle {};
struct Capturing {
  Clock::time_point started;
};
struct Analysing {
  tx_tune::TuneHandle job;  // letting go of it cancels the job
  Clock::time_point started;
};
struct Done {
  TuneOutcome outcome;
  Objective target = Objective::Loudness;
};
struct Error {
  std::string message;                      // in the error colour
  std::string advice;                       // what the operator can do about it; may be empty
  std::optional<tx_tune::TuneError> cause;  // the job's error, when it came from one
};
using TuneUiState = std::variant<Idle, Capturing, Analysing, Done, Error>;

struct TuneMicState {
  TuneUiState state;
  bool capture_requested = false;
};

inline constexpr std::uint32_t kCaptureMs = 5000;

// The "Tune mic" button's action (offered in Idle and Error only).
void start_capture(TuneMicState& s, Clock::time_point now);
// The Error state of a refused clip or a failed job: the kind's text and what to do.
Error error_for(const tx_tune::TuneError& e);

// A clip arrived (whatever the state): a new job, or the refusal's Error.
void on_mic_captured(TuneMicState& s, const types::TxState& snapshot, std::span<const float> clip,
                     std::uint32_t sample_rate, Clock::time_point now, tx_tune::WorkPool* pool = nullptr);

struct FrameContext {
  Clock::time_point now;
  ImVec2 screen;                                       // points
  std::function<void(Clock::duration)> repaint_after;  // may be empty
  const FontSet* fonts = nullptr;
};

// Sends the pending capture request, collects a finished job and shows the window of the state;
// Accept writes the proposal into the view (the frame's transmit-state update sends it on).
void tune_mic_frame(TuneMicState& s, viewmodel::ViewState& view, viewmodel::CommandSink& sink, const FrameContext& ctx);

// The results body of the recommendation window.
void tune_results_window(const TuneOutcome& outcome, const TargetResult& target, Objective objective);

// Colour roles of the results body.
enum class Role : std::uint8_t { Weak, Normal, Warning, Good, Caution, Bad };
ImU32 role_colour(const theme::ThemePalette& p, Role r) noexcept;

// Metric cell of a proposal: good when better by the row's rule (lower, or closer to the
// target when one is given), normal within 0.5 of the current value, else bad.
Role metric_role(double current, double proposed, std::optional<double> target) noexcept;
enum class StressKind : std::uint8_t { CompressorMean, AlcMean, LevelerSpread };
Role stress_role(StressKind kind, double value_db) noexcept;
Role stage_peak_role(double peak_db) noexcept;
// Whether a stage row counts as switched on under the snapshot.
bool stage_switched_on(std::string_view name, const types::TxState& tx) noexcept;
// The proposed cell's change text: "·" below 0.05, "+x.xx" when up, "-x.xx" when down.
std::string change_text(double current, double proposed);

}  // namespace tune_mic
}  // namespace tamrix::ui
