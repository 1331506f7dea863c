/*
 * Follows the desktop's light or dark preference through the settings portal on the D-Bus session
 * bus. A watcher owns one thread with its own GLib main context; the thread connects, subscribes
 * to changes, reads the current value once, then runs a loop that delivers later changes. The
 * result is published through the atomic current_, and settled_ tells when the first attempt is
 * over. Destroying the watcher stops the loop and joins the thread.
 */
#include "tamrix/ui/desktop_theme.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace tamrix::ui::theme {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// Limits how long an unanswered read holds the thread, and with it a destructor waiting to join.
constexpr int kReadTimeoutMs = 2000;

// The portal wraps the value in one variant (ReadOne, SettingChanged) or two (Read).
std::optional<std::uint32_t> unwrap_u32(GVariant* v) {
  // cur owns a reference at each step, so the caller's v keeps its own and the final unref
  // balances. Up to four wrappers are removed; anything that is then not a uint32 gives nullopt.
  GVariant* cur = g_variant_ref(v);
  for (int depth = 0; depth < 4 && g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return out;
}

}  // namespace

// Shared between the watcher and its thread. owner is a plain pointer, which holds because the
// watcher's destructor joins the thread before its members go away.
struct DesktopThemeWatcher::Impl {
  DesktopThemeWatcher* owner = nullptr;
  std::string address;
  std::function<void()> changed;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // A value that could not be unwrapped leaves the theme as it was. The exchange returns the
  // previous theme, so changed runs only when the theme differs, and it runs on the watcher's
  // thread.
  void store(std::optional<std::uint32_t> value, bool notify) {
    if (!value) return;
    const DesktopTheme t = desktop_theme_from_color_scheme(*value);
    const DesktopTheme before = owner->current_.exchange(t, std::memory_order_acq_rel);
    if (notify && before != t && changed) changed();
  }

  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    // The "&s" strings point into params and must not be freed, while "v" hands back a reference
    // that is released below.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
      static_cast<Impl*>(self)->store(unwrap_u32(value), true);
    g_variant_unref(value);
  }

  void run() {
    // GDBus delivers signals to the context that is thread-default when subscribing, so this must
    // come before the subscription.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      // settled_ says the first attempt has ended, not that a theme was found. Without a bus the
      // loop is not run and the thread simply ends, so the destructor's join still returns.
      owner->settled_.store(true, std::memory_order_release);
      g_main_context_pop_thread_default(context);
      return;
    }
    // Subscribed before the read, so a change between the two is not lost.
    const guint sub = g_dbus_connection_signal_subscribe(bus, kPortalName, kSettings, "SettingChanged", kPortalPath,
                                                         kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed,
                                                         this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kSettings, "Read",
                                                  g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kReadTimeoutMs, nullptr, &error);
    if (reply) {
      GVariant* v = g_variant_get_child_value(reply, 0);
      store(unwrap_u32(v), true);
      g_variant_unref(v);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    owner->settled_.store(true, std::memory_order_release);
    // A change signalled during the read waits in the context until the loop runs, so it is stored
    // after the value that was read.
    g_main_loop_run(loop);
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  }
};

DesktopTheme desktop_theme_from_color_scheme(std::uint32_t value) noexcept {
  if (value == 1) return DesktopTheme::Dark;
  if (value == 2) return DesktopTheme::Light;
  return DesktopTheme::Unknown;
}

// The environment's address wins. The fallback is used only if the runtime directory holds a real
// socket named bus; nullopt means no session bus was found.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    const std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

std::unique_ptr<DesktopThemeWatcher> DesktopThemeWatcher::start(const std::string& address,
                                                                std::function<void()> changed) {
  std::unique_ptr<DesktopThemeWatcher> w(new DesktopThemeWatcher());
  w->impl_ = std::make_unique<Impl>();
  Impl& impl = *w->impl_;
  impl.owner = w.get();
  impl.address = address;
  impl.changed = std::move(changed);
  impl.context = g_main_context_new();
  impl.loop = g_main_loop_new(impl.context, FALSE);
  // The fields above must be set before this, since the thread reads them without a lock.
  // Capturing by reference works because Impl lives on the heap and stays put when w is returned.
  impl.thread = std::thread([&impl] { impl.run(); });
  return w;
}

DesktopThemeWatcher::~DesktopThemeWatcher() {
  if (!impl_) return;
  // The quit is a source of the loop's own context, so one attached before the loop runs is
  // dispatched when it starts.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // The thread uses the loop and context until run() returns, so they are released only after the
  // join. The changed callback must not destroy the watcher, because it runs on the very thread
  // being joined.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

}  // namespace tamrix::ui::theme
