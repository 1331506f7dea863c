// The broker's account calls against a loopback HTTPS broker (aiohttp) with a CA made at test
// time: every outcome form, the time and size limits, and verification left on.
#include <glib.h>
#include <gtest/gtest.h>

#include "broker_server.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/broker.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using tamrix::proxy_client::test::BrokerServer;

namespace {

// Fixture for calls to the broker. The case name given to `wss` becomes the first part of the
// request path, so one name picks the server's reply and later finds the logged request.
// `/login_min/api/auth/login`, for example, belongs to case `login_min`.
struct Broker : ::testing::Test {
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  BrokerServer& server = BrokerServer::get();

  // The calls' constants, trusting the CA the broker's certificate comes from.
  BrokerConstants trusted() const {
    // Only the root certificates differ from the defaults, so the time and size limits under test
    // stay the client's own.
    BrokerConstants c;
    c.root_certificates = server.ca();
    return c;
  }

  // Blocks the test thread until the task ends. Only a task that doesn't finish trips the check; a
  // failed broker call comes back as a normal outcome. The 20 s limit lies above the client's
  // usual 15 s, so a slow call can report its own timeout first.
  template <class T>
  T run(runtime::Task<T> task, std::chrono::seconds limit = 20s) {
    auto r = rt.handle().spawn(std::move(task)).join_for(limit);
    TAMRIX_CHECK(r.ok(), "task did not finish");
    return std::move(r).value();
  }
  LoginOutcome login(std::string_view c, std::string id = "k1abc", std::string pw = "hunter2-pw") {
    return run(hub_login(server.wss(c), std::move(id), Secret(std::move(pw)), trusted()));
  }
  ProxyListOutcome list(std::string_view c) { return run(hub_list_proxies(server.wss(c), Secret("tok-list-9"), trusted())); }
  ClaimOutcome claim(std::string_view c, std::string code = "ab-12") {
    return run(hub_claim(server.wss(c), Secret("tok-claim-7"), std::move(code), trusted()));
  }
  // The request the broker logged for `c`: its line may come after the reply has.
  std::string request_of(std::string_view c) {
    // Doubled braces are fmt's escape for one brace. The closing quote and comma belong to the
    // pattern: without them `list` would also match `list_empty`. The newest match is returned, or
    // an empty string, in which every later `find` fails.
    auto l = server.lines(fmt::format(R"(REQ {{"case": "{}", )", c), 1);
    return l.empty() ? std::string() : l.back();
  }
};

}  // namespace

