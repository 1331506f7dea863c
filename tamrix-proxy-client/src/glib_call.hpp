#pragma once
// Work handed to the process's GLib loop ("glib-main"): libsoup sessions and their connections
// belong to the thread that made them, so every call into them goes through here, and their
// callbacks, which run there too, answer the waiting task over a runtime queue.
#include <glib.h>

#include <utility>

namespace tamrix::proxy_client::detail {

// Runs `fn` on the GLib loop thread, always from the loop: g_main_context_invoke would run it
// on the caller's thread whenever the loop does not hold the context yet.
// `fn` may be move-only; it is destroyed on the loop after it ran.
template <class F>
void on_glib_loop(F fn) {
  auto* box = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<F*>(d))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer d) { delete static_cast<F*>(d); });
}

}  // namespace tamrix::proxy_client::detail
