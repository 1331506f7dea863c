/*
 * Checks the filter logic: preset tables per mode, turning a width into passband edges, replacing
 * edges that do not suit a mode, and choosing among the widths a radio offers. The mode-change
 * tests combine these: from a fixed USB state, change_mode returns a new state, a preset selection
 * and six commands in a set order. Edges are signed offsets, negative for the lower sideband and
 * on both sides of zero for symmetric modes.
 */
#include <gtest/gtest.h>

#include "samples.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/filter.hpp"

using namespace tamrix::types;

TEST(FilterPresets, EveryModeAndPreset) {
  // (mode, offset) -> F1 edges, last preset (F10) edges, Var1 edges, default preset
  struct Case {
    Mode mode;
    std::uint32_t offset;
    FilterEdges f1, f10, var;
    FilterPreset dflt;
    std::string_view f10_label;
  };
  // Half of an odd width is rounded up here: DIGU F10 is labelled 75 and spans 1500 - 38 to 1500 +
  // 38. The LSB and USB rows keep the edge nearest zero at 100, so USB F10 runs from 100 to 100 +
  // 1000.
  const Case cases[] = {
      {Mode::LSB, 0, {-5100, -100}, {-1100, -100}, {-2800, -100}, FilterPreset::F5, "1.0k"},
      {Mode::USB, 0, {100, 5100}, {100, 1100}, {100, 2800}, FilterPreset::F5, "1.0k"},
      {Mode::DSB, 0, {-8000, 8000}, {-1200, 1200}, {-3300, 3300}, FilterPreset::F5, "2.4k"},
      {Mode::CWL, 0, {-500, 500}, {-13, 13}, {-250, 250}, FilterPreset::F5, "25"},
      {Mode::CWU, 0, {-500, 500}, {-13, 13}, {-250, 250}, FilterPreset::F5, "25"},
      {Mode::FM, 0, {-16000, 16000}, {-2000, 2000}, {-8000, 8000}, FilterPreset::F4, "4.0k"},
      {Mode::AM, 0, {-10000, 10000}, {-2500, 2500}, {-3000, 3000}, FilterPreset::F5, "5.0k"},
      {Mode::SAM, 0, {-10000, 10000}, {-2500, 2500}, {-3000, 3000}, FilterPreset::F5, "5.0k"},
      {Mode::TUNE, 0, {-10000, 10000}, {-2500, 2500}, {-3000, 3000}, FilterPreset::F5, "5.0k"},
      {Mode::DIGU, 1500, {0, 3000}, {1462, 1538}, {1100, 1900}, FilterPreset::F5, "75"},
      {Mode::DIGL, 1500, {-3000, 0}, {-1538, -1462}, {-1900, -1100}, FilterPreset::F5, "75"},
      {Mode::DRM, 0, {-10000, 10000}, {-750, 750}, {-5000, 5000}, FilterPreset::F5, "1.5k"},
      {Mode::SPEC, 0, {-96000, 96000}, {-1000, 1000}, {-24000, 24000}, FilterPreset::F3, "2.0k"},
  };
  for (const Case& c : cases) {
    auto t = filter_presets_for_mode(c.mode, c.offset);
    ASSERT_TRUE(t) << name(c.mode);
    auto edges = [&](FilterPreset p) { return FilterEdges{(*t)[p].low, (*t)[p].high}; };
    EXPECT_EQ(edges(FilterPreset::F1), c.f1) << name(c.mode);
    EXPECT_EQ(edges(FilterPreset::F10), c.f10) << name(c.mode);
    EXPECT_EQ(edges(FilterPreset::Var1), c.var) << name(c.mode);
    EXPECT_EQ(edges(FilterPreset::Var2), c.var) << name(c.mode);
    EXPECT_EQ(t->default_preset, c.dflt) << name(c.mode);
    EXPECT_EQ((*t)[FilterPreset::F10].label, c.f10_label);
    EXPECT_EQ((*t)[FilterPreset::Var1].label, "Var 1");
    EXPECT_EQ((*t)[FilterPreset::Var2].label, "Var 2");
  }
  // WFM has no preset table, so callers must test the optional before indexing.
  EXPECT_FALSE(filter_presets_for_mode(Mode::WFM, 0));
  EXPECT_EQ((*filter_presets_for_mode(Mode::USB, 0))[FilterPreset::F6].label, "2.7k");
}

