// The top connection panel in headless frames on its own records: modes, the discovery row and
// grid, the address of "Discover at IP", the wipe, the progress row, a failed emulator start and
// the local discovery. Nothing is broadcast: discovery runs against in-test functions or the
// emulator on 127.0.0.N.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "connection_panel_rig.hpp"
#include "eventually.hpp"
#include "fake_udp.hpp"
#include "headless_ui.hpp"
#include <fmt/format.h>
#include <imgui_internal.h>
#include "tamrix/base/log.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/protocol/discovery.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionPanelRig;
using testing::eventually;
using ui::testing::HeadlessUi;
using Found = LocalDiscoveryServices::Found;


// What the in-test discovery was asked; it answers with `reply` at once.
struct DiscoveryLog {
  // Discovery tasks run on the rig's runtime while the test thread polls, so both lists are read
  // and written under this lock.
  std::mutex m;
  std::vector<protocol::SocketAddr> addresses;
  std::vector<std::optional<std::vector<protocol::InterfaceEntry>>> interface_lists;
  // Tests fill this in before the click that starts a discovery; the recording tasks then return a
  // copy of it.
  Found reply;
  // Counts both kinds of request together, so a result of 0 shows that neither an address nor the
  // interfaces were searched.
  std::size_t calls() {
    std::lock_guard l(m);
    return addresses.size() + interface_lists.size();
  }
};

// The log comes in by value: the coroutine frame holds its own reference, so a task that outlives
// the caller's pointer still writes to a live log. The lock may be held to the end because there
// is no co_await at which the task could move to another thread.
runtime::Task<Found> record_address(std::shared_ptr<DiscoveryLog> log, protocol::SocketAddr a) {
  std::lock_guard l(log->m);
  log->addresses.push_back(a);
  co_return log->reply;
}

runtime::Task<Found> record_interfaces(std::shared_ptr<DiscoveryLog> log,
                                       std::optional<std::vector<protocol::InterfaceEntry>> interfaces) {
  std::lock_guard l(log->m);
  log->interface_lists.push_back(std::move(interfaces));
  co_return log->reply;
}

// Replaces the three discovery functions, so a click on a discovery button goes through the
// panel's real code but ends in the log instead of on the network. The lambdas share ownership of
// the log with the fixture.
LocalDiscoveryServices recording(const std::shared_ptr<DiscoveryLog>& log) {
  LocalDiscoveryServices s;
  // A fixed list with one loopback entry. Its name "lo" lets a test tell that the panel passed on
  // this list.
  s.interfaces = [] {
    return std::optional<std::vector<protocol::InterfaceEntry>>(
        {{"lo", protocol::SocketAddr::v4(127, 0, 0, 1, 0), std::nullopt}});
  };
  s.at_address = [log](protocol::SocketAddr a, runtime::Duration) { return record_address(log, a); };
  s.on_interfaces = [log](std::optional<std::vector<protocol::InterfaceEntry>> i, runtime::Duration) {
    return record_interfaces(log, std::move(i));
  };
  return s;
}

protocol::DiscoveredDevice found_radio(std::uint8_t last) {
  protocol::DiscoveredDevice d;
  d.addr = protocol::SocketAddr::v4(127, 0, 0, last, 1024);
  d.mac = {0x00, 0x1c, 0xc0, 0xa2, 0x13, last};
  d.board = protocol::HpsdrBoard::Hermes;
  d.firmware = 32;
  d.receivers = 4;
  return d;
}

class Panel : public ::testing::Test {
 protected:
  // The services are swapped before the first frame is drawn, so no test of this fixture can click
  // its way into a search of the host's own interfaces.
  Panel() {
    window.panel.discovery = recording(log);
    window.panel.registry = &registry;
  }
  // The body of a destructor runs before the members go, so an emulator a test left running is
  // stopped while the rig's runtime still exists.
  ~Panel() override { stop_emulator(window.panel, "test over"); }

