/*
 * Picks the filter width closest to a requested one, from a plain ladder or from the row that a
 * chart gives for a mode. The two searches settle ties differently: the ladder search takes the
 * smaller width, the row search the entry it meets first.
 */
#include "tamrix/cat/filters.hpp"

#include <array>

namespace tamrix::cat {
namespace {

// Subtracts the smaller from the larger, since 2400 - 3000 would wrap in unsigned arithmetic.
constexpr std::uint32_t distance(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : b - a; }

// Has static lifetime because row() hands it out by reference.
constexpr NewcatWidthRow kEmptyRow{};

}  // namespace

namespace filters {
std::optional<std::uint32_t> nearest_width(std::span<const std::uint32_t> ladder, std::uint32_t requested) noexcept {
  std::optional<std::uint32_t> best;
  for (const std::uint32_t w : ladder) {
    // With 600 and 500 on the ladder and 550 requested, both are 50 away and 500 wins in either
    // order.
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

}  // namespace tamrix::cat
