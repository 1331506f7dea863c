/*
 * Checks the command protocol from the opened device down to the bytes on the wire. The pure
 * functions for framing, tuning words and filter codes are tested directly; the other tests drive
 * a Flex1500 against the simulator and compare the recorded requests, in order, with the expected
 * ones. Each request takes the next sequence number, and a reply counts only if it carries that
 * number and the right class. The failure tests swap the simulator's answers or write results
 * before the call under test, so that time-outs, short replies and USB errors can be told apart.
 */
#include <thread>

#include "flex_fixture.hpp"

namespace tamrix::flex1500 {
namespace {

using namespace std::chrono_literals;
using testing::FlexTest;
using testing::kNode;

// The four reads are queued before the first command, so a reply finds a buffer waiting. Opening
// itself sends no command: the sequence is still 0, and the status keeps its initial 0xFF.
TEST_F(FlexTest, OpeningClaimsInterfaceThreeAndPrimesFourReads) {
  Flex1500 dev = open();
  EXPECT_EQ(fake.calls().at(0), "claim 3 flags=2 driver=usbfs");
  EXPECT_EQ(fake.in_flight(kResponseEndpoint), 4u);
  EXPECT_EQ(dev.sequence(), 0);
  EXPECT_EQ(dev.last_status(), 0xFF);
  EXPECT_EQ(dev.tx_frequency(), 0u);
  EXPECT_FALSE(dev.tx_configured());
}

TEST(FlexOpenFailures, ClaimAndEndpointsAreReportedWithTheirNumbers) {
  struct Case {
    std::vector<std::uint8_t> omit;
    int claim_error;
    std::string text;
  };
  const Case cases[] = {
      {{}, EBUSY, "failed to claim interface 3: "},
      {{kResponseEndpoint}, 0, "endpoint 0x83 missing: specified endpoint does not exist on this interface"},
      {{kCommandEndpoint}, 0, "endpoint 0x04 missing: specified endpoint does not exist on this interface"},
  };
  for (const Case& c : cases) {
    auto kernel = std::make_shared<usb::fake::FakeKernel>();
    // Every case gets a fresh kernel and device, because the descriptors are fixed when the device
    // is added and the claim error must not leak into the next case.
    auto& fake = kernel->add_device(kNode, sim::flex_descriptors(0x1502, c.omit));
    if (c.claim_error) fake.set_claim_error(kInterface, c.claim_error);
    auto dev = usb::Device::from_fd(kernel->open_node(kNode), kernel);
    ASSERT_TRUE(dev.ok());
    auto r = Flex1500::open_interface(*dev);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The claim error goes on with further text that is
    // not pinned here.
    EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
  }
}

// A command is 20 bytes: the sequence number, three zeros, then opcode and two arguments as
// big-endian words, and four zeros. A memory read is only 8: sequence number, address, length and
// opcode, where 0x0566 is 1382.
TEST(FlexCommandWords, FramingIsBigEndian) {
  const auto c = command_bytes(7, 0x0543, 314'830'050, 0x01020304);
  const std::array<std::uint8_t, 20> want = {7, 0, 0, 0, 0x00, 0x00, 0x05, 0x43, 0x12, 0xC3, 0xEC, 0xE2,
                                             1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(c, want);
  const std::array<std::uint8_t, 8> read = {9, 0x30, 0x50, 38, 0x00, 0x00, 0x05, 0x66};
  EXPECT_EQ(memory_read_bytes(9, 0x3050, 38), read);
}

// The expected words equal hz * 4'294'967'295 / 192'000'000 with the fraction dropped. For
// 191'999'999 that is 4'294'967'272.63, so rounding would give ...273 and fail. From 192 MHz
// upwards the word stays at its maximum.
TEST(FlexCommandWords, TuningWordTruncatesAndSaturates) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0},
      {1, 22},  // 22.37
      {7'074'000, 158'242'701},
      {14'074'000, 314'830'050},
      {3'796'200, 84'919'556},
      {191'999'999, 4'294'967'272u},
      {192'000'000, 4'294'967'295u},
      {~std::uint64_t{0}, 4'294'967'295u},
  };
  for (auto [hz, word] : cases) EXPECT_EQ(tuning_word(hz), word) << hz;
}

// Each edge belongs to the band above it: 7'699'999 Hz gives RX code 6 and 7'700'000 gives 5. RX
// code 0 stands below 480 kHz, after which the codes fall from 11 to 1.
TEST(FlexCommandWords, FilterCodesFollowTheirTables) {
  const std::pair<std::uint64_t, std::uint8_t> rx[] = {
      {0, 0},          {479'999, 0},     {480'000, 11},    {1'599'999, 10}, {2'000'000, 9},   {3'499'999, 8},
      {3'796'200, 7},  {7'699'999, 6},   {7'700'000, 5},   {14'070'200, 4}, {21'000'000, 3},  {28'000'000, 2},
      {37'600'000, 1}, {54'000'000, 1},
  };
  for (auto [hz, code] : rx) EXPECT_EQ(rx_filter_code(hz), code) << hz;
  // No frequency yields TX code 0, which is what the filter bypass sends.
  const std::pair<std::uint64_t, std::uint8_t> tx[] = {
      {0, 7}, {2'499'999, 7}, {3'600'000, 6}, {7'074'000, 5}, {14'074'000, 4}, {21'074'000, 3}, {28'074'000, 2},
      {35'000'000, 1}, {50'313'000, 1},
  };
  for (auto [hz, code] : tx) EXPECT_EQ(tx_filter_code(hz), code) << hz;
}

// The counter wraps from 255 to 1, so the request at index 254 has number 255 and the next one has
// 1 again.
TEST_F(FlexTest, SequenceRunsFromOneAndSkipsZero) {
  Flex1500 dev = open();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(dev.send(Opcode::GainStep, 1, 0).ok());
  const auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 256u);
  EXPECT_EQ(reqs[0].seq, 1);
  EXPECT_EQ(reqs[254].seq, 255);
  EXPECT_EQ(reqs[255].seq, 1);
}

// The filter goes out before the tuning word. 3'796'200 and 3'700'000 Hz share code 7, so the
// second call sends only its word; 14'070'200 Hz needs code 4 and sends both.
TEST_F(FlexTest, RxFrequencySendsItsFilterOnlyWhenItChanges) {
  Flex1500 dev = open();
  ASSERT_TRUE(dev.set_rx_frequency(3'796'200).ok());
  ASSERT_TRUE(dev.set_rx_frequency(3'700'000).ok());
  ASSERT_TRUE(dev.set_rx_frequency(14'070'200).ok());
  const std::vector<std::string> want = {"0x04e9 7 0", "0x0543 84919556 0", "0x0543 82767598 0", "0x04e9 4 0",
                                         "0x0543 314745046 0"};
  EXPECT_EQ(sim.texts(), want);
}

// A refused key-down must leave nothing on the wire, while a key-up is sent even with no TX
// frequency set. Each accepted set_ptt makes two requests, 0x0519 and then 0x04fc.
TEST_F(FlexTest, KeyingNeedsATxFilterAndUnkeyingAlwaysGoesOut) {
  Flex1500 dev = open();
  auto refused = dev.set_ptt(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "TX not configured: set the TX frequency and antenna before keying");
  EXPECT_TRUE(sim.requests().empty());

  ASSERT_TRUE(dev.set_ptt(false).ok());
  ASSERT_TRUE(dev.set_tx_frequency(14'074'000).ok());
  ASSERT_TRUE(dev.set_tx_frequency(14'100'000).ok());  // same filter: only the word
  ASSERT_TRUE(dev.set_ptt(true).ok());
  const std::vector<std::string> want = {"0x0519 48 9472", "0x04fc 0 0", "0x04ec 4 0", "0x0545 314830050 0",
                                         "0x0545 315411660 0", "0x0519 48 9664", "0x04fc 1 0"};
  EXPECT_EQ(sim.texts(), want);
}

// Without the bypass these two frequencies would need codes 7 and 1. With it both map to 0, so the
// second call finds the filter unchanged and sends only its word.
TEST_F(FlexTest, BypassSelectsTxFilterZeroAtAnyFrequency) {
  Flex1500 dev = open();
  dev.set_tx_filter_bypass(true);
  ASSERT_TRUE(dev.set_tx_frequency(1'900'000).ok());
  ASSERT_TRUE(dev.set_tx_frequency(50'313'000).ok());
  const auto filters = sim.sent(Opcode::TxFilter);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].a, 0u);
  EXPECT_EQ(dev.tx_filter(), 0);
}

