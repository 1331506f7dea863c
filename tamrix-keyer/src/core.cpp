/*
 * Turns paddle contacts and queued text into PTT and key events whose lengths follow the
 * configured speed. The owner passes contact changes to update_paddles and text to queue_text,
 * then calls tick once per millisecond, which moves time on and hands over to the function for the
 * current mode. Those functions share one state, one deadline and the two paddle memories, and
 * text is played from Idle when no paddle asks for an element. A tick returns at most one event,
 * so switching PTT on and pressing the key take two ticks. A closed paddle drops waiting text.
 */
#include "tamrix/keyer/core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tamrix/base/numeric.hpp"
#include "tamrix/keyer/morse.hpp"

namespace tamrix::keyer {

namespace {

constexpr std::uint32_t kTickUs = 1000;
// The straight key opens only after this many released ticks in a row (contact bounce).
constexpr std::uint32_t kStraightReleaseTicks = 20;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  // The test subtracts instead of adding, so it cannot wrap itself.
  return a > kMaxLengthUs - b ? kMaxLengthUs : a + b;
}
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t n) noexcept {
  return saturating_cast<std::uint32_t>(std::uint64_t{a} * n);
}
std::uint32_t saturating_increment(std::uint32_t v) noexcept { return v == kMaxLengthUs ? v : v + 1; }

bool is_gap(MorseSymbol s) noexcept { return s == MorseSymbol::ElementGap || s == MorseSymbol::LetterGap; }

}  // namespace

std::uint32_t dit_length_us(const KeyerConfig& c) noexcept {
  // At 20 wpm a dit is 1,200,000 / 20 = 60,000 µs. A speed of 0 counts as 1, which avoids a
  // division by zero.
  return 1'200'000u / std::max<std::uint32_t>(c.speed_wpm, 1);
}

std::uint32_t dah_length_us(const KeyerConfig& c) noexcept {
  double ratio;
  if (c.dynamic_ratio && c.speed_wpm > c.dynamic_ratio_low_wpm) {
    const int low = c.dynamic_ratio_low_wpm;
    // Keeping the upper speed at least one above the lower one keeps the divisor below from being
    // zero or negative.
    const int high = std::max<int>(c.dynamic_ratio_high_wpm, low + 1);
    const double t = clamp_total(double(c.speed_wpm - low) / double(high - low), 0.0, 1.0);
    // The dah shrinks from 3.0 dits at the low speed to 2.4 at the high one and stays there above
    // it; halfway between them it is 2.7.
    ratio = 3.0 - 0.6 * t;
  } else {
    // Weight 50 gives the usual 3.0 dits, weight 25 gives 2.0. Speeds at or below the dynamic
    // range also end up here, even with the dynamic ratio switched on.
    ratio = 1.0 + 2.0 * double(c.weight) / 50.0;
  }
  return saturating_cast<std::uint32_t>(double(dit_length_us(c)) * ratio);
}

std::uint32_t farnsworth_unit_us(const KeyerConfig& c) noexcept {
  if (c.farnsworth_wpm == 0 || c.farnsworth_wpm >= c.speed_wpm) return dit_length_us(c);
  const double character = 1'200'000.0 / double(c.speed_wpm);
  // A standard word has 50 units, 31 inside characters and 19 in the spaces between them.
  // Characters keep their full speed and the spaces absorb the rest: 20 wpm characters at 10 wpm
  // overall give (6,000,000 - 1,860,000) / 19, about 217,900 µs per spacing unit instead of
  // 60,000.
  const double f = (50.0 * 1'200'000.0 / double(c.farnsworth_wpm) - 31.0 * character) / 19.0;
  const double unit = std::isnan(f) ? character : std::max(character, f);
  return saturating_cast<std::uint32_t>(unit);
}

KeyerCore::KeyerCore(KeyerConfig config) : config_(std::move(config)) {}

// The deadline and length of a running element are not recomputed. A new mode takes effect at the
// next tick, so its tick function can meet a state that another mode entered.
void KeyerCore::set_config(KeyerConfig config) { config_ = std::move(config); }

