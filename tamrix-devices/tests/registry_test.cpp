/*
 * Tests how a DeviceRegistry is rebuilt from one RadioSet. Radio records become entry lists,
 * composites refer to those radios by role, and a composite that can't work yields a message in
 * the build's return value. Fixture files supply the larger sets, and the lists are then read back
 * through the registry's getters. Other tests take the pieces that use an entry afterwards: open
 * parameters, display names, role flags and printed text. One runs readers against rebuilds on
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/registry.hpp"

using namespace tamrix::devices;
using tamrix::cat::CwKeyLine;
using tamrix::types::RadioSet;

namespace {

// A parse error is recorded as a test failure, not thrown, and an empty set is returned, so the
// calling test carries on with no radios in it.
RadioSet load_fixture(const std::string& name) {
  std::ifstream in(std::string(TAMRIX_TEST_DATA) + "/radio_sets/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto set = tamrix::json::from_json<RadioSet>(text.str());
  if (!set) ADD_FAILURE() << name << ": " << set.error().to_string();
  return set ? std::move(set).value() : RadioSet{};
}

// Takes whichever entry list has elements with an id. Order is kept, so comparing the result
// checks the sequence as well as the ids.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

}  // namespace

TEST(Registry, EmptySetGivesEmptyListsAndNoMessages) {
  DeviceRegistry reg;
  EXPECT_TRUE(build_device_registry(RadioSet{}, reg).empty());
  EXPECT_TRUE(reg.cat_entries().empty());
  EXPECT_TRUE(reg.rtl_entries().empty());
  EXPECT_TRUE(reg.flex1500_entries().empty());
  EXPECT_TRUE(reg.composite_entries().empty());
  // An index past the end gives an empty optional, so callers need no size check of their own.
  EXPECT_EQ(reg.cat_entry(0), std::nullopt);
}

TEST(Registry, EntriesIdsDefaultsAndDisplayNames) {
  tamrix::log::CaptureSink cap("trace");
  DeviceRegistry reg;
  // No messages come back although the log gets several warnings: trouble with a single radio
  // record goes to the log, and the returned list stays empty for this set.
  EXPECT_TRUE(build_device_registry(load_fixture("entries.json"), reg).empty());

  const auto cat = reg.cat_entries();
  // This stops the test on a mismatch, because the checks below index into the list.
  ASSERT_EQ(ids_of(cat), (std::vector<std::string>{"shack-7300", "qmx-ttyacm0", "qmx-ignored", "ic-7300-2",
                                                   "mystery-rig-ttyusb3", "g-90-ttyusb4"}));
  EXPECT_EQ(cap.count("config: skipping an incomplete CAT entry \u2014 a serial rig needs both a port and a model, a "
                      "network one a host"),
            1u);
  EXPECT_EQ(cap.count("has unrecognized model mystery rig"), 1u) << "the X6100 fallback keeps its warning";

  const CatRadioEntry& shack = cat[0];
  EXPECT_EQ(shack.name, "Shack 7300");
  EXPECT_EQ(shack.model, CatModel::Ic7300);
  EXPECT_EQ(shack.port, "/dev/ttyUSB0");
  EXPECT_EQ(shack.baud, 115200u);
  EXPECT_EQ(shack.cw_key_line, CwKeyLine::Dtr);
  EXPECT_TRUE(shack.cat_spectrum);
  EXPECT_FALSE(shack.network);
  // An entry with a name is shown by that name alone. Without one, the model's label is followed
  // by the last part of the port in brackets, or by the host for a network entry.
  EXPECT_EQ(display_name_with_detail(shack), "Shack 7300");
  EXPECT_EQ(display_name_with_detail(cat[1]), "QMX+ (CAT) [ttyACM0]");
  // A baud rate that isn't stored stays unset in the entry; no default is filled in here.
  EXPECT_EQ(cat[1].baud, std::nullopt);
  EXPECT_FALSE(cat[1].cat_spectrum);
  EXPECT_TRUE(cat[1].rf_gain_poll);
  EXPECT_EQ(cat[1].cw_key_line, std::nullopt);

  // A host wins over port and model (the id still comes from the stored texts).
  const CatRadioEntry& net = cat[2];
  EXPECT_EQ(net.model, CatModel::IcomNet);
  EXPECT_EQ(net.port, "192.168.1.30");
  ASSERT_TRUE(net.network);
  EXPECT_EQ(net.network->host, "192.168.1.30");
  EXPECT_EQ(net.network->username, "op");
  EXPECT_EQ(net.network->control_port, 50001);
  EXPECT_TRUE(net.cat_spectrum);
  EXPECT_EQ(display_name_with_detail(net), "Icom (LAN) [192.168.1.30]");

  EXPECT_EQ(cat[3].model, CatModel::Ic7300);
  EXPECT_EQ(cat[3].cw_key_line, CwKeyLine::Rts);
  EXPECT_FALSE(cat[3].cat_spectrum) << "a stored value beats the model's default";
  EXPECT_EQ(display_name_with_detail(cat[3]), "IC-7300 (CAT) [ttyUSB2]");
  EXPECT_EQ(cat[4].model, CatModel::X6100);
  EXPECT_EQ(cat[5].model, CatModel::G90) << "a blank host is no network entry";
  EXPECT_FALSE(cat[5].network);

  const CatOpenParams p = cat_open_params(shack);
  EXPECT_EQ(p.serial_port, "/dev/ttyUSB0");
  EXPECT_EQ(p.audio_in, "USB Audio CODEC");
  EXPECT_EQ(p.power_on_timeout, std::chrono::seconds(30));
  EXPECT_EQ(p.cw_key_line, CwKeyLine::Dtr);
  EXPECT_TRUE(p.cat_spectrum);
  // The entry keeps its host in port, but a host is no serial device, so the open parameters leave
  // serial_port empty.
  EXPECT_EQ(cat_open_params(net).serial_port, std::nullopt);
  // A power-on timeout that isn't stored becomes zero seconds in the parameters.
  EXPECT_EQ(cat_open_params(cat[1]).power_on_timeout, std::chrono::seconds(0));

  const auto rtl = reg.rtl_entries();
  // The first two ids show the order of choice: the device index serves only where no serial is
  // stored.
  ASSERT_EQ(ids_of(rtl), (std::vector<std::string>{"rtl-3", "rtl-00000001", "roof-dongle"}));
  EXPECT_EQ(rtl[0].device_index, 3u);
  EXPECT_EQ(rtl[0].frequency, 100'000'000u);
  EXPECT_EQ(rtl[0].sample_rate, 2'400'000u);
  EXPECT_EQ(rtl[0].gain_tenths_db, std::nullopt);
  EXPECT_EQ(rtl[0].ppm, 0);
  EXPECT_FALSE(rtl[0].bias_tee);
  EXPECT_TRUE(rtl[0].dc_block);
  EXPECT_EQ(rtl[0].rx_only_bands, default_rx_only_bands());
  // The default is a single range from 0 to 5 GHz. An empty list is a different state and is not
  // replaced by it, as the third entry shows.
  EXPECT_EQ(default_rx_only_bands(), (tamrix::types::RangeList{{0, 5'000'000'000ull}}));
  EXPECT_EQ(rtl_display_name(rtl[0]), "RTL-SDR #3");
  EXPECT_EQ(rtl[1].serial, "00000001");
  EXPECT_EQ(rtl[1].gain_tenths_db, 123);
  // Gain is held in whole tenths of a decibel and may be negative: -35 is -3.5 dB.
  EXPECT_EQ(rtl[2].gain_tenths_db, -35);
  EXPECT_TRUE(rtl[2].rx_only_bands.empty());
  EXPECT_EQ(rtl_display_name(rtl[2]), "Roof dongle");

  const auto flex = reg.flex1500_entries();
  ASSERT_EQ(ids_of(flex), (std::vector<std::string>{"flex1500", "flex-portable"}));
  EXPECT_EQ(flex[0].frequency, 14'100'000u);
  EXPECT_EQ(flex[0].lo_offset_hz, 3800u);
  EXPECT_TRUE(flex[0].dc_block);
  EXPECT_TRUE(flex[0].iq_balance);
  EXPECT_EQ(flex[0].rx_antenna, FlexAntenna::AntennaJack);
  EXPECT_EQ(flex[1].rx_antenna, FlexAntenna::TransverterRx);
  EXPECT_EQ(flex[1].tx_antenna, FlexAntenna::TransverterTxCom);
  EXPECT_EQ(flex[1].frequency, 7'000'000u);
  EXPECT_FALSE(flex[1].iq_balance);
  EXPECT_EQ(cap.count("more than one FLEX-1500 is configured"), 1u) << "the second entry is kept, with a warning";

  EXPECT_EQ(reg.cat_entry(2), cat[2]);
  EXPECT_EQ(reg.rtl_entry(3), std::nullopt);
}

TEST(Registry, TwoUnnamedFlexEntriesShareTheirId) {
  RadioSet set;
  // Resizing adds two default records with no id or name, so both derive the same id. The build
  // adds no number to tell them apart.
  set.flex1500.resize(2);
  DeviceRegistry reg;
  build_device_registry(set, reg);
  EXPECT_EQ(ids_of(reg.flex1500_entries()), (std::vector<std::string>{"flex1500", "flex1500"}));
}

TEST(Registry, CompositeChecksInOrder) {
  DeviceRegistry reg;
  const auto messages = build_device_registry(load_fixture("composites.json"), reg);
  // Numbers such as "#2" are zero-based places in the stored list, counted over named and faulty
  // composites alike; a composite with a name is reported by that name instead. Role texts are
  // quoted, with quotes and backslashes inside them escaped.
  const std::vector<std::string> expected = {
      "composite 'composite #0' is missing a tx/rx_audio/spectrum role",
      "composite 'Bad ref' references an unknown radio (tx=\"no-such \\\"radio\\\"\" rx_audio=\"x\\\\y\" "
      "spectrum=\"rtl-0\")",
      "composite 'composite #2': the tx source is an RTL-SDR, which is receive-only. Use a transceiver (CAT or Hermes) "
      "as the tx source.",
      "composite 'composite #3': the spectrum role id 'FT991 ttyUSB0' is ambiguous \u2014 more than one configured "
      "radio derives that id. Give the radios explicit `id`s to disambiguate.",
      "composite 'composite #4': spectrum source is the same radio as tx while rx_audio is a different radio \u2014 a "
      "single VFO can't serve both the TX frequency and an independent panadapter. Use a dedicated spectrum source.",
      "composite 'composite #5' is missing a tx/rx_audio/spectrum role",
  };
  // Comparing the whole vector fixes the order and the number of messages too: one for each
  // composite listed above.
  EXPECT_EQ(messages, expected);
  // Both same-id CAT radios stay in the CAT list.
  EXPECT_EQ(ids_of(reg.cat_entries()), (std::vector<std::string>{"ic7300", "ft991-ttyusb0", "ft991-ttyusb0"}));

  const auto comps = reg.composite_entries();
  ASSERT_EQ(comps.size(), 3u);
  const CompositeEntry& cat_rtl = comps[0];
  EXPECT_EQ(derive_radio_id(cat_rtl.tx), "cat:ic7300");
  EXPECT_EQ(derive_radio_id(cat_rtl.rx_audio), "cat:ic7300");
  EXPECT_EQ(derive_radio_id(cat_rtl.spectrum), "rtl:rtl-0");
  EXPECT_EQ(cat_rtl.control_id, "hermes-mac:001CC0A1B2C3");
  // Without a name, the display names of the radios are joined with a plus sign. The radio that
  // fills both tx and rx_audio is named once.
  EXPECT_EQ(composite_display_name(cat_rtl), "IC-7300 (CAT) + RTL-SDR #0");
  EXPECT_EQ(cat_rtl.spectrum_follows, SpectrumFollows::Fixed);
  EXPECT_EQ(cat_rtl.rx_offset_hz, -150);
  EXPECT_EQ(cat_rtl.spectrum_cal_ppm, 1.5);
  EXPECT_EQ(cat_rtl.hang_ms, 300u);
  EXPECT_FALSE(cat_rtl.rx_mute_on_tx);
  EXPECT_TRUE(cat_rtl.spectrum_freeze_on_tx);
  EXPECT_EQ(cat_rtl.pre_tx_delay_ms, 0u);

  // Three spellings of one MAC name one radio; an unknown control falls back to tx.
  const CompositeEntry& hermes = comps[1];
  EXPECT_EQ(hermes.name, "Hermes pair");
  EXPECT_EQ(composite_display_name(hermes), "Hermes pair");
  EXPECT_EQ(derive_radio_id(hermes.tx), "hermes-addr:192.168.1.20");
  EXPECT_EQ(derive_radio_id(hermes.rx_audio), "hermes-mac:001CC0A1B2C3");
  EXPECT_EQ(derive_radio_id(hermes.spectrum), "hermes-mac:001CC0A1B2C3");
  EXPECT_EQ(hermes.control_id, "hermes-addr:192.168.1.20");
  EXPECT_EQ(hermes.tx.display_name(), "192.168.1.20");
  EXPECT_EQ(hermes.spectrum_follows, SpectrumFollows::Rx);
  EXPECT_TRUE(hermes.rx_mute_on_tx);

  EXPECT_EQ(comps[2].control_id, "hermes-addr:192.168.1.9");
  EXPECT_EQ(composite_display_name(comps[2]), "IC-7300 (CAT) + IC-7300 (CAT)");
}

TEST(Registry, CompositeRoleFlagsAreOredForSharedIds) {
  DeviceRegistry reg;
  build_device_registry(load_fixture("composites.json"), reg);
  const auto comps = reg.composite_entries();
  ASSERT_EQ(comps.size(), 3u);

  std::vector<CompositeMember> members;
  const CompositeEntry& hermes = comps[1];
  // Members are merged by radio id: a new id appends a member, a known one has its flags ORed in.
  // The booleans stand for tx, rx_audio and spectrum, and the fourth flag is set when the child's
  // id equals control_id. Here tx matches the control id, while rx_audio and spectrum share an id,
  // so three calls leave two members.
  add_composite_child_role(members, hermes.tx, hermes.control_id, true, false, false);
  add_composite_child_role(members, hermes.rx_audio, hermes.control_id, false, true, false);
  add_composite_child_role(members, hermes.spectrum, hermes.control_id, false, false, true);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].roles, (RoleFlags{true, false, false, true}));
  EXPECT_EQ(members[1].roles, (RoleFlags{false, true, true, false}));
  EXPECT_EQ(std::get<HpsdrRef>(members[1].child.radio).label, "00-1C-C0-A1-B2-C3") << "the first member keeps its child";

  // Control on a radio outside the three roles: no member carries it.
  members.clear();
  const CompositeEntry& cat_rtl = comps[0];
  add_composite_child_role(members, cat_rtl.tx, cat_rtl.control_id, true, false, false);
  add_composite_child_role(members, cat_rtl.rx_audio, cat_rtl.control_id, false, true, false);
  add_composite_child_role(members, cat_rtl.spectrum, cat_rtl.control_id, false, false, true);
  // This time tx and rx_audio share an id and spectrum stands alone, which again leaves two
  // members, but with the flags split differently.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].roles, (RoleFlags{true, true, false, false}));
  EXPECT_EQ(members[1].roles, (RoleFlags{false, false, true, false}));
}

TEST(Registry, NoLogLineOrDebugTextCarriesThePassword) {
  // Installed before the fixture is read, so lines logged while parsing and building are searched
  // too.
  tamrix::log::CaptureSink cap("trace");
  const RadioSet set = load_fixture("entries.json");
  DeviceRegistry reg;
  build_device_registry(set, reg);
  const CatRadioEntry net = reg.cat_entries().at(2);
  // Also proves that the password reached the entry; if it had been lost on the way, the searches
  // below would pass without testing anything.
  ASSERT_EQ(net.network->password.expose(), "pw-secret-7610");  // the connect still gets it

  // Each printable form that could carry the password: the entry in plain and alternate layout,
  // its network part alone, the open parameters, and a stored record before conversion.
  const std::string texts[] = {
      fmt::format("{}", net),
      fmt::format("{:#}", net),
      fmt::format("{}", *net.network),
      fmt::format("{}", cat_open_params(net)),
      fmt::format("{}", set.traditional[3]),
  };
  for (const std::string& t : texts) EXPECT_EQ(t.find("pw-secret"), std::string::npos) << t;
  // The mask and the host must be visible, so the password's absence isn't due to fields that were
  // never printed.
  EXPECT_NE(texts[2].find("password: ***"), std::string::npos) << texts[2];
  EXPECT_NE(texts[0].find("host: \"192.168.1.30\""), std::string::npos) << texts[0];
  for (const auto& e : cap.entries()) EXPECT_EQ(e.message.find("pw-secret"), std::string::npos) << e.message;
}

TEST(Registry, SettingsConversionsSaturate) {
  // This is two to the power of 63, which a double holds exactly. It is far outside the 32-bit
  // range, where a plain cast would be undefined behaviour.
  const double two63 = 9223372036854775808.0;
  struct Case {
    double gain_db;
    std::int32_t tenths;
  };
  // Decibels become tenths, rounded with halves away from zero: 12.25 gives 122.5 and so 123,
  // -0.05 gives -0.5 and so -1, 0.04 gives 0.4 and so 0. Values out of range stop at the nearest
  // limit, infinities included, and NaN becomes 0.
  const Case cases[] = {
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::min()},
      {std::nan(""), 0},
      {two63, std::numeric_limits<std::int32_t>::max()},
      {-two63, std::numeric_limits<std::int32_t>::min()},
      {12.25, 123},
      {-0.05, -1},
      {0.04, 0},
  };
  for (const Case& c : cases) {
    tamrix::types::RtlConfig r;
    r.gain_db = c.gain_db;
    EXPECT_EQ(to_rtl_entry(r).gain_tenths_db, c.tenths) << c.gain_db;
  }

  CatRadioEntry e;
  // Both counts are too large for a signed 64-bit number of seconds. A plain cast would turn the
  // second into -1, so the conversion has to stop at the maximum.
  for (std::uint64_t secs : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    e.power_on_timeout_secs = secs;
    EXPECT_EQ(cat_open_params(e).power_on_timeout, std::chrono::seconds::max()) << secs;
  }
}

TEST(Registry, PortTextReplacesBytesThatAreNotUtf8) {
  CatRadioEntry e;
  // The byte 0xff never occurs in valid UTF-8. Each such byte is replaced by the three bytes of
  // U+FFFD, in the port text and in the display name. The literal is split so that the hex escape
  // doesn't swallow the "A".
  e.port = std::string("/dev/tty\xff" "A");
  EXPECT_EQ(cat_open_params(e).serial_port, "/dev/tty\xEF\xBF\xBD" "A");
  EXPECT_EQ(display_name_with_detail(e), "X6100 (CAT) [tty\xEF\xBF\xBD" "A]");
  e.port = "/dev/ttyUSB0/";
  EXPECT_EQ(display_name_with_detail(e), "X6100 (CAT) [/dev/ttyUSB0/]") << "no last component: the whole path";
}

// Readers copy lists while another thread rebuilds: each copy is one whole list, old or new.
TEST(Registry, ConcurrentReadersDuringRebuilds) {
  // The rebuilds below would otherwise log the fixtures' warnings again and again.
  tamrix::log::CaptureSink quiet("off");
  const RadioSet a = load_fixture("entries.json");
  const RadioSet b = load_fixture("composites.json");
  DeviceRegistry reg;
  build_device_registry(a, reg);
  // Each set is built once into a registry of its own, which gives the readers complete lists to
  // compare against before the threads start.
  DeviceRegistry ra, rb;
  build_device_registry(a, ra);
  build_device_registry(b, rb);
  const auto cat_a = ra.cat_entries(), cat_b = rb.cat_entries();
  const auto comp_a = ra.composite_entries(), comp_b = rb.composite_entries();

  // Readers only count mismatches; the single check is made on the main thread after they have
  // ended.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto cat = reg.cat_entries();
        if (cat != cat_a && cat != cat_b) ++bad;
        const auto comp = reg.composite_entries();
        // The two lists come from separate calls, so a rebuild may fall between them. Each is
        // therefore compared with both sets on its own, never as a pair.
        if (comp != comp_a && comp != comp_b) ++bad;
        // Both sets hold at least one such radio, so index 0 must be found whichever is current.
        // An empty result would mean a list was seen half built.
        const auto one = reg.rtl_entry(0);
        if (!one) ++bad;
      }
    });
  }
  // The registry starts with the first set and i = 0 builds the second, so each pass really swaps
  // the contents.
  for (int i = 0; i < 200; ++i) build_device_registry(i % 2 ? a : b, reg);
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Registry, GlobalRegistryIsTheDefault) {
  RadioSet set;
  set.rtl.resize(1);
  // With no registry argument the build writes to the process-wide one.
  EXPECT_TRUE(build_device_registry(set).empty());
  EXPECT_EQ(ids_of(DeviceRegistry::global().rtl_entries()), (std::vector<std::string>{"rtl-0"}));
  // An empty set clears the shared registry again, so nothing is left in it for other tests in
  // this process.
  build_device_registry(RadioSet{});
  EXPECT_TRUE(DeviceRegistry::global().rtl_entries().empty());
}