  // Reads both members anew at each draw: a test changes them between frames and the next frame
  // follows.
  void draw() { window.draw(connected, window_size); }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  bool click(std::string_view label) { return ui.click(label, drawer()); }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) ui.frame(drawer());
  }

  HeadlessUi ui;
  // Must stay declared before window, whose panel keeps a plain pointer to it. Members are
  // destroyed in reverse order, so the window goes first, then the registry, and the UI last.
  devices::DeviceRegistry registry;
  std::shared_ptr<DiscoveryLog> log = std::make_shared<DiscoveryLog>();
  ConnectionPanelRig window;
  bool connected = false;
  ImVec2 window_size{1200, 800};
};

// ---- modes ----

TEST_F(Panel, DirectAndLocalProxyCanBeChosen) {
  ui.layout(drawer());
  ASSERT_NE(ui.find("Direct"), nullptr);
  EXPECT_TRUE(ui.find("Direct")->selected);
  EXPECT_TRUE(ui.find("Local proxy")->enabled);
  EXPECT_TRUE(ui.find("☁ Cloud")->enabled);
  // The hint is looked up by its whole text, so any change of its wording has to be made here too.
  EXPECT_NE(ui.find("Find radios on the local network (direct UDP, no proxy), plus any radio wired to this computer."),
            nullptr);
  EXPECT_EQ(ui.find("Proxy:"), nullptr);
  ASSERT_TRUE(click("Local proxy"));
  // find() looks at the items of the last frame drawn, so a frame drawn wholly in the new mode is
  // needed before the proxy row is looked for.
  frames();
  EXPECT_EQ(window.panel.connection_mode, ConnectionMode::LocalProxy);
  EXPECT_NE(ui.find("Proxy:"), nullptr);
  ASSERT_TRUE(click("Direct"));
  frames();
  EXPECT_EQ(window.panel.connection_mode, ConnectionMode::Direct);

  // A byte outside the three modes reads as Direct.
  window.panel.connection_mode = static_cast<ConnectionMode>(7);
  // Drawing repairs the stored value itself: after this frame the state holds Direct, and not
  // merely a button that looks selected.
  frames();
  EXPECT_EQ(window.panel.connection_mode, ConnectionMode::Direct);
}

TEST_F(Panel, AModeChangeEmptiesTheRowsEvenWhileADiscoveryRuns) {
  frame::DiscoveryState& d = window.discovery;
  window.panel.connection_mode = ConnectionMode::LocalProxy;  // as a later build may leave it
  // The rows and the running flag are set by hand and no task stands behind them, so whatever
  // changes below is the work of the mode click alone.
  d.devices = {protocol::GenericDevice::from_discovered(found_radio(2)),
               protocol::GenericDevice::from_discovered(found_radio(3))};
  d.selected_row = 1;
  d.discovery_running = true;
  ui.layout(drawer());
  ASSERT_TRUE(click("Direct"));
  EXPECT_EQ(window.panel.connection_mode, ConnectionMode::Direct);
  EXPECT_TRUE(d.devices.empty());
  EXPECT_FALSE(d.selected_row);
  EXPECT_TRUE(d.discovery_running) << "the running discovery is not stopped";
}

// ---- discovery requests ----

TEST_F(Panel, DiscoverAtProbesTheAddressBeforeTheColonTrimmed) {
  struct Case {
    const char* typed;
    protocol::SocketAddr probed;
  };
  const Case cases[] = {
      {"192.168.1.20:1024", protocol::SocketAddr::v4(192, 168, 1, 20, 1024)},
      {" 10.0.0.5 ", protocol::SocketAddr::v4(10, 0, 0, 5, 1024)},
      {"10.0.0.6:9", protocol::SocketAddr::v4(10, 0, 0, 6, 1024)},
  };
  ui.layout(drawer());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    window.settings.custom_ip = cases[i].typed;
    // The previous round's result is never installed here, so the flag would stay set and keep the
    // button grey. The frame after it draws the button enabled again before the click.
    window.discovery.discovery_running = false;
    frames();
    ASSERT_TRUE(click("Discover at IP")) << cases[i].typed;
    EXPECT_TRUE(window.discovery.discovery_running);
    // The probe runs as a task on the runtime, so its record may come after the click has
    // returned. The log is not emptied between rounds, hence i + 1 calls after round i.
    ASSERT_TRUE(eventually([&] { return log->calls() == i + 1; })) << cases[i].typed;
    std::lock_guard l(log->m);
    EXPECT_EQ(log->addresses.back(), cases[i].probed) << cases[i].typed;
  }
  EXPECT_FALSE(window.session.status_text);
}

