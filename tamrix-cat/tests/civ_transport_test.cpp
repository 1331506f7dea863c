/*
 * Drives the CI-V link against a scripted radio, over a pty with fake modem lines or over an
 * in-memory pipe, and checks which incoming frames complete a request, which are published and
 * which are dropped. A test scripts the answer to a command, runs a link call to completion, then
 * compares the result, the subscribers' frames and what the radio received. Scripts and
 * subscriptions have to be in place before the call that triggers the traffic. The later tests
 * cover ordering between key lines and commands, warnings, and how the link ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cat_test_util.hpp"
#include "civ_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRadio = civ::kIc7300;
constexpr auto kTimeout = 150ms;

// Shortens only the reply timeout, so tests that expect silence finish quickly; the other
// constants keep their defaults.
CivConstants fast() {
  CivConstants c;
  c.reply_timeout = kTimeout;
  return c;
}

// A link on a pty to the scripted radio, with fake modem lines.
struct PtyLink {
  // Members are destroyed in reverse order, so the link handle goes first and the runtime its task
  // was spawned on goes last. Keep the runtime at the top.
  runtime::Runtime rt = make_runtime();
  CivPtyRadio radio{kRadio};
  std::shared_ptr<FakeLines::Log> lines = std::make_shared<FakeLines::Log>();
  // Optional because the port must be opened from the radio's path before the link can be spawned
  // in the constructor body.
  std::optional<CivTransport> link;

  PtyLink() {
    auto port = serial::SerialPort::open(radio.path(), {19200, true});
    TAMRIX_CHECK(port.ok(), "open the pty");
    link.emplace(CivTransport::spawn(rt.handle(),
                                     CivLinkPort::serial(std::move(port).value(), std::make_unique<FakeLines>(lines)),
                                     kRadio, fast()));
  }
  template <class T>
  T run(runtime::Task<T> t) {
    return await_on(rt.handle(), std::move(t));
  }
};

// On a receive error this returns a frame with command 0xEE, which no test here expects, so a
// missing frame shows up as a failed comparison instead of an access to an absent value.
CivFrame next_frame(runtime::BroadcastReceiver<CivFrame>& rx, std::chrono::milliseconds limit = 2000ms) {
  auto r = rx.recv_for(limit);
  return r.ok() ? *r : CivFrame{0, 0, 0xEE, {}};
}

bool nothing_published(runtime::BroadcastReceiver<CivFrame>& rx) { return !rx.recv_for(50ms).ok(); }

TEST(CivTransport, RepliesMatchOnlyFromTheRadioToUs) {
  PtyLink l;
  // Subscribed before the query, so a frame wrongly published while the reply is awaited would be
  // seen.
  auto rx = l.link->subscribe();
  l.radio.echo = true;  // a one-wire bus hears our own frame
  // Before the reply: a third party talking to us, the radio talking to someone else.
  l.radio.on({0x03}, {frame_bytes(civ::kController, 0x70, 0x03, {1, 2, 3, 4, 5}),
                      frame_bytes(0x70, kRadio, 0x03, {1, 2, 3, 4, 5}),
                      l.radio.reply(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})});
  auto r = l.run(l.link->query(0x03));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (CivFrame{civ::kController, kRadio, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}}));
  EXPECT_TRUE(nothing_published(rx));  // echo and foreign frames are dropped, not published
  // The radio saw the query exactly once: the foreign frames did not make the link send it again.
  EXPECT_EQ(l.radio.frames(), (std::vector<CivFrame>{{kRadio, civ::kController, 0x03, {}}}));
}

TEST(CivTransport, OkAndNgMatchAnyRequestOtherFramesArePublished) {
  PtyLink l;
  auto rx = l.link->subscribe();
  // An OK for a level read completes it, and the pair read then names the reply.
  l.radio.on({0x14, 0x01}, {l.radio.reply(0x03, {0x00}), l.radio.ok()});
  auto fb = l.run(l.link->query_sub(0x14, 0x01));
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(fb->cmd, civ::kOk);
  EXPECT_EQ(next_frame(rx).cmd, 0x03);  // another command while 14 01 was in flight
  l.radio.on({0x14, 0x01}, {l.radio.ok()});
  auto pair = l.run(l.link->read_pair_bcd(0x14, 0x01));
  // The OK ends the request, but a pair read needs a 0x14 frame with data, so the error names the
  // command that came and the sub that was asked for.
  EXPECT_EQ(pair.error(), CatError::unexpected_reply(civ::kOk, 0x01));

  l.radio.on({0x14, 0x01}, {l.radio.ng()});
  EXPECT_EQ(l.run(l.link->query_sub(0x14, 0x01)).error(), CatError::nak());

  // A reply with the wrong sub is published; the request times out and the next one still goes.
  l.radio.on({0x14, 0x01}, {l.radio.reply(0x14, {0x02, 0x01, 0x28}), frame_bytes(civ::kBroadcast, kRadio, 0x00, {0, 0, 0, 0, 0})});
  // Taken before the call so the elapsed time proves that neither unrelated frame ended the
  // request early.
  const auto t0 = Clock::now();
  EXPECT_EQ(l.run(l.link->read_pair_bcd(0x14, 0x01)).error(), CatError::timeout());
  EXPECT_GE(Clock::now() - t0, kTimeout);
  // Both frames are published in the order they arrived, though the request they interrupted
  // failed.
  EXPECT_EQ(next_frame(rx), (CivFrame{civ::kController, kRadio, 0x14, {0x02, 0x01, 0x28}}));
  EXPECT_EQ(next_frame(rx), (CivFrame{civ::kBroadcast, kRadio, 0x00, {0, 0, 0, 0, 0}}));
  l.radio.on({0x14, 0x02}, {l.radio.reply(0x14, {0x02, 0x01, 0x28})});
  // The same frame that did not match sub 0x01 matches 0x02. Its data 0x01 0x28 is read as the
  // decimal digits 0128, giving 128.
  EXPECT_EQ(*l.run(l.link->read_pair_bcd(0x14, 0x02)), 128);
}

TEST(CivTransport, ReplyShapesAndTheCommandRule) {
  PtyLink l;
  l.radio.on({0x0F, 0x01}, {l.radio.ok()});
  EXPECT_TRUE(l.run(l.link->command_sub(0x0F, 0x01)).ok());
  l.radio.on({0x0F, 0x00}, {l.radio.ng()});
  EXPECT_EQ(l.run(l.link->command_sub(0x0F, 0x00)).error(), CatError::nak());
  // The refusal can also arrive inside a normal reply: the command and sub are repeated, and the
  // NG code stands where the data would be.
  l.radio.on({0x1C, 0x00, 0x01}, {l.radio.reply(0x1C, {0x00, civ::kNg})});
  EXPECT_EQ(l.run(l.link->command_sub2(0x1C, 0x00, 0x01)).error(), CatError::nak());
  l.radio.on({0x1C, 0x00, 0x00}, {l.radio.reply(0x1C, {0x00, 0x00})});  // echoed with data
  EXPECT_TRUE(l.run(l.link->command_sub2(0x1C, 0x00, 0x00)).ok());

  l.radio.on({0x16, 0x02}, {l.radio.reply(0x16, {0x02, 0x01})});
  EXPECT_EQ(*l.run(l.link->read_sub_byte(0x16, 0x02)), 1);
  // Only the sub comes back, with no value behind it. The row above carries {0x02, 0x01}, where
  // the second byte is the value 1.
  l.radio.on({0x16, 0x22}, {l.radio.reply(0x16, {0x22})});
  EXPECT_EQ(l.run(l.link->read_sub_byte(0x16, 0x22)).error(), CatError::malformed("civ: sub-byte reply too short"));
  l.radio.on({0x16, 0x40}, {l.radio.ok()});
  EXPECT_EQ(l.run(l.link->read_sub_byte(0x16, 0x40)).error(), CatError::unexpected_reply(civ::kOk, 0x40));
  // One byte follows the sub, while a BCD pair needs two.
  l.radio.on({0x15, 0x02}, {l.radio.reply(0x15, {0x02, 0x01})});
  EXPECT_EQ(l.run(l.link->read_pair_bcd(0x15, 0x02)).error(), CatError::malformed("civ: pair-BCD reply too short"));
  // Long enough, but the low nibble of 0x5A is 10, which is no decimal digit.
  l.radio.on({0x15, 0x11}, {l.radio.reply(0x15, {0x11, 0x02, 0x5A})});
  EXPECT_EQ(l.run(l.link->read_pair_bcd(0x15, 0x11)).error(), CatError::malformed("BCD-BE non-decimal nibble"));

  // A frame that cannot be encoded is refused before anything is written.
  EXPECT_EQ(l.run(l.link->command_data(0x17, {'A', 0xFD})).error().kind(), CatError::Kind::OutOfRange);
}

TEST(CivTransport, PreambleAndNoReplyForPowerCommands) {
  log::CaptureSink logs("tamrix_cat::civ=debug");
  PtyLink l;
  // Nothing is scripted for this command, so the reply timeout passes and the silence is reported
  // as success.
  EXPECT_TRUE(l.run(l.link->command_with_preamble(0x18, {0x01}, 25)).ok());
  EXPECT_TRUE(logs.contains(
      "CI-V: cmd 0x18 drew no reply (expected for a power state change); treating as sent"));
  // Raw bytes are compared because the number of leading 0xFE bytes matters: 25 from the argument,
  // then the complete encoded frame.
  Bytes want(25, 0xFE);
  const Bytes frame = frame_bytes(kRadio, civ::kController, 0x18, {0x01});
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(l.radio.raw(), want);
  // Only silence is forgiven; an explicit NG still fails the command.
  l.radio.on({0x18, 0x00}, {l.radio.ng()});
  EXPECT_EQ(l.run(l.link->command_with_preamble(0x18, {0x00}, 0)).error(), CatError::nak());
}

TEST(CivTransport, KeyEdgeQueuedBeforeACommandIsOnTheLineFirst) {
  PtyLink l;
  std::atomic<std::size_t> edges_at_frame{0};
  // Records how many edges the lines had logged when the frame reached the radio. A command that
  // overtook the edge would leave 0 here instead of 1.
  l.radio.set_on_frame([&](const CivFrame&) {
    std::lock_guard lock(l.lines->m);
    edges_at_frame = l.lines->edges.size();
  });
  l.radio.on({0x0F, 0x01}, {l.radio.ok()});
  // The edge is queued once its task ends; only then is the command queued behind it.
  auto edge = l.rt.handle().spawn(l.link->set_control_line({CwKeyLine::Rts, true}));
  ASSERT_TRUE(edge.join_for(2s).ok());
  auto cmd = l.rt.handle().spawn(l.link->command_sub(0x0F, 0x01));
  auto done = cmd.join_for(2s);
  ASSERT_TRUE(done.ok() && done->ok());
  EXPECT_EQ(edges_at_frame.load(), 1u);
  std::lock_guard lock(l.lines->m);
  EXPECT_EQ(l.lines->edges, (std::vector<FakeLines::Edge>{{'R', true}}));
}

// A run is a stretch of failures with no success between them. Two failures in a row give one
// warning, a success ends the run, and the next failure brings the count to 2.
TEST(CivTransport, LineFailureIsWarnedOncePerRun) {
  log::CaptureSink logs("tamrix_cat::civ::transport=warn");
  PtyLink l;
  auto set = [&](bool on) {
    // Returns ok even while DTR is set to fail: the call only queues the change, and the failure
    // is seen in the log alone.
    ASSERT_TRUE(l.run(l.link->set_control_line({CwKeyLine::Dtr, on})).ok());
    // A command behind it: applied lines are on the wire once it is answered.
    l.radio.on({0x0F, 0x00}, {l.radio.ok()});
    ASSERT_TRUE(l.run(l.link->command_sub(0x0F, 0x00)).ok());
  };
  {
    std::lock_guard lock(l.lines->m);
    l.lines->fail_dtr = true;
  }
  set(true);
  set(false);
  EXPECT_EQ(logs.count("CI-V: setting DTR="), 1u);
  EXPECT_TRUE(logs.contains("CI-V: setting DTR=true failed: "));
  EXPECT_TRUE(logs.contains("CW keying on the CAT port will not work on this port (further failures suppressed)"));
  {
    std::lock_guard lock(l.lines->m);
    l.lines->fail_dtr = false;
  }
  set(true);
  {
    std::lock_guard lock(l.lines->m);
    l.lines->fail_dtr = true;
  }
  set(false);
  EXPECT_EQ(logs.count("CI-V: setting DTR="), 2u);
}

TEST(CivTransport, EndOfStreamAndLastHandleEndTheLink) {
  {
    log::CaptureSink logs("tamrix_cat::civ::transport=debug");
    PtyLink l;
    l.radio.close();
    // Waits for the driver to log the end of the stream, so the calls below meet a link that has
    // already ended.
    const auto until = Clock::now() + 2s;
    while (!logs.contains("CI-V serial") && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(l.run(l.link->query(0x03)).error(), CatError::closed());
    EXPECT_EQ(l.run(l.link->set_control_line({CwKeyLine::Dtr, true})).error(), CatError::closed());
  }
  {
    log::CaptureSink logs("tamrix_cat::civ::transport=debug");
    runtime::Runtime rt = make_runtime();
    auto pipe = runtime::duplex_pipe(16384);
    // The radio end lives outside the inner scope and stays open, so the driver's exit comes from
    // the dropped handles and not from an end of stream.
    CivPipeRadio radio(kRadio, std::move(pipe.second));
    {
      CivTransport link = CivTransport::spawn_on_pipe(rt.handle(), std::move(pipe.first), kRadio, fast());
      // The link has two handles here, and both are gone before the exit is awaited.
      CivTransport copy = link;
    }
    const auto until = Clock::now() + 2s;
    while (!logs.contains("CI-V request channel closed; driver exiting") && Clock::now() < until)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(logs.contains("CI-V request channel closed; driver exiting"));
  }
}

TEST(CivTransport, PipeLinkIgnoresLinesAndCarriesFrames) {
  runtime::Runtime rt = make_runtime();
  auto pipe = runtime::duplex_pipe(16384);
  CivPipeRadio radio(0x98, std::move(pipe.second));
  CivTransport link = CivTransport::spawn_on_pipe(rt.handle(), std::move(pipe.first), 0x98, fast());
  EXPECT_FALSE(link.has_control_lines());
  auto rx = link.subscribe();
  // Accepted without effect on a pipe, so callers need not check for control lines first.
  EXPECT_TRUE(await_on(rt.handle(), link.set_control_line({CwKeyLine::Dtr, true})).ok());
  radio.on({0x03}, {radio.reply(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})});
  auto r = await_on(rt.handle(), link.query(0x03));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->data.size(), 5u);
  radio.inject(frame_bytes(civ::kBroadcast, 0x98, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}));
  EXPECT_EQ(next_frame(rx).cmd, 0x00);
  radio.hang_up();
  const auto until = Clock::now() + 2s;
  // Starts as a timeout error, so the final check passes only if a query really returned closed.
  CatResult<CivFrame> last = Err{CatError::timeout()};
  // The hang-up may not have been noticed when the first query runs, so other outcomes are retried
  // until closed appears or two seconds pass.
  while (Clock::now() < until) {
    last = await_on(rt.handle(), link.query(0x03));
    if (!last.ok() && last.error().kind() == CatError::Kind::Closed) break;
  }
  EXPECT_EQ(last.error(), CatError::closed());
}

}  // namespace
}  // namespace tamrix::cat
