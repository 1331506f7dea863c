/*
 * Tests how stored radio settings become runtime entries: ids built from names, ports and serials,
 * model keys, keying lines, antenna names and role references. Settings go through to_cat_entry or
 * to_rtl_entry, and resolve_role_reference searches the resulting lists before derive_radio_id
 * turns its match into a prefixed id. Where log output matters, a CaptureSink is declared ahead of
 * the calls, so a warning, its count or its absence is checked along with the returned value.
 */
#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"
#include "tamrix/devices/persist.hpp"

using namespace tamrix::devices;
using tamrix::types::RtlConfig;
using tamrix::types::TraditionalConfig;

TEST(PersistIds, SlugsAndEntryIds) {
  // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
  // are dropped. Text that leaves nothing, such as "***", becomes "radio", so an id is never
  // empty.
  EXPECT_EQ(slugify_name("My IC-7300 (shack)"), "my-ic-7300-shack");
  // The bytes are two non-ASCII letters in UTF-8 and count as separators: the leading one
  // vanishes, the inner one becomes the hyphen. The literal is split because a hex escape would
  // take the "c" of "code" as a further digit.
  EXPECT_EQ(slugify_name("\xc3\x9c" "n" "\xc3\xaf" "code"), "n-code");
  EXPECT_EQ(slugify_name("***"), "radio");
  EXPECT_EQ(slugify_name("--a--b--"), "a-b");
  EXPECT_EQ(slugify_name(""), "radio");

  RtlConfig r;
  r.device_index = 2;
  EXPECT_EQ(rtl_entry_id(r), "rtl-2");
  // From here each setting outranks the one before: the serial beats the index, a blank name is
  // passed over, and a stored id beats the serial but is still slugged.
  r.serial = " ABC 123 ";
  EXPECT_EQ(rtl_entry_id(r), "rtl-abc-123");
  r.name = "  ";
  EXPECT_EQ(rtl_entry_id(r), "rtl-abc-123");
  r.id = "Roof Dongle";
  EXPECT_EQ(rtl_entry_id(r), "roof-dongle");
  EXPECT_EQ(rtl_entry_id(RtlConfig{}), "rtl-0");

  TraditionalConfig t;
  t.radio = "IC-7300";
  t.port = "/dev/ttyUSB0";
  EXPECT_EQ(traditional_entry_id(t), "ic-7300-ttyusb0");
  TraditionalConfig h;
  // With no radio text the id starts with "cat", and the dots of the host become hyphens like
  // other punctuation.
  h.host = "192.168.1.50";
  EXPECT_EQ(traditional_entry_id(h), "cat-192-168-1-50");
  TraditionalConfig w;
  w.port = "COM3";
  w.radio = "qmx";
  EXPECT_EQ(traditional_entry_id(w), "qmx-com3");
}

TEST(PersistModels, NormalizedKeys) {
  struct Case {
    const char* text;
    std::optional<CatModel> model;
  };
  // Outer white space and case don't matter, but a space inside the key does, so "ic 7300" finds
  // no model. Several texts can lead to one model, and a bare "3000" is enough for its own.
  const Case cases[] = {{" FT-991A ", CatModel::Ft991a}, {"ic-7300 ", CatModel::Ic7300},
                        {"ic 7300", std::nullopt},  {"QMX+", CatModel::Qmx},
                        {"fx4cr-custom", CatModel::Fx4crV2}, {"icom-lan", CatModel::IcomNet},
                        {"", std::nullopt},         {"3000", CatModel::Ftdx3000}};
  for (const Case& c : cases) EXPECT_EQ(normalize_model_key(c.text), c.model) << c.text;
}

