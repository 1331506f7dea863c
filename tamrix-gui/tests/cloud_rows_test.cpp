// The Cloud mode of the connection panel in headless frames on its own records: its rows and
// exact texts, the masked fields, the proxy list, what each button asks of the broker (an in-test
// broker service that records the calls), and the broker's answers reaching the status line,
// against the loopback HTTPS broker.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "broker_server.hpp"
#include "connection_panel_rig.hpp"
#include "eventually.hpp"
#include "headless_ui.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/remote_frame.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionPanelRig;
using testing::eventually;
using testing::proxy_entry;
using ui::testing::HeadlessUi;
using ui::testing::ObservedItem;

// Records every broker call and keeps its queue open; the test answers through it.
class ScriptedBroker final : public RemoteService {
 public:
  // One row per request. `secret` holds the password for a login and the token for the other
  // kinds; a field the request has no value for stays empty.
  struct Call {
    std::string what, hub_url, user, secret, code;
  };
  // Guards the call list and the three sender lists: the requests run as tasks of the runtime
  // while the test reads and answers them, so a test takes it before it touches a sender.
  std::mutex m;
  std::vector<Call> calls;
  // Senders are kept by kind in order of arrival, so an index here is not an index into `calls`:
  // after a logout and a claim, claims[0] answers calls[1].
  std::vector<runtime::Sender<LoginResult>> logins;
  std::vector<runtime::Sender<ClaimResult>> claims;
  std::vector<runtime::Sender<ProxyListResult>> lists;

  // Hands out a copy made under the lock, so a test can index it while another task is still
  // adding a call.
  std::vector<Call> seen() {
    std::lock_guard l(m);
    return calls;
  }

  bool available() const override { return true; }
  // Refuses every session; no test here presses Connect.
  bool start_proxy_session(const runtime::RuntimeHandle&, const RemoteTarget&, std::function<void(std::uint8_t)>) override {
    return false;
  }
  runtime::Task<void> list_proxies(std::string url, Secret token, ui::RepaintHandle,
                                   runtime::Sender<ProxyListResult> result) override {
    // Nothing is awaited while the lock is held, so the task runs through in one go. It ends
    // without an answer: the sender moved into `lists` outlives it, and the panel keeps waiting
    // until the test sends.
    std::lock_guard l(m);
    calls.push_back({"list", url, "", token.expose(), ""});
    lists.push_back(std::move(result));
    co_return;
  }
  runtime::Task<void> login(std::string url, std::string user, Secret password, ui::RepaintHandle,
                            runtime::Sender<LoginResult> result) override {
    std::lock_guard l(m);
    calls.push_back({"login", url, user, password.expose(), ""});
    logins.push_back(std::move(result));
    co_return;
  }
  // A logout gets no sender, so the panel cannot wait for its outcome; the recorded call is all
  // there is to check.
  runtime::Task<void> logout(std::string url, Secret token) override {
    std::lock_guard l(m);
    calls.push_back({"logout", url, "", token.expose(), ""});
    co_return;
  }
  runtime::Task<void> claim(std::string url, Secret token, std::string code, ui::RepaintHandle,
                            runtime::Sender<ClaimResult> result) override {
    std::lock_guard l(m);
    calls.push_back({"claim", url, "", token.expose(), code});
    claims.push_back(std::move(result));
    co_return;
  }
};

// The glyphs drawn inside an item's box, by their place in the font atlas: a masked field shows
// the same glyphs whatever it holds.
std::vector<std::pair<float, float>> glyphs_in(const ObservedItem& item) {
  std::vector<std::pair<float, float>> out;
  // Solid shapes such as the field's background take their colour from the atlas's white pixel.
  // Leaving out the vertices with exactly that place keeps the text.
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImDrawData* data = ImGui::GetDrawData();
  // The draw data is that of the last rendered frame, and is null when there is none; the result
  // is then empty.
  for (int l = 0; data && l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.pos.x >= item.min.x && v.pos.x <= item.max.x && v.pos.y >= item.min.y && v.pos.y <= item.max.y &&
          (v.uv.x != white.x || v.uv.y != white.y))
        out.emplace_back(v.uv.x, v.uv.y);
  return out;
}

