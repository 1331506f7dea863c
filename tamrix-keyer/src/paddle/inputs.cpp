/*
 * Builds the paddle input the keyer waits on from the configured sources. Serial and MIDI devices
 * are opened together and merged if both succeed; a lazy wrapper keeps retrying while none is
 * there and passes on MIDI messages once one is. build_keyer_inputs merges that wrapper with the
 * keyboard, so a missing device holds up only its own merging thread.
 */
#include "tamrix/keyer/inputs.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "paddle/serial_open.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/serial_host.hpp"
#include "tamrix/keyer/merged.hpp"

namespace tamrix::keyer {

namespace {
constexpr const char* kInputTarget = "tamrix_keyer::input";
constexpr const char* kLazyTarget = "tamrix_keyer::input::lazy_external";
}  // namespace

namespace detail {

// Returns a null input when nothing opened; one working device out of two is enough. Turning warn
// off silences failed opens, but not a failed merge.
OpenedPaddleInputs open_paddle_inputs(const types::KeyerConfig& config, bool warn) {
  std::vector<std::unique_ptr<PaddleInput>> sources;
  OpenedPaddleInputs out;
  if (config.serial_port) {
    auto serial = open_serial_paddle(*config.serial_port, config.dit_pin, config.dash_pin);
    if (serial) {
      sources.push_back(std::move(*serial));
    } else if (warn) {
      TAMRIX_WARN(kInputTarget, "[Keyer] Serial port {} failed to open: {}", *config.serial_port, serial.error());
    }
  }
  if (config.midi_device) {
    auto midi = MidiPaddleInput::open(*config.midi_device, config.midi_dit, config.midi_dah);
    if (midi) {
      // Taken before the move, after which only the PaddleInput interface is left to reach the
      // device.
      out.midi = (*midi)->take_messages();
      sources.push_back(std::move(*midi));
    } else if (warn) {
      TAMRIX_WARN(kInputTarget, "[Keyer] MIDI device {} failed to open: {}", *config.midi_device, midi.error());
    }
  }
  if (sources.size() == 1) {
    out.input = std::move(sources.front());
  } else if (sources.size() == 2) {
    auto merged = MergedPaddleInput::create(std::move(sources));
    if (merged) {
      out.input = std::move(*merged);
    } else {
      // Without the merging threads neither source can reach the keyer.
      TAMRIX_WARN(kInputTarget, "[Keyer] {}", merged.error());
      out.midi.reset();
    }
  }
  return out;
}

}  // namespace detail

OpenedPaddleInputs open_paddle_inputs(const types::KeyerConfig& config) { return detail::open_paddle_inputs(config, true); }

LazyExternalPaddleInput::LazyExternalPaddleInput(types::KeyerConfig config, runtime::Sender<MidiMessage> forward,
                                                 Options options)
    : config_(std::move(config)), forward_(std::move(forward)), options_(std::move(options)) {
  // Makes the first wait try to open at once.
  next_attempt_ = options_.now();
  last_.changed_at = next_attempt_;
}

PaddleState LazyExternalPaddleInput::wait_for_change(std::optional<Duration> timeout) {
  if (!device_) {
    const Instant now = options_.now();
    if (now >= next_attempt_) {
      // Set before opening, so a failed attempt also waits out kRetry instead of being repeated on
      // every call.
      next_attempt_ = now + kRetry;
      auto opened = options_.open(config_);
      if (opened.input) {
        TAMRIX_INFO(kLazyTarget, "[Keyer] external paddle device acquired ({})", opened.input->name());
        device_ = std::move(opened.input);
        device_midi_ = std::move(opened.midi);
      }
    }
    if (!device_) {
      // Without a device even an endless wait returns after about kRetry, so the caller comes back
      // for the next attempt; a shorter timeout is kept, which lets a merging thread check its
      // stop flag.
      const Duration nap = std::min<Duration>(timeout.value_or(kRetry), kRetry);
      if (options_.sleep) {
        options_.sleep(nap);
      } else {
        std::this_thread::sleep_for(nap);
      }
      return last_;
    }
  }
  last_ = device_->wait_for_change(timeout);
  if (device_midi_) {
    // Drained even with no receiver to forward to, since the MIDI input's own channel is unbounded
    // and would grow. Messages move on only when the device wait returns.
    while (auto m = device_midi_->try_recv()) {
      if (forward_.valid()) (void)forward_.try_send(*m);
    }
  }
  return last_;
}

PaddleState LazyExternalPaddleInput::state() { return device_ ? device_->state() : last_; }

std::string LazyExternalPaddleInput::name() const {
  return device_ ? device_->name() : std::string("External paddle (awaiting device)");
}

Result<PaddleInputs, std::string> build_keyer_inputs(const types::KeyerConfig& config) {
  auto keyboard = KeyboardPaddle::create();
  PaddleInputs out{std::move(keyboard.sender), nullptr, false};
  // The keyboard alone needs no merging threads.
  if (!config.serial_port && !config.midi_device) {
    out.input = std::move(keyboard.input);
    return out;
  }
  auto [messages_tx, messages_rx] = runtime::Channel<MidiMessage>::bounded(kPaddleMessageCapacity);
  auto external = std::make_unique<LazyExternalPaddleInput>(config, std::move(messages_tx));
  std::vector<std::unique_ptr<PaddleInput>> sources;
  sources.push_back(std::move(keyboard.input));
  sources.push_back(std::move(external));
  auto merged = MergedPaddleInput::create(std::move(sources));
  // A failed merge fails the build, while a device that will not open is left to the wrapper's
  // retries.
  if (!merged) return Err{std::move(merged).error()};
  out.input = std::move(*merged);
  out.external = true;
  out.messages = std::move(messages_rx);
  return out;
}

std::vector<std::string> list_serial_ports(const std::function<std::optional<std::vector<std::string>>()>& enumerate) {
  return devices::serial_host::list_ports(enumerate);
}

}  // namespace tamrix::keyer
