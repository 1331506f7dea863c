/*
 * Describes band records for JSON, supplies the built-in band plan, finds the band a frequency
 * lies in and remembers the last tuning per band. The lookup runs through the caller's band list
 * with `BandDef::contains` and files the memory under the matching band's id through
 * `insert_band_memory`; the map belongs to the caller. The codec at the end handles a separate map
 * whose keys are numbers, reusing `BandMemory`'s own codec for each entry.
 */
#include "tamrix/types/band.hpp"

#include <algorithm>
#include <charconv>

namespace tamrix::types {

using json::Presence;

namespace {
// Supplies the values that absent Defaulted keys read as, here `vfo_b_freq` and `split`.
BandMemory band_memory_defaults() { return {}; }
BandDef band_def_defaults() { return {}; }
}  // namespace

const json::RecordSpec& BandMemory::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&BandMemory::vfo_a_freq>("vfo_a_freq"),
      json::field<&BandMemory::vfo_b_freq>("vfo_b_freq", Presence::Defaulted),
      json::field<&BandMemory::split>("split", Presence::Defaulted),
      json::field<&BandMemory::mode>("mode"),
  };
  static const json::RecordSpec spec{"BandMemory", "struct BandMemory", fields,
                                     &json::defaults_of<BandMemory, band_memory_defaults>};
  return spec;
}

// Returns the memory that was replaced, or nothing when the band had none. The old value is copied
// out before the assignment overwrites it.
std::optional<BandMemory> insert_band_memory(BandMemoryMap& map, std::string_view band_id, BandMemory memory) {
  auto it = map.find(std::string(band_id));
  if (it == map.end()) {
    map.emplace(std::string(band_id), memory);
    return std::nullopt;
  }
  BandMemory old = it->second;
  it->second = memory;
  return old;
}

const json::RecordSpec& BandDef::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&BandDef::id>("id"),
      json::field<&BandDef::name>("name"),
      json::field<&BandDef::freq_low>("freq_low"),
      json::field<&BandDef::freq_high>("freq_high"),
      json::field<&BandDef::default_freq>("default_freq"),
      json::field<&BandDef::default_mode>("default_mode"),
      json::field<&BandDef::enabled>("enabled", Presence::Defaulted),
  };
  static const json::RecordSpec spec{"BandDef", "struct BandDef", fields,
                                     &json::defaults_of<BandDef, band_def_defaults>};
  return spec;
}

const json::RecordSpec& BandTable::json_record() {
  static const json::FieldSpec fields[] = {json::field<&BandTable::bands>("bands")};
  static const json::RecordSpec spec{"BandTable", "struct BandTable", fields};
  return spec;
}

// The id doubles as the display name, and each band starts enabled. The static_assert ties the row
// count to `kDefaultBandCount`, so adding a row means changing that constant too.
BandTable BandTable::default_table() {
  struct Row {
    const char* id;
    std::uint64_t low, high, dflt;
    Mode mode;
  };
  static constexpr Row kRows[] = {
      {"160m", 1800000, 2000000, 1840000, Mode::LSB},         {"80m", 3500000, 4000000, 3573000, Mode::LSB},
      {"60m", 5300000, 5410000, 5357000, Mode::USB},          {"40m", 7000000, 7300000, 7074000, Mode::LSB},
      {"30m", 10100000, 10150000, 10136000, Mode::USB},       {"20m", 14000000, 14350000, 14074000, Mode::USB},
      {"17m", 18068000, 18168000, 18100000, Mode::USB},       {"15m", 21000000, 21450000, 21074000, Mode::USB},
      {"12m", 24890000, 24990000, 24915000, Mode::USB},       {"10m", 28000000, 29700000, 28074000, Mode::USB},
      {"6m", 50000000, 54000000, 50313000, Mode::USB},        {"2m", 144000000, 148000000, 146520000, Mode::FM},
      {"70cm", 430000000, 450000000, 433500000, Mode::FM},
  };
  static_assert(std::size(kRows) == kDefaultBandCount);
  BandTable t;
  for (const Row& r : kRows) t.bands.push_back(BandDef{r.id, r.id, r.low, r.high, r.dflt, r.mode, true});
  return t;
}

// Both edges belong to the band: 7000000 and 7300000 are both inside 40m. Taking the minimum and
// maximum first lets a band with swapped edges match the same range.
bool BandDef::contains(std::uint64_t hz) const noexcept {
  const auto [low, high] = std::minmax(freq_low, freq_high);
  return low <= hz && hz <= high;
}

// The pointer refers into `bands`, so it dangles once that vector reallocates or is destroyed.
// With duplicate ids the first one wins; null means no match.
const BandDef* BandTable::find_by_id(const std::vector<BandDef>& bands, std::string_view id) {
  for (const BandDef& b : bands)
    if (b.id == id) return &b;
  return nullptr;
}

// Stores as well as looks up: a memory with `vfo_a_freq` 7074000 replaces the entry for "40m" and
// returns that id. `vfo_a_freq` alone decides, and where bands overlap the earlier one in the list
// wins. With no match the map is left unchanged.
std::optional<std::string> BandTable::band_for_frequency(const BandMemory& memory, const std::vector<BandDef>& bands,
                                                         BandMemoryMap& memories) {
  for (const BandDef& b : bands) {
    if (b.contains(memory.vfo_a_freq)) {
      insert_band_memory(memories, b.id, memory);
      return b.id;
    }
  }
  return std::nullopt;
}

}  // namespace tamrix::types

namespace tamrix::json {

Result<void, Error> Codec<types::LegacyBandMemoryMap>::read(const Node& n, types::LegacyBandMemoryMap& out) {
  if (!n.is_object()) return Err{invalid_type(n, "a map")};
  // Filled locally and moved out at the end, so a bad entry leaves `out` as it was.
  types::LegacyBandMemoryMap m;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    const std::string& k = n.keys[i].name;
    std::uint64_t pos = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), pos);
    // The whole key must be a decimal number that fits 64 bits: "7074000" passes, while
    // "7074000x", "+7" and an empty key fail, reported at the key's end.
    if (k.empty() || ec != std::errc() || p != k.data() + k.size()) return Err{Error{"invalid number", n.keys[i].end}};
    types::BandMemory mem;
    TAMRIX_TRY(Codec<types::BandMemory>::read(n.items[i], mem));
    // Different spellings can give one number, such as "7" and "007"; the later entry wins.
    m.insert_or_assign(pos, mem);
  }
  out = std::move(m);
  return {};
}

// JSON object keys must be strings, so the numbers are written as decimal text, which `read`
// parses back.
void Codec<types::LegacyBandMemoryMap>::write(Writer& w, const types::LegacyBandMemoryMap& v,
                                              const types::LegacyBandMemoryMap*) {
  w.begin_object();
  for (const auto& [k, mem] : v) {
    w.key(std::to_string(k));
    Codec<types::BandMemory>::write(w, mem, nullptr);
  }
  w.end_object();
}

void Codec<types::LegacyBandMemoryMap>::debug(DebugWriter& d, const types::LegacyBandMemoryMap& v) {
  d.begin_map();
  for (const auto& [k, mem] : v) {
    d.map_key(std::to_string(k));
    Codec<types::BandMemory>::debug(d, mem);
  }
  d.end_map();
}

}  // namespace tamrix::json
