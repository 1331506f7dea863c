// Which member a command from the window is meant for.
#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "tamrix/radio/composite.hpp"

#include "apply/apply.hpp"

namespace tamrix::radio {

namespace {

namespace cmd = types::cmd;

// A compile-time set of types that is never instantiated. has<T> compares T with each member
// exactly and is false for an empty list.
template <class... Ts>
struct List {
  template <class T>
  static constexpr bool has = (std::is_same_v<T, Ts> || ...);
};

using TxCommands =
    List<cmd::ApplyTxState, cmd::SetCwKey, cmd::SetTxMode, cmd::SetClientTxDsp, cmd::SetTxFilterSize,
         cmd::SetCwPitch, cmd::SetKeyerSpeed, cmd::SetClickTuneOffset, cmd::SetTune, cmd::SetQrgOffset,
         cmd::SetKeyerEnabled, cmd::SetKeyerPractice, cmd::SetKeyerConfig, cmd::SendCwMacro, cmd::SendCwText,
         cmd::AbortCwMacro, cmd::KeyerPaddleEvent, cmd::CaptureMicInput, cmd::TxLoopRecordStart,
         cmd::TxLoopRecordStop, cmd::LoadTxLoopBuffer, cmd::TxLoopPlayStart, cmd::TxLoopPlayStop>;
// Every transmitter setting and transmit pipeline value goes to the transmit member too.
template <class T>
constexpr bool kTx = TxCommands::has<T> || apply::TransmitterCommand<T> || apply::TransmitPipelineCommand<T>;

// Every receiver setting and receive pipeline value goes to the receive-audio member too.
using RxAudioCommands =
    List<cmd::ApplyRxState, cmd::SetRxMode, cmd::SetRxFilter, cmd::SetVolume, cmd::SetOutOfPhase,
         cmd::SetRxAudioSource, cmd::SetRxFilterPreset, cmd::SetRxFilterCustom, cmd::SetRxFilterSize,
         cmd::SetDspProfile, cmd::SetRxAttenuation, cmd::SetRfGain, cmd::SetSquelch>;
// The terms are joined with ||, so a command that is both in the list and matched by an apply
// predicate still counts once in role_of. The same holds for kTx.
template <class T>
constexpr bool kRxAudio = RxAudioCommands::has<T> || apply::ReceiverCommand<T> || apply::ReceivePipelineCommand<T>;

using SpectrumCommands = List<cmd::StartIqCalibration, cmd::ResetIqCalibration, cmd::SetWaterfallPalette,
                              cmd::SetSpectrumSmoothing, cmd::SetSpectrumGamma>;

// Handled by the orchestrator itself, or dropped.
using OwnCommands =
    List<cmd::SetRxFrequency, cmd::SetPtt, cmd::SetActiveVfo, cmd::ToggleSplit, cmd::VfoEqualize, cmd::VfoSwap,
         cmd::VfoReverse, cmd::SetRit, cmd::SetXit, cmd::SetVfoBFrequency, cmd::SetVfoAFrequency, cmd::SetDualWatch,
         cmd::SetAudioOutputDevice, cmd::SetAudioInputDevice, cmd::SetCompactIq, cmd::ResetSettings, cmd::Stop,
         cmd::SetAdcGainCalibration, cmd::SetSampleRate>;

// Runs at compile time for each alternative of the command variant, so a new command must be given
// a class before the program builds.
template <class T>
constexpr CommandRole role_of() {
  // Adds up the class memberships as 0 or 1. A command in no class gives 0 and one in both Tx and
  // Spectrum gives 2; either stops the build. The order of the tests below therefore does not
  // matter.
  constexpr int lists = kTx<T> + kRxAudio<T> + SpectrumCommands::has<T> + OwnCommands::has<T>;
  static_assert(lists == 1, "every command belongs to exactly one routing class");
  if constexpr (kTx<T>) return CommandRole::Tx;
  if constexpr (kRxAudio<T>) return CommandRole::RxAudio;
  if constexpr (SpectrumCommands::has<T>) return CommandRole::Spectrum;
  // Reached for OwnCommands alone, as the assertion has ruled out unlisted types.
  return CommandRole::None;
}

template <std::size_t... I>
constexpr auto role_table(std::index_sequence<I...>) {
  return std::array<CommandRole, sizeof...(I)>{
      role_of<std::variant_alternative_t<I, types::RadioCommandBase::Base>>()...};
}

// kVariantCount has to match the number of alternatives: a larger value fails to compile, a
// smaller one leaves the last indices without an entry.
constexpr auto kRoles = role_table(std::make_index_sequence<types::RadioCommand::kVariantCount>{});

}  // namespace

// A plain table lookup with no visit. The index is not range-checked, so the command must hold a
// value.
CommandRole command_role(const types::RadioCommand& command) noexcept { return kRoles[command.index()]; }

}  // namespace tamrix::radio