// A loopback port that was just free: nothing listens there.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the initialiser, which makes the kernel choose a free one at bind;
  // getsockname then reads back which it was. The socket never listens, and once it is closed a
  // connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The kernel hands the port back in network byte order.
  return ntohs(a.sin_port);
}

TEST_F(Panel, AProxyDiscoveryThatFailsSaysWhyInTheStatusLine) {
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", closed_loopback_port());
  struct Case {
    std::string proxy;
    std::string said;  // how the status line starts
  };
  // The two cases fail at different stages. The first is a well-formed URL and fails when it is
  // contacted; the second has no scheme, so the URL itself is rejected.
  const Case cases[] = {
      {unreachable, fmt::format("proxy discovery against {} failed: ", unreachable)},
      {"127.0.0.1:8080", "proxy discovery against 127.0.0.1:8080 failed: proxy URL rejected: "},
  };
  window.panel.connection_mode = ConnectionMode::LocalProxy;
  ui.layout(drawer());
  for (const Case& c : cases) {
    window.settings.proxy_config.proxy_url = c.proxy;
    // Without this the second case could be satisfied by the text the first one left behind.
    window.session.status_text.reset();
    frames();
    ASSERT_TRUE(click("Discover")) << c.proxy;
    // The rig draws the panel but not the rest of the window, so the test installs the result
    // itself. The call is repeated until the result has come and the running flag drops.
    ASSERT_TRUE(eventually([&] {
      frame::install_discovery_result(window.discovery, window.session.status_text);
      return !window.discovery.discovery_running;
    })) << c.proxy;
    EXPECT_TRUE(window.discovery.devices.empty()) << c.proxy;
    ASSERT_TRUE(window.session.status_text) << c.proxy;
    EXPECT_TRUE(window.session.status_text->starts_with(c.said)) << *window.session.status_text;
    // Strictly longer than the expected start: a message that ends at the colon without a reason
    // fails.
    EXPECT_GT(window.session.status_text->size(), c.said.size()) << "the reason follows";
  }
}

TEST_F(Panel, DiscoverAtWithLettersSetsTheStatusAndStartsNothing) {
  window.settings.custom_ip = "my radio";
  ui.layout(drawer());
  ASSERT_TRUE(click("Discover at IP"));
  EXPECT_EQ(window.session.status_text, "Discover at IP: my radio is not a valid IPv4 address (invalid IPv4 address syntax)");
  EXPECT_FALSE(window.discovery.discovery_running);
  // No receiver means that no task was started whose answer could still arrive.
  EXPECT_FALSE(window.discovery.result_rx);
  // A task started by mistake would reach the log a little later, so a count taken at once would
  // prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log->calls(), 0u);
}

TEST_F(Panel, DiscoverListsConfiguredRadiosThenWhatAnswersOnEveryInterface) {
  devices::CatRadioEntry rig;
  rig.name = "Rig";
  rig.port = "/dev/ttyUSB0";
  registry.replace({rig}, {}, {}, {});
  log->reply = {found_radio(7)};
  frame::DiscoveryState& d = window.discovery;
  // An old row and a selection are put in place first, so that the click can be seen to clear both
  // before any new result is there.
  d.devices = {protocol::GenericDevice::from_discovered(found_radio(9))};
  d.selected_row = 0;
  ui.layout(drawer());
  ASSERT_TRUE(click("Discover"));
  EXPECT_TRUE(d.discovery_running);
  EXPECT_TRUE(d.devices.empty());
  EXPECT_FALSE(d.selected_row);
  frames();
  EXPECT_FALSE(ui.find("Discover")->enabled);
  EXPECT_FALSE(ui.find("Discover at IP")->enabled);
  EXPECT_NE(ui.find("Searching..."), nullptr);

  ASSERT_TRUE(d.result_rx);
  // The result is taken straight from the channel and not installed, so the rows are checked as
  // the task sent them. The wait is bounded so that a lost result fails the test instead of
  // hanging it.
  auto got = d.result_rx->recv_for(60s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->failure, std::nullopt);
  const ScanRows* rows = &got->rows;
  // The order matters: the configured radio leads and the radio that answered follows.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].hw_type, "Rig");
  EXPECT_EQ((*rows)[0].source, protocol::GenericDevice::Source::Attached);
  EXPECT_EQ((*rows)[1].addr, "127.0.0.7:1024");
  std::lock_guard l(log->m);
  ASSERT_EQ(log->interface_lists.size(), 1u);
  ASSERT_TRUE(log->interface_lists[0]);
  EXPECT_EQ(log->interface_lists[0]->at(0).name, "lo");  // the injected list, not the host's
}

