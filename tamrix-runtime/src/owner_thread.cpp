/*
 * Starts a detached thread that owns the runtime and passes its handle back over a channel, on
 * which the starter blocks. The owner thread then sleeps for good while the workers run the tasks;
 * stop_runtime shuts the runtime down through a handle without ending that thread.
 */
#include "tamrix/runtime/owner_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime_shared.hpp"
#include "tamrix/base/check.hpp"

namespace tamrix::runtime {

void run_runtime_thread(Sender<RuntimeHandle> handles) {
  auto created = Runtime::create();
  TAMRIX_CHECK(created.ok(), "could not create the asynchronous runtime");
  Runtime runtime = std::move(created).value();
  (void)handles.try_send(runtime.handle());  // a receiver that is gone only loses the handle
  // Drops this sender now, since the wait below never ends and would otherwise keep the channel
  // open.
  handles = Sender<RuntimeHandle>();
  // The workers run every task; this thread only keeps the runtime alive.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  for (;;) cv.wait(lock);
}

void stop_runtime(const RuntimeHandle& handle) noexcept {
  if (handle.valid()) handle.shared()->shutdown();
}

RuntimeHandle start_runtime_thread() {
  auto [tx, rx] = Channel<RuntimeHandle>::unbounded();
  bool spawned = false;
  try {
    std::thread t([tx = std::move(tx)]() mutable {
      detail::set_thread_name(kRuntimeOwnerThreadName);
      run_runtime_thread(std::move(tx));
    });
    t.detach();
    spawned = true;
  } catch (const std::system_error&) {
  }
  TAMRIX_CHECK(spawned, "could not spawn the runtime thread");
  auto handle = rx.blocking_recv();
  TAMRIX_CHECK(handle.has_value(), "could not obtain the runtime handle");
  return std::move(*handle);
}

}  // namespace tamrix::runtime
