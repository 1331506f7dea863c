/*
 * Stands in for the application's surroundings in tests: files, a rigctld service, local radios,
 * device lists and the settings on disk. AppHarness ties these together: services() hands its
 * doubles to the application while the test keeps the same objects, to switch failures on and to
 * inspect what was asked of them. The file system double delegates to the real one, and the radio
 * opener holds the far ends of its queues until take() moves them to the test. The free functions
 * build device and settings records, talk to a rigctld port and start an emulator on loopback.
 */
#include "app_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fake_udp.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::gui::testing {

namespace {
FileSystem& real() { return real_file_system(); }
}  // namespace

FileSystem::ReadResult CountingFs::read_file(const std::string& path) {
  ++reads;
  return real().read_file(path);
}
FileSystem::Status CountingFs::create_directories(const std::string& dir) { return real().create_directories(dir); }
// The count goes up before the disk_full check, so a refused write still shows in `writes` and
// touches().
FileSystem::Status CountingFs::write_private_file(const std::string& path, std::string_view bytes) {
  ++writes;
  if (disk_full) return Err{std::string("No space left on device (os error 28)")};
  return real().write_private_file(path, bytes);
}
// on_landed runs on the caller's thread before this returns, and only after a successful rename
// whose source ends in ".tmp". Other renames are just counted.
FileSystem::Status CountingFs::rename(const std::string& from, const std::string& to) {
  ++renames;
  Status r = real().rename(from, to);
  if (r && from.ends_with(".tmp") && on_landed) on_landed();
  return r;
}
FileSystem::Status CountingFs::rename_new(const std::string& from, const std::string& to, bool* taken) {
  ++renames;
  return real().rename_new(from, to, taken);
}
// Refusal spares ".tmp" files, so cleaning up temporaries still works while the settings file
// stays put. A refused call leaves *not_found untouched, and removals are not part of touches().
FileSystem::Status CountingFs::remove(const std::string& path, bool* not_found) {
  if (remove_refused && !path.ends_with(".tmp")) return Err{std::string("Permission denied (os error 13)")};
  return real().remove(path, not_found);
}
bool CountingFs::exists(const std::string& path) { return real().exists(path); }
void CountingFs::sync_directory(const std::string& dir) { real().sync_directory(dir); }
std::int64_t CountingFs::now_seconds() { return real().now_seconds(); }

namespace {
// Has no way to return, so a join that reports Aborted proves somebody stopped the task.
runtime::Task<void> idle_until_aborted() {
  const runtime::Duration hour = std::chrono::hours(1);
  for (;;) co_await runtime::sleep_for(hour);
}
runtime::Task<void> finished_radio_task() { co_return; }
}  // namespace

Result<RigctlServerHandle, rigctl::ListenError> FakeRigctl::start(const runtime::RuntimeHandle& rt,
                                                          runtime::Sender<types::RadioCommand>,
                                                          std::shared_ptr<rigctl::SharedSnapshot>,
                                                          const RigctlListen& listen) {
  // Recorded before the refusal check, so refused starts are listed too. After one refused and one
  // accepted start, starts has two entries but handles has one: handles[0] then belongs to
  // starts[1].
  starts.push_back({listen.port, listen.address});
  if (refuse) return Err(rigctl::ListenError::other(*refuse));
  handles.push_back(rt.spawn(idle_until_aborted()));
  RigctlServerHandle h;
  h.task = handles.back();
  h.bound = fmt::format("{}:{}", listen.address, listen.port);
  return h;
}

// Takes an index into `handles`, not `starts`, and blocks up to 30 s for that task to end. An
// index with no task gives false at once.
bool FakeRigctl::aborted(std::size_t i) const {
  if (i >= handles.size()) return false;
  runtime::TaskHandle<void> h = handles[i];
  auto r = h.join_for(std::chrono::seconds(30));
  return !r && r.error() == runtime::JoinError::Aborted;
}