std::uint64_t KeyerCore::threshold_us() const noexcept {
  // The closing part of an element in which the opposite paddle no longer counts for Iambic B.
  // With 60,000 µs and 40 percent it is the last 24,000 µs. Percentages above 100 count as 100,
  // which closes the whole element to sampling.
  return std::uint64_t{element_us_} * std::min<std::uint8_t>(config_.iambic_b_timing_percent, 100) / 100;
}

void KeyerCore::chain(std::uint32_t length_us) noexcept {
  // Ticks seldom fall exactly on a deadline, so a length that begins less than a tick late is
  // counted from the deadline, and the rounding does not add up. A deadline of 53,173 handled at
  // 54,000 lets a 52,173 µs gap end at 105,346, not 106,173. A deadline still ahead is extended;
  // one long past is ignored in favour of the present time.
  const std::uint64_t start = now_us_ < deadline_us_ + kTickUs ? deadline_us_ : now_us_;
  deadline_us_ = start + length_us;
}

// Leaves the queue, PTT and key as they are, so a caller with text still waiting must keep or
// restore text_active_ itself.
void KeyerCore::reset_character() noexcept {
  state_ = KeyerState::Idle;
  hang_ticks_ = 0;
  text_active_ = false;
  last_paddle_ = LastPaddle::None;
  element_fixed_ = false;
  dit_memory_ = dah_memory_ = false;
}

std::optional<KeyerEvent> KeyerCore::key_down_now() {
  // Hand keying does not set text_element_, which may still be true from earlier text, so Manual
  // is tested first. The pending press is consumed only by a paddle's key-down; a text element
  // leaves it for the paddles.
  const bool paddles = state_ == KeyerState::Manual || !text_element_;
  key_down_from_press_ = paddles && std::exchange(press_pending_, false);
  key_down_ = true;
  hang_ticks_ = 0;
  return KeyerEvent::KeyDown;
}

std::optional<KeyerEvent> KeyerCore::key_up_now() {
  key_down_ = false;
  key_up_us_ = now_us_;
  return KeyerEvent::KeyUp;
}

std::optional<KeyerEvent> KeyerCore::start_element(Element e, bool from_text) {
  text_element_ = from_text;
  const std::uint32_t compensation = std::uint32_t{config_.keying_compensation_ms} * 1000;
  std::uint32_t length;
  if (e == Element::Dit) {
    state_ = KeyerState::Dit;
    length = saturating_add(dit_length_us(), compensation);
    dit_memory_ = false;
  } else {
    state_ = KeyerState::Dah;
    length = saturating_add(dah_length_us(), compensation);
    dah_memory_ = false;
  }
  element_us_ = length;
  // Clearing just the memory of the element being started lets a remembered opposite element
  // survive and follow it.
  chain(length);
  if (ptt_on_) return key_down_now();
  // The key goes down on the next tick; the element keeps its full length after PTT.
  ptt_on_ = true;
  // Without this extra tick the first element of a transmission would be 1 ms short, since the key
  // closes one tick after PTT.
  deadline_us_ += kTickUs;
  return KeyerEvent::PttOn;
}

std::optional<KeyerEvent> KeyerCore::start_manual() {
  state_ = KeyerState::Manual;
  release_ticks_ = 0;
  if (!ptt_on_) {
    ptt_on_ = true;
    return KeyerEvent::PttOn;
  }
  return key_down_now();
}

std::optional<KeyerEvent> KeyerCore::hang_step() {
  if (!ptt_on_ || key_down_) return std::nullopt;
  // Counts ticks with PTT on and the key up; key_down_now sets the count back to zero. A hang time
  // of 0 therefore releases PTT at the first call.
  hang_ticks_ = saturating_increment(hang_ticks_);
  if (hang_ticks_ < config_.hang_time_ms) return std::nullopt;
  ptt_on_ = false;
  return KeyerEvent::PttOff;
}

