// The desktop's colour-scheme preference read from a stand-in portal on a private message bus
// (a dbus-daemon this test starts).
#include "tamrix/ui/desktop_theme.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>


// Checks DesktopThemeWatcher end to end against a real message bus instead of mocks. PrivateBus
// starts the daemon and yields its address, FakePortal connects to that address and serves the
// settings object from its own thread, and the watcher under test is given the same address. The
// test thread then changes the portal's value and polls, because the signal, the watcher's state
// and its callback all arrive asynchronously. The bus has to outlive both the portal and the
// watchers.
extern char** environ;

namespace tamrix::ui::theme {
namespace {

using namespace std::chrono_literals;

TEST(DesktopTheme, ThePortalsValues) {
  EXPECT_EQ(desktop_theme_from_color_scheme(0), DesktopTheme::Unknown);
  EXPECT_EQ(desktop_theme_from_color_scheme(1), DesktopTheme::Dark);
  EXPECT_EQ(desktop_theme_from_color_scheme(2), DesktopTheme::Light);
  // A number outside the known values must fall back to Unknown.
  EXPECT_EQ(desktop_theme_from_color_scheme(7), DesktopTheme::Unknown);
}

// A message bus of our own, ended by its process id.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char dir[] = "/tmp/tamrix-bus-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    // The socket sits in the fresh directory from mkdtemp, so runs in parallel don't collide.
    std::string listen = "--address=unix:path=" + dir_ + "/bus";
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), listen.data(), nullptr};
    // posix_spawnp returns an error number on failure. pid_ goes back to 0 then, so that the read
    // loop is skipped and the destructor has no process to signal or wait for.
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char buf[512];
    std::string line;
    // The address may come in pieces, so reading goes on until a newline. The parent's write end
    // is closed by now, so a daemon that exits without printing gives end of file here instead of
    // blocking for good.
    while (pid_ != 0 && line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Without a full line address_ stays empty, which is how callers see that the start failed.
    if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // rmdir removes only an empty directory, so the socket has to go first.
    if (!dir_.empty()) {
      ::unlink((dir_ + "/bus").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string dir_, address_;
};

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The portal's settings object, answering Read as the portal does (the value in two variants).
class FakePortal {
 public:
  FakePortal(const std::string& address, std::uint32_t scheme) : scheme_(scheme) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { run(address); });
    // Waits for at least five seconds at most tries, one millisecond each, until run() has set up
    // the connection.
    for (int i = 0; i < 5000 && !ready_; ++i) std::this_thread::sleep_for(1ms);
  }
  ~FakePortal() {
    // The quit is queued on the portal's context and runs inside its loop. run() holds that
    // context from its first line, so a quit sent just before the loop starts is not lost.
    g_main_context_invoke(context_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // ready_ is set even when the connection failed, so bus_ is tested as well.
  bool ready() const { return ready_ && bus_; }
  // The value is stored before the signal goes out, so a Read prompted by the signal gets the new
  // one. The flush sends the signal before returning.
  void change(std::uint32_t scheme, const char* key = "color-scheme") {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", key, g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // The & in the format borrows the strings from params, so they are not freed here.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound", "no such setting");
      return;
    }
    // The "(v)" format adds the second variant: scheme 2 is sent as a uint32 in a variant in a
    // variant, while SettingChanged carries just one.
    GVariant* inner = g_variant_new_variant(g_variant_new_uint32(static_cast<FakePortal*>(self)->scheme_));
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", inner));
  }
  void run(const std::string& address) {
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // must come before registering for on_call to run in this loop.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    if (bus_) {
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    // Stored after bus_, so a thread that sees true also sees the finished pointer.
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
  }

  // Written by the test thread in change() and read by the portal's thread in on_call.
  std::atomic<std::uint32_t> scheme_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

template <class F>
bool eventually(F&& done) {
  // The final call counts a condition that came true during the last sleep, so done() must bear
  // being called again.
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(DesktopTheme, ReadAtStartAndFollowedOnChange) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

  {  // A bus without a portal, and no bus at all, say nothing.
    auto w = DesktopThemeWatcher::start(bus.address());
    ASSERT_TRUE(eventually([&] { return w->settled(); }));
    EXPECT_EQ(w->current(), DesktopTheme::Unknown);
    auto none = DesktopThemeWatcher::start("unix:path=/nonexistent/tamrix-bus");
    ASSERT_TRUE(eventually([&] { return none->settled(); }));
    EXPECT_EQ(none->current(), DesktopTheme::Unknown);
  }

  FakePortal portal(bus.address(), 2);
  ASSERT_TRUE(portal.ready());
  // Declared before the watcher, whose callback refers to it, and so destroyed after it.
  std::atomic<int> changes{0};
  auto w = DesktopThemeWatcher::start(bus.address(), [&] { ++changes; });
  ASSERT_TRUE(eventually([&] { return w->settled(); }));
  EXPECT_EQ(w->current(), DesktopTheme::Light);

  portal.change(1);
  EXPECT_TRUE(eventually([&] { return w->current() == DesktopTheme::Dark; }));
  // Carries 2, the number for Light, so only the key tells it apart from a scheme change.
  portal.change(2, "accent-color");  // another setting of the namespace changes nothing
  portal.change(0);
  EXPECT_TRUE(eventually([&] { return w->current() == DesktopTheme::Unknown; }));
  // The watcher's thread publishes the theme before it calls back: wait for the call too.
  EXPECT_TRUE(eventually([&] { return changes.load() >= 3; })) << changes.load();
}

}  // namespace
}  // namespace tamrix::ui::theme
