#pragma once
// Band memories (where the operator left each band) and the band table.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::types {

struct BandMemory {
  std::uint64_t vfo_a_freq = 0;  // Hz
  std::uint64_t vfo_b_freq = 0;  // Hz
  bool split = false;
  Mode mode = Mode::LSB;

  static const json::RecordSpec& json_record();
  friend bool operator==(const BandMemory&, const BandMemory&) = default;
};

// Band id -> memory. Written in the map's own order; a band id given twice keeps the later one.
using BandMemoryMap = std::unordered_map<std::string, BandMemory>;

// The older form keyed by the band's position in the default band table ("0", "1", ...).
using LegacyBandMemoryMap = std::map<std::uint64_t, BandMemory>;

// Stores the memory under the id; returns the memory it replaced, if any.
std::optional<BandMemory> insert_band_memory(BandMemoryMap& map, std::string_view band_id, BandMemory memory);

struct BandDef {
  std::string id;  // identity, compared byte for byte
  std::string name;
  std::uint64_t freq_low = 0;   // Hz, inclusive
  std::uint64_t freq_high = 0;  // Hz, inclusive
  std::uint64_t default_freq = 0;
  Mode default_mode = Mode::USB;
  bool enabled = true;

  // Whether hz lies between the edges (inclusive), taken in order: the band editor and a
  // hand-edited table may hold the low edge above the high one.
  bool contains(std::uint64_t hz) const noexcept;

  static const json::RecordSpec& json_record();
  friend bool operator==(const BandDef&, const BandDef&) = default;
};

struct BandTable {
  std::vector<BandDef> bands;  // display order

  // The 13 default bands from 160m to 70cm; their order is part of the stored format.
  static BandTable default_table();
  // First band with exactly this id.
  static const BandDef* find_by_id(const std::vector<BandDef>& bands, std::string_view id);
  // First band holding the memory's VFO A frequency (`contains`); stores the memory under
  // its id and returns the id. None, and no change, when no band holds it.
  static std::optional<std::string> band_for_frequency(const BandMemory& memory, const std::vector<BandDef>& bands,
                                                       BandMemoryMap& memories);

  static const json::RecordSpec& json_record();
  friend bool operator==(const BandTable&, const BandTable&) = default;
};

// Number of bands of the default table; older files name bands by position below it.
inline constexpr std::size_t kDefaultBandCount = 13;

}  // namespace tamrix::types

namespace tamrix::json {
// Keys are decimal positions.
template <>
struct Codec<types::LegacyBandMemoryMap> {
  static Result<void, Error> read(const Node& n, types::LegacyBandMemoryMap& out);
  static void write(Writer& w, const types::LegacyBandMemoryMap& v, const types::LegacyBandMemoryMap*);
  static void debug(DebugWriter& d, const types::LegacyBandMemoryMap& v);
};
}  // namespace tamrix::json

TAMRIX_DEBUG_FORMATTER(tamrix::types::BandMemory);
TAMRIX_DEBUG_FORMATTER(tamrix::types::BandDef);
TAMRIX_DEBUG_FORMATTER(tamrix::types::BandTable);