std::optional<KeyerEvent> KeyerCore::play_front_symbol() {
  // The caller must have checked that the queue is not empty. Marking the element as fixed stops
  // the single-paddle mode from treating a text dit as a held paddle that may grow into a dah.
  const MorseSymbol s = text_queue_.front();
  text_queue_.pop_front();
  element_fixed_ = true;
  switch (s) {
    case MorseSymbol::Dit: return start_element(Element::Dit, true);
    case MorseSymbol::Dah: return start_element(Element::Dah, true);
    case MorseSymbol::ElementGap: chain(dit_length_us()); break;
    case MorseSymbol::LetterGap: chain(saturating_mul(farnsworth_unit_us(), 3)); break;
    case MorseSymbol::WordGap: chain(saturating_mul(farnsworth_unit_us(), 7)); break;
  }
  state_ = KeyerState::DitGap;
  return std::nullopt;
}

std::optional<KeyerEvent> KeyerCore::end_element() {
  const bool was_dit = state_ == KeyerState::Dit;
  key_down_ = false;
  key_up_us_ = now_us_;
  // Text carries its own gaps; a paddle's element keeps its gap even with text queued meanwhile,
  // which the held paddle then drops.
  if (text_active_ && text_element_) {
    state_ = KeyerState::Idle;
  } else {
    chain(dit_length_us());
    state_ = was_dit ? KeyerState::DitGap : KeyerState::DahGap;
  }
  return KeyerEvent::KeyUp;
}

std::optional<KeyerEvent> KeyerCore::end_of_character() {
  // Going back to Idle with text_active_ still set lets the next tick play the next symbol.
  if (text_active_ && !text_queue_.empty()) {
    state_ = KeyerState::Idle;
    return std::nullopt;
  }
  if (config_.auto_spacing) {
    // The one-dit gap already sent plus this make a letter space.
    const std::int64_t extra = 3 * std::int64_t{farnsworth_unit_us()} - std::int64_t{dit_length_us()};
    if (extra > 0) {
      state_ = KeyerState::LetterSpace;
      chain(saturating_cast<std::uint32_t>(extra));
      return std::nullopt;
    }
  }
  reset_character();
  return std::nullopt;
}

// The paddle pressed last wins as long as it is held or remembered. The other one takes over only
// if its contact is closed now; its memory alone is not enough. With a dit held and a dah added,
// dahs repeat until the dah is let go, then dits resume.
std::optional<KeyerEvent> KeyerCore::ultimatic_choice() {
  const bool d = dit_down_ || dit_memory_;
  const bool h = dah_down_ || dah_memory_;
  if (d || h) {
    switch (last_paddle_) {
      case LastPaddle::Dit:
        if (d) return start_element(Element::Dit);
        if (dah_down_) return start_element(Element::Dah);
        break;
      case LastPaddle::Dah:
        if (h) return start_element(Element::Dah);
        if (dit_down_) return start_element(Element::Dit);
        break;
      case LastPaddle::None:
        if (dit_down_) return start_element(Element::Dit);
        if (dah_down_) return start_element(Element::Dah);
        break;
    }
  }
  return end_of_character();
}

void KeyerCore::sample_opposite() {
  const bool in_dit = state_ == KeyerState::Dit;
  const bool held = in_dit ? dah_down_ : dit_down_;
  bool& memory = in_dit ? dah_memory_ : dit_memory_;
  // For a 60,000 µs element at 40 percent this is true while more than 24,000 µs remain, that is,
  // for the first 36,000 µs.
  const bool early = remaining_us() > threshold_us();
  const bool release_sampled = config_.paddle_memory == PaddleMemory::ReleaseSampled;
  switch (config_.mode) {
    case KeyerMode::IambicA:
    case KeyerMode::Bug:
      if (held) memory = true;
      break;
    case KeyerMode::IambicB:
    case KeyerMode::Ultimatic:
      if (release_sampled) {
        // The memory follows the contact until the window closes, so letting go early takes the
        // request back. After that the last sample stands.
        if (early) memory = held;
      } else if (held && (early || config_.mode == KeyerMode::Ultimatic)) {
        memory = true;
      }
      break;
    case KeyerMode::Straight:
    case KeyerMode::SinglePaddle:
      break;
  }
}

std::optional<KeyerEvent> KeyerCore::tick() {
  now_us_ += kTickUs;
  switch (config_.mode) {
    case KeyerMode::Straight: return tick_straight();
    case KeyerMode::Bug: return tick_bug();
    case KeyerMode::IambicA:
    case KeyerMode::IambicB:
    case KeyerMode::Ultimatic: return tick_iambic(false);
    case KeyerMode::SinglePaddle: return tick_single_paddle();
  }
  return std::nullopt;
}

