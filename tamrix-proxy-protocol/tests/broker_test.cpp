/*
 * Checks how JSON is read into server messages, proxy lists, SDP and login results, and how some
 * of them are written back. The large tables run through two helpers that turn a result into one
 * string starting with ok or error, so a single comparison covers the outcome, the error wording
 * and its line and column. Values those strings do not show are then checked field by field on a
 * separately read input. Error texts are compared whole, so a change of wording or position in the
 * reader shows up here.
 */
#include <gtest/gtest.h>

#include "tamrix/proxy_protocol/broker.hpp"

using namespace tamrix::proxy_protocol;
namespace sm = tamrix::proxy_protocol::server_msg;

namespace {

// Writes the message back as JSON, so the ok cases also pin the output form: fixed key order,
// unknown keys gone, absent optional values as null.
std::string read(std::string_view text) {
  auto r = ServerToClient::deserialize(text);
  if (!r) return "error: " + r.error().to_string();
  return "ok " + r->to_json();
}

// The span borrows the text's storage, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives only the entry count on success, so the fields of an entry need their own checks.
std::string proxies(std::string_view body) {
  auto r = ProxyListEntry::deserialize(bytes(body));
  if (!r) return "error: " + r.error().to_string();
  return "ok " + std::to_string(r->size());
}

}  // namespace