// The refusal comes before any traffic, as the list below holds only the two accepted calls. Xvrx
// remains valid for receiving.
TEST_F(FlexTest, XvrxIsRefusedAsATxAntenna) {
  Flex1500 dev = open();
  auto r = dev.set_tx_antenna(Flex1500Antenna::Xvrx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Xvrx is not a valid TX antenna");
  ASSERT_TRUE(dev.set_tx_antenna(Flex1500Antenna::XvtxCom).ok());
  ASSERT_TRUE(dev.set_rx_antenna(Flex1500Antenna::Xvrx).ok());
  const std::vector<std::string> want = {"0x04ff 2 0", "0x04fe 1 0"};
  EXPECT_EQ(sim.texts(), want);
}

TEST_F(FlexTest, FirmwareQueryReadsTheVersionBigEndian) {
  Flex1500 dev = open();
  // Byte 0 of a reply is the status, and it ends up in last_status() whatever the payload is.
  sim.set_status(0xF6);
  auto v = dev.query_firmware();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, 0x00010203u);
  EXPECT_EQ(dev.last_status(), 0xF6);
  EXPECT_EQ(sim.texts(), std::vector<std::string>{"0x04b0 0 0"});
}

// The first four bytes of a reply are header, so this six-byte one carries a payload of only 2. It
// matches in number and class, hence the error is a short response and not a time-out.
TEST_F(FlexTest, FirmwareQueryWithATwoBytePayloadIsShort) {
  Flex1500 dev = open();
  sim.set_responder([](const sim::Request& r) {
    return std::vector<std::vector<std::uint8_t>>{{0xFF, 1, r.seq, 0, 0x12, 0x34}};
  });
  auto v = dev.query_firmware();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "short response: 2 bytes, need at least 4");
}

