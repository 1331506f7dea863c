/*
 * Drives a real RigctlServer over TCP and checks what its clients receive, what it logs and which
 * radio commands it queues. ServerRig starts a server on a free port with a fresh snapshot, and
 * the tests connect LoopbackClient instances to it. A setting from a client changes the shared
 * snapshot, which other clients then read, and may also arrive in the rig's request queue. Server
 * tasks run alongside the test, so effects with no reply to wait for are polled through
 * eventually().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "loopback_client.hpp"
#include "rig_fixture.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/rigctl/server.hpp"

namespace tamrix::rigctl {
namespace {

using testing::LoopbackClient;

// Tests the predicate before the clock, so a condition that already holds costs no sleep. The five
// seconds bound only the polling: a predicate that blocks can take longer.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Member order matters: logs is built before the runtime and destroyed after it, so it can capture
// from the first task to the last.
struct ServerRig {
  log::CaptureSink logs{"debug"};
  runtime::Runtime rt = testing::make_runtime();
  std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
  runtime::Receiver<types::RadioCommand> requests;
  // Shared with the callback given to the server, so the flag stays valid for a task that still
  // holds the callback when the rig is gone.
  std::shared_ptr<std::atomic<bool>> radio_open = std::make_shared<std::atomic<bool>>(true);
  StartedServer server;

  // Overwrites port and radio_open whatever the caller passed; the other options go through
  // unchanged.
  explicit ServerRig(ServerOptions options = {}) {
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
    requests = std::move(rx);
    // Port 0 lets the system pick a free port, so rigs can coexist; tests read the real one from
    // server.port.
    options.port = 0;
    options.radio_open = [open = radio_open] { return open->load(); };
    auto started = RigctlServer::start(rt.handle(), std::move(options), snapshot, std::move(tx));
    TAMRIX_CHECK(started.ok(), "server start");
    server = std::move(started).value();
  }
  // Ends the accepting task only; connections already open are not closed by this.
  ~ServerRig() { server.task.abort(); }
};

TEST(RigctlServer, ListensOnLoopbackByDefault) {
  ServerRig rig;
  EXPECT_EQ(rig.server.bound, fmt::format("127.0.0.1:{}", rig.server.port));
  EXPECT_TRUE(rig.logs.contains(fmt::format("rigctld server listening on 127.0.0.1:{}", rig.server.port)));
  EXPECT_FALSE(rig.logs.contains("can key the radio"));
  LoopbackClient c(rig.server.port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask("f\n"), "7074000\n");
  // The log line is written on the server's side, so it is waited for and not expected at once.
  EXPECT_TRUE(eventually([&] { return rig.logs.contains("rigctld client connected: 127.0.0.1:"); }));
}

TEST(RigctlServer, RefusesAnAddressThatIsNotOne) {
  runtime::Runtime rt = testing::make_runtime();
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
  ServerOptions o;
  o.address = "localhost:x";
  // With port 0 the port cannot be the cause of failure, which leaves the address.
  o.port = 0;
  auto started = RigctlServer::start(rt.handle(), o, std::make_shared<SharedSnapshot>(), tx);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "\"localhost:x\" is not an IP address");
  EXPECT_EQ(started.error().kind, ListenError::Kind::BadAddress);
}

TEST(RigctlServer, PortInUseIsAnError) {
  ServerRig first;
  runtime::Runtime rt = testing::make_runtime();
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
  ServerOptions o;
  o.port = first.server.port;
  // The listener of the first server holds the port (address reuse does not share a listening port).
  auto started = RigctlServer::start(rt.handle(), o, std::make_shared<SharedSnapshot>(), tx);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), fmt::format("port {} is already in use", first.server.port));
  EXPECT_EQ(started.error().kind, ListenError::Kind::PortInUse);
  EXPECT_EQ(started.error().port, first.server.port);
}

TEST(RigctlServer, FramingOfLines) {
  ServerRig rig;
  LoopbackClient c(rig.server.port);
  // An empty line gets no reply: the first answer is the one to "f".
  EXPECT_EQ(c.ask("\nf\n"), "7074000\n");
  // Only a line of zero length is silent. Blanks or a lone carriage return count as content
  // without a command and get an error, while a carriage return after a command is ignored.
  EXPECT_EQ(c.ask("   \n"), "RPRT -1\n");
  EXPECT_EQ(c.ask("\r\n"), "RPRT -1\n");
  EXPECT_EQ(c.ask("f\r\n"), "7074000\n");
  EXPECT_EQ(c.ask("+\n"), "RPRT -1\n");
  EXPECT_EQ(c.ask("\\\n"), "RPRT -1\n");
  // Several lines in one segment are answered in order.
  c.send("F 7010000\nf\n;t\n");
  EXPECT_EQ(c.line(), "RPRT 0\n");
  // The F before it in the same segment has already changed the snapshot, so this reads 7010000
  // and no longer 7074000.
  EXPECT_EQ(c.line(), "7010000\n");
  // A leading ';' asks for the extended reply on one line, with ';' between its fields.
  EXPECT_EQ(c.line(), "get_ptt:;PTT: 0;RPRT 0\n");
  // A line split over many segments.
  c.send("\\get_");
  // Gives the first half time to arrive alone; without the pause both halves could be read
  // together.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.ask("freq\n"), "7010000\n");
  // 4095 characters and the newline: processed.
  std::string longest = "\\set_powerstat ";
  // The command and its space take 15 characters, so 4080 digits follow. With the newline the line
  // is 4096 bytes, the longest accepted.
  longest.resize(4095, '1');
  EXPECT_EQ(c.ask(longest + "\n"), "RPRT 0\n");
}

TEST(RigctlServer, OversizedLineClosesTheConnection) {
  ServerRig rig;
  LoopbackClient c(rig.server.port);
  std::string line = "\\set_powerstat ";
  // One character more than the longest accepted line: 4096 and the newline make the 4097 bytes
  // named in the log.
  line.resize(4096, '1');
  c.send(line + "\nf\n");
  EXPECT_TRUE(c.server_closed());
  EXPECT_TRUE(eventually([&] { return rig.logs.contains("oversized line (4097 bytes), dropping"); }));
  // Without a newline the reader gives up as soon as the limit is passed.
  LoopbackClient d(rig.server.port);
  d.send(std::string(5000, 'x'));
  EXPECT_TRUE(d.server_closed());
  EXPECT_TRUE(eventually([&] { return rig.logs.contains("disconnected"); }));
}

TEST(RigctlServer, LastLineWithoutNewlineIsAnswered) {
  ServerRig rig;
  LoopbackClient c(rig.server.port);
  c.send("t\nf");
  // End of stream takes the place of the missing newline: the pending "f" is answered before the
  // server closes.
  c.finish_sending();
  EXPECT_EQ(c.receive(100), "0\n7074000\n");
  EXPECT_TRUE(c.server_closed());
}

TEST(RigctlServer, EveryQuitFormClosesWithoutAReply) {
  ServerRig rig;
  for (std::string_view quit : {"q", "Q", "\\q", "\\quit", "\\exit", "+q"}) {
    LoopbackClient c(rig.server.port);
    // The "f" behind the quit shows that input already sent is dropped once a quit is read.
    c.send(std::string(quit) + "\nf\n");
    EXPECT_EQ(c.receive(100), "") << quit;
    EXPECT_TRUE(c.server_closed()) << quit;
  }
}

TEST(RigctlServer, SeventeenthClientIsTurnedAwayAndTheOthersGoOn) {
  ServerRig rig;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(rig.server.port));
    // Waiting for a reply proves that the server has taken the client in; a completed connect
    // alone could still be sitting in the listen queue.
    ASSERT_EQ(clients.back()->ask("t\n"), "0\n") << i;  // accepted and served
  }
  LoopbackClient extra(rig.server.port);
  EXPECT_TRUE(extra.server_closed());
  EXPECT_TRUE(eventually([&] { return rig.logs.contains("rigctld client refused: 127.0.0.1:"); }));
  // The fifteen idle clients do not hold up the last one, which is still served.
  EXPECT_EQ(clients.back()->ask("f\n"), "7074000\n");
  EXPECT_EQ(clients.front()->ask("f\n"), "7074000\n");
  // A place that becomes free is taken again.
  clients.front()->send("q\n");
  EXPECT_TRUE(clients.front()->server_closed());
  std::unique_ptr<LoopbackClient> next;
  // The place is freed some time after the socket closes, so an attempt may still be refused; each
  // try therefore opens a new connection.
  ASSERT_TRUE(eventually([&] {
    next = std::make_unique<LoopbackClient>(rig.server.port);
    return next->ask("t\n") == "0\n";
  }));
}

TEST(RigctlServer, DroppedSettingsAreNotedOncePerClient) {
  ServerRig rig;
  rig.radio_open->store(false);
  LoopbackClient a(rig.server.port);
  EXPECT_EQ(a.ask("F 7010000\n"), "RPRT 0\n");
  EXPECT_EQ(a.ask("T 1\n"), "RPRT 0\n");
  EXPECT_EQ(a.ask("f\n"), "7010000\n");  // the snapshot took the value all the same
  // Two settings were dropped but one note was written. The count is read right after the replies,
  // so the note must be logged before the reply is sent.
  EXPECT_EQ(rig.logs.count("no radio open; rigctld command dropped"), 1u);
  // Queries and settings that reach no radio are no reason for the note.
  LoopbackClient b(rig.server.port);
  EXPECT_EQ(b.ask("N 10\n"), "RPRT 0\n");
  EXPECT_EQ(b.ask("f\n"), "7010000\n");
  EXPECT_EQ(rig.logs.count("no radio open; rigctld command dropped"), 1u);
  // The first dropped radio command of this client, so it brings a note of its own and the total
  // goes from 1 to 2.
  EXPECT_EQ(b.ask("T 0\n"), "RPRT 0\n");
  EXPECT_EQ(rig.logs.count("no radio open; rigctld command dropped"), 2u);
  // With a radio open nothing is noted.
  rig.radio_open->store(true);
  LoopbackClient c(rig.server.port);
  EXPECT_EQ(c.ask("T 1\n"), "RPRT 0\n");
  EXPECT_EQ(rig.logs.count("no radio open; rigctld command dropped"), 2u);
}

TEST(RigctlServer, RequestLogLines) {
  ServerRig rig;
  LoopbackClient c(rig.server.port);
  EXPECT_EQ(c.ask("\\password hunter2\n"), "RPRT 0\n");
  EXPECT_EQ(c.ask("f\n"), "7074000\n");
  // 66 is the hexadecimal code of "f"; the newline is not among the logged bytes.
  EXPECT_TRUE(rig.logs.contains("rx bytes=[66] ascii=f"));
  EXPECT_TRUE(rig.logs.contains("tx 7074000\\n"));
  EXPECT_TRUE(rig.logs.contains("parsed=Some(ParsedCommand { command: GetFreq, args: [], extended: None })"));
  // The argument of \password is masked in the log.
  EXPECT_TRUE(rig.logs.contains("args: ***"));
}

TEST(RigctlServer, AbortingTheListenerLeavesOpenConnections) {
  ServerRig rig;
  LoopbackClient c(rig.server.port);
  EXPECT_EQ(c.ask("t\n"), "0\n");
  rig.server.task.abort();
  // Waiting for the task to end makes sure the listening socket is gone before the late connect
  // below. A task that was aborted joins with an error.
  EXPECT_FALSE(rig.server.task.join_for(std::chrono::seconds(5)).ok());  // aborted
  EXPECT_EQ(c.ask("f\n"), "7074000\n");
  LoopbackClient late(rig.server.port);
  EXPECT_FALSE(late.connected());
}

TEST(RigctlServer, SilentConnectionsCannotHoldEveryPlace) {
  ServerOptions o;
  o.max_clients = 3;
  o.silent_client_limit = std::chrono::milliseconds(300);
  ServerRig rig(o);
  // One that polls and two that never send a byte hold all places...
  LoopbackClient poller(rig.server.port);
  // This first request exempts the poller from the silence limit, so it has to come before the
  // waiting starts.
  ASSERT_EQ(poller.ask("f\n"), "7074000\n");
  LoopbackClient silent_a(rig.server.port), silent_b(rig.server.port);
  // Connects finish before the server has accepted them; without this wait the next client might
  // get the third place.
  ASSERT_TRUE(eventually([&] { return rig.server.connections() == 3; }));
  LoopbackClient refused(rig.server.port);
  EXPECT_TRUE(refused.server_closed());
  // ...until the silent ones are closed; the poller, quiet since its first request, stays.
  EXPECT_TRUE(silent_a.server_closed());
  EXPECT_TRUE(silent_b.server_closed());
  // The 300 ms limit is logged in whole seconds, hence 0.
  EXPECT_TRUE(rig.logs.contains("sent nothing for 0 s, closing"));
  EXPECT_TRUE(eventually([&] { return rig.server.connections() == 1; }));
  LoopbackClient next(rig.server.port);
  EXPECT_EQ(next.ask("t\n"), "0\n");
  // Longer than the 300 ms limit: a client that has sent something once may stay quiet for longer
  // than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(poller.ask("f\n"), "7074000\n");
  EXPECT_EQ(next.ask("f\n"), "7074000\n");
}

TEST(RigctlServer, StoppingClosesEveryConnectionAndLetsGoOfItsKey) {
  ServerRig rig;
  LoopbackClient keyer(rig.server.port), other(rig.server.port);
  EXPECT_EQ(keyer.ask("T 1\n"), "RPRT 0\n");
  EXPECT_EQ(other.ask("t\n"), "1\n");
  // A client that keys and leaves keeps the key: Hamlib's one-shot "rigctl T 1" relies on it.
  keyer.send("q\n");
  EXPECT_TRUE(keyer.server_closed());
  auto next = rig.requests.try_recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), types::RadioCommand(types::cmd::SetPtt{true}));
  // Quitting queued nothing: the key-down is the only command so far.
  EXPECT_FALSE(rig.requests.try_recv().ok());

  rig.server.stop();
  EXPECT_TRUE(other.server_closed());
  EXPECT_TRUE(eventually([&] { return rig.server.connections() == 0; }));
  // The release comes from stop(), although the client that keyed had already left.
  next = rig.requests.try_recv();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), types::RadioCommand(types::cmd::SetPtt{false}));
  // The listener goes with the accepting task, which ends at its next wake-up.
  EXPECT_TRUE(eventually([&] {
    // Until the accepting task wakes, a connect may still succeed and then be closed, so both
    // outcomes count as stopped.
    LoopbackClient late(rig.server.port);
    return !late.connected() || late.server_closed();
  }));

  // A server whose clients left the key up has nothing to let go of.
  ServerRig quiet;
  LoopbackClient c(quiet.server.port);
  EXPECT_EQ(c.ask("T 1\n"), "RPRT 0\n");
  EXPECT_EQ(c.ask("T 0\n"), "RPRT 0\n");
  quiet.server.stop();
  EXPECT_TRUE(c.server_closed());
  EXPECT_TRUE(quiet.requests.try_recv().ok());
  EXPECT_TRUE(quiet.requests.try_recv().ok());
  // The two commands taken above are the client's own T 1 and T 0; stop() added no third one.
  EXPECT_FALSE(quiet.requests.try_recv().ok());
}

TEST(RigctlServer, RunBindsAndEndsWithTheBindError) {
  ServerRig first;
  auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
  ServerOptions o;
  o.port = first.server.port;
  // Two results are nested here: the outer one tells whether the task finished in time, the inner
  // one is what run() returned.
  auto ended = first.rt.handle().spawn(RigctlServer::run(o, first.snapshot, tx)).join_for(std::chrono::seconds(5));
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended.value().ok());
  EXPECT_EQ(ended.value().error().kind, ListenError::Kind::PortInUse);
}

}  // namespace
}  // namespace tamrix::rigctl
