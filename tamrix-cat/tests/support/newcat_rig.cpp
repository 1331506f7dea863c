/*
 * Plays a radio with memory: input is cut at each ';', and a command then changes the stored state
 * or yields a reply. All of this runs on the peer thread, while tests read a copy of the state
 * under the lock. A chunk can end in mid-command, so the tail waits in pending_ for the next one.
 */
#include "newcat_rig.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace tamrix::cat::testing {

void NewcatRig::on_bytes(std::string_view chunk) {
  pending_.append(chunk);
  for (std::size_t end; (end = pending_.find(';')) != std::string::npos;) {
    const std::string command = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    answer(command);
  }
}

void NewcatRig::answer(const std::string& c) {
  std::string reply;
  {
    std::lock_guard lock(state_m_);
    State& s = state_;
    if (c == "FA") {
      reply = fmt::format("FA{:09};", s.freq_a);
    } else if (c.starts_with("FA") && c.size() == 11) {
      s.freq_a = std::stoull(c.substr(2));
    } else if (c == "FB") {
      reply = fmt::format("FB{:09};", s.freq_b);
    } else if (c.starts_with("FB") && c.size() == 11) {
      s.freq_b = std::stoull(c.substr(2));
    } else if (c == "MD0") {
      reply = std::string("MD0") + mode_ + ";";
    } else if (c.starts_with("MD0") && c.size() == 4) {
      mode_ = c[3];
    } else if (c == "FT") {
      reply = s.split ? "FT1;" : "FT0;";
    } else if (c == "FT2" || c == "FT3") {
      // Settings use 2 and 3, but the FT query reports the result as 0 or 1.
      s.split = c == "FT3";
    } else if (c == "TX") {
      reply = s.ptt ? "TX1;" : "TX0;";
    } else if (c == "TX0" || c == "TX1") {
      s.ptt = c == "TX1";
    } else if (c == "SM0") {
      reply = "SM0120;";
    } else if (c == "RG0" || c == "AG0" || c == "SQ0") {
      reply = c + "128;";
    } else if (c == "PC") {
      reply = "PC050;";
    } else if (c == "NA0") {
      reply = "NA00;";
    } else if (c == "SH0") {
      reply = "SH014;";
    } else if (c.starts_with("RM")) {
      reply = c + "000;";
    } else if (c.size() <= 3 && c != "AI0") {
      reply = "?;";
    }
  }
  // exchange(0) makes the delay apply once. The sleep comes after the lock is released, so state()
  // stays readable, and the late reply still holds the frequency from when the query arrived.
  if (const int late = c == "FA" ? slow_next_ms.exchange(0) : 0; late > 0) {
    ++slow_answers_;
    std::this_thread::sleep_for(std::chrono::milliseconds(late));
  }
  if (!reply.empty()) write(reply);
}

}  // namespace tamrix::cat::testing
