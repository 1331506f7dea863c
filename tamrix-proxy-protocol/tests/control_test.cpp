/*
 * Pins the text lines exchanged with the proxy: configuration, connect, ping, keying and command
 * lines going out, pong and free text coming in. Commands pass through a CommandLines object that
 * numbers them and splits long JSON, so the steps of one test share its counter and depend on
 * their order. Incoming text is either a pong, which can yield a round-trip time, or is cut to a
 * limit and logged.
 */
#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/proxy_protocol/control.hpp"

using namespace tamrix::proxy_protocol;
namespace cmd = tamrix::types::cmd;

TEST(ControlLines, ConfigurationAndFixedLines) {
  EXPECT_EQ(config_line(ProxyConfig{}), "proxy:config:codec=opus32,waterfall=on,bins=4096,rate=12");
  // The initialiser gives bins, rate, codec and waterfall in that order, while the line puts codec
  // first.
  EXPECT_EQ(config_line(ProxyConfig{2048, 20, ProxyAudioCodec::AdaptivePcm, false}),
            "proxy:config:codec=adaptive,waterfall=off,bins=2048,rate=20");
  const std::pair<ProxyAudioCodec, std::string_view> words[] = {
      {ProxyAudioCodec::Pcm, "pcm"}, {ProxyAudioCodec::Ulaw, "ulaw"}, {ProxyAudioCodec::Opus32, "opus32"},
      {ProxyAudioCodec::Opus64, "opus64"}, {ProxyAudioCodec::AdaptivePcm, "adaptive"}};
  // Opus32 and Opus64 share byte 2, so only the word tells them apart.
  const std::uint8_t bytes[] = {0, 1, 2, 2, 3};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(codec_word(words[i].first), words[i].second);
    EXPECT_EQ(codec_byte(words[i].first), bytes[i]);
  }
  EXPECT_EQ(kModeLine, "mode:dsp");
  EXPECT_EQ(connect_line("hermes:192.168.1.20"), "connect:hermes:192.168.1.20");
  EXPECT_EQ(ping_line(1500), "ping:1500");
  EXPECT_EQ(cw_edge_line(0, true), "cw:0:down");
  EXPECT_EQ(cw_edge_line(120, false), "cw:120:up");
  EXPECT_EQ(kCwResetLine, "cw:reset");
}

namespace {
// Builds a JSON string of exactly n bytes, quotes included, for n of at least 2. Whole fills go in
// first and b pads the rest: n = 10 with a three-byte fill gives 1 + 6 + 2 + 1. An empty fill
// would keep the first loop from ending.
std::string json_of_size(std::size_t n, std::string_view fill = "a") {
  std::string s = "\"";
  while (s.size() + fill.size() + 1 <= n) s += fill;
  while (s.size() + 1 < n) s += 'b';
  return s + "\"";
}
}  // namespace

TEST(ControlLines, CommandsWholeOrInPieces) {
  CommandLines lines;
  auto stop = lines.lines_for(cmd::Stop{});
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, std::vector<std::string>{"cmd:\"Stop\""});
  EXPECT_EQ(lines.last_id(), 1u);

  auto keyer = lines.lines_for(cmd::SetKeyerConfig{});
  ASSERT_FALSE(keyer);
  EXPECT_EQ(keyer.error(), "the enum variant RadioCommand::SetKeyerConfig cannot be serialized");
  EXPECT_EQ(lines.last_id(), 1u);  // no id taken

  const std::string exact = json_of_size(49152);
  // The limit counts the JSON without its prefix. An uncut command takes an id too, though its
  // line does not show it, so the next one is 3.
  auto whole = lines.lines_for_json(exact);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], "cmd:" + exact);
  EXPECT_EQ(lines.last_id(), 2u);

  // One byte over the limit gives pieces of 49152 bytes and 1 byte, each headed by id, index from
  // 0 and piece count.
  const std::string over = json_of_size(49153);
  auto cut = lines.lines_for_json(over);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], "cmdc:3:0:2:" + over.substr(0, 49152));
  EXPECT_EQ(cut[1], "cmdc:3:1:2:" + over.substr(49152));
}

