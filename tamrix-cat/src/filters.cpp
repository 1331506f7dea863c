#include "tamrix/cat/filters.hpp"

#include <array>

namespace tamrix::cat {
namespace {

constexpr std::uint32_t distance(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : b - a; }

using E = NewcatWidthEntry;

// FT-991A and FTDX3000 share their narrow lists.
constexpr std::array<E, 13> k991SsbWide{{{9, 1800}, {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300}, {14, 2400}, {15, 2500},
                                         {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}}};
constexpr std::array<E, 9> kSsbNarrow{{{1, 200}, {2, 400}, {3, 600}, {4, 850}, {5, 1100}, {6, 1350}, {7, 1500}, {8, 1650}, {9, 1800}}};
constexpr std::array<E, 8> k991CwWide{{{10, 500}, {11, 800}, {12, 1200}, {13, 1400}, {14, 1700}, {15, 2000}, {16, 2400}, {17, 3000}}};
constexpr std::array<E, 10> kCwNarrow{{{1, 50}, {2, 100}, {3, 150}, {4, 200}, {5, 250}, {6, 300}, {7, 350}, {8, 400}, {9, 450}, {10, 500}}};

constexpr std::array<E, 17> k3000SsbWide{{{9, 1800}, {10, 1950}, {11, 2100}, {12, 2200}, {13, 2300}, {14, 2400}, {15, 2500},
                                          {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}, {22, 3400},
                                          {23, 3600}, {24, 3800}, {25, 4000}}};
constexpr std::array<E, 7> k3000CwWide{{{10, 500}, {11, 800}, {12, 1200}, {13, 1400}, {14, 1700}, {15, 2000}, {16, 2400}}};

constexpr std::array<E, 23> kDx10SsbWide{{{1, 300}, {2, 400}, {3, 600}, {4, 850}, {5, 1100}, {6, 1200}, {7, 1500}, {8, 1650},
                                          {9, 1800}, {10, 1950}, {11, 2100}, {12, 2250}, {13, 2400}, {14, 2450}, {15, 2500},
                                          {16, 2600}, {17, 2700}, {18, 2800}, {19, 2900}, {20, 3000}, {21, 3200}, {22, 3500},
                                          {23, 4000}}};
constexpr std::array<E, 18> kDx10CwWide{{{1, 50}, {2, 100}, {3, 150}, {4, 200}, {5, 250}, {6, 300}, {7, 350}, {8, 400}, {9, 450},
                                         {10, 500}, {11, 600}, {12, 800}, {13, 1200}, {14, 1400}, {15, 1700}, {16, 2000},
                                         {17, 2400}, {18, 3000}}};

constexpr std::array<std::uint32_t, 6> kSsbOffered{1800, 2100, 2400, 2700, 3000, 3200};
constexpr std::array<std::uint32_t, 6> kCwOffered{50, 100, 250, 500, 1200, 2400};
constexpr std::array<std::uint32_t, 5> kDataOffered{300, 500, 1200, 2400, 3000};
constexpr std::array<std::uint32_t, 4> k3000DataOffered{300, 500, 1200, 2400};

constexpr NewcatWidthRow kEmptyRow{};

}  // namespace

namespace filters {
std::optional<std::uint32_t> nearest_width(std::span<const std::uint32_t> ladder, std::uint32_t requested) noexcept {
  std::optional<std::uint32_t> best;
  for (const std::uint32_t w : ladder) {
    if (!best || distance(w, requested) < distance(*best, requested) ||
        (distance(w, requested) == distance(*best, requested) && w < *best)) {
      best = w;
    }
  }
  return best;
}
}  // namespace filters

const NewcatWidthRow& NewcatFilterChart::row(CatMode mode, bool data_flag) const noexcept {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return data_flag ? data : ssb;
    case CatMode::Cw:
    case CatMode::CwR: return cw;
    default: return kEmptyRow;
  }
}

std::optional<NewcatWidthChoice> nearest_newcat_width(const NewcatWidthRow& row, std::uint32_t hz) noexcept {
  std::optional<NewcatWidthChoice> best;
  auto consider = [&](std::span<const NewcatWidthEntry> list, bool narrow) {
    for (const NewcatWidthEntry& e : list) {
      // Strictly nearer only: the wide list comes first and earlier entries are kept.
      if (!best || distance(e.width_hz, hz) < distance(best->entry.width_hz, hz)) best = NewcatWidthChoice{e, narrow};
    }
  };
  consider(row.wide, false);
  consider(row.narrow, true);
  return best;
}

namespace newcat_charts {
constinit const NewcatFilterChart ft991a{"0",
                                          {k991SsbWide, kSsbNarrow, kSsbOffered},
                                          {k991CwWide, kCwNarrow, kCwOffered},
                                          {k991CwWide, kCwNarrow, kDataOffered},
                                          true};
constinit const NewcatFilterChart ftdx10{"00",
                                          {kDx10SsbWide, {}, kSsbOffered},
                                          {kDx10CwWide, {}, kCwOffered},
                                          {kDx10CwWide, {}, kDataOffered},
                                          false};
constinit const NewcatFilterChart ftdx3000{"0",
                                            {k3000SsbWide, kSsbNarrow, kSsbOffered},
                                            {k3000CwWide, kCwNarrow, kCwOffered},
                                            {k3000CwWide, kCwNarrow, k3000DataOffered},
                                            true};
}  // namespace newcat_charts

}  // namespace tamrix::cat
