/*
 * Takes the place of the real command sink and carries nothing out. Radio commands and PTT changes
 * are kept with their values in the order sent, while recorder and voice-message requests only
 * raise one shared count, so their ids and kinds are lost.
 */
#pragma once
// A command sink that keeps what a widget sent, for the window tests.
#include <cstdint>
#include <utility>
#include <vector>

#include "tamrix/types/command.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::ui::testing {

struct RecordingSink final : viewmodel::CommandSink {
  std::vector<types::RadioCommand> commands;
  std::vector<bool> ptt;
  int requests = 0;  // recorder and voice-message requests

  void route_radio_command(types::RadioCommand c) override { commands.push_back(std::move(c)); }
  // Repeated states are kept too, and even a lone set_ptt(false) makes empty() return false.
  void set_ptt(bool on) override { ptt.push_back(on); }
  void start_rx_recording() override { ++requests; }
  void stop_rx_recording() override { ++requests; }
  void start_voice_message_capture(std::uint64_t) override { ++requests; }
  void stop_voice_message_capture() override { ++requests; }
  void preview_voice_message(std::uint64_t) override { ++requests; }
  void transmit_voice_message(std::uint64_t, bool) override { ++requests; }
  void stop_voice_message_playback() override { ++requests; }
  void delete_voice_message(std::uint64_t) override { ++requests; }

  bool empty() const { return commands.empty() && ptt.empty() && requests == 0; }
  void clear() { commands.clear(), ptt.clear(), requests = 0; }
};

}  // namespace tamrix::ui::testing