class Cloud : public ::testing::Test {
 protected:
  // With no service given the panel talks to the scripted broker. The mode is set before the first
  // frame, so the Cloud rows are there from the start.
  explicit Cloud(std::shared_ptr<RemoteService> remote = nullptr) : window(remote ? remote : broker) {
    window.panel.connection_mode = ConnectionMode::Cloud;
  }

  // One frame as the tests see it: the rows are drawn first and the broker's answers taken after.
  // An answer sent between frames therefore changes the records in the next frame and the drawn
  // rows only in the one after, hence the frames(2) before some checks of shown text.
  void draw() {
    window.draw();
    drain_broker_results(window.broker_records());
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  bool click(std::string_view label) { return ui.click(label, drawer()); }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) ui.frame(drawer());
  }
  // Looks at what has been drawn, so after a direct change of the records a test runs frames()
  // before it asks.
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  // Draws once more so that the text just set is in the draw data. A field that is not on screen
  // gives an empty list, which callers must rule out before comparing two results.
  std::vector<std::pair<float, float>> field_glyphs(std::string_view field) {
    frames();
    const ObservedItem* item = ui.find(field);
    return item ? glyphs_in(*item) : std::vector<std::pair<float, float>>{};
  }

  HeadlessUi ui;
  // Must stay declared before `window`: members are built in this order, and the constructor reads
  // `broker` to build `window`.
  std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
  ConnectionPanelRig window;
};

// ---- rows ----

TEST_F(Cloud, SignedOutRowsAndTheirTexts) {
  ui.layout(drawer());
  ASSERT_TRUE(ui.find("☁ Cloud")->enabled);
  EXPECT_TRUE(ui.find("☁ Cloud")->selected);
  for (const char* label : {"Callsign or email", "##hub_user", "Password", "##hub_password", "Log in",
                            "No account? Open the hub URL in a browser to sign up.", "Advanced", "Pairing code",
                            "##pairing_code", "Claim proxy", "Refresh proxies",
                            "No proxies yet — Refresh, or Claim one with its pairing code."})
    EXPECT_TRUE(shown(label)) << label;
  EXPECT_FALSE(ui.find("Advanced")->selected) << "closed by default";
  EXPECT_FALSE(shown("Hub URL"));
  EXPECT_FALSE(shown("Signed in ✓"));
  EXPECT_NEAR(ui.find("##pairing_code")->max.x - ui.find("##pairing_code")->min.x, 110.0f, 1.0f);

  // A token of blanks is no sign-in.
  window.settings.hub_token_text = Secret("   ");
  frames();
  EXPECT_TRUE(shown("Log in"));
  // One token that is not blank swaps the whole login form for the signed-in row; nothing has to
  // be asked of the broker for that.
  window.settings.hub_token_text = Secret("tok-1");
  window.settings.hub_status = "2 proxy(ies)";
  frames();
  EXPECT_TRUE(shown("Signed in ✓"));
  EXPECT_TRUE(shown("Log out"));
  EXPECT_FALSE(shown("Password"));
  EXPECT_FALSE(shown("Log in"));
  EXPECT_TRUE(shown("2 proxy(ies)"));

  ASSERT_TRUE(click("Advanced"));
  frames();
  EXPECT_TRUE(shown("Hub URL"));
  EXPECT_TRUE(shown("Auth token"));
  EXPECT_TRUE(shown("##hub_url"));
  EXPECT_TRUE(shown("##hub_token"));
}