// The discovery grid's columns as the last frame laid them out (their clipping rectangles).
std::vector<ImRect> grid_columns() {
  // ImGui has no public call for the column layout of a finished frame, so this reads its internal
  // table pool. A change in imgui_internal.h can break it.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int n = 0; n < g.Tables.Map.Data.Size; ++n) {
    // The map pairs a table's ID with its index in the pool. A removed table keeps its entry with
    // the index -1, which must not be looked up.
    const int idx = g.Tables.Map.Data[n].val_i;
    if (idx < 0) continue;
    ImGuiTable* t = g.Tables.GetByIndex(idx);
    // The table sits in a child window, and ImGui builds that window's name from the parent's
    // name, the child's ID text and a hash. So the name is searched for the ID text, not compared
    // with it.
    if (!t->OuterWindow || std::string_view(t->OuterWindow->Name).find("discovery_devices_scroll") == std::string_view::npos)
      continue;
    std::vector<ImRect> cols;
    for (int c = 0; c < t->ColumnsCount; ++c) cols.push_back(t->Columns[c].ClipRect);
    return cols;
  }
  // No such table gives an empty list, which the caller's check for two columns turns into a
  // failure.
  return {};
}

// Every "Connect" button and device label of the last frame lies whole inside its grid column
// and inside the window.
void expect_whole_rows(const HeadlessUi& ui, std::size_t rows, float window_width) {
  const std::vector<ImRect> cols = grid_columns();
  // In a helper a failed ASSERT leaves the helper and not the test, so it guards the indexing of
  // cols below while the calling test goes on.
  ASSERT_EQ(cols.size(), 2u);
  std::size_t connects = 0, labels = 0;
  for (const auto& item : ui.items()) {
    const float w = item.max.x - item.min.x;
    if (item.label == "Connect") {
      ++connects;
      // Half a point of slack absorbs rounding of positions; a button that is really cut off
      // misses by more.
      EXPECT_GE(item.min.x + 0.5f, cols[0].Min.x);
      EXPECT_LE(item.max.x, cols[0].Max.x + 0.5f) << "Connect shows " << cols[0].GetWidth() << " of " << w << " points";
    } else if (item.label.find(" \u2014 ") != std::string::npos) {
      // The spaced em dash between board name and address marks a device label. A label format
      // without it would leave the count at 0.
      ++labels;
      EXPECT_GE(item.min.x + 0.5f, cols[1].Min.x) << item.label;
      EXPECT_LE(item.max.x, cols[1].Max.x + 0.5f) << item.label << " shows " << cols[1].GetWidth() << " of " << w;
      EXPECT_LE(item.max.x, window_width) << item.label;
    }
  }
  // The counts keep the loop from passing on nothing: a row that is missing, or a button that was
  // not drawn, fails here.
  EXPECT_EQ(connects, rows);
  EXPECT_EQ(labels, rows);
}