std::optional<KeyerEvent> KeyerCore::tick_straight() {
  switch (state_) {
    case KeyerState::Idle:
      return any_paddle() ? start_manual() : hang_step();
    case KeyerState::Manual:
      // Comes before the contact test, so a tap already over when PTT has come on still closes the
      // key.
      if (!key_down_) return key_down_now();
      if (any_paddle()) {
        release_ticks_ = 0;
        return std::nullopt;
      }
      release_ticks_ = saturating_increment(release_ticks_);
      // One closed tick starts the count again, so a bouncing contact cannot split an element. The
      // cost is that the key opens on the 20th open tick in a row.
      if (release_ticks_ < kStraightReleaseTicks) return std::nullopt;
      state_ = KeyerState::Idle;
      hang_ticks_ = release_ticks_ = 0;
      return key_up_now();
    default: {
      // An element or gap of another mode: finish it here so a key that is down never stays
      // down. Queued text keeps waiting.
      const bool text = text_active_;
      reset_character();
      text_active_ = text;
      if (key_down_) return key_up_now();
      return std::nullopt;
    }
  }
}

std::optional<KeyerEvent> KeyerCore::tick_bug() {
  // A dah paddle alone works as a hand key. With the dit paddle closed as well, tick_iambic sends
  // automatic dits instead.
  if (state_ == KeyerState::Idle && dah_down_ && !dit_down_) return start_manual();
  if (state_ == KeyerState::Manual) {
    if (!key_down_) return key_down_now();
    if (dah_down_) return std::nullopt;
    state_ = KeyerState::Idle;
    hang_ticks_ = release_ticks_ = 0;
    return key_up_now();
  }
  return tick_iambic(true);
}

