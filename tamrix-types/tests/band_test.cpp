/*
 * Checks band memories, band lookup and their JSON forms. Lookups run against both the default
 * table and a deliberately irregular one, to pin down edges, overlaps and repeated ids. A
 * successful lookup also stores the given memory under the band it found, so several expectations
 * depend on the calls before them. The JSON tests compare full error texts with their positions,
 * which makes the wording part of what is fixed.
 */
#include <gtest/gtest.h>

#include "tamrix/types/band.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
using tamrix::types::fixtures::read_error;
using tamrix::types::fixtures::read_ok;
namespace json = tamrix::json;

TEST(BandMemories, InsertReplacesAndJsonRules) {
  BandMemoryMap m;
  // The first insert has nothing to replace and returns nullopt; the second returns the old
  // memory, and the map still holds one entry.
  EXPECT_EQ(insert_band_memory(m, "40m", {7074000, 7074000, false, Mode::USB}), std::nullopt);
  auto old = insert_band_memory(m, "40m", {7010000, 7020000, true, Mode::CWU});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->vfo_a_freq, 7074000u);
  EXPECT_EQ(m.size(), 1u);

  // An absent second frequency reads as 0 and an absent split as false.
  EXPECT_EQ(read_ok<BandMemory>(R"({"vfo_a_freq": 7074000, "mode": "USB"})"),
            (BandMemory{7074000, 0, false, Mode::USB}));
  // Column 53 is the closing brace: only there is it certain that the field will not come.
  EXPECT_EQ(read_error<BandMemory>(R"({"vfo_b_freq": 7074000, "split": true, "mode": "USB"})"),
            "missing field `vfo_a_freq` at line 1 column 53");
  // A record may also be written as an array by position. Three elements leave out the mode, so
  // the count is reported instead of a field name.
  EXPECT_EQ(read_error<BandMemory>("[7074000, 7074000, false]"),
            "invalid length 3, expected struct BandMemory with 4 elements at line 1 column 25");
  EXPECT_EQ(read_error<BandMemory>("[]"), "invalid length 0, expected struct BandMemory with 4 elements at line 1 column 2");
  EXPECT_EQ(read_ok<BandMemory>(R"([7074000, 7074000, false, "USB"])"), (BandMemory{7074000, 7074000, false, Mode::USB}));

  m.emplace("20m", BandMemory{14074000, 0, false, Mode::USB});
  auto back = read_ok<BandMemoryMap>(json::to_json(m));
  EXPECT_EQ(back, m);
  auto twice = read_ok<BandMemoryMap>(R"({"40m": [1, 0, false, "LSB"], "40m": [2, 0, false, "LSB"]})");
  EXPECT_EQ(twice.at("40m").vfo_a_freq, 2u);  // the later memory

  // The older map has numbers as keys, which JSON can hold only as text, so "20" must read as 20
  // and "x" has to fail.
  auto legacy = read_ok<LegacyBandMemoryMap>(R"({"0": [1800000, 0, false, "LSB"], "20": [1, 0, false, "USB"]})");
  EXPECT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy.at(20).mode, Mode::USB);
  EXPECT_EQ(read_error<LegacyBandMemoryMap>(R"({"x": [1, 0, false, "USB"]})"), "invalid number at line 1 column 4");
}

