// The NewCAT models, one record each: descriptor, frequency digits, S-meter curve, width chart,
// split and VFO selection.
#include <array>

#include "../model_lists.hpp"
#include "tamrix/cat/radios/yaesu_newcat.hpp"

namespace tamrix::cat {
namespace {

using namespace models::lists;
using E = NewcatWidthEntry;

// Raw SM0 reading (0..255) against dB relative to S9.
constexpr std::array<smeter::CurvePoint, 16> kCurve1Points{{{0, -54},  {12, -48}, {27, -42}, {40, -36},
                                                             {55, -30}, {65, -24}, {80, -18}, {95, -12},
                                                             {112, -6}, {130, 0},  {150, 10}, {172, 20},
                                                             {190, 30}, {220, 40}, {240, 50}, {255, 60}}};
// Same scale as kCurve1Points with fewer points. Both curves rise in both columns and agree at 0,
// 130 and 255, but differ in between: 186 reads 25 dB here, while curve 1 reaches 30 dB only at
// 190.
constexpr std::array<smeter::CurvePoint, 11> kCurve2Points{{{0, -54}, {26, -42}, {51, -30}, {81, -18}, {105, -9}, {130, 0},
                                                             {157, 12}, {186, 25}, {203, 35}, {237, 50}, {255, 60}}};

// FT-991A and FTDX3000 share their narrow lists.
constexpr std::array<E, 13> k991SsbWide{{{9, 1800}, {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300}, {14, 2400}, {15, 2500},
                                         {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}}};
// Each entry pairs the radio's width number with its width in Hz. Number 9 means 1800 both here
// and in the wide lists used with this one.
constexpr std::array<E, 9> kSsbNarrow{{{1, 200}, {2, 400}, {3, 600}, {4, 850}, {5, 1100}, {6, 1350}, {7, 1500}, {8, 1650}, {9, 1800}}};
// Starts at 10 for 500 Hz, the entry where kCwNarrow ends.
constexpr std::array<E, 8> k991CwWide{{{10, 500}, {11, 800}, {12, 1200}, {13, 1400}, {14, 1700}, {15, 2000}, {16, 2400}, {17, 3000}}};
// Evenly spaced: the width is the number times 50 Hz.
constexpr std::array<E, 10> kCwNarrow{{{1, 50}, {2, 100}, {3, 150}, {4, 200}, {5, 250}, {6, 300}, {7, 350}, {8, 400}, {9, 450}, {10, 500}}};

// Numbers 9 to 21 match k991SsbWide; 22 to 25 extend the range to 4000 Hz.
constexpr std::array<E, 17> k3000SsbWide{{{9, 1800}, {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300}, {14, 2400}, {15, 2500},
                                          {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}, {22, 3400},
                                          {23, 3600}, {24, 3800}, {25, 4000}}};
// Same as k991CwWide but without number 17, so 2400 Hz is the widest.
constexpr std::array<E, 7> k3000CwWide{{{10, 500}, {11, 800}, {12, 1200}, {13, 1400}, {14, 1700}, {15, 2000}, {16, 2400}}};

// One list covers the whole range, as this model has no narrow list. The numbers are not
// interchangeable with the other models: 13 is 2400 Hz here and 2300 Hz in k991SsbWide.
constexpr std::array<E, 23> kDx10SsbWide{{{1, 300}, {2, 400}, {3, 600}, {4, 850}, {5, 1100}, {6, 1200}, {7, 1500}, {8, 1650},
                                          {9, 1800}, {10, 1950}, {11, 2100}, {12, 2250}, {13, 2400}, {14, 2450}, {15, 2500},
                                          {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}, {22, 3500},
                                          {23, 4000}}};
// The first ten entries equal kCwNarrow, but from 11 on the numbers shift: 11 is 600 Hz here and
// 800 Hz in k991CwWide.
constexpr std::array<E, 18> kDx10CwWide{{{1, 50}, {2, 100}, {3, 150}, {4, 200}, {5, 250}, {6, 300}, {7, 350}, {8, 400}, {9, 450},
                                         {10, 500}, {11, 600}, {12, 800}, {13, 1200}, {14, 1400}, {15, 1700}, {16, 2000},
                                         {17, 2400}, {18, 3000}}};

// Each offered width has an exact entry in the lists of the models that use it; keep that so when
// editing either side.
constexpr std::array<std::uint32_t, 6> kSsbOffered{1800, 2100, 2400, 2700, 3000, 3200};
constexpr std::array<std::uint32_t, 6> kCwOffered{50, 100, 250, 500, 1200, 2400};
constexpr std::array<std::uint32_t, 5> kDataOffered{300, 500, 1200, 2400, 3000};
// Leaves out 3000 because k3000CwWide, which also serves data modes, stops at 2400.
constexpr std::array<std::uint32_t, 4> k3000DataOffered{300, 500, 1200, 2400};

// Every NewCAT model offers all modes, levels, meters and functions.
constexpr ModelInfo descriptor(std::string_view name, bool selects_vfo = true) {
  // selects_vfo sets only the descriptor's flag. The records below also carry a selects_vfo of
  // their own, and the two have to be kept equal by hand.
  return ModelInfo{.name = name, .modes = kAllModes, .readable_levels = kAllLevels, .settable_levels = kAllLevels,
                   .meters = kAllMeters, .readable_functions = kAllFunctions, .settable_functions = kAllFunctions,
                   .has_vfo_b = true, .selects_vfo_b = selects_vfo, .can_transmit = true, .tracks_active_vfo = true,
                   .can_read_filter_bw = true};
}

}  // namespace

namespace newcat_models {

// constinit has the record built at compile time, so code running during static initialisation
// already finds it complete. Data modes reuse the CW number lists and differ only in the widths
// offered.
constinit const NewcatCaps ft991a{
    .descriptor = descriptor("Yaesu FT-991A", false), .log_name = "FT-991A", .freq_digits = 9, .smeter_curve = kCurve1Points,
    .chart = {.sh_param = "0", .ssb = {k991SsbWide, kSsbNarrow, kSsbOffered}, .cw = {k991CwWide, kCwNarrow, kCwOffered},
              .data = {k991CwWide, kCwNarrow, kDataOffered}, .uses_na = true},
    .split = NewcatSplit::Ft, .selects_vfo = false};

// With uses_na false, the narrow lists stay empty and the wide ones hold the small widths too. The
// sh_param is two characters here, one in the other records.
constinit const NewcatCaps ftdx10{
    .descriptor = descriptor("Yaesu FTDX10"), .log_name = "FTDX10", .freq_digits = 9, .smeter_curve = kCurve2Points,
    .chart = {.sh_param = "00", .ssb = {kDx10SsbWide, {}, kSsbOffered}, .cw = {kDx10CwWide, {}, kCwOffered},
              .data = {kDx10CwWide, {}, kDataOffered}, .uses_na = false},
    .split = NewcatSplit::St, .selects_vfo = true};

// Eight digits reach 99999999 Hz, against 999999999 Hz with the nine of the other two models.
constinit const NewcatCaps ftdx3000{
    .descriptor = descriptor("Yaesu FTDX3000"), .log_name = "FTDX3000", .freq_digits = 8, .smeter_curve = kCurve1Points,
    .chart = {.sh_param = "0", .ssb = {k3000SsbWide, kSsbNarrow, kSsbOffered}, .cw = {k3000CwWide, kCwNarrow, kCwOffered},
              .data = {k3000CwWide, kCwNarrow, k3000DataOffered}, .uses_na = true},
    .split = NewcatSplit::Ft, .selects_vfo = true};

}  // namespace newcat_models

namespace newcat_charts {
// These are references into the records above, not copies, so a chart is edited in one place.
constinit const NewcatFilterChart& ft991a = newcat_models::ft991a.chart;
constinit const NewcatFilterChart& ftdx10 = newcat_models::ftdx10.chart;
constinit const NewcatFilterChart& ftdx3000 = newcat_models::ftdx3000.chart;
}  // namespace newcat_charts

namespace yaesu_newcat {
// Spans give both curves one type although their arrays hold 16 and 11 points.
constinit const std::span<const smeter::CurvePoint> kCurve1{kCurve1Points};
constinit const std::span<const smeter::CurvePoint> kCurve2{kCurve2Points};
}  // namespace yaesu_newcat

}  // namespace tamrix::cat