TEST(PersistCatEntries, NetworkSerialAndSkipped) {
  tamrix::log::CaptureSink cap("trace");
  TraditionalConfig net;
  // A host alone makes a network entry: it is trimmed and stored as the port, the model is set
  // without any radio text, and the control port defaults to 50001.
  net.host = "  10.0.0.5  ";
  net.password = tamrix::Secret("s3cret-pw");
  auto e = to_cat_entry(net);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, "10.0.0.5");
  EXPECT_EQ(e->model, CatModel::IcomNet);
  ASSERT_TRUE(e->network);
  EXPECT_EQ(e->network->control_port, 50001);
  EXPECT_EQ(e->network->username, "");
  EXPECT_EQ(e->network->password.expose(), "s3cret-pw");
  EXPECT_TRUE(e->cat_spectrum);
  EXPECT_EQ(e->id, "cat-10-0-0-5");

  TraditionalConfig ser;
  ser.port = "/dev/ttyUSB0";
  ser.radio = "IC-705";
  ser.cw_key_line = " RTS ";
  auto s = to_cat_entry(ser);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, CatModel::Ic705);
  EXPECT_TRUE(s->cat_spectrum);
  EXPECT_TRUE(s->rf_gain_poll);
  EXPECT_EQ(s->id, "ic-705-ttyusb0");
  EXPECT_EQ(s->cw_key_line, tamrix::cat::CwKeyLine::Rts);
  EXPECT_FALSE(s->network);
  // The sink listens from trace upwards, so zero entries means that two valid records were
  // converted without a line at any level.
  EXPECT_EQ(cap.entries().size(), 0u);

  // An unknown keying line costs only the keying. The entry is still made, with cw_key_line empty
  // and one warning that shows the radio's name.
  ser.cw_key_line = "dsr";
  ser.name = "Portable";
  ser.cat_spectrum = false;
  s = to_cat_entry(ser);
  EXPECT_EQ(s->cw_key_line, std::nullopt);
  EXPECT_FALSE(s->cat_spectrum);
  EXPECT_EQ(cap.count("config: traditional radio Portable has unrecognized cw_key_line dsr \u2014 disabling serial "
                      "keying (expected \"dtr\" or \"rts\")"),
            1u);

  // A model text that is present but unknown doesn't drop the radio: the entry gets a fallback
  // model and a warning, in which a record without a name appears as "(unnamed)".
  TraditionalConfig unknown;
  unknown.port = "/dev/ttyACM0";
  unknown.radio = "unknown rig";
  auto u = to_cat_entry(unknown);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model, CatModel::X6100);
  EXPECT_EQ(cap.count("(unnamed) has unrecognized model unknown rig"), 1u);

  // A radio text of only white space counts as missing, so this record is incomplete just like the
  // default one after it. Together they make the two skip lines counted below.
  TraditionalConfig blank_model;
  blank_model.port = "/dev/ttyUSB1";
  blank_model.radio = " ";
  EXPECT_FALSE(to_cat_entry(blank_model));
  EXPECT_FALSE(to_cat_entry(TraditionalConfig{}));
  EXPECT_EQ(cap.count("config: skipping an incomplete CAT entry \u2014 a serial rig needs both a port and a model, a "
                      "network one a host"),
            2u);
  for (const auto& entry : cap.entries()) EXPECT_EQ(entry.message.find("s3cret"), std::string::npos);
}

TEST(PersistRoles, ResolutionAndDerivedIds) {
  TraditionalConfig ser;
  ser.name = "Shack 705";
  ser.port = "/dev/ttyUSB0";
  ser.radio = "ic705";
  // Dereferencing without a check relies on this record having both a port and a model; without
  // either, the optional would be empty.
  std::vector<CatRadioEntry> cat = {*to_cat_entry(ser)};
  RtlConfig r;
  r.device_index = 1;
  std::vector<RtlRadioEntry> rtl = {to_rtl_entry(r)};
  EXPECT_EQ(rtl[0].frequency, 100000000u);
  EXPECT_EQ(rtl[0].sample_rate, 2400000u);
  EXPECT_TRUE(rtl[0].dc_block);

  // Folds lookup and id building into one string, so a failed lookup can be compared like any
  // other result.
  auto id_of = [&](std::string_view role) {
    auto ref = resolve_role_reference(cat, rtl, role);
    return ref ? derive_radio_id(*ref) : std::string("unresolved");
  };
  EXPECT_EQ(id_of("shack-705"), "cat:shack-705");
  EXPECT_EQ(id_of("SHACK 705"), "cat:shack-705");
  EXPECT_EQ(id_of("rtl-1"), "rtl:rtl-1");
  // A reference that names no configured radio may still be a network address or a MAC. The MAC is
  // reduced to twelve upper-case hex digits, so colon and dot spellings end in the same id.
  EXPECT_EQ(id_of(" 192.168.1.20 "), "hermes-addr:192.168.1.20");
  EXPECT_EQ(id_of("00:1c:2d:3e:4f:50"), "hermes-mac:001C2D3E4F50");
  EXPECT_EQ(id_of("001C.2D3E.4F50"), "hermes-mac:001C2D3E4F50");
  // Malformed text is refused, not repaired: here a one-digit MAC group, and below it an octet
  // padded with a zero.
  EXPECT_EQ(id_of("0:1c:2d:3e:4f:50"), "unresolved");
  EXPECT_EQ(id_of("192.168.01.1"), "unresolved");
  // With neither address nor MAC the id ends in "unknown"; the label "x" plays no part in it.
  EXPECT_EQ(derive_radio_id(ChildRadio{HpsdrRef{"x", std::nullopt, std::nullopt}}), "hermes:unknown");
  auto mac_ref = resolve_role_reference(cat, rtl, "00:1c:2d:3e:4f:50");
  EXPECT_EQ(std::get<HpsdrRef>(mac_ref->radio).label, "00:1c:2d:3e:4f:50");
}

