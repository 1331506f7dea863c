// The rigctld forwarder: waits for room and keeps order, drops what no radio can take, and
// hands only the CW-text requests to a local keyer.
#include <gtest/gtest.h>

#include "session_test_util.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/rigctl_forwarder.hpp"

namespace tamrix::gui {
namespace {

using namespace testing;
namespace cmd = types::cmd;
using types::RadioCommand;

// Runs the forwarder as a task with both slots empty, so a test begins with no radio and no keyer.
// The slots are shared with the task, which lets a test attach or remove a target while the
// forwarder runs.
struct Rig {
  Rig() {
    auto requests = runtime::Channel<RadioCommand>::bounded(kRigctlRequestQueue);
    rigctl_tx = std::move(requests.first);
    // The receiving end moves into the task and the rig keeps the sending end, so destroying
    // rigctl_tx closes the request queue and lets the task end.
    task = rt.handle().spawn(forward_rigctl_commands(std::move(requests.second), radio_slot, keyer_slot));
  }
  // A radio with a command queue of `capacity` in the slot.
  runtime::Receiver<RadioCommand> connect(std::size_t capacity, std::uint64_t generation = 1) {
    auto radio = runtime::Channel<RadioCommand>::bounded(capacity);
    // The sender moves into the slot together with the rig's lane, and the test keeps the
    // receiver. Destroying that receiver closes the queue while the slot still lists the radio.
    radio_slot->set(generation, RadioTx{std::move(radio.first), lane});
    return std::move(radio.second);
  }

  // Declared first and so destroyed last: the task handle, the request sender and the slots go
  // before the runtime that runs the task.
  runtime::Runtime rt = make_runtime();
  std::shared_ptr<RigctlRadioSlot> radio_slot = std::make_shared<RigctlRadioSlot>();
  std::shared_ptr<RigctlKeyerSlot> keyer_slot = std::make_shared<RigctlKeyerSlot>();
  std::shared_ptr<radio::SafetyLane> lane = std::make_shared<radio::SafetyLane>();
  runtime::Sender<RadioCommand> rigctl_tx;
  runtime::TaskHandle<void> task;
};

// Commands that differ in the frequency alone, so the number tells a test which request arrived.
RadioCommand freq(std::uint64_t hz) { return RadioCommand{cmd::SetRxFrequency{0, hz}}; }

TEST(RigctlForwarder, WaitsForRoomInTheRadioQueueAndKeepsOrder) {
  Rig rig;
  auto radio = rig.connect(2);
  // try_send does not wait, so these are certain to succeed only if the request queue has room for
  // all twelve. The radio queue holds two, which makes the forwarder wait for the reads below.
  for (std::uint64_t i = 1; i <= 12; ++i) ASSERT_TRUE(rig.rigctl_tx.try_send(freq(i)).ok());
  std::vector<RadioCommand> got;
  while (got.size() < 12) {
    auto c = radio.recv_for(60s);
    ASSERT_TRUE(c.ok());
    got.push_back(std::move(c).value());
  }
  for (std::uint64_t i = 1; i <= 12; ++i) EXPECT_EQ(got[i - 1], freq(i));
  // An empty request queue must not end the task while its sender still exists.
  EXPECT_FALSE(rig.task.is_finished());
  // It ends once every sender of the request queue is gone.
  { auto closing = std::move(rig.rigctl_tx); }
  EXPECT_TRUE(finished(rig.task));
}

TEST(RigctlForwarder, WithoutARadioDropsWithADebugLineAndQueuesNothingForLater) {
  log::CaptureSink cap("tamrix_gui::app=debug");
  Rig rig;
  ASSERT_TRUE(rig.rigctl_tx.try_send(freq(7'074'000)).ok());
  // Waiting for the line proves that the request was dropped before a radio is attached. Without
  // it, connect could win the race and the old frequency would be delivered.
  ASSERT_TRUE(eventually([&] { return cap.contains("rigctld: no radio connected, dropping "); }));
  const auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Debug);
  EXPECT_NE(entries[0].message.find("SetRxFrequency"), std::string::npos) << entries[0].message;
  EXPECT_NE(entries[0].message.find("7074000"), std::string::npos) << entries[0].message;