// The rows that "Discover at IP" lists hold the whole board name, address and Connect button in
// the smallest window, 800 x 600, with the window's fonts, from the one frame the window draws
// when the result arrives; a later list of longer names gets wider columns at once.
TEST_F(Panel, DiscoverAtRowsShowNameAddressAndAWholeConnectButtonAt800By600) {
  window_size = ImVec2(800, 600);
  window.panel.fonts = &ui.fonts();
  devices::CatRadioEntry rig;
  rig.name = "IC-7300";
  rig.port = "/dev/ttyUSB0";
  registry.replace({rig}, {}, {}, {});
  log->reply = {found_radio(7)};
  window.settings.custom_ip = "127.0.0.7";
  ui.layout(drawer());
  ASSERT_TRUE(click("Discover at IP"));
  frame::DiscoveryState& d = window.discovery;
  ASSERT_TRUE(d.result_rx);
  auto got = d.result_rx->recv_for(60s);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->rows.size(), 2u);
  // The result is put into the state by hand so that exactly one frame lies between its arrival
  // and the check. Column widths that settle a frame later would fail.
  d.devices = std::move(got->rows);
  d.discovery_running = false;
  d.result_rx.reset();
  frames();
  expect_whole_rows(ui, 2, window_size.x);
  EXPECT_NE(ui.find("IC-7300 (CAT) \u2014 attached to this computer"), nullptr);
  EXPECT_NE(ui.find("Hermes (Protocol 1) \u2014 127.0.0.7:1024 [FW 32, local]"), nullptr);

  // Both the board name and the address are longer than those of the rows already shown, so widths
  // kept from the previous frame would cut this label.
  protocol::DiscoveredDevice far = found_radio(8);
  far.addr = protocol::SocketAddr::v4(192, 168, 100, 200, 1024);
  far.board = protocol::HpsdrBoard::HermesLite;
  d.devices.push_back(protocol::GenericDevice::from_discovered(far));
  frames();
  expect_whole_rows(ui, 3, window_size.x);
}

// Connect on a listed radio hands that radio to the window's connect, once, and starts no
// discovery.
TEST_F(Panel, ConnectOnARowAsksTheWindowForThatRadio) {
  window.discovery.devices = {protocol::GenericDevice::from_discovered(found_radio(2)),
                              protocol::GenericDevice::from_discovered(found_radio(3))};
  ui.layout(drawer());
  std::vector<ui::testing::ObservedItem> connects;
  // All the buttons share one label, so a search by label cannot pick a row. They are collected in
  // the order drawn, which makes connects[1] the second row, 127.0.0.3.
  for (const auto& item : ui.items())
    if (item.label == "Connect") connects.push_back(item);
  ASSERT_EQ(connects.size(), 2u);
  // Pointing, pressing and releasing get frames of their own, because ImGui reports a button as
  // clicked when the mouse is released over the item it was pressed on.
  ui.mouse_move(connects[1].center());
  frames();
  ui.mouse_button(0, true);
  frames();
  ui.mouse_button(0, false);
  frames(2);
  ASSERT_EQ(window.connects.size(), 1u);
  EXPECT_EQ(window.connects[0].addr, "127.0.0.3:1024");
  EXPECT_FALSE(window.discovery.discovery_running);
  EXPECT_EQ(log->calls(), 0u);
}

TEST(DiscoveryRequest, TheRowsRequestBeatsTheGrids) {
  const protocol::GenericDevice radio = protocol::GenericDevice::from_discovered(found_radio(4));
  // The first argument is the row's request and the second the grid's. With both present the row's
  // wins and the grid's Connect is dropped.
  auto only_discover = choose_discovery_request(discovery_action::Discover{}, discovery_action::Connect{radio, false});
  EXPECT_TRUE(std::holds_alternative<discovery_action::Discover>(only_discover));
  // std::monostate stands for no request, so here the grid's request passes through with its
  // device unchanged.
  auto grid = choose_discovery_request(std::monostate{}, discovery_action::Connect{radio, false});
  ASSERT_TRUE(std::holds_alternative<discovery_action::Connect>(grid));
  EXPECT_EQ(std::get<discovery_action::Connect>(grid).device.addr, "127.0.0.4:1024");
}

// ---- a real discovery at an address: the emulator on 127.0.0.N ----

