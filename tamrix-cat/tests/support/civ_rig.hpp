#pragma once
// A CI-V transceiver with state, on a pty: a Xiegu G90, a Xiegu X6100 or a stock Icom (IC-7300,
// IC-705) answering the command set each of them speaks, as the CI-V byte layouts give it.
// Knobs turned on its front panel are announced as transceive frames (to 0x00).
//
//   CivRig rig(CivRig::Kind::G90);
//   ... open the port rig.path() ...
//   rig.state().freq_a;            // what the console set
//   rig.turn_dial(7'074'000);      // the operator tunes at the radio
//   rig.change([](auto& s) { s.silent = true; });  // switched off, the cable still in
//   rig.close();                   // the cable pulled
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "civ_radio.hpp"

namespace tamrix::cat::testing {

class CivRig {
 public:
  enum class Kind { G90, X6100, Icom };
  struct State {
    std::uint64_t freq_a = 14'074'000;
    std::uint64_t freq_b = 7'074'000;
    bool on_b = false;
    std::uint8_t mode = 0x01;      // CI-V mode code
    std::uint8_t filter = 1;       // G90 slot FIL1..3, Icom FILn
    std::uint8_t width_index = 0;  // 1A 03: X6100 binary, Icom BCD value
    bool data = false;
    bool split = false;
    bool ptt = false;
    bool tuner_running = false;
    bool powered = true;
    bool silent = false;  // answers nothing, the port still open: switched off, its USB interface powered
    std::uint64_t top_hz = 54'000'000;  // frequencies above are refused (NG)
    std::optional<std::uint8_t> refused_mode;  // a mode code refused (NG)
    bool refuses_split = false;                // split on refused (NG), as in FM on some rigs
    bool refuses_tx = false;                   // PTT on refused (NG), as out of its bands
    std::uint16_t af = 128, rf = 255, squelch = 0, tx_power = 255;  // 14 xx, 0..255
    std::uint16_t s_meter = 120, po = 0, swr = 0, alc = 0;            // 15 xx, 0..255
    std::uint8_t preamp = 0, nb = 0, nr = 0, comp = 0, vox = 0;
    std::vector<std::vector<std::uint8_t>> cw_text;  // 17 chunks
  };

  explicit CivRig(Kind kind);
  CivRig(Kind kind, std::uint8_t addr);

  const std::string& path() const { return radio_.path(); }
  std::uint8_t addr() const { return radio_.addr(); }
  State state() const;
  std::vector<CivFrame> frames() const { return radio_.frames(); }
  void clear() { radio_.clear(); }
  // Changes applied on the radio's side (as its own panel would).
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(m_);
    f(state_);
  }
  // The dial turned: the active VFO moves and the radio announces it.
  void turn_dial(std::uint64_t hz);
  // The mode knob: a transceive 01 frame follows.
  void press_mode(std::uint8_t code, std::uint8_t filter);
  // Refuses the data-mode command 1A 06 (a G90 without it).
  void refuse_data_mode(bool refuse) { refuse_data_mode_ = refuse; }
  void close() { radio_.close(); }

 private:
  void answer(const CivFrame& f);
  std::vector<std::uint8_t> reply_to(const CivFrame& f);  // under m_; empty: no answer
  Kind kind_;
  mutable std::mutex m_;
  State state_;
  std::atomic<bool> refuse_data_mode_{false};
  CivPtyRadio radio_;  // last: its thread stops before the state goes
};

}  // namespace tamrix::cat::testing