TEST(BrokerBase, HttpBaseFromTheBrokerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://broker.example/", "https://broker.example"},
      {"  wss://broker.example///\t", "https://broker.example"},
      {"\u2003ws://b:8080/x/\u00a0", "http://b:8080/x"},
      {"https://b/", "https://b"},
      {"http://b", "http://b"},
      {"WSS://b/", "WSS://b"},
      {"broker.example/", "broker.example"},
      {"   ", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(hub_http_base(in), want) << in;
}

TEST(BrokerBase, ClaimCodeTrimmedAndUpperCased) {
  // Only the outer whitespace is trimmed; the space inside the code is kept.
  EXPECT_EQ(normalize_claim_code("  ab-12 cd\n"), "AB-12 CD");
  EXPECT_EQ(normalize_claim_code("stra\u00dfe"), "STRASSE");  // one letter may become two
}

TEST_F(Broker, LoginReplies) {
  auto min = login("login_min");
  ASSERT_TRUE(min.ok()) << min.error().message();
  EXPECT_EQ(min->token.expose(), "tok-A1");
  EXPECT_FALSE(min->email_verified);
  EXPECT_EQ(min->status, "");
  const std::string req = request_of("login_min");
  EXPECT_NE(req.find(R"("method": "POST", "path": "/login_min/api/auth/login")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("authorization": null, "content_type": "application/json")"), std::string::npos) << req;
  // The log holds the body as a JSON string, hence the escaped quotes. The match is exact, so
  // reordering the fields, adding one or putting spaces between them fails here.
  EXPECT_NE(req.find(R"("body": "{\"identifier\":\"k1abc\",\"password\":\"hunter2-pw\"}")"), std::string::npos) << req;

  auto full = login("login_full");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->token.expose(), "tok-B2");
  EXPECT_TRUE(full->email_verified);
  EXPECT_EQ(full->status, "pending");
  // An empty token still counts as a successful login; only a missing or repeated field is an
  // error. A caller that needs a usable token has to check for this itself.
  auto empty = login("login_empty_token");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->token.expose(), "");

  for (const char* c : {"login_no_token", "login_dup", "login_not_json"}) EXPECT_FALSE(login(c).ok()) << c;
  EXPECT_NE(login("login_no_token").error().message().find("missing field `token`"), std::string::npos);
  EXPECT_NE(login("login_dup").error().message().find("duplicate field `token`"), std::string::npos);

  // Refusals: the broker's text, or the status alone.
  EXPECT_EQ(login("refused").error().message(), "invalid credentials");
  EXPECT_EQ(login("refused_empty").error().message(), "HTTP 401");
  EXPECT_EQ(login("bad_gateway").error().message(), "HTTP 502");
  EXPECT_EQ(login("not_found").error().message(), "no such route");
  EXPECT_EQ(login("redirect").error().message(), "HTTP 302");  // not followed: it would take the password along
}

TEST_F(Broker, ProxyListReplies) {
  auto l = list("list");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // ASSERT, not EXPECT, because the lines below index the list and would read past its end if it
  // were shorter.
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].proxy_id, "p1");
  EXPECT_EQ((*l)[0].name, "Shack");
  EXPECT_TRUE((*l)[0].via_public);
  ASSERT_EQ((*l)[0].radios.size(), 1u);
  EXPECT_EQ((*l)[0].radios[0].hw_type, "test-hw");
  // An absent name is `nullopt`, not an empty string, so callers must handle both.
  EXPECT_EQ((*l)[1].name, std::nullopt);
  EXPECT_EQ((*l)[1].public_role, std::nullopt);
  EXPECT_FALSE((*l)[1].via_public);
  EXPECT_FALSE((*l)[1].online);
  const std::string req = request_of("list");
  // The API path is appended to the path already in the broker address, and the token travels in
  // the header.
  EXPECT_NE(req.find(R"("method": "GET", "path": "/list/api/proxies", "authorization": "Bearer tok-list-9")"),
            std::string::npos)
      << req;

  auto e = list("list_empty");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  for (const char* c : {"list_object", "list_null_radios", "list_no_online", "list_trailing"})
    EXPECT_FALSE(list(c).ok()) << c;
  // The list call puts status, colon and space before the broker's text even when that text is
  // empty. Login shows the text alone and falls back to `HTTP 401`, so the two formats can't share
  // an expectation.
  EXPECT_EQ(list("refused_empty").error().message(), "HTTP 401: ");
  EXPECT_EQ(list("not_found").error().message(), "HTTP 404: no such route");
  EXPECT_EQ(list("bad_gateway").error().message(), "HTTP 502: ");
}

