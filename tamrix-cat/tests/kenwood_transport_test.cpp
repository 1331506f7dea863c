/*
 * Runs KenwoodTransport against a scripted radio on a pseudo-terminal and checks how requests,
 * replies and stray frames share one serial line. One request is in flight at a time; a frame that
 * starts with its prefix answers it, and other frames go to subscribers. Later calls wait in a
 * bounded queue until the link is released by an answer, a deadline, an abort or a hang-up. Tests
 * subscribe before they cause traffic, and wait for a command to reach the radio before they rely
 * on it being in flight.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cat_test_util.hpp"
#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 300ms;

KenwoodConstants fast() {
  KenwoodConstants c;
  c.reply_timeout = kTimeout;
  return c;
}

struct Link {
  // Members are destroyed in reverse order, so the link goes first, then the radio, and the
  // runtime that carries their work goes last.
  runtime::Runtime rt = make_runtime();
  PtyRadio radio;
  std::optional<KenwoodTransport> link;

  explicit Link(KenwoodConstants c = fast()) {
    auto l = KenwoodTransport::open(rt.handle(), radio.path(), 38400, c);
    TAMRIX_CHECK(l.ok(), "open the link");
    link.emplace(std::move(l).value());
  }
  CatResult<std::string> request(std::string cmd, std::string prefix) {
    return await_on(rt.handle(), link->request(std::move(cmd), std::move(prefix)));
  }
  CatResult<void> send(std::string cmd) { return await_on(rt.handle(), link->send(std::move(cmd))); }
};

std::string next_frame(runtime::BroadcastReceiver<std::string>& rx, std::chrono::milliseconds limit = 2000ms) {
  auto r = rx.recv_for(limit);
  return r.ok() ? *r : std::string("<none>");
}

TEST(KenwoodTransport, RepliesAreMatchedByPrefixAndOtherFramesBroadcast) {
  Link l;
  auto rx = l.link->subscribe();
  // The reply arrives in pieces, after a report for another command.
  l.radio.on("FA", {"FB00007074000;FA0001", "4074000;"});
  // The FB report comes first and lacks the wanted prefix, so it must not complete the request.
  // FA0001 and 4074000; arrive as separate writes and have to be joined into FA00014074000.
  auto fa = l.request("FA", "FA");
  ASSERT_TRUE(fa.ok()) << fa.error().message();
  EXPECT_EQ(*fa, "FA00014074000");
  EXPECT_EQ(next_frame(rx), "FB00007074000");
  EXPECT_EQ(l.radio.received(), "FA;");

  // With nothing pending every frame is unsolicited, "?" included.
  l.radio.write("?;;;IF001;");
  EXPECT_EQ(next_frame(rx), "?");
  EXPECT_EQ(next_frame(rx), "IF001");
}

TEST(KenwoodTransport, RefusalsBecomeErrors) {
  Link l;
  const struct {
    const char* reply;
    CatError error;
  } cases[] = {
      {"?;", CatError::unsupported("kenwood: ? — command not recognized")},
      {"E;", CatError::nak()},
      {"O;", CatError::nak()},
  };
  // The three rows share one link, so a refusal must also end the pending request, or the next row
  // could not be sent. Here "?" is an error because a request is pending; unprompted, it is
  // broadcast like another frame.
  for (const auto& c : cases) {
    l.radio.on("PC", {c.reply});
    auto r = l.request("PC", "PC");
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
  EXPECT_EQ(cases[0].error.message(), "operation not supported by this radio: kenwood: ? — command not recognized");
}

TEST(KenwoodTransport, SilentRadioCostsOneDeadlineAndTheNextCommandStillGoesOut) {
  Link l;
  l.radio.on("FA", {"FA00014074000;"});
  const auto t0 = Clock::now();
  auto silent = l.request("SM0", "SM0");
  const auto waited = Clock::now() - t0;
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), CatError::timeout());
  // Only the lower bound is checked, since a loaded machine may wake up late. The command list
  // below shows that the silent SM0 was not retried.
  EXPECT_GE(waited, kTimeout);
  auto fa = l.request("FA", "FA");
  ASSERT_TRUE(fa.ok()) << fa.error().message();
  EXPECT_EQ(*fa, "FA00014074000");
  EXPECT_EQ(l.radio.commands(), (std::vector<std::string>{"SM0", "FA"}));
}

// A frame with the wrong prefix neither completes nor fails the request. The caller gets a
// timeout, and the frame still reaches subscribers.
TEST(KenwoodTransport, AReplyForAnotherCommandLeavesTheRequestPendingUntilItsDeadline) {
  Link l;
  auto rx = l.link->subscribe();
  l.radio.on("MD0", {"FA00014074000;"});
  auto r = l.request("MD0", "MD0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CatError::timeout());
  EXPECT_EQ(next_frame(rx), "FA00014074000");
}

TEST(KenwoodTransport, ALateReplyIsBroadcastNotHandedToTheNextRequest) {
  KenwoodConstants c;
  c.reply_timeout = 300ms;
  Link l(c);
  auto rx = l.link->subscribe();
  // The 60 ms delay holds FA in flight long enough for the late SM0120 to be written ahead of its
  // answer. With an instant reply the two frames would not overlap.
  l.radio.on("FA", {"FA00014074000;"}, 60ms);
  auto sm = l.request("SM0", "SM0");
  ASSERT_FALSE(sm.ok());
  EXPECT_EQ(sm.error(), CatError::timeout());
  // The SM0 answer turns up while FA is in flight.
  auto fa = l.rt.handle().spawn(l.link->request("FA", "FA"));
  ASSERT_TRUE(l.radio.wait_for_commands(2));
  l.radio.write("SM0120;");
  auto r = fa.join_for(5s);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(r->value(), "FA00014074000");
  EXPECT_EQ(next_frame(rx), "SM0120");
}

TEST(KenwoodTransport, LongUnterminatedRunIsDiscardedAndTheLinkGoesOn) {
  log::CaptureSink logs("tamrix_cat::kenwood=warn");
  Link l;
  l.radio.on("FA", {"FA00014074000;"});
  l.radio.write(std::string(257, 'x'));
  // Wait for the discard before asking for FA. If the run were still buffered, the reply would be
  // glued to it as one frame starting with x and would match no prefix. 257 is one byte over what
  // is kept.
  const auto until = Clock::now() + 2s;
  while (!logs.contains("kenwood: discarding") && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(logs.contains("kenwood: discarding 257 unterminated bytes (stream desync?)"));
  auto fa = l.request("FA", "FA");
  ASSERT_TRUE(fa.ok()) << fa.error().message();
  EXPECT_EQ(*fa, "FA00014074000");
}

TEST(KenwoodTransport, ARequesterThatGoesAwayMidFlightFreesTheLink) {
  KenwoodConstants c;
  c.reply_timeout = 5s;  // the link must not wait for this
  Link l(c);
  auto rx = l.link->subscribe();
  l.radio.on("SM0", {"SM0120;"}, 50ms);
  l.radio.on("FA", {"FA00014074000;"});
  auto gone = l.rt.handle().spawn(l.link->request("SM0", "SM0"));
  ASSERT_TRUE(l.radio.wait_for_commands(1));
  gone.abort();
  const auto t0 = Clock::now();
  auto fa = l.request("FA", "FA");
  ASSERT_TRUE(fa.ok()) << fa.error().message();
  EXPECT_EQ(*fa, "FA00014074000");
  // Two seconds is far below the 5 s reply deadline, so passing shows that the aborted request did
  // not hold the link until it expired.
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(next_frame(rx), "SM0120");  // the orphaned reply
}

TEST(KenwoodTransport, SecondRequestIsWrittenOnlyAfterTheFirstIsAnswered) {
  KenwoodConstants c;
  c.reply_timeout = 3s;
  Link l(c);
  l.radio.on("FA", {"FA00014074000;"}, 300ms);
  l.radio.on("FB", {"FB00007074000;"});
  auto a = l.rt.handle().spawn(l.link->request("FA", "FA"));
  ASSERT_TRUE(l.radio.wait_for_commands(1));
  auto b = l.rt.handle().spawn(l.link->request("FB", "FB"));
  // FA is answered after 300 ms, so at 30 ms the link is still busy and FB must not have been
  // written.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(l.radio.commands().size(), 1u);
  auto ra = a.join_for(5s);
  auto rb = b.join_for(5s);
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_TRUE(ra->ok() && rb->ok());
  EXPECT_EQ(ra->value(), "FA00014074000");
  EXPECT_EQ(rb->value(), "FB00007074000");
  EXPECT_EQ(l.radio.received(), "FA;FB;");
}

TEST(KenwoodTransport, SendersWaitOnceSixteenRequestsAreQueued) {
  KenwoodConstants c;
  c.reply_timeout = 5s;
  Link l(c);
  l.radio.on("FA", {"FA00014074000;"}, 1500ms);
  auto held = l.rt.handle().spawn(l.link->request("FA", "FA"));  // keeps the link busy
  ASSERT_TRUE(l.radio.wait_for_commands(1));
  std::vector<runtime::TaskHandle<CatResult<void>>> sends;
  // A send finishes once the queue accepts it, not when its bytes are written. With FA holding the
  // link for 1500 ms, sixteen of the seventeen sends fill the queue and finish, and the last one
  // waits for a free slot.
  for (int i = 0; i < 17; ++i) sends.push_back(l.rt.handle().spawn(l.link->send("AI" + std::to_string(i))));
  auto queued = [&] {
    int n = 0;
    for (auto& s : sends) n += s.is_finished() ? 1 : 0;
    return n;
  };
  const auto until = Clock::now() + 1s;
  while (queued() < 16 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  // Extra time for a seventeenth send to finish wrongly. The poll and this pause together end
  // before FA is answered at 1500 ms and the queue starts to drain.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued(), 16);
  for (auto& s : sends) {
    auto r = s.join_for(5s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok());
  }
  ASSERT_TRUE(held.join_for(5s).value().ok());
  // One FA and seventeen sends make 18 commands: the send that had to wait is delayed, not lost.
  ASSERT_TRUE(l.radio.wait_for_commands(18));
  const auto cmds = l.radio.commands();
  EXPECT_EQ(cmds.front(), "FA");
  EXPECT_EQ(cmds.size(), 18u);
}

TEST(KenwoodTransport, HangUpEndsEveryWaitingAndLaterCallInClosed) {
  log::CaptureSink logs("tamrix_cat::kenwood=warn");
  KenwoodConstants c;
  c.reply_timeout = 10s;
  Link l(c);
  auto pending = l.rt.handle().spawn(l.link->request("SM0", "SM0"));
  ASSERT_TRUE(l.radio.wait_for_commands(1));
  auto queued = l.rt.handle().spawn(l.link->request("FA", "FA"));
  // Gives FA time to reach the queue, so the hang-up meets one request in flight and one still
  // waiting. Both must end well before the 10 s reply deadline.
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  l.radio.close();
  for (auto* h : {&pending, &queued}) {
    auto r = h->join_for(5s);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), CatError::closed());
  }
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(l.request("FA", "FA").error(), CatError::closed());
  EXPECT_EQ(l.send("AI0").error(), CatError::closed());
  // A hang-up can reach the reader as a read error or as end of file, so either message is
  // accepted.
  EXPECT_TRUE(logs.contains("kenwood serial read error: ") || logs.contains("kenwood serial closed (EOF)"));
}

TEST(KenwoodTransport, OpenIsExclusiveAndTheLastHandleClosesThePort) {
  log::CaptureSink logs("tamrix_cat::kenwood=debug");
  auto rt = make_runtime();
  PtyRadio radio;
  auto first = KenwoodTransport::open(rt.handle(), radio.path(), 9600, fast());
  ASSERT_TRUE(first.ok());
  auto second = KenwoodTransport::open(rt.handle(), radio.path(), 9600, fast());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), CatError::Kind::Serial);
  EXPECT_EQ(second.error().message(), "serial error: " + radio.path() + " is in use by another program");

  { auto gone = std::move(first); }
  // Dropping the last handle only tells the driver to exit; the port is released a little later on
  // the runtime. Opening is therefore retried for up to 3 s.
  const auto until = Clock::now() + 3s;
  std::optional<CatResult<KenwoodTransport>> again;
  while (Clock::now() < until) {
    again.emplace(KenwoodTransport::open(rt.handle(), radio.path(), 9600, fast()));
    if (again->ok()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(again && again->ok());
  EXPECT_TRUE(logs.contains("kenwood request channel closed; driver exiting"));
}

}  // namespace
}  // namespace tamrix::cat
