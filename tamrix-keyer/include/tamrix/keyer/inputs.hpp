#pragma once
// Opening the paddle devices a keyer configuration names, and the external device that is
// attached late and retried until it opens.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/keyer/keyboard.hpp"
#include "tamrix/keyer/midi.hpp"
#include "tamrix/keyer/paddle.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::keyer {

struct OpenedPaddleInputs {
  std::unique_ptr<PaddleInput> input;                   // none, one source, or both merged
  std::optional<runtime::Receiver<MidiMessage>> midi;  // present when a MIDI input opened
};

// Opens the serial input when `serial_port` is set and the MIDI input when `midi_device` is set;
// a source that fails is skipped with a warning.
OpenedPaddleInputs open_paddle_inputs(const types::KeyerConfig& config);

namespace detail {
// The same, optionally without the warnings (the late-attached input retries silently).
OpenedPaddleInputs open_paddle_inputs(const types::KeyerConfig& config, bool warn);
}  // namespace detail

class LazyExternalPaddleInput final : public PaddleInput {
 public:
  static constexpr auto kRetry = std::chrono::seconds(2);
  struct Options {
    NowFn now = steady_now;
    std::function<OpenedPaddleInputs(const types::KeyerConfig&)> open = [](const types::KeyerConfig& c) {
      return detail::open_paddle_inputs(c, false);
    };
    std::function<void(Duration)> sleep;  // empty: the calling thread sleeps
  };

  // `forward` receives every MIDI message of the device once it is open (may be empty).
  LazyExternalPaddleInput(types::KeyerConfig config, runtime::Sender<MidiMessage> forward, Options options);
  LazyExternalPaddleInput(types::KeyerConfig config, runtime::Sender<MidiMessage> forward)
      : LazyExternalPaddleInput(std::move(config), std::move(forward), Options{}) {}

  PaddleState wait_for_change(std::optional<Duration> timeout) override;
  PaddleState state() override;
  std::string name() const override;

 private:
  types::KeyerConfig config_;
  runtime::Sender<MidiMessage> forward_;
  Options options_;
  Instant next_attempt_;
  std::unique_ptr<PaddleInput> device_;
  std::optional<runtime::Receiver<MidiMessage>> device_midi_;
  PaddleState last_;
};

// The radio's keyer input: the keyboard paddle, merged with a late-attached external device when
// the configuration names a serial port or a MIDI device.
struct PaddleInputs {
  KeyboardPaddleSender keyboard;
  std::unique_ptr<PaddleInput> input;
  bool external = false;
  // The external device's MIDI messages, for the key bindings (present with an external device).
  std::optional<runtime::Receiver<MidiMessage>> messages;
};
inline constexpr std::size_t kPaddleMessageCapacity = 256;
Result<PaddleInputs, std::string> build_keyer_inputs(const types::KeyerConfig& config);

// Serial ports a paddle can use (names such as /dev/ttyUSB0): the computer's serial ports as
// serial_host::list_ports gives them from `enumerate` (empty: udev); empty when none or when
// they cannot be listed.
std::vector<std::string> list_serial_ports(
    const std::function<std::optional<std::vector<std::string>>()>& enumerate = {});

}  // namespace tamrix::keyer