TEST_F(Broker, ClaimAndLogout) {
  // The raw code goes in and `hub_claim` normalizes it itself: the body logged below carries
  // `AB-12 CD`.
  EXPECT_TRUE(claim("claimed", "  ab-12 cd ").ok());
  const std::string req = request_of("claimed");
  EXPECT_NE(req.find(R"("authorization": "Bearer tok-claim-7", "content_type": "application/json", "body": "{\"code\":\"AB-12 CD\"}")"),
            std::string::npos)
      << req;
  EXPECT_EQ(claim("refused").error().message(), "HTTP 401: invalid credentials");

  EXPECT_TRUE(run(hub_logout(server.wss("list"), Secret("tok-out"), trusted())).ok());  // any 2xx
  EXPECT_EQ(run(hub_logout(server.wss("server_error"), Secret("tok-out"), trusted())).error().message(), "HTTP 500");
  EXPECT_NE(request_of("server_error").find(R"("method": "POST", "path": "/server_error/api/auth/logout", "authorization": "Bearer tok-out")"),
            std::string::npos);
}

TEST_F(Broker, TextsFromTheBrokerAreCutTo200Characters) {
  const std::string t = login("long_text").error().message();
  // Counts characters, not bytes, as each accented letter takes two bytes in UTF-8. The ellipsis
  // is part of the 200, which leaves 199 characters of the broker's text.
  EXPECT_EQ(g_utf8_strlen(t.c_str(), -1), 200);
  EXPECT_TRUE(t.starts_with("\u00e9\u00e9"));
  EXPECT_TRUE(t.ends_with("x\u2026"));
}

TEST_F(Broker, LimitsOfTimeAndSize) {
  // Copied from `trusted()` so that the TLS handshake can succeed; with the default roots,
  // `stall_body` would fail on the certificate before the limit was reached.
  BrokerConstants quick = trusted();
  quick.http_limit = 700ms;
  // Connected but never answered (TLS included), headers without the whole body, and the
  // usual 15 s made short.
  const std::string silent_tcp = fmt::format("wss://127.0.0.1:{}/x", server.silent);
  for (const std::string& url : {server.wss("silent"), server.wss("stall_body"), silent_tcp}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(hub_list_proxies(url, Secret("t"), quick));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), "no complete reply within 700ms");
    // The lower bound shows that the call really waited, with 10 ms of slack for timing. The upper
    // bound shows that the short limit applied and not the usual 15 s.
    EXPECT_GE(took, 690ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_EQ(list("huge").error().message(), "reply body larger than 4 MiB");
}

TEST_F(Broker, AddressesThatCannotCarryCredentials) {
  // Clear text only to this computer.
  EXPECT_TRUE(run(hub_list_proxies(server.ws("list"), Secret("t"), trusted())).ok());
  // The `ws` address would turn into plain `http`, and the host is not this computer, so the login
  // must fail with the client's own refusal.
  auto remote = run(hub_login("ws://broker.example/x", "id", Secret("pw"), trusted()));
  ASSERT_FALSE(remote.ok());
  EXPECT_NE(remote.error().message().find("refusing to send credentials unencrypted"), std::string::npos) << remote.error().message();
  // The rule covers `http` addresses and claims too, not just `ws` and login.
  EXPECT_FALSE(run(hub_claim("http://10.1.2.3", Secret("t"), "c", trusted())).ok());
  // Not rewritten, and not a scheme the client speaks.
  auto upper = run(hub_list_proxies(fmt::format("WSS://127.0.0.1:{}/list", server.https), Secret("t"), trusted()));
  ASSERT_FALSE(upper.ok());
  EXPECT_FALSE(upper.error().message().empty());
  // Connection refused: the client's text.
  EXPECT_FALSE(run(hub_list_proxies("https://127.0.0.1:1", Secret("t"), trusted())).ok());
}

// `Status` means the broker answered with an error code, which `status` carries. `Malformed` is a
// reply that doesn't parse, `Network` a reply that never came in full, and `Refused` an address
// the client won't use.
TEST_F(Broker, EachFailureKeepsItsKind) {
  using K = BrokerError::Kind;
  auto refused = login("refused");
  EXPECT_EQ(refused.error().kind, K::Status);
  EXPECT_EQ(refused.error().status, 401u);
  EXPECT_EQ(list("bad_gateway").error().status, 502u);
  EXPECT_EQ(run(hub_logout(server.wss("server_error"), Secret("t"), trusted())).error().status, 500u);
  EXPECT_EQ(login("login_dup").error().kind, K::Malformed);
  EXPECT_EQ(list("list_object").error().kind, K::Malformed);
  // An oversized body counts as `Network`, not `Malformed`: it is given up for its size, not its
  // content.
  EXPECT_EQ(list("huge").error().kind, K::Network);
  EXPECT_EQ(run(hub_list_proxies("https://127.0.0.1:1", Secret("t"), trusted())).error().kind, K::Network);
  EXPECT_EQ(run(hub_login("ws://broker.example/x", "id", Secret("pw"), trusted())).error().kind, K::Refused);
  EXPECT_EQ(run(hub_list_proxies(fmt::format("WSS://127.0.0.1:{}/list", server.https), Secret("t"), trusted())).error().kind,
            K::Refused);
}

TEST_F(Broker, CertificateCheckedAgainstTheInstalledRoots) {
  auto r = run(hub_list_proxies(server.wss("list"), Secret("tok-list-9")));  // the system's store: our CA is not in it
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  // The same address works once the test CA is trusted, so the failure above came from the
  // certificate check alone.
  EXPECT_TRUE(list("list").ok());
  BrokerConstants unreadable;
  unreadable.root_certificates = "/nonexistent.pem";
  // A root file that can't be read must fail the call; going on without verification would make
  // this succeed.
  EXPECT_FALSE(run(hub_list_proxies(server.wss("list"), Secret("tok-list-9"), unreadable)).ok());
}

TEST_F(Broker, TaskBodiesAnswerOnceThenRepaint) {
  auto [tx, rx] = runtime::Channel<LoginOutcome>::bounded(1);
  // Atomic because the repaint callback may run on a runtime thread. Capturing by reference works
  // since `run` waits for the task to end.
  std::atomic<int> repaints{0};
  std::atomic<bool> seen_before_repaint{false};
  // `rx` is a structured binding, which not every compiler lets a lambda capture, so the callback
  // goes through a pointer.
  auto* rxp = &rx;
  run(hub_login_task(server.wss("login_min"), "id", Secret("pw"), std::move(tx), [&] {
    // The outcome must already be queued when the repaint is asked for, or the window could redraw
    // without it and not be woken again.
    seen_before_repaint = rxp->size() == 1;
    ++repaints;
  }, trusted()));
  EXPECT_EQ(repaints, 1);
  EXPECT_TRUE(seen_before_repaint);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value().token.expose(), "tok-A1");
  // The task owned the only sender, so its end closes the queue: `Closed` here, not merely empty.
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::Closed);  // the queue is single-use

  // The window replaced the request: the older outcome is dropped, the repaint still comes.
  auto [tx2, rx2] = runtime::Channel<ProxyListOutcome>::bounded(1);
  { auto gone = std::move(rx2); }
  run(hub_list_proxies_task(server.wss("list"), Secret("t"), std::move(tx2), [&] { ++repaints; }, trusted()));
  EXPECT_EQ(repaints, 2);
  // Logout has neither queue nor repaint, so the check is only that the task finishes.
  run(hub_logout_task(server.wss("list"), Secret("t"), trusted()));
}

TEST_F(Broker, NoSecretInAnyLogLine) {
  // Captures at the most detailed level and must exist before the first call, or earlier lines
  // would escape the search.
  log::CaptureSink capture("trace");
  server.clear();
  ASSERT_TRUE(login("login_full", "k1abc", "pw-Secret-771").ok());
  ASSERT_TRUE(list("list").ok());
  ASSERT_TRUE(claim("claimed").ok());
  EXPECT_FALSE(login("refused", "k1abc", "pw-Secret-771").ok());
  EXPECT_TRUE(run(hub_logout(server.wss("list"), Secret("tok-out"), trusted())).ok());
  // libsoup's header log was on, and masked the credential.
  EXPECT_TRUE(capture.contains("POST /login_full/api/auth/login"));
  // These two positive checks give the loop below its meaning: with nothing captured, it would
  // pass without testing anything.
  EXPECT_TRUE(capture.contains("Authorization: ***"));
  // Covers both directions: the password and bearer tokens that were sent, and `tok-B2`, which
  // arrived in a reply body.
  for (const char* secret : {"pw-Secret-771", "tok-B2", "tok-list-9", "tok-claim-7", "tok-out"})
    EXPECT_FALSE(capture.contains(secret)) << secret;
}