// A nonce must be written as an integer that fits u64: 1.0 and 1e3 are refused although their
// values are whole, and 18446744073709551616, one past the maximum, is reported as a floating
// point number.
TEST(ServerToClient, TagsAnywhereAndStrictFields) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // Columns count from 1, and a bad scalar is reported at its last character: the nonce -1 fills
  // columns 21 and 22, and the error says 22. A missing field is reported at the closing brace,
  // where it is first known to be absent. The array form takes values by position, tag first, and
  // lets none be left out: an ice server without a credential passes as an object but fails as a
  // two-element array.
  const Case cases[] = {
      {R"({"t":"ping","nonce":0})", R"(ok {"t":"ping","nonce":0})"},
      {R"({"nonce":7,"t":"ping"})", R"(ok {"t":"ping","nonce":7})"},
      {R"(  {"t":"ping","nonce":18446744073709551615} )", R"(ok {"t":"ping","nonce":18446744073709551615})"},
      {R"({"t":"ping","nonce":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"t":"ping","nonce":1.0})", "error: invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {R"({"t":"ping","nonce":1e3})", "error: invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
      {R"({"t":"ping","nonce":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"t":"ping","nonce":"5"})", "error: invalid type: string \"5\", expected u64 at line 1 column 23"},
      {R"({"t":"Ping","nonce":1})",
       "error: unknown variant `Ping`, expected one of `session_ready`, `answer`, `error`, `ping` at line 1 column 11"},
      {R"({"t":"pong","nonce":1})",
       "error: unknown variant `pong`, expected one of `session_ready`, `answer`, `error`, `ping` at line 1 column 11"},
      {R"({"t":"session_ready","session_id":"s1","ice_servers":[]})",
       R"(ok {"t":"session_ready","session_id":"s1","ice_servers":[]})"},
      {R"({"t":"session_ready","session_id":"s1","ice_servers":[{"urls":"stun:a:1"}]})",
       "error: invalid type: string \"stun:a:1\", expected a sequence at line 1 column 72"},
      {R"({"t":"session_ready","session_id":"s1","ice_servers":null})",
       "error: invalid type: null, expected a sequence at line 1 column 57"},
      {R"({"t":"session_ready","session_id":"s1","ice_servers":[{"urls":["stun:a:1"],"username":null}]})",
       R"(ok {"t":"session_ready","session_id":"s1","ice_servers":[{"urls":["stun:a:1"],"username":null,"credential":null}]})"},
      {R"({"t":"session_ready","session_id":"s1","ice_servers":[{"urls":null}]})",
       "error: invalid type: null, expected a sequence at line 1 column 66"},
      {R"({"t":"error","message":"busy","code":5})", R"(ok {"t":"error","message":"busy"})"},
      {R"({"t":"answer","session_id":"s","sdp":"a","sdp":"b"})", "error: duplicate field `sdp` at line 1 column 46"},
      {R"({"t":"answer","t":"answer","session_id":"s","sdp":"a"})", "error: duplicate field `t` at line 1 column 17"},
      {R"({"session_id":"s","sdp":"a"})", "error: missing field `t` at line 1 column 28"},
      {R"({"t":null})", "error: invalid type: null, expected a message tag string at line 1 column 9"},
      {R"({"t":"answer","session_id":12,"sdp":"a"})", "error: invalid type: integer `12`, expected a string at line 1 column 29"},
      {R"({"t":"answer","sdp":"a"})", "error: missing field `session_id` at line 1 column 24"},
      {R"("ping")", "error: invalid type: string \"ping\", expected internally tagged enum ServerToClient at line 1 column 6"},
      {R"({"t":"ping","nonce":1} x)", "error: syntax error while parsing value - invalid literal; expected end of input at line 1 column 24"},
      {"", "error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {R"(["ping",5])", R"(ok {"t":"ping","nonce":5})"},
      {R"(["answer","s"])", "error: invalid length 1, expected struct variant ServerToClient::Answer with 2 elements at line 1 column 14"},
      {R"(["ping",5,6])", "error: trailing characters at line 1 column 11"},
      {R"(["session_ready","s",[[["stun:a:1"],"u",null]]])",
       R"(ok {"t":"session_ready","session_id":"s","ice_servers":[{"urls":["stun:a:1"],"username":"u","credential":null}]})"},
      {R"(["session_ready","s",[[["stun:a:1"],"u"]]])",
       "error: invalid length 2, expected struct IceServer with 3 elements at line 1 column 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;

  // The tag comes last here, so the fields before it must be kept until the message type is known.
  auto ready = ServerToClient::deserialize(
      R"({"ice_servers":[{"urls":["turn:h:3478"],"username":"","credential":"pw"}],"session_id":"x","t":"session_ready"})");
  ASSERT_TRUE(ready);
  const auto& s = std::get<sm::SessionReady>(*ready);
  EXPECT_EQ(s.session_id, "x");
  ASSERT_EQ(s.ice_servers.size(), 1u);
  EXPECT_EQ(s.ice_servers[0].username, std::string());  // empty is a value
  EXPECT_EQ(s.ice_servers[0].credential, "pw");
}

// One bad entry fails the whole list: a good entry followed by one whose radio lacks mac yields
// only the error, not a list of one.
TEST(ProxyList, WholeListOrNothing) {
  const std::string good =
      R"({"proxy_id":"p1","name":"Shack","role":"owner","public_role":null,"via_public":true,"online":true,)"
      R"("radios":[{"addr":"10.0.0.5","hw_type":"hermes","mac":"00:1c:c0:a2:13:dd"}],"extra":{"x":[1]}})";
  struct Case {
    // Owned, because several bodies are joined from good at run time; a view would be left
    // pointing at a destroyed temporary.
    std::string body;
    std::string want;
  };
  // good is 192 characters long, so the stray x after the closing bracket is character 1 + 192 + 1
  // + 1 + 1 = 196. Absent and null differ: via_public may be left out but may not be null, while
  // public_role accepts null.
  const Case cases[] = {
      {"[]", "ok 0"},
      {" [ ] \n", "ok 0"},
      {"{}", "error: invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"", "error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"[" + good + "]", "ok 1"},
      {"[" + good + "] x", "error: syntax error while parsing value - invalid literal; expected end of input at line 1 column 196"},
      {R"([{"proxy_id":"p","role":"r","online":false,"radios":[]}])", "ok 1"},
      {R"([{"proxy_id":"p","role":"r","radios":[]}])", "error: missing field `online` at line 1 column 40"},
      {R"([{"proxy_id":"p","role":"r","online":false}])", "error: missing field `radios` at line 1 column 43"},
      {R"([{"proxy_id":"p","role":"r","online":false,"radios":null}])",
       "error: invalid type: null, expected a sequence at line 1 column 56"},
      {R"([{"proxy_id":"p","role":"r","online":false,"via_public":null,"radios":[]}])",
       "error: invalid type: null, expected a boolean at line 1 column 60"},
      {R"([{"proxy_id":"p","role":null,"online":false,"radios":[]}])",
       "error: invalid type: null, expected a string at line 1 column 28"},
      {"[" + good + R"(,{"proxy_id":"p","role":"r","online":true,"radios":[{"addr":"a","hw_type":"h"}]}])",
       "error: missing field `mac` at line 1 column 271"},
      {R"([["p",null,"r",null,false,true,[["a","h","m"]]]])", "ok 1"},
      {R"([["p",null,"r",null,false,true]])",
       "error: invalid length 6, expected struct ProxyListEntry with 7 elements at line 1 column 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxies(c.body), c.want) << c.body;

  // The joined body is destroyed at the end of this statement, so the entries checked below must
  // own their text.
  auto list = ProxyListEntry::deserialize(bytes("[" + good + R"(,{"proxy_id":"p2","role":"guest","online":false,"radios":[]}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const ProxyListEntry& a = (*list)[0];
  EXPECT_EQ(a.name, "Shack");
  EXPECT_EQ(a.public_role, std::nullopt);
  EXPECT_TRUE(a.via_public);
  ASSERT_EQ(a.radios.size(), 1u);
  EXPECT_EQ(a.radios[0], (RadioInfo{"10.0.0.5", "hermes", "00:1c:c0:a2:13:dd"}));
  const ProxyListEntry& b = (*list)[1];
  // The second entry leaves out name and via_public, which read as nullopt and false.
  EXPECT_EQ(b.name, std::nullopt);
  EXPECT_FALSE(b.via_public);
  EXPECT_TRUE(b.radios.empty());
}

TEST(SdpAndLogin, ReadAndWrite) {
  auto sdp = SdpMessage::deserialize(bytes(R"({"type":"answer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"})"));
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->type, "answer");
  EXPECT_TRUE(sdp->sdp.starts_with("v=0\r\n"));
  EXPECT_FALSE(SdpMessage::deserialize(bytes(R"({"type":"answer"})")));
  EXPECT_FALSE(SdpMessage::deserialize(bytes(R"({"type":"answer","sdp":null})")));
  // Quotes and line breaks must be escaped on writing: the raw literal holds backslash sequences,
  // not real CR and LF bytes.
  EXPECT_EQ(SdpMessage({"offer", "v=0\r\n\"q\""}).to_json(), R"({"type":"offer","sdp":"v=0\r\n\"q\""})");

  // An empty token is accepted, but the key must be present: the last check fails with status
  // alone. email_verified and status fall back to false and an empty string.
  auto login = LoginResult::deserialize(bytes(R"({"token":"","extra":1})"));
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->token.empty());
  EXPECT_FALSE(login->email_verified);
  EXPECT_EQ(login->status, "");
  auto full = LoginResult::deserialize(bytes(R"({"status":"pending","email_verified":true,"token":"abc"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->token.expose(), "abc");
  EXPECT_TRUE(full->email_verified);
  EXPECT_EQ(full->status, "pending");
  // A wrong token value is named by its kind only: reading errors reach the log.
  auto bad = LoginResult::deserialize(bytes(R"({"token":12345678})"));
  // The session_id case quotes its offending 12 in the error; a token must not be quoted that way.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().find("12345678"), std::string::npos);
  EXPECT_FALSE(LoginResult::deserialize(bytes(R"({"status":"ok"})")));
}
