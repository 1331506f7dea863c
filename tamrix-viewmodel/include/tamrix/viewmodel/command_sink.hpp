#pragma once
// The one way window code reaches a radio: every operator action becomes RadioCommands
// handed to a CommandSink. The routing sink (the application's) decides where each goes;
// widgets and their tests only see this interface.

#include <cstdint>

#include "tamrix/types/command.hpp"

namespace tamrix::viewmodel {

// Item of the application's request queue, drained by the per-frame update.
struct SinkRequest {
  enum Kind : std::uint8_t {
    StartRxRecording = 0,
    StopRxRecording = 1,
    StartVoiceMessageCapture = 2,
    StopVoiceMessageCapture = 3,
    PreviewVoiceMessage = 4,
    TransmitVoiceMessage = 5,
    StopVoiceMessagePlayback = 6,
    DeleteVoiceMessage = 7,
  };
  std::uint8_t kind = 0;
  bool repeat = false;     // TransmitVoiceMessage only
  std::uint64_t slot = 0;  // capture, preview, transmit and delete

  friend bool operator==(const SinkRequest&, const SinkRequest&) = default;
};

// The slot order of the operations is part of the interface: keep it.
class CommandSink {
 public:
  virtual ~CommandSink() = default;

  // Consumes the command whether or not it is delivered.
  virtual void route_radio_command(types::RadioCommand command) = 0;
  // SetPtt(on); a release also routes AbortCwMacro so a running macro stops with it.
  virtual void set_ptt(bool on) = 0;
  virtual void start_rx_recording() = 0;
  virtual void stop_rx_recording() = 0;
  virtual void start_voice_message_capture(std::uint64_t slot) = 0;
  virtual void stop_voice_message_capture() = 0;
  virtual void preview_voice_message(std::uint64_t slot) = 0;
  virtual void transmit_voice_message(std::uint64_t slot, bool repeat) = 0;
  virtual void stop_voice_message_playback() = 0;
  virtual void delete_voice_message(std::uint64_t slot) = 0;
};

// What the application hands out while no radio is open: everything is dropped.
class NullSink final : public CommandSink {
 public:
  void route_radio_command(types::RadioCommand) override {}
  void set_ptt(bool) override {}
  void start_rx_recording() override {}
  void stop_rx_recording() override {}
  void start_voice_message_capture(std::uint64_t) override {}
  void stop_voice_message_capture() override {}
  void preview_voice_message(std::uint64_t) override {}
  void transmit_voice_message(std::uint64_t, bool) override {}
  void stop_voice_message_playback() override {}
  void delete_voice_message(std::uint64_t) override {}
};

}  // namespace tamrix::viewmodel