TEST(LocalDiscovery, AtAnAddressFindsTheEmulatorThere) {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  runtime::TaskHandle<void> emulator;
  protocol::SocketAddr where;
  // The address may already be in use by another test on this host, so a new random host number is
  // tried after a failed bind, up to 20 times.
  for (int attempt = 0; attempt < 20 && !emulator.valid(); ++attempt) {
    auto b = emu::bind_emulator_socket(protocol::SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
    if (!b.ok()) continue;
    where = b->address;
    emu::EmulatorIdentity id;
    id.mac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x77};
    emulator = rt.handle().spawn(emu::run_emulator_task(std::move(b).value(), id, nullptr, nullptr));
  }
  ASSERT_TRUE(emulator.valid());

  auto [tx, rx] = runtime::oneshot<ScanResult>();
  LocalDiscoveryServices services;
  // Only the interface search is replaced. at_address keeps its default, so the probe goes over
  // real UDP to the emulator's loopback address.
  services.on_interfaces = [](std::optional<std::vector<protocol::InterfaceEntry>>, runtime::Duration) -> runtime::Task<Found> {
    ADD_FAILURE() << "a discovery at an address must not search the interfaces";
    // ADD_FAILURE does not leave the function and a task must still be returned, so this gives a
    // harmless one with no waiting time.
    return protocol::targeted_discovery(protocol::SocketAddr::v4(127, 0, 0, 1, 1024), 0ms);
  };
  const Ipv4Octets target{where.ip[0], where.ip[1], where.ip[2], where.ip[3]};
  rt.handle().spawn(run_discovery(services, std::move(tx), {}, target, std::nullopt, ui::RepaintHandle{}));
  auto got = rx.recv_for(60s);
  ASSERT_TRUE(got.ok());
  const ScanRows* rows = &got->rows;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].addr, where.to_string());
  EXPECT_EQ((*rows)[0].mac, "02:10:20:30:40:77");
  EXPECT_EQ((*rows)[0].source, protocol::GenericDevice::Source::Local);
  // The emulator task would otherwise go on serving. It is aborted and then waited for, so that it
  // has ended before the runtime above is destroyed.
  emulator.abort();
  (void)emulator.join_for(30s);
}

// ---- wipe and progress ----

TEST_F(Panel, WipeNeedsItsConfirmation) {
  // A real settings file is written first, so that its presence or absence on disk shows whether
  // the wipe took place.
  PersistedRoot root;
  root.global.custom_ip = "10.0.0.9";
  window.write_settings(root);
  ui.layout(drawer());
  ASSERT_TRUE(click("Wipe all settings"));
  frames();
  EXPECT_TRUE(std::filesystem::exists(window.settings_file()));
  EXPECT_NE(ui.find("Wipe all radios + global settings?"), nullptr);
  // The part after ## is an ImGui ID that is not shown. It keeps this button apart from the plain
  // "Cancel" of the progress row.
  ASSERT_TRUE(click("Cancel##wipe"));
  frames();
  EXPECT_TRUE(std::filesystem::exists(window.settings_file()));
  EXPECT_NE(ui.find("Wipe all settings"), nullptr);

  log::CaptureSink cap("info");
  ASSERT_TRUE(click("Wipe all settings"));
  frames();
  // The file is gone when the click returns; the wipe does not wait for a further frame.
  ASSERT_TRUE(click("Confirm wipe"));
  EXPECT_FALSE(std::filesystem::exists(window.settings_file()));
  EXPECT_TRUE(cap.contains("Wiping all settings (file + in-memory state)"));
  EXPECT_FALSE(window.panel.confirm_wipe);
}