// The session gets one end of each queue in the handle; the test gets the command receiver, the
// event sender and the same safety lane. The spectrum senders are locals of this coroutine and go
// away with it, so no frame is sent on those three queues.
runtime::Task<Result<LocalRadioHandle, std::string>> FakeOpener::open(LocalRadioKind kind, std::size_t index,
                                                                      std::vector<devices::AudioTap>) {
  auto [cmd_tx, cmd_rx] = runtime::Channel<types::RadioCommand>::bounded(256);
  auto [ev_tx, ev_rx] = runtime::Channel<radio::RadioEvent>::bounded(256);
  auto [rx_tx, rx_rx] = runtime::Channel<SpectrumFrame>::bounded(64);
  auto [tx_tx, tx_rx] = runtime::Channel<SpectrumFrame>::bounded(64);
  auto [mon_tx, mon_rx] = runtime::Channel<SpectrumFrame>::bounded(64);
  auto lane = std::make_shared<radio::SafetyLane>();
  LocalRadioHandle h;
  h.text = fmt::format("fake radio {}.{}", static_cast<int>(kind), index);
  h.radio_tx = RadioTx{cmd_tx, lane};
  h.events = std::move(ev_rx);
  h.rx_spectrum = std::move(rx_rx);
  h.tx_spectrum = std::move(tx_rx);
  h.monitor_spectrum = std::move(mon_rx);
  {
    std::lock_guard lock(m_);
    h.rx_only_bands = rx_only_bands;
  }
  // Gives the handle a task that finishes at once, so joining it does not hold up a session's
  // teardown.
  if (auto rt = runtime::RuntimeHandle::current()) h.task = rt->spawn(finished_radio_task());
  {
    std::lock_guard lock(m_);
    // Stored only once the handle is filled in, but before co_return: a test woken by
    // wait_opened() may run before the session has received its handle.
    radios_.push_back(FakeLocalRadio{kind, index, std::move(cmd_rx), lane, std::move(ev_tx)});
  }
  cv_.notify_all();
  co_return h;
}

// Tests for size above n, so n = 0 needs one radio. Slots are not erased by take(), so a radio
// opened earlier, even one already taken, satisfies the wait at once.
bool FakeOpener::wait_opened(std::size_t n, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return radios_.size() > n; });
}

// Call it once per index, after wait_opened(n) returned true: at() throws for a radio not yet
// opened. Emptying the slot instead of erasing it keeps the later indexes valid.
FakeLocalRadio FakeOpener::take(std::size_t n) {
  std::lock_guard lock(m_);
  FakeLocalRadio r = std::move(*radios_.at(n));
  radios_.at(n).reset();
  return r;
}

AppHarness::AppHarness() : rt(runtime::Runtime::create().value()) {
  // mkdtemp writes the chosen name over the X's, so the template has to be a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-app-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  ctx = ImGui::CreateContext();
}