TEST(ControlLines, PiecesEndOnCharacterBoundaries) {
  CommandLines lines;
  // Three-byte characters from the start: 49152 is a multiple of 3, so shift by the quote.
  const std::string text = json_of_size(100000, "\xE2\x82\xAC");
  // The 100000 bytes split into 49150, 49152 and 1698. One more character in the first piece would
  // end at byte 49153, past the limit.
  auto cut = lines.lines_for_json(text);
  std::string joined;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const std::string prefix = "cmdc:1:" + std::to_string(i) + ":" + std::to_string(cut.size()) + ":";
    ASSERT_TRUE(cut[i].starts_with(prefix)) << i;
    const std::string piece = cut[i].substr(prefix.size());
    EXPECT_LE(piece.size(), kMaxCommandPiece);
    EXPECT_TRUE(tamrix::valid_utf8(piece)) << i;
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(cut[0].size() - std::string("cmdc:1:0:3:").size(), 49150u);  // 1 + 3 * 16383
}

TEST(ControlLines, PongAndProxyText) {
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> value;
  };
  // One leading plus is accepted, and a value past the u64 maximum gives nothing rather than
  // wrapping.
  const Case cases[] = {
      {"pong:1500", 1500},
      {"pong:+1500", 1500},
      {"pong:", std::nullopt},
      {"pong:+", std::nullopt},
      {"pong:-", std::nullopt},
      {"pong:-15", std::nullopt},
      {"pong:15a0", std::nullopt},
      {"pong:18446744073709551615", 18446744073709551615ull},
      {"pong:18446744073709551616", std::nullopt},
      {"pong:++1", std::nullopt},
      {"pong: 1", std::nullopt},
      {"ping:1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pong(c.line), c.value) << c.line;

  tamrix::log::CaptureSink logs("debug");
  // The echoed time is taken from the current one: 1580 - 1500 = 80. An echo later than now gives
  // 0 instead of wrapping, and a malformed pong is dropped without a log entry.
  EXPECT_EQ(handle_proxy_text("pong:1500", 1580), 80u);
  EXPECT_EQ(handle_proxy_text("pong:+1500", 1580), 80u);
  EXPECT_EQ(handle_proxy_text("pong:2000", 1580), 0u);
  EXPECT_EQ(handle_proxy_text("pong:x", 1580), std::nullopt);
  EXPECT_EQ(handle_proxy_text("pong:-5", 1580), std::nullopt);
  EXPECT_TRUE(logs.entries().empty());
  // 2^40 does not fit in 32 bits, so the result stays at the maximum.
  EXPECT_EQ(round_trip_ms(1ull << 40, 0), 0xFFFFFFFFu);

  // Braces and percent signs in peer text must reach the log as they are, not act as format
  // fields.
  EXPECT_EQ(handle_proxy_text("hello {} %s", 0), std::nullopt);
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].message, "proxy text: hello {} %s");
  EXPECT_EQ(logs.entries()[0].level, tamrix::log::Level::Debug);

  // A long text is cut on a character boundary before it is logged.
  logs.clear();
  // Leaves one byte of room before a two-byte character, which is therefore dropped whole; the
  // ellipsis is added on top of the limit.
  std::string long_text(kMaxLoggedPeerText - 1, 'x');
  long_text += "\xC3\xA9tail";
  handle_proxy_text(long_text, 0);
  ASSERT_EQ(logs.entries().size(), 1u);
  const std::string logged = logs.entries()[0].message;
  EXPECT_TRUE(tamrix::valid_utf8(logged));
  EXPECT_EQ(logged, "proxy text: " + std::string(kMaxLoggedPeerText - 1, 'x') + "\xE2\x80\xA6");
}

TEST(Utf8Cut, Boundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  // Each result is the largest character boundary not above max: 5 falls inside the euro sign at
  // bytes 3 to 5 and gives 3, and 11 is past the end and gives the length, 10.
  const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t max = 0; max < 12; ++max) EXPECT_EQ(tamrix::utf8_cut(s, max), want[max]) << max;
  // With continuation bytes alone there is no character start to fall back to, so the cut stays at
  // max instead of dropping to 0.
  const std::string cont(8, '\x80');
  EXPECT_EQ(tamrix::utf8_cut(cont, 6), 6u);
}