TEST(FilterPresets, PassbandsConformAndLabels) {
  // A negative width counts as 0, which makes both edges meet at -100.
  EXPECT_EQ(passband_for_mode(Mode::LSB, -5, 0), (FilterEdges{-100, -100}));
  // Here the half is rounded down: 2901 / 2 gives 1450 on each side.
  EXPECT_EQ(passband_for_mode(Mode::AM, 2901, 0), (FilterEdges{-1450, 1450}));
  EXPECT_EQ(passband_for_mode(Mode::USB, 2147483647, 0).high, 2147483647);  // no overflow
  // Both edges would lie near -4000000000, below the range of int, so they stop at its minimum.
  // That value is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(passband_for_mode(Mode::DIGL, 100, 4000000000u), (FilterEdges{-2147483647 - 1, -2147483647 - 1}));

  struct Conform {
    Mode mode;
    FilterEdges in, out;
  };
  // Suitable edges stay and others are replaced: FM keeps -3000 to 3000 but turns 50 to 2850 into
  // -8000 to 8000.
  const Conform conform[] = {
      {Mode::FM, {-3000, 3000}, {-3000, 3000}},     {Mode::USB, {-2850, -150}, {150, 2850}},
      {Mode::CWU, {0, 500}, {-400, 400}},           {Mode::DIGU, {0, 3000}, {150, 2850}},
      {Mode::WFM, {100, 200}, {-110000, 110000}},   {Mode::FM, {50, 2850}, {-8000, 8000}},
  };
  for (const Conform& c : conform) {
    FilterEdges e = c.in;
    // The edges are rewritten in place; the return value must be true exactly when they differ
    // from the input.
    bool changed = conform_filter_edges(c.mode, e.low, e.high);
    EXPECT_EQ(e, c.out) << name(c.mode);
    EXPECT_EQ(changed, !(c.in == c.out));
  }

  // Below 1000 the width is printed as it is, below 10000 with one rounded decimal (2750 gives
  // 2.8k, 9999 gives 10.0k), and from 10000 up the remainder is cut off (12999 gives 12k).
  const std::uint32_t widths[] = {999, 1000, 2700, 2750, 9999, 10000, 12999, 192000, 500};
  const char* labels[] = {"999", "1.0k", "2.7k", "2.8k", "10.0k", "10k", "12k", "192k", "500"};
  for (std::size_t i = 0; i < std::size(widths); ++i) EXPECT_EQ(bandwidth_label(widths[i]), labels[i]);
}

TEST(FilterPresets, NearestRadioWidth) {
  // USB is listed twice and the first entry wins: for -50 the answer is 2000, although the second
  // entry offers 100. FM's empty list gives the same result as a missing mode.
  const std::vector<ModeWidths> w = {{Mode::USB, {2000, 2400}}, {Mode::CWU, {500}}, {Mode::FM, {}},
                                     {Mode::USB, {100}}};
  EXPECT_EQ(nearest_radio_width(w, Mode::USB, 2200), 2000);  // tie: the smaller width
  EXPECT_EQ(nearest_radio_width(w, Mode::USB, 2300), 2400);
  EXPECT_EQ(nearest_radio_width(w, Mode::USB, -50), 2000);  // measured from 0
  EXPECT_EQ(nearest_radio_width(w, Mode::CWU, 99999), 500);
  EXPECT_EQ(nearest_radio_width(w, Mode::FM, 1000), std::nullopt);
  EXPECT_EQ(nearest_radio_width(w, Mode::AM, 1000), std::nullopt);
}