// The application must be gone by now, since it uses the context, the runtime and `fs`. The
// runtime stops before the folder is deleted, so its tasks do not write into a vanishing folder;
// the error_code overload keeps remove_all from throwing out of a destructor.
AppHarness::~AppHarness() {
  ImGui::DestroyContext(ctx);
  rt.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

AppServices AppHarness::services() {
  AppServices s;
  s.start_runtime = [h = rt.handle()] { return h; };
  s.settings_path = settings_file().string();
  s.recordings_folder = recordings().string();
  // A plain pointer into the harness, so the harness must outlive any application built from these
  // services.
  s.file_system = &fs;
  s.output_devices = [] {
    return std::vector<audio::AudioDeviceInfo>{{"Speakers", {48000}, 2, true}, {"USB Audio", {48000}, 2, false}};
  };
  s.input_devices = [] { return std::vector<audio::AudioDeviceInfo>{{"USB Audio", {48000}, 1, false}}; };
  s.serial_ports = [] { return std::vector<std::string>{"/dev/ttyUSB0"}; };
  // Captures a copy: change midi_ports before calling services(), as later changes are not seen.
  s.midi_inputs = [ports = midi_ports] { return ports; };
  s.build_registry = [](const types::RadioSet&) { return std::vector<std::string>{}; };
  s.rigctl = rigctl;
  s.local_opener = opener;
  // Tests that reach a proxy install their own; nothing here leaves the machine.
  s.remote = unavailable_remote_service();
  return s;
}

std::unique_ptr<App> AppHarness::make() { return make(services()); }

std::unique_ptr<App> AppHarness::make(AppServices s) {
  AppCreation c{ctx, ui::RepaintHandle{}, gpu, "test adapter"};
  return create_app(std::move(c), std::move(s));
}

void AppHarness::write_settings(const PersistedRoot& root) { write_text(serialize(root)); }

// Writes the bytes as given, so a test can also plant malformed settings. It bypasses `fs`,
// leaving the counters alone, as on_disk() does.
void AppHarness::write_text(const std::string& text) {
  std::filesystem::create_directories(settings_file().parent_path());
  std::ofstream(settings_file(), std::ios::binary) << text;
}

PersistedRoot AppHarness::on_disk() {
  std::ifstream in(settings_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = parse_root(text);
  EXPECT_TRUE(r) << text;
  // A parse failure is recorded without stopping the test, which then carries on with default
  // settings.
  return r ? std::move(r).value() : PersistedRoot{};
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

protocol::GenericDevice attached_device(std::string addr, std::string name) {
  protocol::GenericDevice d;
  d.hw_type = std::move(name);
  d.protocol = "CAT";
  d.addr = std::move(addr);
  d.source = protocol::GenericDevice::Source::Attached;
  return d;
}

protocol::GenericDevice local_device_without_discovery(std::string addr, std::string mac) {
  protocol::GenericDevice d;
  d.hw_type = "HPSDR";
  d.addr = std::move(addr);
  d.mac = std::move(mac);
  d.source = protocol::GenericDevice::Source::Local;
  return d;
}

protocol::GenericDevice discovered_hermes_lite(protocol::SocketAddr addr, std::uint8_t mac_last) {
  protocol::DiscoveredDevice device;
  device.addr = addr;
  device.board = protocol::HpsdrBoard::HermesLite;
  // Shares its first five bytes with the MAC in start_loopback_emulator(), so equal mac_last
  // values name the same radio.
  device.mac = {0x02, 0x10, 0x20, 0x30, 0x40, mac_last};
  device.receivers = 1;
  device.protocol = protocol::HpsdrProtocol::Protocol1;
  return protocol::GenericDevice::from_discovered(device);
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick one; getsockname then reads the choice back in network
  // byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ask_rigctld(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // Limits each recv call, not the whole reply.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // would end the test process. The request goes out unchanged, so it must carry its own newline.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Reading single bytes stops exactly after the first newline. A close or timeout before that
    // returns whatever has arrived.
    for (char c = 0; c != '\n' && ::recv(fd, &c, 1, 0) == 1;) reply += c;
  }
  ::close(fd);
  return reply;
}

PersistedRoot rigctld_on_radio(std::string_view mac, std::uint16_t port, ProfileSettings record) {
  PersistedRoot root;
  // The same key must go into active_key and `radios`, otherwise the active radio would have no
  // record.
  const std::string key = radio_key(mac, "", std::nullopt);
  root.active_key = key;
  record.inner.rigctl_enabled = true;
  record.inner.rigctl_port = port;
  root.radios[key] = std::move(record);
  return root;
}

std::optional<LoopbackEmulator> start_loopback_emulator(runtime::RuntimeHandle rt, std::uint8_t mac_last,
                                                        std::shared_ptr<emu::SharedSignalSettings> signal) {
  if (!signal) signal = std::make_shared<emu::SharedSignalSettings>();
  // Each attempt draws a new 127.0.0.x host on the same port, so an address already in use costs
  // one try. After 20 failures the caller gets nullopt.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto b = emu::bind_emulator_socket(protocol::SocketAddr::v4(127, 0, 0, protocol::testing::random_host(), 1024));
    if (!b.ok()) continue;
    // Copied out first, because the bound socket is moved into the task below.
    const protocol::SocketAddr address = b->address;
    emu::EmulatorIdentity id;
    id.mac = {0x02, 0x10, 0x20, 0x30, 0x40, mac_last};
    return LoopbackEmulator{rt.spawn(emu::run_emulator_task(std::move(b).value(), id, signal, nullptr)), address};
  }
  return std::nullopt;
}

}  // namespace tamrix::gui::testing