  auto radio = rig.connect(8);
  ASSERT_TRUE(rig.rigctl_tx.try_send(freq(14'074'000)).ok());
  auto c = radio.recv_for(60s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, freq(14'074'000));
  // The 7'074'000 request must not turn up behind the new one.
  EXPECT_EQ(holds(radio), Holds::Empty);
}

TEST(RigctlForwarder, AClosedRadioQueueIsAWarning) {
  log::CaptureSink cap("tamrix_gui::app=warn");
  Rig rig;
  { auto gone = rig.connect(8); }
  // The receiver died with the scope above but the slot still holds the sender, so the forwarder
  // finds a radio and learns from the failed send that its queue is closed.
  ASSERT_TRUE(rig.rigctl_tx.try_send(freq(1'000'000)).ok());
  ASSERT_TRUE(eventually([&] { return cap.contains("rigctld forwarder: send failed: channel closed"); }));
  EXPECT_EQ(cap.entries().at(0).level, log::Level::Warn);
}

// A PTT release goes on to the radio, and the keyer hears of it: it still holds its own PTT.
TEST(RigctlForwarder, OnlyTheCwTextRequestsGoToALocalKeyer) {
  Rig rig;
  auto radio = rig.connect(8);
  auto [paddle_tx, paddle_rx] = runtime::Channel<types::PaddleEvent>::unbounded();
  auto [keyer_tx, keyer_rx] = runtime::Channel<LocalKeyerCommand>::unbounded();
  rig.keyer_slot->set(std::make_shared<const LocalKeyerHandle>(LocalKeyerHandle{paddle_tx, keyer_tx}));

  // The text, macro and abort requests belong to the keyer. Keyer enable and practice go on to the
  // radio here, whereas RoutingSink gives those two to a local keyer.
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SendCwText{"TEST"}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetKeyerEnabled{true}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SendCwMacro{2}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::AbortCwMacro{}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetKeyerPractice{true}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetPtt{true}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetPtt{false}}).ok());

  std::vector<RadioCommand> to_radio;
  // Four of the seven requests are due at the radio: enable, practice and both PTT changes. The
  // forwarder runs in its own task, so each read waits.
  for (int i = 0; i < 4; ++i) {
    auto c = radio.recv_for(60s);
    ASSERT_TRUE(c.ok());
    to_radio.push_back(std::move(c).value());
  }
  EXPECT_EQ(to_radio, (std::vector<RadioCommand>{RadioCommand{cmd::SetKeyerEnabled{true}},
                                                 RadioCommand{cmd::SetKeyerPractice{true}},
                                                 RadioCommand{cmd::SetPtt{true}}, RadioCommand{cmd::SetPtt{false}}}));
  // This read does not wait. It relies on the keyer having been told of the PTT release by the
  // time the radio has received it.
  std::vector<LocalKeyerCommand> keyed;
  while (auto k = keyer_rx.try_recv()) keyed.push_back(std::move(k).value());
  EXPECT_EQ(keyed, (std::vector<LocalKeyerCommand>{keyer_cmd::SendText{"TEST"}, keyer_cmd::SendMacro{2},
                                                   keyer_cmd::Abort{}, keyer_cmd::PttReleased{}}));

  // Without the keyer the CW text goes to the radio.
  rig.keyer_slot->clear();
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SendCwText{"CQ"}}).ok());
  auto third = radio.recv_for(60s);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, RadioCommand{cmd::SendCwText{"CQ"}});
}

TEST(RigctlForwarder, APttReleaseBehindAFullQueueTakesTheSafetyLane) {
  Rig rig;
  auto radio = rig.connect(1);
  // The first frequency fills the single place and the second holds the forwarder up, so both PTT
  // requests stay behind it until the radio is read.
  ASSERT_TRUE(rig.rigctl_tx.try_send(freq(1)).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(freq(2)).ok());  // waits: the queue holds one
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetPtt{true}}).ok());
  ASSERT_TRUE(rig.rigctl_tx.try_send(RadioCommand{cmd::SetPtt{false}}).ok());
  EXPECT_FALSE(rig.lane->take().any()) << "nothing is raised before the release is read";
  std::vector<RadioCommand> got;
  while (got.size() < 4) {
    auto c = radio.recv_for(60s);
    ASSERT_TRUE(c.ok());
    got.push_back(std::move(c).value());
  }
  // The release still arrives in its place, fourth and last. The lane carries it in addition to
  // the queue, as ptt_off and not as a stop.
  EXPECT_EQ(got.back(), RadioCommand{cmd::SetPtt{false}});
  auto r = rig.lane->take();
  EXPECT_TRUE(r.ptt_off);
  EXPECT_FALSE(r.stop);
}

TEST(RigctlSlot, AnOlderSessionNeitherReplacesNorClearsANewerOne) {
  RigctlRadioSlot slot;
  auto a = runtime::Channel<RadioCommand>::bounded(4);
  auto b = runtime::Channel<RadioCommand>::bounded(4);
  // Generation 2 is set first, then the older generation 1 tries to take its place. The command
  // sent through current() must land in the queue of a, which shows that the second set was
  // ignored.
  slot.set(2, RadioTx{a.first, nullptr});
  slot.set(1, RadioTx{b.first, nullptr});
  ASSERT_TRUE(slot.current().has_value());
  ASSERT_TRUE(slot.current()->commands.try_send(freq(1)).ok());
  EXPECT_EQ(a.second.size(), 1u);
  // An older session that ends late must not remove its successor: clear_if returns false and
  // leaves the slot alone unless the generation matches the one held.
  EXPECT_FALSE(slot.clear_if(1));
  EXPECT_TRUE(slot.current().has_value());
  EXPECT_TRUE(slot.clear_if(2));
  EXPECT_FALSE(slot.current().has_value());
}

}  // namespace
}  // namespace tamrix::gui