// Sets two texts of equal length with no character in common, seven each, and compares the glyphs
// drawn. A masked field repeats one glyph seven times for both, so the lists match; the plain user
// field must differ, which shows that the comparison can tell texts apart.
TEST_F(Cloud, PasswordAndTokenAreShownMasked) {
  ui.layout(drawer());
  ASSERT_TRUE(click("Advanced"));
  struct Field {
    const char* name;
    std::function<void(std::string)> set;
    bool masked;
  };
  const Field fields[] = {
      {"##hub_password", [&](std::string t) { window.broker.hub_password = Secret(std::move(t)); }, true},
      {"##hub_token", [&](std::string t) { window.settings.hub_token_text = Secret(std::move(t)); }, true},
      {"##hub_user", [&](std::string t) { window.broker.hub_user = std::move(t); }, false},  // the check itself
  };
  for (const Field& f : fields) {
    // A token left from the round before would hide the login form, and with it ##hub_user, which
    // comes right after the token's own round.
    window.settings.hub_token_text = Secret();
    f.set("hunter2");
    const auto one = field_glyphs(f.name);
    f.set("zqxwvk8");
    const auto other = field_glyphs(f.name);
    // Two missing fields would compare equal, so the first result must hold glyphs before the
    // match means anything.
    ASSERT_FALSE(one.empty()) << f.name;
    if (f.masked)
      EXPECT_EQ(one, other) << f.name;
    else
      EXPECT_NE(one, other) << f.name;
  }
}

