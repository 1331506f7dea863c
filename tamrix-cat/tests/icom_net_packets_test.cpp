/*
 * Compares whole encoded packets, byte for byte, with expected ones laid out by offset, and tries
 * the parsers on well-formed, cut and inconsistent input. Expect builds the wanted bytes on a zero
 * background, and dump turns both sides into hex text. The control tests share test_table, so the
 * wanted credential bytes come from the same table the encoder is given; the last test turns to
 * the built-in table instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "tamrix/cat/icom_net.hpp"

namespace tamrix::cat::icom_net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected packets are written byte by byte at the protocol's offsets, not with the encoders.
struct Expect {
  Bytes b;
  explicit Expect(std::size_t n) : b(n, 0) {}
  // Overwrites bytes that are already there and does not grow b, so off plus the number of bytes
  // must stay within n.
  Expect& at(std::size_t off, std::initializer_list<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return *this;
  }
  Expect& text(std::size_t off, std::string_view s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return *this;
  }
};

// Starts a line at each multiple of 16, so row r begins at offset 16r. Comparing these strings
// instead of the vectors makes a failed EXPECT_EQ print both packets in hex.
std::string dump(const Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i % 16 == 0 ? "\n" : " ", b[i]);
  return out;
}

// Any 159 bytes will do for byte-exactness: a permutation-like pattern of our own.
CredentialTable test_table() {
  // 37 and 251 have no common factor and the table is shorter than 251, so no two entries are
  // equal: an encoder that reads a neighbouring index cannot match by luck.
  CredentialTable t;
  for (std::size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
  return t;
}

TEST(IcomNetProto, HeaderPingAndText) {
  EXPECT_EQ(dump(proto::encode_header(16, 3, 0x0102, 0xA1B2C3D4, 0x11223344)),
            dump(Expect(16).at(0, {16, 0, 0, 0, 3, 0, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11}).b));
  EXPECT_EQ(dump(proto::encode_ping(9, 0x01020304, 0x05060708, true, 0xDEADBEEF)),
            dump(Expect(21)
                     .at(0, {21, 0, 0, 0, 7, 0, 9, 0, 4, 3, 2, 1, 8, 7, 6, 5})
                     .at(16, {1, 0xEF, 0xBE, 0xAD, 0xDE})
                     .b));
  // C3 A9 is a complete two-byte character, FF cannot occur in UTF-8, and E2 82 is a three-byte
  // character without its last byte.
  const Bytes p = {'a', 'b', 'c', 0, 'x', 0xC3, 0xA9, 0xFF, 'z', 0xE2, 0x82};
  EXPECT_EQ(proto::read_cstr(p, p.size(), 0, 16), "abc");
  // FF and the cut pair E2 82 become one U+FFFD (EF BF BD) each; the pair does not give two.
  EXPECT_EQ(proto::read_cstr(p, p.size(), 4, 16), "x\xC3\xA9\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(proto::read_cstr(p, 7, 4, 16), "x\xC3\xA9");  // clipped to the length
  EXPECT_EQ(proto::read_cstr(p, p.size(), 4, 2), "x\xEF\xBF\xBD");
  using namespace std::chrono;
  EXPECT_EQ(proto::ms_since_midnight(system_clock::time_point(days(20000) + hours(1) + milliseconds(5))), 3600005u);
  // A time before the epoch gives 0, not the 86395000 that counting from the previous midnight
  // would give.
  EXPECT_EQ(proto::ms_since_midnight(system_clock::time_point(-seconds(5))), 0u);
}

TEST(IcomNetControl, SubstitutionWrapsAndCuts) {
  const CredentialTable t = test_table();
  // i + c below 127, at 127 and above: index i + c, then ((i + c) mod 127) + 32.
  const auto f = control::substitute(t, std::string("\x7E\x7E\x7E") + std::string(1, '\xFF'));
  EXPECT_EQ(f[0], t.bytes[126]);
  EXPECT_EQ(f[1], t.bytes[(127 % 127) + 32]);
  EXPECT_EQ(f[2], t.bytes[(128 % 127) + 32]);
  // FF must count as 255, not as a signed -1: 3 + 255 = 258, and 258 mod 127 is 4, so index 36.
  EXPECT_EQ(f[3], t.bytes[(258 % 127) + 32]);
  EXPECT_EQ(f[4], 0);
  // 26 letters against a 16-byte field: what follows 'p' has no effect.
  const auto cut = control::substitute(t, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(cut, control::substitute(t, "abcdefghijklmnop"));
  EXPECT_EQ(cut[15], t.bytes[32]);  // 15 + 'p' is 127: wrapped
  EXPECT_EQ(cut[14], t.bytes[14 + 'o']);
}

TEST(IcomNetControl, LoginTokenInnerHeader) {
  const CredentialTable t = test_table();
  auto login = control::encode_login(0x00001234, 0xCAFEF00D, 0x0030, 0xBEEF, "ab", Secret("xyz"), "tamrix", t);
  Expect want(128);
  // Both byte orders occur in one packet. The ids and 0xBEEF go low byte first, but the inner
  // length 112 (128 less the 16-byte outer header) and 0x0030 go high byte first.
  want.at(0, {128, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0x0D, 0xF0, 0xFE, 0xCA})
      .at(16, {0, 0, 0, 112, 1, 0, 0x00, 0x30, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0})
      .at(64, {t.bytes[0 + 'a'], t.bytes[1 + 'b']})
      .at(80, {t.bytes[0 + 'x'], t.bytes[1 + 'y'], t.bytes[2 + 'z']})
      .text(96, "tamrix");
  EXPECT_EQ(dump(login), dump(want.b));

  auto token = control::encode_token(1, 2, 0x0102, 0x0304, 0xA0B0C0D0, control::RequestKind::Renewal);
  Expect tw(64);
  // The inner length is 64 - 16 = 48. 0x0102 goes high byte first and 0x0304 low byte first, as in
  // the login packet.
  tw.at(0, {64, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0})
      .at(16, {0, 0, 0, 48, 1, 5, 0x01, 0x02, 0, 0, 0x04, 0x03, 0xD0, 0xC0, 0xB0, 0xA0})
      .at(36, {0x07, 0x98});
  EXPECT_EQ(dump(token), dump(tw.b));
}

// Builds a datagram of 66 bytes plus 102 for each record. count is written as given, whatever
// records says, so a test can announce more or fewer than are present. The length field matches
// the size built here.
Bytes capabilities(std::uint16_t count, std::size_t records, std::uint16_t id_form, std::uint16_t tx_word) {
  Bytes d(66 + 102 * records, 0);
  d[0] = static_cast<std::uint8_t>(d.size());
  d[1] = static_cast<std::uint8_t>(d.size() >> 8);
  d[64] = static_cast<std::uint8_t>(count);
  d[65] = static_cast<std::uint8_t>(count >> 8);
  for (std::size_t k = 0; k < records; ++k) {
    std::uint8_t* r = d.data() + 66 + 102 * k;
    // Adding k makes the ids differ by record: the second one starts with 0x41. Bytes 7 and 8 are
    // then overwritten by id_form.
    for (int i = 0; i < 16; ++i) r[i] = static_cast<std::uint8_t>(0x40 + i + k);
    r[7] = static_cast<std::uint8_t>(id_form);
    r[8] = static_cast<std::uint8_t>(id_form >> 8);
    const std::string name = fmt::format("IC-{}", 705 + k);
    std::copy(name.begin(), name.end(), r + 16);
    r[82] = 0xA4;
    r[85] = static_cast<std::uint8_t>(tx_word);
    r[86] = static_cast<std::uint8_t>(tx_word >> 8);
  }
  return d;
}

TEST(IcomNetControl, ParseCapabilitiesTable) {
  struct Row {
    const char* name;
    Bytes datagram;
    std::size_t records;
  };
  Bytes room_for_two = capabilities(3, 2, 0, 2);
  const Row rows[] = {
      {"count 3, room for 2", room_for_two, 2},
      {"count 0", capabilities(0, 2, 0, 2), 0},
      {"65 bytes", Bytes(65, 0), 0},
      {"168 bytes", capabilities(1, 1, 0, 2), 1},
      {"count 1 of 2", capabilities(1, 2, 0, 2), 1},
      {"a partial record", [] { Bytes b = capabilities(2, 2, 0, 2); b.resize(b.size() - 1); return b; }(), 1},
  };
  // The result is the smaller of the count and the whole records that fit. The partial case has
  // 269 bytes behind a length field of 270 and still yields one record; only is_capabilities,
  // below, holds the length field against the size.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control::parse_capabilities(row.datagram).size(), row.records);
  }
  auto radios = control::parse_capabilities(room_for_two);
  ASSERT_EQ(radios.size(), 2u);
  EXPECT_EQ(radios[1].name, "IC-706");
  EXPECT_EQ(radios[1].civ_addr, 0xA4);
  EXPECT_EQ(radios[1].tx_capability, 2);
  EXPECT_EQ(radios[1].id[0], 0x41);
  EXPECT_EQ(radios[0].short_id[0], 0x40 + 10);
  EXPECT_TRUE(control::is_capabilities(capabilities(1, 1, 0, 2)));
  EXPECT_FALSE(control::is_capabilities(Bytes(170, 0)));  // the length field says 0
  Bytes lying = capabilities(1, 1, 0, 2);
  lying.push_back(0);  // the length field disagrees with the datagram
  EXPECT_FALSE(control::is_capabilities(lying));
}

TEST(IcomNetControl, ConnInfoFormsAndTransmit) {
  const CredentialTable t = test_table();
  struct Row {
    const char* name;
    std::uint16_t id_form;
    std::uint16_t tx_word;
  };
  for (const Row& row : {Row{"form A, tx", 0x1234, 2}, Row{"form B, tx", 0x8010, 2}, Row{"form A, tx word 1", 0, 1}}) {
    SCOPED_TRACE(row.name);
    const auto radio = control::parse_capabilities(capabilities(1, 1, row.id_form, row.tx_word)).at(0);
    auto req = control::IcomConnInfoRequest::for_radio(radio, "ab", 0x11223344, 0x0031, 0x5678, 50002, 50003, true);
    auto got = control::encode_conninfo(0x0000ABCD, 0x01020304, req, t);
    Expect want(144);
    want.at(0, {144, 0, 0, 0, 0, 0, 0, 0, 0xCD, 0xAB, 0, 0, 4, 3, 2, 1})
        .at(16, {0, 0, 0, 128, 1, 3, 0x00, 0x31, 0, 0, 0x78, 0x56, 0x44, 0x33, 0x22, 0x11});
    // The word at bytes 7 and 8 of the record picks the form. With 0x8010 only that word (32 + 7 =
    // 39) and the six bytes from 10 on (32 + 10 = 42) are sent; otherwise the whole 16-byte id
    // goes to offset 32.
    if (row.id_form == 0x8010) {
      want.at(39, {0x10, 0x80}).at(42, {0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F});
    } else {
      Expect id(16);
      for (int i = 0; i < 16; ++i) id.b[i] = static_cast<std::uint8_t>(0x40 + i);
      id.b[7] = static_cast<std::uint8_t>(row.id_form);
      id.b[8] = static_cast<std::uint8_t>(row.id_form >> 8);
      std::copy(id.b.begin(), id.b.end(), want.b.begin() + 32);
    }
    want.text(64, "IC-705").at(96, {t.bytes['a'], t.bytes[1 + 'b']});
    // 0xBB80 is 48000. With a tx word of 1 the second of the two rates is zero, as are two of the
    // bytes before them.
    if (row.tx_word >= 2) {
      want.at(112, {1, 1, 4, 4, 0, 0, 0xBB, 0x80, 0, 0, 0xBB, 0x80});
    } else {
      want.at(112, {1, 0, 4, 0, 0, 0, 0xBB, 0x80, 0, 0, 0, 0});
    }
    // The ports go high byte first: 50002 is 0xC352 and 50003 is 0xC353.
    want.at(124, {0, 0, 0xC3, 0x52, 0, 0, 0xC3, 0x53, 0, 0, 0, 150, 1});
    EXPECT_EQ(dump(got), dump(want.b));
  }
}

TEST(IcomNetControl, TokenRequestId) {
  // Only the low 16 bits of the first argument are mixed in: 0x5678 ^ 0xC1A5 = 0x97DD, already
  // odd. The next line starts from an even value and shows the low bit being set.
  EXPECT_EQ(control::token_request_id(0x12345678, 0xC1A5), ((0x5678 ^ 0xC1A5) | 1));
  EXPECT_EQ(control::token_request_id(0, 0xC1A4), 0xC1A5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(control::new_token_request_id() & 1, 1);
}

TEST(IcomNetControl, BuiltInTableSubstitutes) {
  const auto table = credential_table();
  ASSERT_TRUE(table.has_value());
  using B = std::vector<std::uint8_t>;
  const auto head = [&](std::string_view text, std::size_t n) {
    const auto f = control::substitute(*table, text);
    return B(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    std::string text;
    B want;
  };
  // Worked out by hand from the protocol's table.
  const Case cases[] = {
      {"admin", {0x38, 0x40, 0x6a, 0x24, 0x4d}},  // 97, 101, 111, 108, 114
      {"~~~", {0x52, 0x47, 0x5d}},                // 126; 127 -> 32; 128 -> 33
      {"\xFF", {0x5d}},                           // 255 -> 255 mod 127 + 32 = 33
      {"AAAAAAAAAAAAAAAAZ",                       // 65 + i, the 17th byte cut
       {0x5e, 0x4a, 0x3e, 0x71, 0x2c, 0x2a, 0x54, 0x3c, 0x3a, 0x63, 0x4f, 0x43, 0x75, 0x27, 0x79, 0x5b}},
  };
  for (const Case& c : cases) EXPECT_EQ(head(c.text, c.want.size()), c.want) << c.text;
  const auto admin = control::substitute(*table, "admin");
  EXPECT_TRUE(std::all_of(admin.begin() + 5, admin.end(), [](std::uint8_t b) { return b == 0; }));
  // The printable entries are a permutation of 0x20..0x7e; the rest are 0.
  std::vector<std::uint8_t> printable(table->bytes.begin() + 32, table->bytes.begin() + 127);
  std::sort(printable.begin(), printable.end());
  // 95 sorted values equal to 0x20, 0x21 and so on leave no room for a duplicate or a gap.
  for (std::size_t i = 0; i < printable.size(); ++i) EXPECT_EQ(printable[i], 0x20 + i);
  // Both ends of the table, and the indexes just before and just after the printable range.
  for (std::size_t i : {0u, 31u, 127u, 158u}) EXPECT_EQ(table->bytes[i], 0) << i;
  // The password never shows in a formatted line.
  EXPECT_EQ(fmt::format("{}", Secret("hunter2")), "***");
}

}  // namespace
}  // namespace tamrix::cat::icom_net