TEST_F(Panel, CancelWithNoSessionStillDisconnectsAndClearsTheStatus) {
  ui.layout(drawer());
  EXPECT_EQ(ui.find("Cancel"), nullptr);
  window.session.connecting = true;
  window.session.status_text = "Failed to create radio: nope";
  {
    // The phase is shared state with a lock of its own, so the test takes that lock to write it,
    // although no session is running here. The value 3 is what the row then shows as
    // "Negotiating…".
    std::lock_guard lock(window.session.phase->lock);
    window.session.phase->value = 3;
  }
  frames();
  EXPECT_NE(ui.find("Negotiating…"), nullptr);
  ASSERT_TRUE(click("Cancel"));
  EXPECT_FALSE(window.session.connecting);
  EXPECT_FALSE(window.session.status_text);
  // The cancel is remembered as the operator's own wish, besides clearing the connecting flag, the
  // status text and the phase.
  EXPECT_TRUE(window.session.pending_connect.operator_disconnected);
  EXPECT_EQ(window.session.phase->value, kSessionPhaseIdle);
  frames();
  EXPECT_EQ(ui.find("Cancel"), nullptr);

  // A remembered reconnect target shows the row too, but never while connected.
  window.session.pending_connect.set(types::remote_target::Direct{"p", "a"});
  frames();
  EXPECT_NE(ui.find("Cancel"), nullptr);
  // The reconnect target is still set at this point, so it is the connected flag alone that hides
  // the row.
  connected = true;
  frames();
  EXPECT_EQ(ui.find("Cancel"), nullptr);
}

TEST(SessionStages, Texts) {
  EXPECT_EQ(session_stage_text(0), "Contacting hub…");
  EXPECT_EQ(session_stage_text(2), "Gathering connection candidates…");
  EXPECT_EQ(session_stage_text(6), "Connecting…");
  // A value beyond the known stages falls back to the same text as stage 6, so an unexpected phase
  // still shows something sensible.
  EXPECT_EQ(session_stage_text(200), "Connecting…");
}

// ---- the built-in emulator ----

TEST_F(Panel, AFailedBindLeavesTheSwitchOff) {
  log::CaptureSink cap("error");
  // The failure is injected in place of the system call, so the test does not depend on which
  // addresses the host can bind. The check inside also holds the panel to loopback addresses.
  window.panel.emulator_socket.bind = [](const protocol::SocketAddr& a) -> Result<int, std::string> {
    EXPECT_TRUE(a.is_loopback());
    return Err(std::string("Cannot assign requested address"));
  };
  ui.layout(drawer());
  ASSERT_TRUE(click("Emulator (Off)"));
  EXPECT_TRUE(cap.contains("Failed to bind emulator socket: Cannot assign requested address"));
  EXPECT_FALSE(window.panel.emulator_task);
  EXPECT_TRUE(window.connects.empty()) << "no connection asked for";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(window.session.connection));
  frames();
  EXPECT_NE(ui.find("Emulator (Off)"), nullptr);

  // The later steps close the socket they were given.
  window.panel.emulator_socket = EmulatorSocketOps::system();
  // Only this step is made to fail. The system's own bind is back in place, so the panel gets a
  // real socket and reaches the step after it.
  window.panel.emulator_socket.set_non_blocking = [](int) -> Result<void, std::string> {
    return Err(std::string("Bad file descriptor"));
  };
  ASSERT_TRUE(click("Emulator (Off)"));
  EXPECT_TRUE(cap.contains("Failed to set emulator socket non-blocking: Bad file descriptor"));
  EXPECT_FALSE(window.panel.emulator_task);
}

// ---- row and grid on their own ----

class RowAndGrid : public ::testing::Test {
 protected:
  // Draws the row and the grid directly, without the panel that would act on their requests, so
  // the tests see the requests themselves.
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 600));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    DiscoveryAction r = discovery_row(running, text);
    // A click spans several frames and the frames after it return no request. Keeping just the
    // real ones stops a later empty answer from erasing the one under test.
    if (!std::holds_alternative<std::monostate>(r)) row = std::move(r);
    // The cursor's height before and after the grid gives the space the grid took up in the
    // layout.
    top_y = ImGui::GetCursorScreenPos().y;
    DiscoveryAction g = discovery_grid(devices, false);
    if (!std::holds_alternative<std::monostate>(g)) grid = std::move(g);
    bottom_y = ImGui::GetCursorScreenPos().y;
    ImGui::End();
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }

  HeadlessUi ui;
  bool running = false;
  std::string text;
  std::vector<protocol::GenericDevice> devices;
  DiscoveryAction row, grid;
  float top_y = 0, bottom_y = 0;
};