namespace {

struct Start {
  RxState rx;
  TxState tx;
};

// Overwrites the mode and edges of the samples, so the expected edges below follow from values
// visible here.
Start usb_start() {
  Start s{fixtures::sample_rx(), fixtures::sample_tx()};
  s.rx.mode = s.tx.mode = Mode::USB;
  s.rx.filter_low = 100;
  s.rx.filter_high = 3000;
  s.tx.filter_low = 100;
  s.tx.filter_high = 3000;
  return s;
}

// Commands 2 to 5 are compared with the returned state, so the edges sent on their own and those
// inside the applied states must agree. The size assertion guards the indexing but returns from
// this helper alone; the calling test goes on.
void expect_six(const ModeChange& c, Mode m) {
  ASSERT_EQ(c.commands.size(), 6u);
  const RxState& rx = c.state.rx;
  const TxState& tx = c.state.tx;
  EXPECT_EQ(c.commands[0], RadioCommand(cmd::SetRxMode{0, m}));
  EXPECT_EQ(c.commands[1], RadioCommand(cmd::SetTxMode{m}));
  EXPECT_EQ(c.commands[2], RadioCommand(cmd::SetRxFilterCustom{0, rx.filter_low, rx.filter_high}));
  EXPECT_EQ(c.commands[3], RadioCommand(cmd::SetTxFilter{tx.filter_low, tx.filter_high}));
  EXPECT_EQ(c.commands[4], RadioCommand(cmd::ApplyRxState{0, rx}));
  EXPECT_EQ(c.commands[5], RadioCommand(cmd::ApplyTxState{tx}));
  EXPECT_EQ(rx.mode, m);
  EXPECT_EQ(tx.mode, m);
}

}  // namespace

TEST(ModeChange, SixCommandsForEachCase) {
  struct Case {
    const char* what;
    Mode mode;
    std::vector<ModeWidths> widths;
    FilterEdges rx, tx;
    std::optional<FilterPreset> selection;
  };
  // Offered radio widths override the preset: FM's default spans 16000, the nearest offered width
  // is 12000, giving -6000 to 6000 and no selection. WFM has no presets, so the F2 passed in comes
  // back unchanged.
  const Case cases[] = {
      {"USB->LSB", Mode::LSB, {}, {-3000, -100}, {-3000, -100}, FilterPreset::F5},
      {"FM without widths", Mode::FM, {}, {-8000, 8000}, {-8000, 8000}, FilterPreset::F4},
      {"FM with widths", Mode::FM, {{Mode::FM, {10000, 12000}}}, {-6000, 6000}, {50, 6000}, std::nullopt},
      {"DRM keeps tx edges", Mode::DRM, {}, {-5000, 5000}, {-5000, 5000}, FilterPreset::F5},
      {"WFM keeps rx edges apart from conforming", Mode::WFM, {}, {-110000, 110000}, {-110000, 110000},
       FilterPreset::F2},
      {"LSB with one radio width", Mode::LSB, {{Mode::LSB, {2400}}}, {-2500, -100}, {-2500, -100}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start s = usb_start();
    ModeChange m = change_mode(c.mode, s.rx, s.tx, FilterPreset::F2, c.widths);
    expect_six(m, c.mode);
    EXPECT_EQ((FilterEdges{m.state.rx.filter_low, m.state.rx.filter_high}), c.rx);
    EXPECT_EQ((FilterEdges{m.state.tx.filter_low, m.state.tx.filter_high}), c.tx);
    EXPECT_EQ(m.selection, c.selection);
  }
  // DRM leaves transmit edges that already fit its symmetric default as they were.
  Start s = usb_start();
  s.tx.filter_low = -1234;
  s.tx.filter_high = 4321;
  // These unequal edges lie on both sides of zero and are kept, while 100 to 3000 in the table
  // above became -5000 to 5000.
  ModeChange drm = change_mode(Mode::DRM, s.rx, s.tx, std::nullopt, {});
  EXPECT_EQ((FilterEdges{drm.state.tx.filter_low, drm.state.tx.filter_high}), (FilterEdges{-1234, 4321}));
}

TEST(ModeChange, SettingAWidthDirectly) {
  // For FM the transmit range is one-sided, from 50 to half the width. SPEC below yields no
  // transmit edges, hence a single command.
  WidthChange fm = set_filter_width(Mode::FM, 12000, 0);
  EXPECT_EQ(fm.rx, (FilterEdges{-6000, 6000}));
  EXPECT_EQ(fm.tx, (FilterEdges{50, 6000}));
  ASSERT_EQ(fm.commands.size(), 2u);
  EXPECT_EQ(fm.commands[1], RadioCommand(cmd::SetTxFilter{50, 6000}));
  WidthChange spec = set_filter_width(Mode::SPEC, 8000, 0);
  EXPECT_EQ(spec.tx, std::nullopt);
  EXPECT_EQ(spec.commands.size(), 1u);
  WidthChange digu = set_filter_width(Mode::DIGU, 500, 1500);
  EXPECT_EQ(digu.rx, (FilterEdges{1250, 1750}));
}