std::optional<KeyerEvent> KeyerCore::tick_iambic(bool bug) {
  const bool iambic_b = config_.mode == KeyerMode::IambicB;
  switch (state_) {
    case KeyerState::Idle:
      // Paddles come before text, and the dit goes first when both are closed. The memory makes a
      // tap that opened again before this tick still send a whole element.
      if (dit_down_ || dit_memory_) return start_element(Element::Dit);
      if (!bug && (dah_down_ || dah_memory_)) return start_element(Element::Dah);
      if (bug && dah_down_) return hang_step();
      if (!text_queue_.empty()) {
        text_active_ = true;
        return play_front_symbol();
      }
      return hang_step();
    case KeyerState::Manual:
      state_ = KeyerState::Idle;
      return std::nullopt;
    case KeyerState::Dit:
    case KeyerState::Dah:
      if (!key_down_) return key_down_now();
      sample_opposite();
      if (!at_deadline()) return std::nullopt;
      return end_element();
    case KeyerState::DitGap:
    case KeyerState::DahGap: {
      const bool after_dit = state_ == KeyerState::DitGap;
      // update_paddles drops text when it is called with a closed contact. Text queued while a
      // paddle was already held brings no such call, so it is dropped here.
      if (text_active_ && any_paddle()) abort_text();
      if (!at_deadline()) {
        if (after_dit && dah_down_) dah_memory_ = true;
        if (!after_dit && dit_down_) dit_memory_ = true;
        return std::nullopt;
      }
      if (config_.mode == KeyerMode::Ultimatic) return ultimatic_choice();
      // At the end of a gap Iambic A goes by the contacts alone, while Iambic B also honours the
      // memories and so sends one more element after a squeeze is released.
      const bool want_dah = !bug && (dah_down_ || (iambic_b && dah_memory_));
      const bool want_dit = dit_down_ || (iambic_b && dit_memory_);
      // Asking for the opposite element first is what makes a squeeze alternate; in the other
      // order both paddles held would repeat the same element.
      if (after_dit) {
        if (want_dah) return start_element(Element::Dah);
        if (want_dit) return start_element(Element::Dit);
      } else {
        if (want_dit) return start_element(Element::Dit);
        if (want_dah) return start_element(Element::Dah);
      }
      return end_of_character();
    }
    case KeyerState::LetterSpace:
      if (any_paddle()) {
        state_ = KeyerState::Idle;
        // Otherwise the deadline would still lie ahead, and chain would add the unused rest of the
        // space to the new element.
        deadline_us_ = now_us_;
      } else if (at_deadline()) {
        state_ = KeyerState::Idle;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<KeyerEvent> KeyerCore::tick_single_paddle() {
  switch (state_) {
    case KeyerState::Idle:
      if (any_paddle()) {
        // Either paddle starts a dit whose final length is still open: tick by tick the Dit state
        // decides whether it stays one.
        element_fixed_ = false;
        return start_element(Element::Dit);
      }
      if (!text_queue_.empty()) {
        text_active_ = true;
        return play_front_symbol();
      }
      return hang_step();
    case KeyerState::Manual:
      state_ = KeyerState::Idle;
      return std::nullopt;
    case KeyerState::Dit:
      if (!key_down_) return key_down_now();
      if (element_fixed_) return at_deadline() ? end_element() : std::nullopt;
      if (any_paddle()) {
        if (!at_deadline()) return std::nullopt;
        // Still held when the dit is over: it grows into a dah.
        const std::uint32_t dit = dit_length_us();
        const std::uint32_t dah = dah_length_us();
        element_fixed_ = true;
        // The key stays down throughout. The dit's deadline already includes the compensation, so
        // only the difference is added: 60,000 + 120,000 = 180,000 µs at 20 wpm and ratio 3.
        chain(dah > dit ? dah - dit : 0);
        element_us_ = saturating_add(dah, std::uint32_t{config_.keying_compensation_ms} * 1000);
        state_ = KeyerState::Dah;
        return std::nullopt;
      }
      // Released before the dit ended: the gap runs from the dit's scheduled end.
      element_fixed_ = true;
      state_ = KeyerState::DitGap;
      // The deadline is normally still ahead here, and chain counts on from it. A 60,000 µs dit
      // released after 30,000 opens the key at once, yet its gap ends at 120,000, which keeps the
      // rhythm.
      chain(dit_length_us());
      return key_up_now();
    case KeyerState::Dah:
      if (!key_down_) return key_down_now();
      return at_deadline() ? end_element() : std::nullopt;
    case KeyerState::DitGap:
    case KeyerState::DahGap:
      if (text_active_ && any_paddle()) abort_text();
      if (!at_deadline()) return std::nullopt;
      if (any_paddle()) {
        element_fixed_ = false;
        return start_element(Element::Dit);
      }
      state_ = KeyerState::Idle;
      // A reset would clear text_active_ while symbols are still waiting, so it is left out until
      // the queue is empty.
      if (!(text_active_ && !text_queue_.empty())) reset_character();
      return std::nullopt;
    case KeyerState::LetterSpace:
      if (any_paddle()) {
        state_ = KeyerState::Idle;
        deadline_us_ = now_us_;
      } else if (at_deadline()) {
        state_ = KeyerState::Idle;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

void KeyerCore::update_paddles(bool dit, bool dah) {
  if (config_.keys_reversed) std::swap(dit, dah);
  const bool new_dit = dit && !dit_down_;
  const bool new_dah = dah && !dah_down_;
  // Tested before the abort at the end: a press that breaks into text is not remembered and has to
  // be held until the keyer is ready for it.
  if (!text_active_) {
    bool remember = true;
    const bool keyed = state_ == KeyerState::Dit || state_ == KeyerState::Dah;
    const bool windowed = config_.mode == KeyerMode::IambicB ||
                          (config_.mode == KeyerMode::Ultimatic && config_.paddle_memory == PaddleMemory::ReleaseSampled);
    // Sampling alone would not be enough for the late window, because this path would remember a
    // fresh press that sample_opposite has just refused.
    if (keyed && windowed) remember = remaining_us() > threshold_us();
    if (remember) {
      if (new_dit) dit_memory_ = true;
      if (new_dah) dah_memory_ = true;
    }
  }
  if (new_dit || new_dah) press_pending_ = true;
  // When both contacts close in one call, the dah counts as the last one.
  if (new_dah) {
    last_paddle_ = LastPaddle::Dah;
  } else if (new_dit) {
    last_paddle_ = LastPaddle::Dit;
  }
  dit_down_ = dit;
  dah_down_ = dah;
  if (text_active_ && (dit || dah)) abort_text();
}

bool KeyerCore::text_in_flight() const noexcept {
  // True means that new text needs a letter gap in front. A word gap at the end of the queue
  // already separates it, so none is added then.
  if (text_active_ && !text_queue_.empty()) return text_queue_.back() != MorseSymbol::WordGap;
  // An element under way or just ended, of text, aborted text, a paddle or a hand key: the new
  // text must not run into its letter.
  if (key_down_ || state_ == KeyerState::Dit || state_ == KeyerState::Dah || state_ == KeyerState::Manual) return true;
  const std::uint64_t letter_space = std::uint64_t{3} * farnsworth_unit_us();
  switch (state_) {
    case KeyerState::DitGap:
    case KeyerState::DahGap:
      return !text_active_;  // text's own gap here is its trailing word gap
    case KeyerState::Idle:
      if (text_active_) return now_us_ < deadline_us_ + letter_space;  // the earlier text has just ended
      // After paddle keying, less than three spacing units since key-up still counts as the same
      // letter: 180,000 µs at 20 wpm without Farnsworth spacing.
      return key_up_us_ && now_us_ < *key_up_us_ + letter_space;
    default:
      return false;  // the automatic letter space is running
  }
}

// Gaps are placed between symbols, not after them. "AN T" becomes dit, element gap, dah, letter
// gap, dah, element gap, dit, word gap, dah. Two spaces in a row give two word gaps.
void KeyerCore::queue_text(std::string_view text) {
  std::vector<MorseSymbol> out;
  out.reserve(text.size() * 8);
  // Text added behind text still being sent starts a new letter, not more of the last one.
  bool word_start = !text_in_flight();
  for (const char raw : text) {
    if (raw == ' ') {
      while (!out.empty() && is_gap(out.back())) out.pop_back();
      out.push_back(MorseSymbol::WordGap);
      word_start = true;
      continue;
    }
    const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
    const auto pattern = morse_pattern(c);
    if (!pattern) continue;
    if (!word_start) {
      if (!out.empty() && out.back() == MorseSymbol::ElementGap) out.pop_back();
      out.push_back(MorseSymbol::LetterGap);
    }
    for (std::size_t i = 0; i < pattern->size(); ++i) {
      if (i > 0) out.push_back(MorseSymbol::ElementGap);
      out.push_back((*pattern)[i] == '.' ? MorseSymbol::Dit : MorseSymbol::Dah);
    }
    word_start = false;
  }
  while (!out.empty() && is_gap(out.back())) out.pop_back();
  text_queue_.insert(text_queue_.end(), out.begin(), out.end());
  text_active_ = true;
}

void KeyerCore::abort_text() {
  text_queue_.clear();
  // With the flag cleared, end_element treats a text element still running like a paddle's and
  // gives it a one-dit gap.
  text_active_ = false;
}

std::string expand_macro_text(std::string_view text, std::string_view my_call, std::string_view their_call) {
  auto replace_all = [](std::string_view in, std::string_view token, std::string_view with) {
    std::string out;
    std::size_t pos = 0;
    // The search resumes behind the token in the input, so inserted text is not scanned again in
    // the same pass and the loop ends even if a call contains the token.
    for (std::size_t hit; (hit = in.find(token, pos)) != std::string_view::npos; pos = hit + token.size()) {
      out.append(in.substr(pos, hit - pos));
      out.append(with);
    }
    out.append(in.substr(pos));
    return out;
  };
  // A "<CALL>" inside my_call is expanded by the second pass, but not the other way round. The
  // inner result is a temporary that lives until the outer call returns, so viewing it is valid.
  return replace_all(replace_all(text, "<MYCALL>", my_call), "<CALL>", their_call);
}

std::string expand_macro(const KeyerConfig& config, std::uint64_t slot) {
  if (slot >= config.macros.size()) return {};
  return expand_macro_text(config.macros[slot], config.my_call, config.their_call);
}

std::string sanitize_cw_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so it disappears whole:
    // "Café" becomes "CAF". The unsigned cast matters because char may be signed.
    if (u >= 0x80) continue;
    out.push_back((c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace tamrix::keyer
