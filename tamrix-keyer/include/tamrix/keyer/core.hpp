#pragma once
// The keyer engine: paddle states and queued text in, timed transmitter events out. A pure
// state machine on a 1 ms tick; it knows no clock, thread or device, so its owner decides when
// a millisecond has passed (the keyer thread on a local radio, the local keyer of a remote one).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/types/keyer.hpp"

namespace tamrix::keyer {

using types::KeyerConfig;
using types::KeyerMode;
using types::PaddleMemory;

enum class KeyerEvent : std::uint8_t { PttOff = 0, PttOn = 1, KeyDown = 2, KeyUp = 3 };
// The number a tick without an event is given where a number is needed.
inline constexpr std::uint8_t kNoKeyerEventCode = 4;

enum class MorseSymbol : std::uint8_t { Dit = 0, Dah = 1, ElementGap = 2, LetterGap = 3, WordGap = 4 };

enum class KeyerState : std::uint8_t {
  Idle = 0,
  Manual = 1,  // a hand-keyed element (straight key, bug dahs)
  Dit = 2,
  Dah = 3,
  DitGap = 4,  // after a dit; also every gap symbol of text
  DahGap = 5,
  LetterSpace = 6,  // the automatic letter space
};

enum class LastPaddle : std::uint8_t { Dit = 0, Dah = 1, None = 2 };

inline constexpr std::uint32_t kMaxLengthUs = 4'294'967'295u;

// Element and gap lengths of a configuration, in µs.
std::uint32_t dit_length_us(const KeyerConfig& config) noexcept;
std::uint32_t dah_length_us(const KeyerConfig& config) noexcept;
std::uint32_t farnsworth_unit_us(const KeyerConfig& config) noexcept;

class KeyerCore {
 public:
  explicit KeyerCore(KeyerConfig config);

  // Replaces the settings only; state, queue, time and memories carry on from the next tick.
  void set_config(KeyerConfig config);
  // Raw paddle contacts (before the swap). Call only when they differ from the last applied.
  void update_paddles(bool dit, bool dah);
  // One millisecond.
  std::optional<KeyerEvent> tick();
  // Appends the text's Morse symbols; characters without a code are skipped.
  void queue_text(std::string_view text);
  // Drops queued text; a running element or gap is not cut short.
  void abort_text();

  std::uint32_t dit_length_us() const noexcept { return keyer::dit_length_us(config_); }
  std::uint32_t dah_length_us() const noexcept { return keyer::dah_length_us(config_); }
  std::uint32_t farnsworth_unit_us() const noexcept { return keyer::farnsworth_unit_us(config_); }

  const KeyerConfig& config() const noexcept { return config_; }
  const std::deque<MorseSymbol>& text_queue() const noexcept { return text_queue_; }
  std::uint64_t now_us() const noexcept { return now_us_; }
  std::uint64_t deadline_us() const noexcept { return deadline_us_; }
  std::uint32_t element_us() const noexcept { return element_us_; }
  KeyerState state() const noexcept { return state_; }
  LastPaddle last_paddle() const noexcept { return last_paddle_; }
  bool ptt_on() const noexcept { return ptt_on_; }
  bool key_down() const noexcept { return key_down_; }
  bool text_active() const noexcept { return text_active_; }
  // The KeyDown the last tick returned is the paddles' first since a contact closed: a new press
  // keyed, not text, nor more of a press already keyed.
  bool key_down_from_press() const noexcept { return key_down_from_press_; }
  bool dit_memory() const noexcept { return dit_memory_; }
  bool dah_memory() const noexcept { return dah_memory_; }
  // Nothing to do until a paddle moves: idle, PTT off, no text queued.
  bool fully_idle() const noexcept { return state_ == KeyerState::Idle && !ptt_on_ && text_queue_.empty(); }

 private:
  enum class Element : std::uint8_t { Dit, Dah };

  std::optional<KeyerEvent> tick_straight();
  std::optional<KeyerEvent> tick_bug();
  std::optional<KeyerEvent> tick_iambic(bool bug);
  std::optional<KeyerEvent> tick_single_paddle();

  std::optional<KeyerEvent> start_element(Element e, bool from_text = false);
  std::optional<KeyerEvent> start_manual();
  std::optional<KeyerEvent> key_down_now();
  std::optional<KeyerEvent> key_up_now();
  std::optional<KeyerEvent> play_front_symbol();
  std::optional<KeyerEvent> hang_step();
  std::optional<KeyerEvent> end_element();  // at an element's deadline: key up, gap or Idle
  std::optional<KeyerEvent> end_of_character();
  std::optional<KeyerEvent> ultimatic_choice();
  void chain(std::uint32_t length_us) noexcept;
  void reset_character() noexcept;
  void sample_opposite();
  std::uint64_t remaining_us() const noexcept { return deadline_us_ > now_us_ ? deadline_us_ - now_us_ : 0; }
  std::uint64_t threshold_us() const noexcept;
  bool at_deadline() const noexcept { return now_us_ >= deadline_us_; }
  bool any_paddle() const noexcept { return dit_down_ || dah_down_; }
  bool text_in_flight() const noexcept;

  KeyerConfig config_;
  std::deque<MorseSymbol> text_queue_;
  std::uint64_t now_us_ = 0;
  std::uint64_t deadline_us_ = 0;
  std::uint32_t element_us_ = 0;
  std::uint32_t hang_ticks_ = 0;
  std::uint32_t release_ticks_ = 0;
  bool dit_down_ = false;
  bool dah_down_ = false;
  bool dit_memory_ = false;
  bool dah_memory_ = false;
  bool element_fixed_ = false;
  bool ptt_on_ = false;
  bool key_down_ = false;
  bool text_active_ = false;
  LastPaddle last_paddle_ = LastPaddle::None;
  KeyerState state_ = KeyerState::Idle;
  bool text_element_ = false;  // the running element is a queued text symbol
  bool press_pending_ = false;  // a contact closed since the paddles last keyed down
  bool key_down_from_press_ = false;
  std::optional<std::uint64_t> key_up_us_;  // engine time of the last key-up
};

// Macro text of slot 0..7 with "<MYCALL>" then "<CALL>" replaced; any other slot gives "".
std::string expand_macro(const KeyerConfig& config, std::uint64_t slot);
std::string expand_macro_text(std::string_view text, std::string_view my_call, std::string_view their_call);
// ASCII only, letters upper-cased (characters without a code are dropped later, when queued).
std::string sanitize_cw_text(std::string_view text);

}  // namespace tamrix::keyer
