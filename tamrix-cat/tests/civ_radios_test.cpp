/*
 * Runs the G90, X6100 and IcomStock drivers against a scripted radio and compares the result of an
 * operation and the exact frames it sent, in order. Most tests use a Bench: script the replies
 * with radio.on, run a driver task to its end, then take the frames with sent, which also empties
 * the record. Requests without a script get no answer and run into the reply timeout. The drivers
 * remember the selected VFO, split and data-mode support between calls, so the order of steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cat_test_util.hpp"
#include "civ_radio.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Several tests leave requests unanswered on purpose and wait out this timeout, so it is kept
// short.
CivConstants fast() {
  CivConstants c;
  c.reply_timeout = 100ms;
  return c;
}

// Turns results of different types into one string, so that a table can hold frequencies, modes
// and errors in the same column.
template <class T>
std::string text(const CatResult<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  // The void case has to be split off at compile time: such a result has no value, and the
  // dereferences in the other branches would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, ModeAndData>) {
    // The kind is printed as its enum number, so reordering the kinds changes the expected
    // strings: USB is 1, CW 4 and other 6. Raw is 0 for the known modes and holds the mode byte
    // for other.
    return fmt::format("mode {} raw {} data {}", int{r->mode.kind}, unsigned{r->mode.raw}, r->data);
  } else if constexpr (std::is_same_v<T, Vfo>) {
    return std::string(to_string(*r));
  } else {
    return fmt::format("{}", *r);
  }
}

// One driver on a pty to a scripted radio.
template <class Driver>
struct Bench {
  // Members are destroyed in reverse order: the driver goes first, then the radio, and the runtime
  // that carries their tasks goes last.
  runtime::Runtime rt = make_runtime();
  CivPtyRadio radio;
  std::shared_ptr<Driver> driver;

  explicit Bench(std::uint8_t addr, std::function<std::shared_ptr<Driver>(runtime::RuntimeHandle, CivTransport)> make)
      : radio(addr) {
    // The driver opens the pty by its path like a real serial port, so the serial code is
    // exercised as well.
    auto port = serial::SerialPort::open(radio.path(), {19200, true});
    TAMRIX_CHECK(port.ok(), "open the pty");
    driver = make(rt.handle(), CivTransport::spawn(rt.handle(), CivLinkPort::serial(std::move(port).value()), addr, fast()));
  }
  template <class T>
  T run(runtime::Task<T> t) {
    return await_on(rt.handle(), std::move(t));
  }
  // cmd + data of each frame the driver sent since the last call.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (const CivFrame& f : radio.frames()) {
      Bytes b{f.cmd};
      b.insert(b.end(), f.data.begin(), f.data.end());
      out.push_back(std::move(b));
    }
    // Without this, the frames of one step would be counted in the next. Tests also call sent()
    // and ignore the result, just to discard the frames of their set-up.
    radio.clear();
    return out;
  }
};

struct Row {
  const char* name;
  std::vector<std::pair<Bytes, std::vector<Bytes>>> script;  // request (cmd + data) -> reply frames (cmd + data)
  // Takes the common interface, so a row can use nothing that is specific to one driver.
  std::function<runtime::Task<std::string>(Transceiver&)> op;
  // Empty when the driver must refuse the call before anything goes out.
  std::vector<Bytes> sent;
  std::string result;
};

// The task is taken by value so that it lives in the coroutine frame; a reference could dangle
// once this coroutine suspends.
template <class T>
runtime::Task<std::string> as_text(CatTask<T> t) {
  auto r = co_await std::move(t);
  co_return text(r);
}

// Scripts stay in force from row to row, and scripting the same request again replaces its reply,
// as the two G90 reads of 03 do. The driver is shared as well, so a row can depend on what earlier
// rows taught it.
template <class Driver>
void run_rows(Bench<Driver>& b, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (const auto& [req, replies] : row.script) {
      std::vector<Bytes> frames;
      // The first byte of a scripted reply is its command, so a reply needs at least one byte.
      for (const Bytes& r : replies) frames.push_back(b.radio.reply(r[0], Bytes(r.begin() + 1, r.end())));
      b.radio.on(req, frames);
    }
    const std::string got = b.run(row.op(*b.driver));
    EXPECT_EQ(got, row.result) << row.name;
    EXPECT_EQ(b.sent(), row.sent) << row.name;
  }
}

// The expression must call its radio t. It is wrapped in a lambda, so the task is created only
// when the row runs, after its replies have been scripted.
#define OP(expr) [](Transceiver& t) { return as_text(expr); }

// An acknowledgement or a refusal is a frame whose command byte is the answer; it carries no data.
const Bytes OK{civ::kOk};
const Bytes NG{civ::kNg};

TEST(G90Driver, GoldenFrames) {
  Bench<G90> b(civ::kG90, [](auto rt, auto link) { return G90::create(rt, std::move(link)); });
  // Levels map 0 to 1 onto 0 to 255 in two BCD bytes: 0.5 gives 127.5, rounded to 128 and sent as
  // 01 28, and a reply of 02 55 reads as 1. The filter is the second byte of the 04 reply, and its
  // width depends on the mode: slot 3 in USB is 3000 Hz, slot 2 in CW 250 Hz. A filter write
  // repeats the mode with the slot, and 2100 Hz in USB goes to slot 1. Unsupported kinds and too
  // high frequencies fail with no frame sent.
  const std::vector<Row> rows = {
      {"frequency", {{{0x03}, {{0x03, 0x00, 0x40, 0x07, 0x14, 0x00}}}}, OP(t.read_frequency()), {{0x03}}, "14074000"},
      {"short frequency", {{{0x03}, {{0x03, 0x00, 0x40}}}}, OP(t.read_frequency()), {{0x03}},
       "error: malformed frame: freq reply not 5 bytes"},
      {"set frequency", {{{0x05, 0x00, 0x40, 0x07, 0x14, 0x00}, {OK}}}, OP(t.set_frequency(14'074'000)),
       {{0x05, 0x00, 0x40, 0x07, 0x14, 0x00}}, "ok"},
      {"frequency too high", {}, OP(t.set_frequency(10'000'000'000)), {},
       "error: argument out of range: frequency exceeds 10-digit BCD"},
      {"af gain 0.5", {{{0x14, 0x01, 0x01, 0x28}, {OK}}}, OP(t.set_level(CatLevel::AfGain, 0.5f)),
       {{0x14, 0x01, 0x01, 0x28}}, "ok"},
      {"no rf gain", {}, OP(t.read_level(CatLevel::RfGain)), {},
       "error: operation not supported by this radio: read_level (this kind)"},
      {"no alc", {}, OP(t.read_meter(CatMeter::Alc)), {}, "error: operation not supported by this radio: read_meter (this kind)"},
      {"swr", {{{0x15, 0x12}, {{0x15, 0x12, 0x02, 0x55}}}}, OP(t.read_meter(CatMeter::Swr)), {{0x15, 0x12}}, "1"},
      {"ptt on", {{{0x1C, 0x00, 0x01}, {OK}}}, OP(t.set_ptt(true)), {{0x1C, 0x00, 0x01}}, "ok"},
      {"filter USB FIL3", {{{0x04}, {{0x04, 0x01, 0x03}}}}, OP(t.read_filter_bw_hz()), {{0x04}}, "3000"},
      {"filter CW FIL2", {{{0x04}, {{0x04, 0x03, 0x02}}}}, OP(t.read_filter_bw_hz()), {{0x04}}, "250"},
      {"filter slot 4", {{{0x04}, {{0x04, 0x01, 0x04}}}}, OP(t.read_filter_bw_hz()), {{0x04}},
       "error: malformed frame: g90: filter slot outside FIL1..FIL3"},
      {"no filter byte", {{{0x04}, {{0x04, 0x01}}}}, OP(t.read_filter_bw_hz()), {{0x04}},
       "error: malformed frame: g90: mode reply has no filter byte"},
      {"filter write tie", {{{0x06, 0x01, 0x01}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2100)),
       {{0x06, 0x01, 0x01}}, "ok"},
      {"vfo swap", {{{0x07, 0xB0}, {OK}}}, OP(t.vfo_swap()), {{0x07, 0xB0}}, "ok"},
  };
  run_rows(b, rows);
  EXPECT_EQ(b.driver->filter_bw_table(CatMode::Fm, false), (std::vector<std::uint32_t>{7000, 10000, 15000}));
  // A mode without known filters gives an empty table, not an error, so callers have to expect an
  // empty list.
  EXPECT_TRUE(b.driver->filter_bw_table(CatMode::other(4), false).empty());
}

TEST(G90Driver, VfoCacheAndDataModeOnARadioThatRefusesIt) {
  Bench<G90> b(civ::kG90, [](auto rt, auto link) { return G90::create(rt, std::move(link)); });
  // Nothing is scripted yet, so A is what the driver assumes at the start and not an answer from
  // the radio.
  EXPECT_EQ(text(b.run(b.driver->read_vfo())), "A");
  b.radio.on({0x07, 0x01}, {b.radio.ok()});
  EXPECT_EQ(text(b.run(b.driver->set_vfo(Vfo::B))), "ok");
  b.radio.on({0x07, 0xB0}, {b.radio.ok()});
  EXPECT_EQ(text(b.run(b.driver->vfo_swap())), "ok");
  // Swapping does not change which VFO is selected, so the remembered selection is still B.
  EXPECT_EQ(text(b.run(b.driver->read_vfo())), "B");
  b.sent();

  // USB with data on a radio that NAKs 1A 06: the mode is set, data-mode support is over.
  b.radio.on({0x06, 0x01}, {b.radio.ok()});
  b.radio.on({0x1A, 0x06, 0x01, 0x01}, {b.radio.ng()});
  b.radio.on({0x1A, 0x06}, {b.radio.ng()});
  EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, true))), "ok");
  // The mode goes out first and the data flag second. When the second is refused the call still
  // succeeds, because the mode itself was accepted.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x06, 0x01}, {0x1A, 0x06, 0x01, 0x01}}));
  EXPECT_EQ(b.driver->data_mode_support(), G90::DataModeSupport::Unsupported);
  EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, false))), "ok");
  // With support ruled out, 1A 06 is no longer sent, neither for this write nor for the read
  // below, which reports data as false.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x06, 0x01}}));
  b.radio.on({0x04}, {b.radio.reply(0x04, {0x01, 0x01})});
  EXPECT_EQ(text(b.run(b.driver->read_mode())), "mode 1 raw 0 data false");
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}}));
}

TEST(G90Driver, DataModeProbeOnARadioThatHasIt) {
  Bench<G90> b(civ::kG90, [](auto rt, auto link) { return G90::create(rt, std::move(link)); });
  // Mode byte 06 is not one the driver knows, so it must come back as kind other with the byte
  // kept in raw.
  b.radio.on({0x04}, {b.radio.reply(0x04, {0x06, 0x01})});
  b.radio.on({0x1A, 0x06}, {b.radio.reply(0x1A, {0x06, 0x01})});
  EXPECT_EQ(text(b.run(b.driver->read_mode())), "mode 6 raw 6 data true");
  EXPECT_EQ(b.driver->data_mode_support(), G90::DataModeSupport::Supported);
  b.radio.on({0x06, 0x01}, {b.radio.ok()});
  b.radio.on({0x1A, 0x06, 0x00}, {b.radio.ok()});
  b.sent();
  EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, false))), "ok");
  // Data off is sent explicitly here. Leaving it out would let the radio stay in data mode after a
  // change to plain USB.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x06, 0x01}, {0x1A, 0x06, 0x00}}));
}

TEST(X6100Driver, GoldenFrames) {
  Bench<X6100> b(civ::kX6100, [](auto rt, auto link) { return X6100::create(rt, std::move(link)); });
  // This driver reads and writes mode and data flag together through 1A 06. The filter is a plain
  // binary index and not BCD: 29 in USB is 2450 Hz. Reading it takes a second request for the
  // mode, as the same index means different widths. Writes pick a near entry and stop at the ends
  // of the table: 7000 Hz in FM becomes index 34, which is 6900 Hz, and 50 Hz in AM index 0. The
  // same 0.5 goes out as 130 for AF gain but 128 for TX power, so level steps differ by kind.
  const std::vector<Row> rows = {
      {"set CW", {{{0x1A, 0x06, 0x03, 0x00}, {OK}}}, OP(t.set_mode(CatMode::Cw, false)), {{0x1A, 0x06, 0x03, 0x00}}, "ok"},
      {"read mode", {{{0x1A, 0x06}, {{0x1A, 0x06, 0x04, 0x01}}}}, OP(t.read_mode()), {{0x1A, 0x06}},
       "mode 6 raw 4 data true"},
      {"mode short", {{{0x1A, 0x06}, {{0x1A, 0x06, 0x01}}}}, OP(t.read_mode()), {{0x1A, 0x06}},
       "error: malformed frame: mode reply too short"},
      {"af gain quantised", {{{0x14, 0x01, 0x01, 0x30}, {OK}}}, OP(t.set_level(CatLevel::AfGain, 0.5f)),
       {{0x14, 0x01, 0x01, 0x30}}, "ok"},
      {"tx power quantised", {{{0x14, 0x0A, 0x01, 0x28}, {OK}}}, OP(t.set_level(CatLevel::TxPower, 0.5f)),
       {{0x14, 0x0A, 0x01, 0x28}}, "ok"},
      {"monitor read only", {}, OP(t.set_level(CatLevel::Monitor, 0.5f)), {},
       "error: operation not supported by this radio: set_level (this kind)"},
      {"monitor read", {{{0x14, 0x15}, {{0x14, 0x15, 0x01, 0x28}}}}, OP(t.read_level(CatLevel::Monitor)),
       {{0x14, 0x15}}, fmt::format("{}", 128.0f / 255.0f)},
      {"vox read only", {}, OP(t.set_function(CatFunction::Vox, 1)), {},
       "error: operation not supported by this radio: set_function (this kind)"},
      {"vox read", {{{0x16, 0x46}, {{0x16, 0x46, 0x01}}}}, OP(t.read_function(CatFunction::Vox)), {{0x16, 0x46}}, "1"},
      {"filter USB 29", {{{0x1A, 0x03}, {{0x1A, 0x03, 29}}}, {{0x1A, 0x06}, {{0x1A, 0x06, 0x01, 0x00}}}},
       OP(t.read_filter_bw_hz()), {{0x1A, 0x03}, {0x1A, 0x06}}, "2450"},
      {"filter write USB 2400", {{{0x1A, 0x03, 28}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2400)),
       {{0x1A, 0x03, 28}}, "ok"},
      {"filter write USB 500", {{{0x1A, 0x03, 9}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 500)),
       {{0x1A, 0x03, 9}}, "ok"},
      {"filter write FM 7000", {{{0x1A, 0x03, 34}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Fm, false, 7000)),
       {{0x1A, 0x03, 34}}, "ok"},
      {"filter write AM 50", {{{0x1A, 0x03, 0}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Am, false, 50)),
       {{0x1A, 0x03, 0}}, "ok"},
      {"filter write other", {}, OP(t.set_filter_bw_hz(CatMode::other(4), false, 500)), {},
       "error: operation not supported by this radio: set_filter_bw_hz (mode)"},
  };
  run_rows(b, rows);
}

TEST(X6100Driver, RemembersTheVfoItSelected) {
  Bench<X6100> b(civ::kX6100, [](auto rt, auto link) { return X6100::create(rt, std::move(link)); });
  // A bare 07 is not a question to this radio: it only acknowledges.
  b.radio.on({0x07}, {b.radio.ok()});
  b.radio.on({0x07, 0x01}, {b.radio.ok()});
  b.radio.on({0x07, 0x00}, {b.radio.ng()});
  b.radio.on({0x07, 0xB0}, {b.radio.ok()});
  // Command 25 names a VFO by its role: 00 is the selected one and 01 the other. The driver turns
  // A or B into a role from its remembered selection, so a wrong memory would read or write the
  // wrong VFO. The two replies differ, 14,074,000 and 7,000,000, to show which was asked.
  b.radio.on({0x25, 0x00}, {b.radio.reply(0x25, {0x00, 0x00, 0x40, 0x07, 0x14, 0x00})});
  b.radio.on({0x25, 0x01}, {b.radio.reply(0x25, {0x01, 0x00, 0x00, 0x00, 0x07, 0x00})});
  b.radio.on({0x25, 0x01, 0x00, 0x40, 0x07, 0x14, 0x00}, {b.radio.ok()});
  b.radio.on({0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00}, {b.radio.ok()});

  EXPECT_EQ(text(b.run(b.driver->read_vfo())), "A");
  EXPECT_EQ(text(b.run(b.driver->read_vfo_frequency(Vfo::B))), "7000000");
  EXPECT_EQ(text(b.run(b.driver->set_vfo_frequency(Vfo::A, 14'074'000))), "ok");
  // Read_vfo ran first but left no frame: it answers from memory.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x25, 0x01}, {0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00}}));

  EXPECT_EQ(text(b.run(b.driver->set_vfo(Vfo::B))), "ok");
  EXPECT_EQ(text(b.run(b.driver->vfo_swap())), "ok");
  // A refused selection leaves the belief as it was.
  EXPECT_EQ(text(b.run(b.driver->set_vfo(Vfo::A))), "error: radio returned NAK (FA) for command");
  EXPECT_EQ(text(b.run(b.driver->read_vfo())), "B");
  // B is now the selected VFO, so the same question as before goes out as 25 00 and gets the other
  // frequency.
  EXPECT_EQ(text(b.run(b.driver->read_vfo_frequency(Vfo::B))), "14074000");
  EXPECT_EQ(text(b.run(b.driver->set_vfo_frequency(Vfo::A, 14'074'000))), "ok");
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x07, 0x01}, {0x07, 0xB0}, {0x07, 0x00}, {0x25, 0x00},
                                          {0x25, 0x01, 0x00, 0x40, 0x07, 0x14, 0x00}}));

  // The role byte is followed by three frequency bytes where five are needed, so the reply is
  // refused and no partial number is returned.
  b.radio.on({0x25, 0x00}, {b.radio.reply(0x25, {0x00, 0x00, 0x40, 0x07})});
  EXPECT_EQ(text(b.run(b.driver->read_vfo_frequency(Vfo::B))), "error: malformed frame: cmd 0x25 freq reply layout");
  EXPECT_EQ(text(b.run(b.driver->set_vfo_frequency(Vfo::B, 10'000'000'000))),
            "error: argument out of range: frequency exceeds 10-digit BCD");
  // Only the read went out; the frequency was rejected before a frame was built.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x25, 0x00}}));
  // Tells callers that the selection is remembered and not read from the radio, so they should
  // select a VFO once to make the two agree, as the connect test below does.
  EXPECT_FALSE(b.driver->model_info().tracks_active_vfo);
}

TEST(X6100Driver, FilterIndexTable) {
  // Not monotonic: index 4 is 225 Hz, index 5 is 50 Hz (to be checked on a real radio).
  const std::pair<int, std::uint32_t> ssb[] = {{0, 25}, {1, 75}, {4, 225}, {5, 50}, {6, 150}, {29, 2450}, {34, 2950}};
  // The width drops between indexes 4 and 5, so a nearest-width search has to look at the whole
  // table; stopping at the first larger entry, or bisecting, could pick a wrong index.
  for (auto [i, w] : ssb) EXPECT_EQ(civ::x6100_filter_width(CatMode::Usb, static_cast<std::uint8_t>(i)), w) << i;
  // The table depends on the mode: index 34 is 2950 Hz in USB but 6900 Hz in FM.
  EXPECT_EQ(civ::x6100_filter_width(CatMode::Cw, 0), 25u);
  EXPECT_EQ(civ::x6100_filter_width(CatMode::Am, 14), 2900u);
  EXPECT_EQ(civ::x6100_filter_width(CatMode::Fm, 34), 6900u);
}

// Both Xiegu radios take a bare 0F as "split on" and acknowledge it: split is never asked.
template <class Driver>
void split_is_what_the_console_set(std::uint8_t addr) {
  Bench<Driver> b(addr, [](auto rt, auto link) { return Driver::create(rt, std::move(link)); });
  // Scripted so that a bare 0F would be answered like a success; the frame list at the end is what
  // shows that it was not sent.
  b.radio.on({0x0F}, {b.radio.ok()});
  b.radio.on({0x0F, 0x01}, {b.radio.ok()});
  b.radio.on({0x0F, 0x00}, {b.radio.ng()});
  EXPECT_EQ(text(b.run(b.driver->read_split())), "false");
  EXPECT_EQ(text(b.run(b.driver->set_split(true))), "ok");
  EXPECT_EQ(text(b.run(b.driver->read_split())), "true");
  EXPECT_EQ(text(b.run(b.driver->set_split(false))), "error: radio returned NAK (FA) for command");
  // The refused write leaves the remembered value at true, since the radio did not change either.
  EXPECT_EQ(text(b.run(b.driver->read_split())), "true");
  // Two writes and nothing else: all three reads of split came from memory.
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x0F, 0x01}, {0x0F, 0x00}}));
}

TEST(XieguDrivers, SplitIsWhatTheConsoleSet) {
  split_is_what_the_console_set<G90>(civ::kG90);
  split_is_what_the_console_set<X6100>(civ::kX6100);
}

// The traditional radio's connect reads, in its order, on a radio that acknowledges everything.
template <class Driver>
void connect_reads_neither_select_nor_split(std::uint8_t addr) {
  Bench<Driver> b(addr, [](auto rt, auto link) { return Driver::create(rt, std::move(link)); });
  // Answers any frame with these commands, whatever its data, with a bare acknowledgement. The
  // reads get no values from that and may fail, so their results are ignored and only the sent
  // frames count.
  for (std::uint8_t cmd : {0x03, 0x04, 0x07, 0x0F, 0x1A, 0x1C, 0x25}) b.radio.on_cmd(cmd, {b.radio.ok()});
  Transceiver& t = *b.driver;
  // A driver that cannot follow the radio's selection starts from a known one: selecting A makes
  // memory and radio agree before anything is read.
  if (!t.model_info().tracks_active_vfo) (void)b.run(t.set_vfo(Vfo::A));
  (void)b.run(t.read_vfo());
  (void)b.run(t.read_split());
  (void)b.run(t.read_frequency());
  (void)b.run(t.read_vfo_frequency(Vfo::B));
  (void)b.run(t.read_mode());
  (void)b.run(t.read_ptt());
  // On these radios a bare 0F or 0F 01 turns split on, so a connect that sent either would change
  // the radio's state while only meaning to read it.
  for (const Bytes& f : b.sent()) {
    EXPECT_NE(f, Bytes{0x0F}) << t.model_info().name;
    EXPECT_NE(f, Bytes{0x07}) << t.model_info().name;
    EXPECT_NE(f, (Bytes{0x0F, 0x01})) << t.model_info().name;
  }
}

TEST(XieguDrivers, ConnectReadsSendNoBareSelectOrSplit) {
  connect_reads_neither_select_nor_split<G90>(civ::kG90);
  connect_reads_neither_select_nor_split<X6100>(civ::kX6100);
}

std::shared_ptr<IcomStock> make_ic7300(runtime::RuntimeHandle rt, CivTransport link) {
  return IcomStock::create(rt, std::move(link), models::ic7300, kIcomSmeterCurve, "IC-7300");
}

// Setting a mode first reads 04 to learn the filter slot in use and sends it back with the mode; a
// radio that reports no slot gets the mode alone. Turning data on also reads 1A 06 first to keep
// the filter byte stored there, while turning it off sends 1A 06 00 with no read.
TEST(IcomStockDriver, GoldenFrames) {
  Bench<IcomStock> b(civ::kIc7300, make_ic7300);
  // The filter index is BCD here, unlike the X6100's: 2400 Hz in USB is index 28, sent as 0x28,
  // and a reply of 0x2A is malformed. As the index means different widths by mode, a read asks for
  // the index first and for mode and data afterwards; a bad index ends the read before those
  // requests.
  const std::vector<Row> rows = {
      {"set frequency", {{{0x05, 0x00, 0x40, 0x07, 0x14, 0x00}, {OK}}}, OP(t.set_frequency(14'074'000)),
       {{0x05, 0x00, 0x40, 0x07, 0x14, 0x00}}, "ok"},
      {"level 1.0", {{{0x14, 0x02}, {{0x14, 0x02, 0x02, 0x55}}}}, OP(t.read_level(CatLevel::RfGain)), {{0x14, 0x02}}, "1"},
      {"rf gain 0.5", {{{0x14, 0x02, 0x01, 0x28}, {OK}}}, OP(t.set_level(CatLevel::RfGain, 0.5f)),
       {{0x14, 0x02, 0x01, 0x28}}, "ok"},
      {"mode USB data", {{{0x04}, {{0x04, 0x01, 0x02}}}, {{0x1A, 0x06}, {{0x1A, 0x06, 0x01, 0x01}}}}, OP(t.read_mode()),
       {{0x04}, {0x1A, 0x06}}, "mode 1 raw 0 data true"},
      {"mode 0x17", {{{0x04}, {{0x04, 0x17}}}, {{0x1A, 0x06}, {{0x1A, 0x06, 0x00}}}}, OP(t.read_mode()),
       {{0x04}, {0x1A, 0x06}}, "mode 6 raw 23 data false"},
      {"set mode 0x17", {{{0x04}, {{0x04, 0x17}}}, {{0x06, 0x17}, {OK}}, {{0x1A, 0x06, 0x00}, {OK}}},
       OP(t.set_mode(CatMode::other(0x17), false)), {{0x04}, {0x06, 0x17}, {0x1A, 0x06, 0x00}}, "ok"},
      {"set USB data keeps filter 2",
       {{{0x04}, {{0x04, 0x00, 0x02}}}, {{0x06, 0x01, 0x02}, {OK}}, {{0x1A, 0x06}, {{0x1A, 0x06, 0x01, 0x02}}},
        {{0x1A, 0x06, 0x01, 0x02}, {OK}}},
       OP(t.set_mode(CatMode::Usb, true)), {{0x04}, {0x06, 0x01, 0x02}, {0x1A, 0x06}, {0x1A, 0x06, 0x01, 0x02}}, "ok"},
      {"filter USB 2400", {{{0x1A, 0x03, 0x28}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2400)),
       {{0x1A, 0x03, 0x28}}, "ok"},
      {"filter CW 250", {{{0x1A, 0x03, 0x04}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Cw, false, 250)),
       {{0x1A, 0x03, 0x04}}, "ok"},
      {"filter AM 6000", {{{0x1A, 0x03, 0x29}, {OK}}}, OP(t.set_filter_bw_hz(CatMode::Am, false, 6000)),
       {{0x1A, 0x03, 0x29}}, "ok"},
      {"filter FM", {}, OP(t.set_filter_bw_hz(CatMode::Fm, false, 6000)), {},
       "error: operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"read filter 0x28 in USB",
       {{{0x1A, 0x03}, {{0x1A, 0x03, 0x28}}}, {{0x04}, {{0x04, 0x01, 0x01}}}, {{0x1A, 0x06}, {{0x1A, 0x06, 0x00}}}},
       OP(t.read_filter_bw_hz()), {{0x1A, 0x03}, {0x04}, {0x1A, 0x06}}, "2400"},
      {"read filter 0x2A", {{{0x1A, 0x03}, {{0x1A, 0x03, 0x2A}}}}, OP(t.read_filter_bw_hz()), {{0x1A, 0x03}},
       "error: malformed frame: BCD-BE non-decimal nibble"},
      {"span 7500", {{{0x27, 0x15, 0x00, 0x25, 0x00, 0x00, 0x00}, {OK}}}, OP(t.set_scope_span(7500)),
       {{0x27, 0x15, 0x00, 0x25, 0x00, 0x00, 0x00}}, "ok"},
      {"span tie goes to the smaller", {{{0x27, 0x15, 0x00, 0x00, 0x01, 0x00, 0x00}, {OK}}}, OP(t.set_scope_span(35000)),
       {{0x27, 0x15, 0x00, 0x00, 0x01, 0x00, 0x00}}, "ok"},
      {"scope on", {{{0x27, 0x10, 0x01}, {OK}}, {{0x27, 0x11, 0x01}, {OK}}}, OP(t.set_scope(true)),
       {{0x27, 0x10, 0x01}, {0x27, 0x11, 0x01}}, "ok"},
      {"scope off stops at the first refusal", {{{0x27, 0x11, 0x00}, {NG}}}, OP(t.set_scope(false)), {{0x27, 0x11, 0x00}},
       "error: radio returned NAK (FA) for command"},
      {"vfo frequency A, A selected", {{{0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00}, {OK}}},
       OP(t.set_vfo_frequency(Vfo::A, 14'074'000)), {{0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00}}, "ok"},
      {"vfo frequency layout", {{{0x25, 0x01}, {{0x25, 0x01, 0x00, 0x40, 0x07}}}},
       OP(t.read_vfo_frequency(Vfo::B)), {{0x25, 0x01}}, "error: malformed frame: cmd 0x25 freq reply layout"},
  };
  // The scope span goes out as its half. 35,000 Hz means 17,500 either side, midway between 10,000
  // and 25,000, and the smaller is sent as 00 00 01 00 00. Turning the scope on sends 27 10 and
  // then 27 11; turning it off begins with 27 11, and a refusal there ends the call before 27 10
  // goes out.
  run_rows(b, rows);
}

TEST(IcomStockDriver, SetModeKeepsTheFilterInUse) {
  // FIL1..FIL3 as the radio reports it with the mode; none when it reports the mode alone.
  struct Case {
    const char* name;
    // Command byte first, then the mode and, if there is one, the filter slot.
    Bytes mode_reply;
    Bytes mode_sent;
  };
  // Each case switches to CW, mode byte 03. Slots 1 to 3 are passed on; 07 is treated like no slot
  // at all, so an odd reply is not echoed to the radio.
  const Case cases[] = {
      {"FIL3 in USB", {0x04, 0x01, 0x03}, {0x06, 0x03, 0x03}},
      {"FIL2 in LSB", {0x04, 0x00, 0x02}, {0x06, 0x03, 0x02}},
      {"mode alone", {0x04, 0x01}, {0x06, 0x03}},
      {"no such filter", {0x04, 0x01, 0x07}, {0x06, 0x03}},
  };
  for (const Case& c : cases) {
    // A new bench per case, so that data-mode support learned in one case cannot change the frames
    // of the next.
    Bench<IcomStock> b(civ::kIc7300, make_ic7300);
    b.radio.on({0x04}, {b.radio.reply(0x04, Bytes(c.mode_reply.begin() + 1, c.mode_reply.end()))});
    b.radio.on(c.mode_sent, {b.radio.ok()});
    b.radio.on({0x1A, 0x06, 0x00}, {b.radio.ok()});
    EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Cw, false))), "ok") << c.name;
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}, c.mode_sent, {0x1A, 0x06, 0x00}})) << c.name;
  }
  // A radio that does not answer the mode read still gets the mode.
  Bench<IcomStock> b(civ::kIc7300, make_ic7300);
  // 04 has no script here, so the mode read times out. It serves just to keep the filter, which is
  // why its failure does not stop the write.
  b.radio.on({0x06, 0x03}, {b.radio.ok()});
  b.radio.on({0x1A, 0x06, 0x00}, {b.radio.ok()});
  EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Cw, false))), "ok");
  EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}, {0x06, 0x03}, {0x1A, 0x06, 0x00}}));
  // A refused mode is still an error.
  b.radio.on({0x06, 0x03}, {b.radio.ng()});
  EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Cw, false))), "error: radio returned NAK (FA) for command");
}

TEST(IcomStockDriver, ModeWithoutTheDataModeCommand) {
  using S = IcomStock::DataModeSupport;
  // Never answered: the mode is set and read, data mode is given up.
  {
    Bench<IcomStock> b(civ::kIc7300, make_ic7300);
    b.radio.on({0x04}, {b.radio.reply(0x04, {0x01, 0x02})});
    b.radio.on({0x06, 0x01, 0x02}, {b.radio.ok()});
    EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, false))), "ok");
    // The data command was tried once and met silence. As it had not been answered before, that
    // counts as not supported.
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}, {0x06, 0x01, 0x02}, {0x1A, 0x06, 0x00}}));
    EXPECT_EQ(b.driver->data_mode_support(), S::Unsupported);
    EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, true))), "ok");
    EXPECT_EQ(text(b.run(b.driver->read_mode())), "mode 1 raw 0 data false");
    // One 04 and 06 for the write, one 04 for the read, and no further 1A 06: later calls do not
    // pay for another timeout.
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}, {0x06, 0x01, 0x02}, {0x04}}));
  }
  // Refused on the first read: the read still gives the mode.
  {
    Bench<IcomStock> b(civ::kIc7300, make_ic7300);
    b.radio.on({0x04}, {b.radio.reply(0x04, {0x03, 0x01})});
    b.radio.on({0x1A, 0x06}, {b.radio.ng()});
    EXPECT_EQ(text(b.run(b.driver->read_mode())), "mode 4 raw 0 data false");  // CW
    EXPECT_EQ(b.driver->data_mode_support(), S::Unsupported);
  }
  // Answered once, then a reply is lost: the read fails (the console keeps what it shows), a
  // mode write still succeeds, and data mode stays.
  {
    Bench<IcomStock> b(civ::kIc7300, make_ic7300);
    b.radio.on({0x04}, {b.radio.reply(0x04, {0x01, 0x01})});
    b.radio.on({0x1A, 0x06}, {b.radio.reply(0x1A, {0x06, 0x01, 0x01})});
    EXPECT_EQ(text(b.run(b.driver->read_mode())), "mode 1 raw 0 data true");
    EXPECT_EQ(b.driver->data_mode_support(), S::Supported);
    // An empty reply list makes the radio take the request and stay silent, like a lost reply.
    // Support was proven above, so silence is now an error of this read and no reason to give up
    // data mode.
    b.radio.on({0x1A, 0x06}, {});
    EXPECT_EQ(text(b.run(b.driver->read_mode())), "error: timed out waiting for reply");
    b.radio.on({0x06, 0x01, 0x01}, {b.radio.ok()});
    // 1A 06 00 has no script at this point, so the data write goes unanswered; the accepted mode
    // is enough for success.
    EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, false))), "ok");
    EXPECT_EQ(b.driver->data_mode_support(), S::Supported);
    b.sent();
    b.radio.on({0x1A, 0x06, 0x00}, {b.radio.ok()});
    EXPECT_EQ(text(b.run(b.driver->set_mode(CatMode::Usb, false))), "ok");
    // The data command is tried again because the lost replies did not change the support state.
    EXPECT_EQ(b.sent(), (std::vector<Bytes>{{0x04}, {0x06, 0x01, 0x01}, {0x1A, 0x06, 0x00}}));
  }
}

TEST(IcomStockDriver, Ic705GoldenFrames) {
  Bench<IcomStock> b(civ::kIc705, [](auto rt, auto link) {
    return IcomStock::create(rt, std::move(link), models::ic705, kIcomSmeterCurve, "IC-705");
  });
  // The S-meter reply 01 20 is the reading 120, which the curve turns into -73.
  const std::vector<Row> rows = {
      {"frequency", {{{0x03}, {{0x03, 0x00, 0x40, 0x07, 0x14, 0x00}}}}, OP(t.read_frequency()), {{0x03}}, "14074000"},
      {"split on", {{{0x0F, 0x01}, {OK}}}, OP(t.set_split(true)), {{0x0F, 0x01}}, "ok"},
      {"ptt", {{{0x1C, 0x00}, {{0x1C, 0x00, 0x01}}}}, OP(t.read_ptt()), {{0x1C, 0x00}}, "true"},
      {"s-meter S9", {{{0x15, 0x02}, {{0x15, 0x02, 0x01, 0x20}}}}, OP(t.read_smeter()), {{0x15, 0x02}}, "-73"},
      {"preamp", {{{0x16, 0x02, 0x01}, {OK}}}, OP(t.set_function(CatFunction::Preamp, 1)), {{0x16, 0x02, 0x01}}, "ok"},
  };
  run_rows(b, rows);
  EXPECT_EQ(b.radio.addr(), 0xA4);
}

TEST(IcomStockDriver, CwTextCannotAddAFrame) {
  Bench<IcomStock> b(civ::kIc7300, make_ic7300);
  b.radio.on_cmd(0x17, {b.radio.ok()});
  std::string evil = "cq ";
  // The length is given because the text contains a zero byte, which would otherwise end it early.
  // The bytes close the CW frame and then form a complete power-off frame of their own.
  evil += std::string("\xFD\xFE\xFE\x94\xE0\x18\x00\xFD", 8);
  evil += " de";
  EXPECT_EQ(text(b.run(b.driver->send_cw_text(evil))), "ok");
  const auto frames = b.radio.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cmd, 0x17);
  // All eight foreign bytes are dropped and the rest is sent in upper case; the two spaces that
  // stood around them remain.
  EXPECT_EQ(std::string(frames[0].data.begin(), frames[0].data.end()), "CQ  DE");
  b.radio.clear();

  // 65 letters: chunks of 30, 30 and 5, upper-cased.
  EXPECT_EQ(text(b.run(b.driver->send_cw_text(std::string(65, 'e')))), "ok");
  const auto chunks = b.radio.frames();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data, Bytes(30, 'E'));
  EXPECT_EQ(chunks[1].data, Bytes(30, 'E'));
  EXPECT_EQ(chunks[2].data, Bytes(5, 'E'));
  b.radio.clear();
  EXPECT_EQ(text(b.run(b.driver->send_cw_text(""))), "ok");
  EXPECT_TRUE(b.radio.frames().empty());
}

TEST(IcomStockDriver, PowerOnAt19200SendsItsPreamble) {
  runtime::Runtime rt = make_runtime();
  CivPtyRadio radio(civ::kIc7300);
  // Opened through open_serial and not through a Bench, because the preamble length asserted below
  // comes with the serial speed.
  auto ic = IcomStock::open_serial(rt.handle(), radio.path(), 19200, civ::kIc7300, models::ic7300, "IC-7300", fast());
  ASSERT_TRUE(ic.ok()) << ic.error().message();
  EXPECT_EQ((*ic)->preamble_len(), 25u);
  // A radio that is switched off may not answer, so power on must succeed without a reply and must
  // not report a timeout.
  EXPECT_EQ(text(await_on(rt.handle(), (*ic)->set_power(true))), "ok");  // no reply at all
  // Parentheses make this 25 bytes of FE; braces would make a list of two bytes. The frame's own
  // FE FE follows on top of these. The raw bytes are compared because parsed frames would hide the
  // preamble.
  Bytes want(25, 0xFE);
  const Bytes frame = frame_bytes(civ::kIc7300, civ::kController, 0x18, {0x01});
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(radio.raw(), want);
  radio.clear();
  EXPECT_EQ(text(await_on(rt.handle(), (*ic)->set_power(false))), "ok");
  // Power off is a plain frame: a radio that is on is already listening and needs no preamble.
  EXPECT_EQ(radio.raw(), frame_bytes(civ::kIc7300, civ::kController, 0x18, {0x00}));
  EXPECT_EQ((*ic)->take_network_audio().has_value(), false);
  radio.clear();
  EXPECT_EQ(text(await_on(rt.handle(), (*ic)->set_cw_key(CwKeyLine::Dtr, true))), "ok");
  EXPECT_TRUE(radio.frames().empty());  // a line change, no frame
}

TEST(IcomStockDriver, VfoCacheNetworkAudioAndKeyingOnThePipe) {
  runtime::Runtime rt = make_runtime();
  auto pipe = runtime::duplex_pipe(16384);
  CivPipeRadio radio(0x98, std::move(pipe.second));
  auto ic = IcomStock::create(rt.handle(), CivTransport::spawn_on_pipe(rt.handle(), std::move(pipe.first), 0x98, fast()),
                              models::icom_lan, kIcomSmeterCurve, "Icom-net");
  // A pipe has no DTR or RTS line to switch, so keying is refused here, while on the serial port
  // above it succeeds.
  EXPECT_EQ(await_on(rt.handle(), ic->set_cw_key(CwKeyLine::Dtr, true)).error(), CatError::unsupported("set_cw_key"));
  radio.on({0x07, 0x01}, {radio.ok()});
  radio.on({0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00}, {radio.ok()});
  ASSERT_TRUE(await_on(rt.handle(), ic->set_vfo(Vfo::B)).ok());
  EXPECT_EQ(*await_on(rt.handle(), ic->read_vfo()), Vfo::B);
  // B was selected just before, so its frequency goes to role 00. With the selection forgotten,
  // the request would be 25 01, which has no reply here.
  ASSERT_TRUE(await_on(rt.handle(), ic->set_vfo_frequency(Vfo::B, 14'074'000)).ok());

  auto [audio, ends] = make_icom_net_audio();
  ic->install_network(std::move(audio), std::make_shared<int>(1));
  EXPECT_TRUE(ic->take_network_audio().has_value());
  // The audio can be taken once. The first call moves it out, and later ones find nothing.
  EXPECT_FALSE(ic->take_network_audio().has_value());
}

TEST(CivDrivers, TransceiveReportsBecomeFrequencyEvents) {
  Bench<IcomStock> b(civ::kIc7300, make_ic7300);
  // Subscribed before the frame is injected, so the event cannot pass unseen. The report is
  // unsolicited: the driver listens for it without a request of its own.
  auto rx = b.driver->subscribe();
  b.radio.inject(frame_bytes(civ::kBroadcast, civ::kIc7300, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}));
  auto e = rx.recv_for(2s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (CatEvent{CatEvent::Frequency{14'074'000}}));
}

}  // namespace
}  // namespace tamrix::cat
