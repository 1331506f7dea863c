/*
 * Pins down the plain values of the CAT library: error texts, enum numbers, mode mapping and the
 * descriptor of each supported model. Nothing here opens a port or starts a runtime; each test
 * builds values and compares them with literals, mostly in tables. A deliberate change to a text,
 * an enum order or a model's abilities therefore needs the matching literal changed here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamrix/cat/error.hpp"
#include "tamrix/cat/model_info.hpp"
#include "tamrix/cat/types.hpp"

namespace tamrix::cat {
namespace {

// Each factory adds its own prefix to the detail it is given. Command bytes print as two
// lower-case hex digits with leading zeros, so 0x05 gives "0x05". The text after "io error: "
// comes from the system's std::error_code message, not from this library.
TEST(CatError, DisplayTexts) {
  const struct {
    CatError error;
    const char* text;
  } cases[] = {
      {CatError::unsupported("set_power"), "operation not supported by this radio: set_power"},
      {CatError::nak(), "radio returned NAK (FA) for command"},
      {CatError::malformed("kenwood: empty numeric field"), "malformed frame: kenwood: empty numeric field"},
      {CatError::unexpected_reply(0x1A, 0x05), "unexpected reply: cmd 0x1a sub 0x05"},
      {CatError::unexpected_reply(0xFB, 0x00), "unexpected reply: cmd 0xfb sub 0x00"},
      {CatError::timeout(), "timed out waiting for reply"},
      {CatError::closed(), "transport closed"},
      {CatError::out_of_range("frequency exceeds the model's Hz field"),
       "argument out of range: frequency exceeds the model's Hz field"},
      {CatError::io(std::make_error_code(std::errc::io_error)), "io error: Input/output error"},
      {CatError::serial(serial::SerialError{"/dev/ttyUSB0 is in use by another program", {}}),
       "serial error: /dev/ttyUSB0 is in use by another program"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // The variants keep the order callers switch on.
  EXPECT_EQ(static_cast<int>(CatError::Kind::Unsupported), 0);
  // Together with the check above, this fixes both ends of the range: a kind added between them,
  // with implicit numbering, would push Serial past 8.
  EXPECT_EQ(static_cast<int>(CatError::Kind::Serial), 8);
}

TEST(CatTypes, ByteValuesAndNames) {
  EXPECT_EQ(to_string(Vfo::A), "A");
  EXPECT_EQ(to_string(Vfo::B), "B");
  EXPECT_EQ(static_cast<int>(Vfo::B), 1);
  EXPECT_EQ(to_string(CwKeyLine::Dtr), "dtr");
  EXPECT_EQ(to_string(CwKeyLine::Rts), "rts");
  EXPECT_EQ(static_cast<int>(CatLevel::Monitor), 4);
  EXPECT_EQ(static_cast<int>(CatMeter::Alc), 3);
  EXPECT_EQ(static_cast<int>(CatFunction::Vox), 4);
  EXPECT_EQ(static_cast<int>(CatMode::Other), 6);
}

// The data flag changes the result only for the sidebands: Lsb becomes DIGL and Usb becomes DIGU.
// Am stays AM with or without it, and an unknown raw code such as 0x17 falls back to USB either
// way.
TEST(CatMode, MapsToTheSharedModeNumbers) {
  using types::Mode;
  const struct {
    CatMode mode;
    bool data;
    Mode shared;
  } cases[] = {
      {CatMode::Lsb, false, Mode::LSB}, {CatMode::Lsb, true, Mode::DIGL}, {CatMode::Usb, false, Mode::USB},
      {CatMode::Usb, true, Mode::DIGU}, {CatMode::Am, false, Mode::AM},   {CatMode::Am, true, Mode::AM},
      {CatMode::Fm, false, Mode::FM},   {CatMode::Cw, false, Mode::CWU},  {CatMode::CwR, false, Mode::CWL},
      {CatMode::other(0x17), false, Mode::USB}, {CatMode::other(0x17), true, Mode::USB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_shared_mode(c.mode, c.data), c.shared) << int(c.mode.kind) << " data " << c.data;
  }
}

// Two other() modes are equal only if their raw codes match, so unknown modes stay distinct even
// though they share one kind.
TEST(CatMode, OtherCompareByTheirRawCode) {
  EXPECT_EQ(CatMode(CatMode::Usb), CatMode::Usb);
  EXPECT_EQ(CatMode::other(7), CatMode::other(7));
  EXPECT_NE(CatMode::other(7), CatMode::other(8));
  EXPECT_NE(CatMode::other(1), CatMode::Usb);
}

// An unset maximum reads as 1, so the full scale is non-zero even for an empty line.
TEST(ScopeLine, ZeroFullScaleReadsAsOne) {
  ScopeLine line;
  EXPECT_EQ(line.full_scale(), 1);
  line.max_amplitude = 160;
  EXPECT_EQ(line.full_scale(), 160);
}

// The two halves are named by the radio's direction, so samples sent into ends.rx come out of
// audio.rx.
TEST(IcomNetAudio, QueuesOf64AtTheFixedFormat) {
  auto [audio, ends] = make_icom_net_audio();
  EXPECT_EQ(audio.sample_rate, 48000u);
  EXPECT_EQ(audio.rx_channels, 1);
  EXPECT_EQ(audio.tx_channels, 1);
  EXPECT_EQ(ends.rx.capacity(), 64u);
  EXPECT_EQ(audio.tx.capacity(), 64u);
  ASSERT_TRUE(ends.rx.try_send({0.5f}).ok());
  EXPECT_EQ(audio.rx.try_recv().value(), std::vector<float>{0.5f});
}

// Casting every element to int lets lists of different enum types be compared with plain integer
// tables, and a mismatch prints as numbers.
std::vector<int> bytes_of(auto span) {
  std::vector<int> out;
  for (auto v : span) out.push_back(static_cast<int>(v));
  return out;
}

// Compares every model with a row of literals, in the order of models::all(). List order counts as
// well as content, because the vectors are compared element by element.
TEST(ModelInfo, DescriptorTables) {
  using V = std::vector<int>;
  const V all_modes{0, 1, 3, 4, 6, 5, 9, 8};
  const struct {
    const ModelInfo* m;
    const char* name;
    V modes, rlevels, slevels, meters, rfun, sfun;
    std::size_t spans;
    std::uint32_t iq_offset;
    // Same order as the flags vector built in the loop. For the FT-991A, {1, 1, 1, 0, 0, 1, ...}
    // means a VFO B, transmit, active VFO tracking and a readable filter width, with the rest off.
    V flags;
  } rows[] = {
      {&models::ft991a, "Yaesu FT-991A", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0, 0, {1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {&models::ftdx10, "Yaesu FTDX10", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0, 0, {1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {&models::ftdx3000, "Yaesu FTDX3000", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0, 0, {1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {&models::qmx, "QRP Labs QMX+", all_modes, {0, 1}, {0, 1}, {0, 1, 2, 3}, {4}, {4}, 0, 12000, {1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1}},
      {&models::fx4cr_stock, "FX-4CR (stock)", {0, 1, 3, 4, 6, 5}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0}, {}, {}, 0, 0, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {&models::fx4cr_v2, "FX-4CR (custom v2)", {0, 1, 3, 4, 6, 5}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0}, {}, {}, 0, 0, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {&models::xiegu_g90, "Xiegu G90", all_modes, {0, 2, 3}, {0, 2, 3}, {0, 1, 2}, {0, 1, 3}, {0, 1, 3}, 0, 0, {1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
      {&models::xiegu_x6100, "Xiegu X6100", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2}, 0, 0, {1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
      {&models::ic705, "Icom IC-705", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 8, 0, {1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
      {&models::ic7300, "Icom IC-7300", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 8, 0, {1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
      {&models::icom_lan, "Icom (LAN/WLAN)", all_modes, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 8, 0, {1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
  };
  // Must stop the test on a mismatch, since the loop indexes models::all() by row number. A new
  // model needs a row at the same position.
  ASSERT_EQ(models::all().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const ModelInfo& m = *r.m;
    SCOPED_TRACE(r.name);
    // Compares addresses, so all() has to list the named descriptors themselves and not copies.
    EXPECT_EQ(models::all()[i], r.m);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(bytes_of(m.modes), r.modes);
    EXPECT_EQ(bytes_of(m.readable_levels), r.rlevels);
    EXPECT_EQ(bytes_of(m.settable_levels), r.slevels);
    EXPECT_EQ(bytes_of(m.meters), r.meters);
    EXPECT_EQ(bytes_of(m.readable_functions), r.rfun);
    EXPECT_EQ(bytes_of(m.settable_functions), r.sfun);
    EXPECT_EQ(m.scope_spans_hz.size(), r.spans);
    EXPECT_EQ(m.iq_offset_hz, r.iq_offset);
    const V flags{m.has_vfo_b, m.can_transmit, m.tracks_active_vfo, m.has_rit, m.has_xit, m.can_read_filter_bw,
                  m.has_power_control, m.reports_frequency_changes, m.has_scope, m.has_iq_mode,
                  m.iq_offset_follows_cw_pitch};
    EXPECT_EQ(flags, r.flags);
  }
  // The rows check only the number of spans; this checks the eight values, in rising order.
  EXPECT_EQ(bytes_of(models::ic705.scope_spans_hz), (V{5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000}));
  // Equal lists are one list.
  EXPECT_EQ(models::ft991a.modes.data(), models::ic7300.modes.data());
}

}  // namespace
}  // namespace tamrix::cat
