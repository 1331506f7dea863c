#pragma once
// The runtime-owner thread: it builds the runtime, hands a handle back, and keeps the runtime
// alive until `stop_runtime` (the thread itself is never joined).
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::runtime {

inline constexpr const char* kRuntimeOwnerThreadName = "runtime-owner";

// Body of the owner thread. Sends one handle into `handles` (a gone receiver is fine) and then
// blocks for good. A runtime that cannot be built is fatal; nothing is sent then.
[[noreturn]] void run_runtime_thread(Sender<RuntimeHandle> handles);

// What the application start-up does: spawns the detached owner thread and waits, without a
// limit, for its handle. Fatal when the thread cannot be spawned or no handle arrives.
RuntimeHandle start_runtime_thread();

// Ends every task and joins the runtime's threads; the owner thread stays parked. For the one
// who started the runtime, once nothing of it is needed any more (never from its own threads).
void stop_runtime(const RuntimeHandle& handle) noexcept;

}  // namespace tamrix::runtime