TEST_F(RowAndGrid, DiscoverAtNeedsAnUntrimmedText) {
  ui.layout(drawer());
  EXPECT_TRUE(ui.find("Discover")->enabled);
  EXPECT_FALSE(ui.find("Discover at IP")->enabled);
  // A single space is enough to enable the button, and the request carries it as typed. Trimming
  // and checking are left to whoever handles the request.
  text = " ";
  ui.frame(drawer());
  EXPECT_TRUE(ui.find("Discover at IP")->enabled);
  ASSERT_TRUE(ui.click("Discover at IP", drawer()));
  ASSERT_TRUE(std::holds_alternative<discovery_action::DiscoverAt>(row));
  EXPECT_EQ(std::get<discovery_action::DiscoverAt>(row).text, " ");
}

TEST_F(RowAndGrid, WhileRunningTheButtonsAreGreyButEnterStillAsks) {
  running = true;
  ui.layout(drawer());
  EXPECT_FALSE(ui.find("Discover")->enabled);
  EXPECT_FALSE(ui.find("Discover at IP")->enabled);
  EXPECT_NE(ui.find("Searching..."), nullptr);
  // The address field has no visible label, so it is found by its hidden ID. The click gives it
  // the keyboard focus that the typing needs.
  ASSERT_TRUE(ui.click("##discover_ip", drawer()));
  ui.type("10.1.2.3");
  ui.frame(drawer());
  // Typing by itself asks for nothing; the request comes with the Enter key below.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row));
  ui.key(GLFW_KEY_ENTER, true);
  ui.frame(drawer());
  ui.key(GLFW_KEY_ENTER, false);
  ui.frame(drawer());
  // The row reports Enter even while a discovery runs, so a caller that must not start a second
  // one has to check that itself.
  ASSERT_TRUE(std::holds_alternative<discovery_action::DiscoverAt>(row));
  EXPECT_EQ(std::get<discovery_action::DiscoverAt>(row).text, "10.1.2.3");
}

TEST_F(RowAndGrid, NoGridWithoutRowsAndTwentyScrollInside180Points) {
  ui.layout(drawer());
  EXPECT_EQ(ui.find("Connect"), nullptr);
  // Exact equality is right for these floats: an empty list must not move the cursor at all.
  EXPECT_EQ(bottom_y, top_y) << "no space and no scroll area for an empty list";
  for (std::uint8_t i = 0; i < 20; ++i) devices.push_back(protocol::GenericDevice::from_discovered(found_radio(i + 1)));
  ui.layout(drawer());
  EXPECT_NE(ui.find("Connect"), nullptr);
  EXPECT_NE(ui.find("Hermes (Protocol 1) — 127.0.0.1:1024 [FW 32, local]"), nullptr);
  EXPECT_GT(bottom_y - top_y, 100.0f);
  // The limit is 4 points of space, 180 of scroll area, two item spacings and 1 for rounding. With
  // an ItemSpacing.y of 4 that makes 193 points, however many rows there are.
  EXPECT_LE(bottom_y - top_y, 4.0f + 180.0f + 2 * ImGui::GetStyle().ItemSpacing.y + 1.0f);
}

TEST_F(RowAndGrid, ConnectOnTheThirdRowHandsOverACopyOfIt) {
  for (std::uint8_t i = 0; i < 5; ++i) devices.push_back(protocol::GenericDevice::from_discovered(found_radio(i + 1)));
  ui.layout(drawer());
  std::vector<ui::testing::ObservedItem> connects;
  for (const auto& item : ui.items())
    if (item.label == "Connect") connects.push_back(item);
  // At least three and not exactly five, since rows scrolled out of the area need not be drawn.
  ASSERT_GE(connects.size(), 3u);
  ui.mouse_move(connects[2].center());
  ui.frame(drawer());
  ui.mouse_button(0, true);
  ui.frame(drawer());
  ui.mouse_button(0, false);
  ui.frame(drawer());
  devices.clear();  // a later change of the list does not reach the request
  ASSERT_TRUE(std::holds_alternative<discovery_action::Connect>(grid));
  const auto& c = std::get<discovery_action::Connect>(grid);
  EXPECT_EQ(c.device.addr, "127.0.0.3:1024");
  EXPECT_FALSE(c.server_dsp);
}

}  // namespace
}  // namespace tamrix::gui
