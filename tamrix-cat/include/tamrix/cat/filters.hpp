#pragma once
// Receive-filter widths: picking the nearest width a radio offers, and the NewCAT width charts
// that translate between widths in Hz and the radios' "SH" width numbers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tamrix/cat/types.hpp"

namespace tamrix::cat {

namespace filters {
// The ladder entry nearest `requested`; on a tie the narrower one. None for an empty ladder.
std::optional<std::uint32_t> nearest_width(std::span<const std::uint32_t> ladder, std::uint32_t requested) noexcept;
}  // namespace filters

struct NewcatWidthEntry {
  std::uint8_t index;  // the "SH" width number
  std::uint32_t width_hz;
};

struct NewcatWidthRow {
  std::span<const NewcatWidthEntry> wide;    // valid with the narrow switch off
  std::span<const NewcatWidthEntry> narrow;  // valid with it on; empty without a switch
  std::span<const std::uint32_t> offered;    // what filter_bw_table shows
  bool empty() const noexcept { return wide.empty() && narrow.empty(); }
};

struct NewcatFilterChart {
  std::string_view sh_param;  // between "SH" and the two-digit number
  NewcatWidthRow ssb;         // LSB/USB without data
  NewcatWidthRow cw;          // CW and CW reverse
  NewcatWidthRow data;        // LSB/USB with data
  bool uses_na = false;       // "NA0" selects between the wide and narrow lists

  // The row of a mode; the empty row for AM, FM and other modes.
  const NewcatWidthRow& row(CatMode mode, bool data_flag) const noexcept;
};

struct NewcatWidthChoice {
  NewcatWidthEntry entry;
  bool narrow;
};
// The entry nearest `hz` over the wide list, then the narrow one: a tie goes to a wide entry,
// then to the earlier one. None for an empty row.
std::optional<NewcatWidthChoice> nearest_newcat_width(const NewcatWidthRow& row, std::uint32_t hz) noexcept;

// The NewCAT models' charts, parts of their NewcatCaps records.
namespace newcat_charts {
extern const NewcatFilterChart& ft991a;
extern const NewcatFilterChart& ftdx10;
extern const NewcatFilterChart& ftdx3000;
}  // namespace newcat_charts

}  // namespace tamrix::cat