// Without a name the label takes the first eight characters of the id and always adds the
// ellipsis, even for "p1" or an id of exactly eight. The cut counts characters, not bytes:
// "äöüßéèçà" is 16 bytes and eight radio signs are 32, and both stay whole.
TEST(ProxyNames, NameOrTheIdCutOnCharacters) {
  struct Case {
    proxy_protocol::ProxyListEntry e;
    const char* label;
  };
  const Case cases[] = {
      {proxy_entry("p1-0123456789", "Shack", true), "Shack  [owner]"},
      {proxy_entry("p1-0123456789", "", true), "  [owner]"},  // an empty name is still a name
      {proxy_entry("abcdefghij", std::nullopt, true), "abcdefgh…  [owner]"},
      {proxy_entry("p1", std::nullopt, true), "p1…  [owner]"},
      {proxy_entry("abcdefgh", std::nullopt, true), "abcdefgh…  [owner]"},
      {proxy_entry("äöüßéèçàxy", std::nullopt, true), "äöüßéèçà…  [owner]"},
      {proxy_entry("📻📻📻📻📻📻📻📻📻", std::nullopt, false), "📻📻📻📻📻📻📻📻…  [owner] — offline"},
      {proxy_entry("ab", "Remote", false), "Remote  [owner] — offline"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_entry_label(c.e), c.label) << c.e.proxy_id;
}

TEST_F(Cloud, TheProxyListWithRadiosOfOnlineEntriesOnly) {
  window.settings.hub_token_text = Secret("tok");
  // One entry of each sort: online with a radio, online without, and offline with a radio it
  // reported earlier or not at all reachable now; that last radio must stay hidden.
  window.broker.proxies = {
      proxy_entry("abcdefghij", std::nullopt, true, {{"10.0.0.2:1024", "Hermes", "00:1c:c0:a2:13:dd"}}),
      proxy_entry("p2", "Empty", true),
      proxy_entry("p3", "Away", false, {{"10.0.0.9:1024", "Orion", "00:1c:c0:a2:13:de"}}),
  };
  ui.layout(drawer());
  EXPECT_TRUE(shown("abcdefgh…  [owner]"));
  EXPECT_TRUE(shown("    Hermes @ 10.0.0.2:1024"));
  EXPECT_TRUE(shown("Empty  [owner]"));
  EXPECT_TRUE(shown("    (no radios reported)"));
  EXPECT_TRUE(shown("Away  [owner] — offline"));
  EXPECT_FALSE(shown("    Orion @ 10.0.0.9:1024"));
  // The one radio of an online proxy gets the only Connect button; the empty proxy and the offline
  // one add none.
  EXPECT_EQ(std::count_if(ui.items().begin(), ui.items().end(), [](const ObservedItem& i) { return i.label == "Connect"; }), 1);
  EXPECT_FALSE(shown("No proxies yet — Refresh, or Claim one with its pairing code."));
}

// ---- requests ----

TEST_F(Cloud, LoginNeedsBothFieldsAndOnlyTheLatestAnswerCounts) {
  ui.layout(drawer());
  // A user of blanks counts as missing, and so does an empty password below. Both refusals happen
  // in the panel, so the broker has seen no call after the two clicks.
  window.broker.hub_user = "   ";
  window.broker.hub_password = Secret("pw");
  ASSERT_TRUE(click("Log in"));
  EXPECT_EQ(window.settings.hub_status, "Enter email and password");
  window.broker.hub_user = "k1abc";
  window.broker.hub_password = Secret();
  ASSERT_TRUE(click("Log in"));
  EXPECT_EQ(window.settings.hub_status, "Enter email and password");
  EXPECT_TRUE(broker->seen().empty());

  window.settings.hub_url_text = "  wss://broker.test/ws ";
  window.broker.hub_user = " k1abc\t";
  window.broker.hub_password = Secret("   ");  // blanks are a password, sent as typed
  ASSERT_TRUE(click("Log in"));
  EXPECT_EQ(window.settings.hub_status, "Signing in…");
  // A second login while the first is still unanswered: the panel sends it too and from then on
  // listens to this one.
  window.broker.hub_password = Secret("pw-2");
  ASSERT_TRUE(click("Log in"));
  ASSERT_TRUE(eventually([&] { return broker->seen().size() == 2; }));
  // The two tasks may run in either order: each is known by its password.
  const auto calls = broker->seen();
  // Only logins have been made so far, and each task adds its call and its sender under one lock,
  // so this index fits both `calls` and `logins`.
  const std::size_t first_at = calls[0].secret == "   " ? 0 : 1;
  EXPECT_EQ(calls[first_at].what, "login");
  EXPECT_EQ(calls[first_at].hub_url, "wss://broker.test/ws");
  EXPECT_EQ(calls[first_at].user, "k1abc");
  EXPECT_EQ(calls[first_at].secret, "   ");
  EXPECT_EQ(calls[1 - first_at].secret, "pw-2");

  // The first login's answer comes last and is not received.
  proxy_protocol::LoginResult second;
  second.token = Secret("tok-second");
  second.email_verified = true;
  proxy_protocol::LoginResult first;
  first.token = Secret("tok-first");
  {
    // Both answers are sent under one lock, the newer login's first. The older one's send is not
    // checked, as its receiver may be gone by then.
    std::lock_guard l(broker->m);
    ASSERT_TRUE(broker->logins[1 - first_at].try_send(LoginResult(std::move(second))).ok());
    (void)broker->logins[first_at].try_send(LoginResult(std::move(first)));
  }
  frames();
  EXPECT_EQ(window.settings.hub_token_text.expose(), "tok-second");
  EXPECT_TRUE(window.broker.hub_password.empty()) << "the password leaves the form";
  EXPECT_EQ(window.settings.hub_status, "Loading proxies…");  // the list is fetched at once
  // Two more frames give the late answer every chance to be taken; the token must still be the
  // second one.
  frames(2);
  EXPECT_EQ(window.settings.hub_token_text.expose(), "tok-second");
  ASSERT_TRUE(eventually([&] { return broker->seen().size() == 3; }));
  EXPECT_EQ(broker->seen()[2].what, "list");
  EXPECT_EQ(broker->seen()[2].secret, "tok-second");
  // The save runs on its own, so the file is read only after it has been written.
  window.settings_rig.wait_saved();
  EXPECT_EQ(window.settings_rig.on_disk().global.hub_token.expose(), "tok-second");
  EXPECT_TRUE(shown("Signed in ✓"));
}

TEST(SignedIn, TheStatusSaysWhatTheAccountLacks) {
  struct Case {
    const char* status;
    bool verified;
    const char* text;
  };
  // A pending account outranks an unverified address: with both, only the approval is mentioned.
  // An empty status with a verified address is a plain sign-in.
  const Case cases[] = {
      {"", true, "Signed in"},
      {"active", false, "Signed in — please verify your email"},
      {"pending", false, "Signed in — account pending approval (can't connect yet)"},
      {"pending", true, "Signed in — account pending approval (can't connect yet)"},
  };
  for (const Case& c : cases) {
    proxy_protocol::LoginResult r;
    r.status = c.status;
    r.email_verified = c.verified;
    EXPECT_EQ(signed_in_status(r), c.text) << c.status << c.verified;
  }
}

TEST_F(Cloud, LogoutForgetsAtOnceAndSavesAndClaimNeedsATokenAndACode) {
  window.settings.hub_url_text = "wss://broker.test/ws";
  window.settings.hub_token_text = Secret("tok-9");
  window.broker.proxies = {proxy_entry("p1", "Shack", true)};
  ui.layout(drawer());
  // The panel drops the token and the list in the click itself, before the broker has heard of it.
  // The request must still carry the old token, "tok-9", so that has to be taken before the field
  // is cleared.
  ASSERT_TRUE(click("Log out"));
  EXPECT_TRUE(window.settings.hub_token_text.empty());
  EXPECT_TRUE(window.broker.proxies.empty());
  EXPECT_EQ(window.settings.hub_status, "Logged out");
  window.settings_rig.wait_saved();
  EXPECT_TRUE(window.settings_rig.on_disk().global.hub_token.empty());
  ASSERT_TRUE(eventually([&] { return broker->seen().size() == 1; }));
  EXPECT_EQ(broker->seen()[0].what, "logout");
  EXPECT_EQ(broker->seen()[0].secret, "tok-9");

  // Logging out brings back the login form and moves the rows below it, so they are drawn anew
  // before the next click.
  frames();
  window.settings.pairing_code_text = "AB-12";
  ASSERT_TRUE(click("Claim proxy"));
  EXPECT_EQ(window.settings.hub_status, "Log in first, then enter a pairing code");
  // Now the token is there and the code is blank; either one missing gives the same text. Later
  // the code goes out trimmed as "ab-12", while the token keeps its blanks.
  window.settings.hub_token_text = Secret(" tok-9 ");
  window.settings.pairing_code_text = "   ";
  ASSERT_TRUE(click("Claim proxy"));
  EXPECT_EQ(window.settings.hub_status, "Log in first, then enter a pairing code");
  window.settings.pairing_code_text = "  ab-12 ";
  ASSERT_TRUE(click("Claim proxy"));
  EXPECT_EQ(window.settings.hub_status, "Claiming…");
  ASSERT_TRUE(eventually([&] { return broker->seen().size() == 2; }));
  EXPECT_EQ(broker->seen()[1].code, "ab-12");
  EXPECT_EQ(broker->seen()[1].secret, " tok-9 ") << "the token as stored";
  {
    std::lock_guard l(broker->m);
    // A default ClaimResult stands for success: the code leaves its field and a list is requested
    // without another click.
    ASSERT_TRUE(broker->claims[0].try_send(ClaimResult()).ok());
  }
  frames();
  EXPECT_TRUE(window.settings.pairing_code_text.empty());
  ASSERT_TRUE(eventually([&] { return broker->seen().size() == 3; }));
  EXPECT_EQ(broker->seen()[2].what, "list");

  // Refresh without a token asks for one; the list's answer replaces the shown list.
  {
    std::lock_guard l(broker->m);
    // This sender belongs to the list request the claim started, the first of its kind though the
    // third call overall.
    ASSERT_TRUE(broker->lists[0].try_send(ProxyListResult(std::vector{proxy_entry("p7", "Club", true)})).ok());
  }
  frames();
  EXPECT_EQ(window.settings.hub_status, "1 proxy(ies)");
  ASSERT_EQ(window.broker.proxies.size(), 1u);
  window.settings.hub_token_text = Secret("  ");
  frames();  // the login form moves the button
  ASSERT_TRUE(click("Refresh proxies"));
  EXPECT_EQ(window.settings.hub_status, "Log in (or paste an auth token) first");
}

// The account's state is not replaced by the list's refresh: both are on the row.
TEST_F(Cloud, TheAccountsStateStaysBesideTheListsRefresh) {
  // Counts the calls of one kind, so each wait below can name the request it needs whatever else
  // was recorded.
  auto calls = [&](std::string_view what) {
    std::size_t n = 0;
    for (const auto& c : broker->seen()) n += c.what == what;
    return n;
  };
  window.broker.hub_user = "k1abc";
  window.broker.hub_password = Secret("pw");
  ui.layout(drawer());
  ASSERT_TRUE(click("Log in"));
  // The sender exists only once the task has run; without this wait logins[0] could be read from
  // an empty list.
  ASSERT_TRUE(eventually([&] { return calls("login") == 1; }));
  proxy_protocol::LoginResult pending;
  pending.token = Secret("tok-p");
  pending.status = "pending";
  {
    std::lock_guard l(broker->m);
    ASSERT_TRUE(broker->logins[0].try_send(LoginResult(std::move(pending))).ok());
  }
  // The first frame takes the answer and starts the list request, the second draws both texts.
  frames(2);
  EXPECT_TRUE(shown("Signed in — account pending approval (can't connect yet)"));
  EXPECT_TRUE(shown("Loading proxies…"));
  ASSERT_TRUE(eventually([&] { return calls("list") == 1; }));
  {
    std::lock_guard l(broker->m);
    // An empty list is a success with nothing in it, so the count reads 0 and the account's text
    // stays where it was.
    ASSERT_TRUE(broker->lists[0].try_send(ProxyListResult(std::vector<ProxyListEntry>{})).ok());
  }
  frames(2);
  EXPECT_TRUE(shown("Signed in — account pending approval (can't connect yet)"));
  EXPECT_TRUE(shown("0 proxy(ies)"));

  window.settings.pairing_code_text = "ab-12";
  ASSERT_TRUE(click("Claim proxy"));
  ASSERT_TRUE(eventually([&] { return calls("claim") == 1; }));
  {
    std::lock_guard l(broker->m);
    ASSERT_TRUE(broker->claims[0].try_send(ClaimResult()).ok());
  }
  frames(2);
  // The claim's own message takes the place of the account's, again beside the list's progress.
  EXPECT_TRUE(shown("Claimed — refreshing…"));
  EXPECT_TRUE(shown("Loading proxies…"));
}

// Every copy of the token in settings.json goes with the log-out, and with a wipe.
TEST_F(Cloud, LogoutAndWipeLeaveNoCopyOfTheToken) {
  // Reads the raw bytes after any running save, so a token is found under whatever key it stands,
  // not just where the loader looks.
  auto file_text = [&] {
    window.settings_rig.wait_saved();
    std::ifstream in(window.settings_rig.store.path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Puts a token in each place of the file that can hold one: the global settings, two radios and
  // a profile. All begin with "tok-", so one search finds any that is left.
  auto seed = [&] {
    // A save still under way could otherwise land on top of the seeded file.
    window.settings_rig.wait_saved();
    PersistedRoot root = window.settings_rig.store.load_settings().root;
    root.global.hub_token = Secret("tok-global");
    root.radios["client|mac:02:00:00:00:00:01"].hub_token = Secret("tok-radio-a");
    root.radios["client|mac:02:00:00:00:00:02"].hub_token = Secret("tok-radio-b");
    root.profiles["Contest"].hub_token = Secret("tok-profile");
    window.settings_rig.store.save_settings(root);
    window.settings.hub_token_text = Secret("tok-global");
    // Proves that the tokens reached the file; without it their absence later would show nothing.
    // A failure here leaves only the lambda, not the test.
    ASSERT_NE(file_text().find("tok-radio-b"), std::string::npos);
  };
  seed();
  ui.layout(drawer());
  ASSERT_TRUE(click("Log out"));
  EXPECT_EQ(file_text().find("tok-"), std::string::npos) << file_text();

  // The log-out has emptied the file of tokens, so the wipe needs its own set.
  seed();
  frames();
  // The wipe takes two clicks, and the frame between them draws the confirming button.
  ASSERT_TRUE(click("Wipe all settings"));
  frames();
  ASSERT_TRUE(click("Confirm wipe"));
  frames();
  EXPECT_EQ(file_text().find("tok-"), std::string::npos) << file_text();
}

TEST_F(Cloud, AWipeForgetsTheAccountAndItsList) {
  window.settings.hub_token_text = Secret("tok-1");
  window.broker.proxies = {proxy_entry("p1", "Shack", true)};
  // The typed user name lives only in the panel's records, so the wipe has to clear it there as
  // well as the token and the list.
  window.broker.hub_user = "k1abc";
  ui.layout(drawer());
  ASSERT_TRUE(click("Wipe all settings"));
  frames();
  ASSERT_TRUE(click("Confirm wipe"));
  frames();
  EXPECT_TRUE(window.settings.hub_token_text.empty());
  EXPECT_TRUE(window.broker.proxies.empty());
  EXPECT_TRUE(window.broker.hub_user.empty());
  EXPECT_TRUE(shown("No proxies yet — Refresh, or Claim one with its pairing code."));
}

TEST_F(Cloud, AnEditedHubAddressIsSaved) {
  ui.layout(drawer());
  ASSERT_TRUE(click("Advanced"));
  // The field is emptied and drawn before the click gives it the focus, so the typed text is all
  // it holds.
  window.settings.hub_url_text.clear();
  frames();
  ASSERT_TRUE(click("##hub_url"));
  ui.type("wss://mine.test/ws");
  frames(2);
  EXPECT_EQ(window.settings.hub_url_text, "wss://mine.test/ws");
  window.settings_rig.wait_saved();
  EXPECT_EQ(window.settings_rig.on_disk().global.hub_url, "wss://mine.test/ws");
}

// ---- the broker's answers, from the loopback HTTPS broker ----

class CloudBroker : public Cloud {
 protected:
  // A service is passed in, so the scripted broker of the base class gets no calls. The service is
  // given the test server's authority, which it needs to verify the loopback HTTPS certificate.
  CloudBroker() : Cloud(proxy_remote_service(proxy_client::test::BrokerServer::get().ca())) {}

  // Clicks `button` against the broker's canned `c` and waits for the status to leave `busy`.
  std::string outcome(std::string_view c, std::string_view button, std::string_view busy) {
    // The address chooses the canned answer: the case name is the first part of the path, as in
    // /claimed/api/proxies.
    window.settings.hub_url_text = server.wss(c);
    frames();
    EXPECT_TRUE(click(button)) << button;
    // Frames are drawn inside the wait because answers are taken only in draw(). "Loading
    // proxies…" counts as busy too, so a login or claim that succeeds is followed through to the
    // result of its list.
    EXPECT_TRUE(eventually([&] {
      frames();
      return window.settings.hub_status != busy && window.settings.hub_status != "Loading proxies…";
    }, 30s)) << c;
    return window.settings.hub_status;
  }

  proxy_client::test::BrokerServer& server = proxy_client::test::BrokerServer::get();
};

TEST_F(CloudBroker, EveryOutcomeReachesTheStatusLine) {
  // Opened before the first request and at debug level, so the search for secrets at the end
  // covers every step.
  log::CaptureSink capture("debug");
  ui.layout(drawer());
  window.broker.hub_user = "k1abc";
  struct Case {
    const char* broker_case;
    const char* status;  // a prefix when it ends in "…"
  };
  const Case logins[] = {
      {"refused", "Login failed: invalid credentials"},
      {"refused_empty", "Login failed: HTTP 401"},
      {"bad_gateway", "Login failed: HTTP 502"},
      {"login_not_json", "Login failed: …"},
      {"login_dup", "Login failed: …"},
  };
  for (const Case& c : logins) {
    window.broker.hub_password = Secret("hunter2-pw");
    const std::string got = outcome(c.broker_case, "Log in", "Signing in…");
    const std::string want = c.status;
    // The ellipsis is three bytes in UTF-8, so size() - 3 cuts it off. "Login failed: …" is 17
    // bytes: the status must start with the first 14 and be longer than 17, so some reason has to
    // follow.
    if (want.ends_with("…"))
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3)) && got.size() > want.size()) << got;
    else
      EXPECT_EQ(got, want);
    EXPECT_TRUE(window.settings.hub_token_text.empty());
    EXPECT_EQ(window.broker.hub_password.expose(), "hunter2-pw") << "kept for another try";
  }
  // A long refusal is shown cut to 200 characters.
  window.broker.hub_password = Secret("hunter2-pw");
  const std::string long_text = outcome("long_text", "Log in", "Signing in…");
  EXPECT_EQ(long_text.substr(0, 14), "Login failed: ");
  // size() counts bytes, so the bound of 14 + 300 + 100 = 414 leaves room for characters longer
  // than one byte.
  EXPECT_LT(long_text.size(), 14 + 150 * 2 + 100);

  // Refresh needs a token. It is set only after the logins, since it would hide their form.
  window.settings.hub_token_text = Secret("tok-list-9");
  // The order matters: "list" fills the records with two entries and "list_empty" must clear them
  // before the failures follow. With no detail to show, a refresh ends in "HTTP 401: " with its
  // colon, where a login gives just "HTTP 401".
  const Case lists[] = {
      {"list", "2 proxy(ies)"},
      {"list_empty", "0 proxy(ies)"},
      {"refused_empty", "Refresh failed: HTTP 401: "},
      {"not_found", "Refresh failed: HTTP 404: no such route"},
      {"list_object", "Refresh failed: …"},
  };
  for (const Case& c : lists) {
    const std::string got = outcome(c.broker_case, "Refresh proxies", "Loading proxies…");
    const std::string want = c.status;
    if (want.ends_with("…"))
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3)) && got.size() > want.size()) << got;
    else
      EXPECT_EQ(got, want);
    if (std::string_view(c.broker_case) == "list") {
      ASSERT_EQ(window.broker.proxies.size(), 2u);
      frames();
      EXPECT_TRUE(shown("Shack  [owner]"));
      EXPECT_TRUE(shown("    test-hw @ 10.0.0.2:1024"));
      EXPECT_TRUE(shown("p2…  [guest] — offline"));
    }
  }
  EXPECT_TRUE(window.broker.proxies.empty()) << "the empty list replaced the two entries";

  const Case claims[] = {
      {"not_found", "Claim failed: HTTP 404: no such route"},
      {"server_error", "Claim failed: HTTP 500: boom"},
      {"refused_empty", "Claim failed: HTTP 401: "},
  };
  // A failed claim keeps the code in its field for another try; only an accepted one clears it.
  for (const Case& c : claims) {
    window.settings.pairing_code_text = "ab-12";
    EXPECT_EQ(outcome(c.broker_case, "Claim proxy", "Claiming…"), c.status);
    EXPECT_EQ(window.settings.pairing_code_text, "ab-12");
  }
  // A claim accepted: the code leaves the field and the list is fetched (this canned broker
  // answers every path alike, so that list is refused).
  window.settings.pairing_code_text = "ab-12";
  EXPECT_TRUE(outcome("claimed", "Claim proxy", "Claiming…").starts_with("Refresh failed: "));
  EXPECT_TRUE(window.settings.pairing_code_text.empty());
  // The server's own record shows that the list was really requested, by a GET after the claim.
  EXPECT_FALSE(server.lines(R"(REQ {"case": "claimed", "method": "GET", "path": "/claimed/api/proxies")", 1).empty());

  // The password went out with every login and the token with every refresh and claim, so either
  // could have slipped into a logged request or error.
  for (const char* secret : {"hunter2-pw", "tok-list-9"}) {
    EXPECT_FALSE(capture.contains(secret)) << "a secret in the log";
  }
}

}  // namespace
}  // namespace tamrix::gui
