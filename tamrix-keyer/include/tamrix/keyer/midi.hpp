#pragma once
// MIDI paddles over the ALSA sequencer: Note On/Off and Control Change messages bound to the dit
// and dah contacts, every parsed message also passed on for the MIDI bindings.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/keyer/paddle.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/midi.hpp"

namespace tamrix::keyer {

using types::MidiBinding;
using types::MidiMessageKind;

using types::MidiMessage;

// One raw message (status byte first); none for statuses a paddle does not use.
std::optional<MidiMessage> parse_midi_message(std::span<const std::uint8_t> bytes);
bool binding_matches(const std::optional<MidiBinding>& binding, const MidiMessage& m);

namespace detail {
class SharedPaddle;

// What the MIDI callback does with each message, apart from the port: parse, pass on, match the
// bindings, and publish contact changes with de-jittered change times.
class MidiPaddleDecoder {
 public:
  MidiPaddleDecoder(std::optional<MidiBinding> dit, std::optional<MidiBinding> dah, std::shared_ptr<SharedPaddle> paddle,
                    runtime::Sender<MidiMessage> messages);
  // timestamp_us: the MIDI layer's time of the message (0: none); arrival: when it reached us.
  void on_message(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us, Instant arrival);

 private:
  std::optional<MidiBinding> dit_, dah_;
  std::shared_ptr<SharedPaddle> paddle_;
  runtime::Sender<MidiMessage> messages_;
  std::optional<Instant> base_;  // earliest arrival − timestamp seen
};
}  // namespace detail

class MidiPaddleInput final : public PaddleInput {
 public:
  // Connects "tamrix-keyer"/"tamrix-paddle" to the input port named `device`. Errors: "MIDI init
  // failed: {}", "MIDI port not found: {}", "MIDI connect failed: {}".
  static Result<std::unique_ptr<MidiPaddleInput>, std::string> open(const std::string& device,
                                                                    const std::optional<MidiBinding>& dit,
                                                                    const std::optional<MidiBinding>& dah);
  ~MidiPaddleInput() override;

  PaddleState wait_for_change(std::optional<Duration> timeout) override;
  PaddleState state() override;
  std::string name() const override { return "MIDI paddle input"; }
  // Every parsed message, unbounded; taken once by whoever opened the input.
  runtime::Receiver<MidiMessage> take_messages() { return std::move(messages_rx_); }

 private:
  struct Port;
  MidiPaddleInput() = default;
  std::shared_ptr<detail::SharedPaddle> paddle_;
  runtime::Receiver<MidiMessage> messages_rx_;
  std::unique_ptr<Port> port_;
};

// Names of the MIDI input ports, in the MIDI layer's order; empty (with a warning) when the MIDI
// system is not there.
std::vector<std::string> list_midi_inputs();

}  // namespace tamrix::keyer