TEST_F(FlexTest, RepliesThatDoNotMatchAreIgnoredUntilTheDeadline) {
  Flex1500 dev = open();
  // Another sequence number, a 3-byte reply and a reply of another class: none answers.
  sim.set_responder([](const sim::Request& r) {
    // Memory reads are answered with class 2 and the firmware query with class 1. XOR with 3 swaps
    // the two, which makes the third reply wrong in its class alone.
    const std::uint8_t cls = r.memory_read() ? 2 : 1;
    return std::vector<std::vector<std::uint8_t>>{{0xFF, cls, static_cast<std::uint8_t>(r.seq + 1), 0, 1, 2, 3, 4},
                                                  {0xFF, cls, r.seq},
                                                  {0xFF, static_cast<std::uint8_t>(cls ^ 3), r.seq, 0, 1, 2, 3, 4}};
  });
  const auto start = std::chrono::steady_clock::now();
  auto v = dev.query_firmware();
  // Only the lower bound is checked: a wrong reply must not end the wait early, while an upper
  // bound would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "no response to opcode 1200 (index 1) within 400ms");

  auto m = dev.read_memory(0x3050);
  ASSERT_FALSE(m.ok());
  // The index is the request's sequence number. It is 2 here because the query that timed out has
  // used up number 1.
  EXPECT_EQ(m.error().to_string(), "no response to opcode 1382 (index 2) within 750ms");
}

TEST_F(FlexTest, ALateReplyWithinTheTimeOutIsTaken) {
  Flex1500 dev = open();
  sim.set_responder([](const sim::Request&) { return std::vector<std::vector<std::uint8_t>>{}; });
  std::thread late([&] {
    std::this_thread::sleep_for(120ms);
    // The reply is written by hand: class 1 for the firmware query and number 1 because that query
    // is the first request on this device.
    sim.push_reply({0xFF, 1, 1, 0, 0xDE, 0xAD, 0xBE, 0xEF});
  });
  auto v = dev.query_firmware();
  // Join before any ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would terminate the program.
  late.join();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, 0xDEADBEEFu);
}

TEST_F(FlexTest, MemoryReadTakesThirtyEightThenSixBytes) {
  Flex1500 dev = open();
  std::vector<std::uint8_t> table(44);
  // The bytes run from 0xA0 to 0xCB without repeats, so a lost, doubled or misplaced chunk shows
  // up in the comparison.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(0xA0 + i);
  sim.write_memory(0x3050, table);
  auto m = dev.read_memory(0x3050);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_TRUE(std::equal(m->begin(), m->end(), table.begin()));
  const auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw, (std::vector<std::uint8_t>{1, 0x30, 0x50, 38, 0x00, 0x00, 0x05, 0x66}));
  EXPECT_EQ(reqs[1].raw, (std::vector<std::uint8_t>{2, 0x30, 0x76, 6, 0x00, 0x00, 0x05, 0x66}));
}

// The reply holds 14 bytes, 4 of header and 10 of data, where 38 were asked for. The single
// recorded request proves that the second chunk was not requested.
TEST_F(FlexTest, MemoryReadWithAShortChunkFailsInsteadOfReadingOn) {
  Flex1500 dev = open();
  sim.set_responder([](const sim::Request& r) {
    return std::vector<std::vector<std::uint8_t>>{{0xFF, 2, r.seq, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  });
  auto m = dev.read_memory(0x3050);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "short response: 10 bytes, need at least 38");
  EXPECT_EQ(sim.requests().size(), 1u);
}

// The simulator records the request but leaves the write pending. Opcode 0 in the error marks the
// write itself as unfinished, as opposed to a missing reply, which names the real opcode.
TEST_F(FlexTest, AWriteThatNeverCompletesIsNoResponseWithOpcodeZero) {
  Flex1500 dev = open();
  sim.set_writes_complete(false);
  auto r = dev.send(Opcode::RxAntenna, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "no response to opcode 0 (index 1) within 400ms");
}

TEST_F(FlexTest, AFailedWriteIsACommandTransferError) {
  Flex1500 dev = open();
  // This takes the place of the simulator's own sink on the endpoint, so nothing is recorded or
  // answered and the write ends with a stall.
  fake.set_out_sink(kCommandEndpoint, [](std::span<const std::uint8_t>) { return std::optional<int>(-EPIPE); });
  auto r = dev.send(Opcode::RxAntenna, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Flex1500Error::Kind::CommandTransfer);
  EXPECT_EQ(r.error().to_string().rfind("command transfer failed: ", 0), 0u);
}

}  // namespace
}  // namespace tamrix::flex1500