TEST(BandTableLookups, EdgesOverlapsAndIds) {
  BandTable t = BandTable::default_table();
  ASSERT_EQ(t.bands.size(), 13u);
  EXPECT_EQ(t.bands.front().id, "160m");
  EXPECT_EQ(t.bands.back().id, "70cm");
  BandMemoryMap mem;
  // The lambda holds mem by reference, so each hit overwrites the memory of its band.
  auto band_of = [&](std::uint64_t f) { return BandTable::band_for_frequency({f, f, false, Mode::USB}, t.bands, mem); };
  EXPECT_EQ(band_of(7074000), "40m");
  EXPECT_EQ(band_of(146520000), "2m");
  // Both edges belong to the band: 7,000,000 and 7,300,000 are inside, and one step further on
  // either side is outside.
  EXPECT_EQ(band_of(7000000), "40m");
  EXPECT_EQ(band_of(7300000), "40m");
  EXPECT_EQ(band_of(6999999), std::nullopt);
  EXPECT_EQ(band_of(7300001), std::nullopt);
  const std::size_t before = mem.size();
  EXPECT_EQ(band_of(12000000), std::nullopt);  // between 30m and 20m
  EXPECT_EQ(mem.size(), before);
  // The last hit in 40m was the upper edge. The misses at 7,300,001 and 12,000,000 left it
  // untouched.
  EXPECT_EQ(mem.at("40m").vfo_a_freq, 7300000u);

  // Holds an overlap from 150 to 200, the id "a" twice, and a band whose edges are swapped.
  std::vector<BandDef> odd = {{"a", "A", 100, 200, 150, Mode::USB, false},
                              {"b", "B", 150, 300, 200, Mode::USB, true},
                              {"a", "A2", 500, 600, 550, Mode::USB, true},
                              {"c", "C", 900, 800, 850, Mode::USB, true}};
  BandMemoryMap m2;
  EXPECT_EQ(BandTable::band_for_frequency({160, 0, false, Mode::USB}, odd, m2), "a");  // earlier, even disabled
  // A low edge above the high one is taken in order.
  EXPECT_EQ(BandTable::band_for_frequency({850, 0, false, Mode::USB}, odd, m2), "c");
  // The first of two equal ids wins. "A" is a name and not an id, so the next lookup finds
  // nothing.
  EXPECT_EQ(BandTable::find_by_id(odd, "a")->name, "A");
  EXPECT_EQ(BandTable::find_by_id(odd, "A"), nullptr);
  EXPECT_EQ(BandTable::find_by_id({}, "a"), nullptr);
}

// The swapped rows expect the same results as the ordered one. The rows with 0 and the largest
// 64-bit value cover a band of a single point and the full range, where adding 1 to an edge would
// overflow.
TEST(BandTableLookups, EdgesAreTakenInOrder) {
  struct Case {
    std::uint64_t low, high, hz;
    bool held;
  };
  // The list type is spelled out because nested braces alone give the loop nothing to deduce a
  // type from.
  for (const Case& c : std::initializer_list<Case>{{7'000'000, 7'300'000, 7'074'000, true},
                                                   {7'300'000, 7'000'000, 7'074'000, true},
                                                   {7'300'000, 7'000'000, 7'300'000, true},
                                                   {7'300'000, 7'000'000, 7'000'000, true},
                                                   {7'300'000, 7'000'000, 6'999'999, false},
                                                   {7'300'000, 7'000'000, 7'300'001, false},
                                                   {0, 0, 0, true},
                                                   {~0ull, 0, ~0ull, true},
                                                   {5, 5, 6, false}}) {
    const BandDef b{"x", "X", c.low, c.high, 0, Mode::USB, true};
    EXPECT_EQ(b.contains(c.hz), c.held) << c.low << ".." << c.high << " " << c.hz;
  }
}

TEST(BandTableJson, ReadWriteRules) {
  BandTable t = BandTable::default_table();
  EXPECT_EQ(read_ok<BandTable>(json::to_json(t)), t);
  EXPECT_EQ(read_ok<BandTable>(R"({"bands": []})").bands.size(), 0u);
  // Reading does not compare the edges, so a low edge of 7,000,000 with a high one of 2 is
  // accepted. The unknown key is skipped together with its nested value.
  BandDef d = read_ok<BandDef>(R"({"id": "x", "name": "X", "freq_low": 7000000, "freq_high": 2, "default_freq": 1,
                                   "default_mode": "CWU", "extra": {"a": [1]}})");
  EXPECT_TRUE(d.enabled);
  // The flag is written even when it equals the default that an absent key would read as.
  EXPECT_NE(json::to_json(d).find("\"enabled\": true"), std::string::npos);
  // The array form can drop enabled too, because it is last and has a default.
  EXPECT_TRUE(read_ok<BandDef>(R"(["x", "X", 1, 2, 3, "USB"])").enabled);
  // A number with a decimal point is refused for an integer field even when it is whole. Only the
  // start of the message is compared.
  EXPECT_EQ(read_error<BandDef>(R"({"id": "x", "name": "X", "freq_low": 7000000.0})").substr(0, 56),
            "invalid type: floating point `7000000.0`, expected u64 a");
  EXPECT_EQ(read_error<BandDef>(R"({"name": "X"})"), "missing field `id` at line 1 column 13");
  // Column 34 is the eighth element, one more than the record has fields.
  EXPECT_EQ(read_error<BandDef>(R"(["x", "X", 1, 2, 3, "USB", true, 1])"), "trailing characters at line 1 column 34");
  EXPECT_EQ(read_error<BandTable>(R"({"bands": null})"), "invalid type: null, expected a sequence at line 1 column 14");
  EXPECT_EQ(read_error<BandTable>(R"({})"), "missing field `bands` at line 1 column 2");
}
