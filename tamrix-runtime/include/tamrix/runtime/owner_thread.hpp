#pragma once
// The runtime-owner thread: it builds the runtime, hands a handle back, and keeps the runtime
// alive for the rest of the process (it is never joined and never stopped).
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

}  // namespace tamrix::runtime
