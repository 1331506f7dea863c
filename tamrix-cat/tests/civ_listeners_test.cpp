/*
 * Checks the way from spectrum scope frames to published events. The helpers build 27 00 parts;
 * ScopeAssembler takes them one at a time, keeps the sweep in progress between calls, and gives a
 * line when the last part of an unbroken sweep arrives. The order of pushes within a test
 * therefore matters. The last test puts the frequency and scope listeners on one link and reads
 * their events from one channel.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cat_test_util.hpp"
#include "civ_radio.hpp"
#include "tamrix/cat/civ.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// 27 00 receiver p n, then (first part) mode, A, B, out-of-range, amplitudes.
CivFrame scope_part(std::uint8_t receiver, std::uint8_t p, std::uint8_t n, Bytes tail) {
  // Part number and count are BCD: part 11 goes out as 0x11, not 0x0B.
  Bytes d{0x00, receiver, civ::bcd_be_encode(p, 1)[0], civ::bcd_be_encode(n, 1)[0]};
  d.insert(d.end(), tail.begin(), tail.end());
  return CivFrame{civ::kController, civ::kIc7300, 0x27, std::move(d)};
}

// What a and b mean depends on the mode: for 0x00 the centre and half the span, for 0x01 the two
// edges.
CivFrame first_part(std::uint8_t receiver, std::uint8_t n, std::uint8_t mode, std::uint64_t a, std::uint64_t b,
                    std::size_t amplitudes, std::uint8_t out_of_range = 0) {
  Bytes tail{mode};
  for (std::uint64_t f : {a, b}) {
    auto bcd = civ::bcd_le_encode_freq(f);
    tail.insert(tail.end(), bcd.begin(), bcd.end());
  }
  tail.push_back(out_of_range);
  // Values stay below 160, so no amplitude can equal FD or FE and break the framing when a part is
  // sent over the link.
  for (std::size_t i = 0; i < amplitudes; ++i) tail.push_back(static_cast<std::uint8_t>(i % 160));
  return scope_part(receiver, 1, n, std::move(tail));
}

// Filled with its own part number, so the finished line shows which part its first and last points
// came from.
CivFrame later_part(std::uint8_t receiver, std::uint8_t p, std::uint8_t n, std::size_t amplitudes) {
  return scope_part(receiver, p, n, Bytes(amplitudes, p));
}

TEST(ScopeAssembler, CentreAndFixedEdgeSweeps) {
  civ::ScopeAssembler s;
  auto one = s.push(first_part(0, 1, 0x00, 14'074'000, 25'000, 475));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->amplitudes.size(), 475u);
  EXPECT_EQ(one->center_hz, 14'074'000u);
  EXPECT_EQ(one->span_hz, 50'000u);
  EXPECT_EQ(one->max_amplitude, 160);
  // The edges may come in either order: both pairs give the centre 14,175,000, half of their sum,
  // and the span 350,000, their distance.
  for (auto [a, b] : {std::pair{14'000'000ULL, 14'350'000ULL}, std::pair{14'350'000ULL, 14'000'000ULL}}) {
    auto line = s.push(first_part(1, 1, 0x01, a, b, 10));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->center_hz, 14'175'000u);
    EXPECT_EQ(line->span_hz, 350'000u);
    EXPECT_EQ(line->receiver, 1);
  }
}

TEST(ScopeAssembler, WholeSweepsOnly) {
  civ::ScopeAssembler s;
  // Eleven parts in order: one line at the last.
  EXPECT_FALSE(s.push(first_part(0, 11, 0x00, 7'100'000, 50'000, 0)));
  for (std::uint8_t p = 2; p <= 10; ++p) EXPECT_FALSE(s.push(later_part(0, p, 11, 50)));
  auto line = s.push(later_part(0, 11, 11, 25));
  ASSERT_TRUE(line);
  // The first part brought no amplitudes, so parts 2 to 10 give 9 times 50 and part 11 the last
  // 25, 475 in all.
  EXPECT_EQ(line->amplitudes.size(), 9u * 50 + 25);
  EXPECT_EQ(line->amplitudes.front(), 2);
  EXPECT_EQ(line->amplitudes.back(), 11);

  // A gap cancels: part 5 missing, part 6 ends the sweep, the rest publishes nothing.
  s.push(first_part(0, 11, 0x00, 7'100'000, 50'000, 0));
  for (std::uint8_t p = 2; p <= 4; ++p) s.push(later_part(0, p, 11, 50));
  for (std::uint8_t p = 6; p <= 11; ++p) EXPECT_FALSE(s.push(later_part(0, p, 11, 50))) << int{p};

  // Part numbers outside 1..n are ignored and the sweep goes on.
  s.push(first_part(0, 3, 0x00, 7'100'000, 50'000, 0));
  EXPECT_FALSE(s.push(later_part(0, 2, 3, 5)));
  EXPECT_FALSE(s.push(later_part(0, 0, 3, 5)));
  EXPECT_FALSE(s.push(later_part(0, 4, 3, 5)));
  EXPECT_TRUE(s.push(later_part(0, 3, 3, 5)));

  // Another receiver, or another count, cancels.
  s.push(first_part(0, 3, 0x00, 7'100'000, 50'000, 0));
  EXPECT_FALSE(s.push(later_part(1, 2, 3, 5)));
  EXPECT_FALSE(s.push(later_part(0, 3, 3, 5)));
  s.push(first_part(0, 3, 0x00, 7'100'000, 50'000, 0));
  EXPECT_FALSE(s.push(later_part(0, 2, 4, 5)));
  EXPECT_FALSE(s.push(later_part(0, 3, 3, 5)));

  // Out of range: the sweep is dropped; a short first part cancels.
  EXPECT_FALSE(s.push(first_part(0, 1, 0x00, 7'100'000, 50'000, 10, 0x01)));
  EXPECT_FALSE(s.push(first_part(0, 2, 0x00, 7'100'000, 50'000, 10, 0x01)));
  EXPECT_FALSE(s.push(later_part(0, 2, 2, 10)));
  s.push(first_part(0, 2, 0x00, 7'100'000, 50'000, 0));
  // Four header bytes plus 11 make 15. Mode, two frequencies and the range flag need 12 after the
  // header, so a first part has at least 16.
  EXPECT_FALSE(s.push(scope_part(0, 1, 2, Bytes(11, 0))));  // 15 data bytes
  EXPECT_FALSE(s.push(later_part(0, 2, 2, 10)));

  // At most 2048 amplitudes.
  s.push(first_part(0, 3, 0x00, 7'100'000, 50'000, 1000));
  // The three parts bring 3000 amplitudes. The excess is cut off and the line is still published.
  s.push(later_part(0, 2, 3, 1000));
  auto big = s.push(later_part(0, 3, 3, 1000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->amplitudes.size(), ScopeLine::kMaxPoints);
}

// A timeout yields a Ptt event, which the callers do not expect, so it shows as a failed
// comparison and an error result is not dereferenced.
CatEvent next_event(runtime::BroadcastReceiver<CatEvent>& rx) {
  auto r = rx.recv_for(2s);
  return r.ok() ? *r : CatEvent{CatEvent::Ptt{true}};
}

TEST(CivListeners, TransceiveFrequencyAndScopeLinesBecomeEvents) {
  runtime::Runtime rt = make_runtime();
  auto pipe = runtime::duplex_pipe(16384);
  CivPipeRadio radio(civ::kIc7300, std::move(pipe.second));
  CivTransport link = CivTransport::spawn_on_pipe(rt.handle(), std::move(pipe.first), civ::kIc7300);
  CatEventChannel events;
  // Subscribed before the listeners start and before any frame goes in, so no event can be sent
  // ahead of this receiver.
  auto rx = events.subscribe();
  civ::spawn_civ_event_listener(rt.handle(), link, events.sender(), "IC-7300");
  civ::spawn_civ_scope_listener(rt.handle(), link, events.sender(), "IC-7300");

  radio.inject(frame_bytes(0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14}));  // 4 bytes: nothing
  radio.inject(frame_bytes(0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}));
  // This is the first event to arrive, which also proves that the four-byte report before it
  // posted nothing.
  EXPECT_EQ(next_event(rx), (CatEvent{CatEvent::Frequency{14'074'000}}));

  const CivFrame part = first_part(0, 1, 0x00, 14'074'000, 25'000, 20);
  // The part is sent to the broadcast address, not to the controller named in the helper's frame;
  // only command and data are reused.
  radio.inject(frame_bytes(civ::kBroadcast, civ::kIc7300, part.cmd, part.data));
  CatEvent e = next_event(rx);
  ASSERT_TRUE(std::holds_alternative<CatEvent::Scope>(e.value));
  EXPECT_EQ(std::get<CatEvent::Scope>(e.value).line.span_hz, 50'000u);
  EXPECT_EQ(std::get<CatEvent::Scope>(e.value).line.amplitudes.size(), 20u);
}

}  // namespace
}  // namespace tamrix::cat