TEST(PersistAntennas, Names) {
  tamrix::log::CaptureSink cap("warn");
  EXPECT_EQ(parse_flex_antenna(" ANT "), FlexAntenna::AntennaJack);
  EXPECT_EQ(parse_flex_antenna("xvtx_com"), FlexAntenna::TransverterTxCom);
  EXPECT_EQ(parse_flex_antenna("Test"), FlexAntenna::Bite);
  EXPECT_EQ(parse_flex_antenna("xvrx"), FlexAntenna::TransverterRx);
  EXPECT_EQ(parse_flex_antenna(std::nullopt), std::nullopt);
  EXPECT_EQ(flex_antenna_named(" COM "), FlexAntenna::TransverterTxCom);
  EXPECT_EQ(flex_antenna_named("loop"), std::nullopt);  // quiet
  // Still silent at this point: an absent setting is no mistake, and flex_antenna_named reports
  // nothing when a name is unknown. Only the parse_flex_antenna call below warns, quoting the text
  // trimmed and lowered.
  EXPECT_EQ(cap.entries().size(), 0u);
  EXPECT_EQ(parse_flex_antenna(" Loop "), std::nullopt);
  EXPECT_TRUE(cap.contains("unknown FLEX-1500 antenna 'loop', using the antenna jack"));
}

TEST(PersistLogs, NoLineCarriesThePassword) {
  tamrix::log::CaptureSink cap("trace");
  const std::string pw = "Hunter2-net-pw";
  TraditionalConfig net;
  net.name = "Remote 7610";
  net.host = "10.0.0.9";
  net.username = "op";
  net.password = tamrix::Secret(pw);
  // Provokes a warning about the very record that holds the password.
  net.cw_key_line = "dsr";
  net.radio = "not a model";
  auto e = to_cat_entry(net);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->network->password.expose(), pw);  // the opening code still gets it
  // A serial record that carries a stray password and is skipped.
  TraditionalConfig serial;
  serial.port = "/dev/ttyUSB3";
  serial.password = tamrix::Secret(pw);
  EXPECT_FALSE(to_cat_entry(serial));
  serial.radio = "mystery";
  serial.cw_key_line = "cts";
  EXPECT_TRUE(to_cat_entry(serial));
  std::vector<CatRadioEntry> cat = {*e};
  // The password itself is passed as the role text, so a failed lookup that echoed its input would
  // show up in the checks below.
  EXPECT_FALSE(resolve_role_reference(cat, {}, pw));
  // Records printed into a log line show the password masked.
  TAMRIX_INFO("tamrix_devices::persist", "entry {}", net);
  TAMRIX_INFO("tamrix_devices::persist", "login {}", e->network->password);

  serial.cw_key_line = " \t";  // blank: no keying line, silently
  EXPECT_EQ(to_cat_entry(serial)->cw_key_line, std::nullopt);
  serial.port = "  ";
  EXPECT_FALSE(to_cat_entry(serial));

  EXPECT_EQ(cap.count("Remote 7610 has unrecognized cw_key_line dsr"), 1u);
  EXPECT_EQ(cap.count("skipping an incomplete CAT entry"), 2u);
  // Two conversions got as far as the model; the one with the blank port was skipped as incomplete
  // before it could warn a third time.
  EXPECT_EQ(cap.count("has unrecognized model mystery"), 2u);
  EXPECT_EQ(cap.count("(unnamed) has unrecognized cw_key_line cts"), 1u);
  EXPECT_EQ(cap.count("password: Some(***)"), 1u);
  EXPECT_EQ(cap.count("Hunter2"), 0u);
  for (const auto& entry : cap.entries()) EXPECT_EQ(entry.message.find(pw), std::string::npos) << entry.message;
}

// An entry is known by its stored id once it has one: entries from before get the id they were
// known by, so a port that comes back under another name keeps the radio's settings.
TEST(PersistIds, StampedIdsSurviveAPortRename) {
  tamrix::types::RadioSet set;
  TraditionalConfig usb;
  usb.radio = "ic7300";
  usb.port = "/dev/ttyUSB0";
  TraditionalConfig named;
  named.id = "Shack Rig";
  named.port = "/dev/ttyUSB1";
  set.traditional = {usb, named};
  set.rtl = {RtlConfig{}};
  set.flex1500 = {tamrix::types::Flex1500Config{}};
  // The result tells whether an id was filled in. The second call finds none missing and returns
  // false.
  EXPECT_TRUE(stamp_entry_ids(set));
  EXPECT_EQ(set.traditional[0].id, "ic7300-ttyusb0");
  EXPECT_EQ(set.traditional[1].id, "Shack Rig") << "a stored id stays as stored";
  EXPECT_EQ(set.rtl[0].id, "rtl-0");
  EXPECT_EQ(set.flex1500[0].id, "flex1500");
  EXPECT_FALSE(stamp_entry_ids(set));

  // Port and new name would both give another id if it were derived again; the stamped one must
  // win.
  set.traditional[0].port = "/dev/ttyUSB3";
  set.traditional[0].name = "IC-7300";
  EXPECT_EQ(traditional_entry_id(set.traditional[0]), "ic7300-ttyusb0");

  // The wanted id is slugged, then compared with the slugs of the ids in use, so "shack-rig"
  // collides with the stored "Shack Rig" and gets "-2". A free id comes back without a suffix.
  EXPECT_EQ(unused_entry_id("IC7300 ttyUSB0", set), "ic7300-ttyusb0-2");
  EXPECT_EQ(unused_entry_id("rtl-1", set), "rtl-1");
  EXPECT_EQ(unused_entry_id("shack-rig", set), "shack-rig-2");
}
