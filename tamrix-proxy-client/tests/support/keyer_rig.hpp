#pragma once
// The local keyer of a remote radio on its own runtime, with the session's queues as a test or a
// benchmark makes them: CW events and commands out, keyer commands and paddle events in.
#include <utility>

#include "tamrix/base/check.hpp"
#include "tamrix/proxy_client/remote_keyer.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::proxy_client::testing {

struct KeyerRig {
  runtime::Runtime rt = [] {
    auto r = runtime::Runtime::create();
    TAMRIX_CHECK(r.ok(), "runtime");
    return std::move(r).value();
  }();
  std::pair<runtime::Sender<CwEvent>, runtime::Receiver<CwEvent>> cw = runtime::Channel<CwEvent>::bounded(kCwCapacity);
  std::pair<runtime::Sender<types::RadioCommand>, runtime::Receiver<types::RadioCommand>> commands =
      runtime::Channel<types::RadioCommand>::bounded(64);
  std::pair<runtime::Sender<LocalKeyerCommand>, runtime::Receiver<LocalKeyerCommand>> keyer_commands =
      runtime::Channel<LocalKeyerCommand>::unbounded();
  std::pair<runtime::Sender<PaddleEvent>, runtime::Receiver<PaddleEvent>> paddles =
      runtime::Channel<PaddleEvent>::unbounded();
  runtime::TaskHandle<void> task;

  explicit KeyerRig(KeyerConfig config) {
    LocalKeyerInputs in;
    in.config = std::move(config);
    in.sidetone = audio::Sidetone::create(600.0, 0.7f);
    in.cw_tx = cw.first;
    in.command_tx = commands.first;
    in.commands = std::move(keyer_commands.second);
    in.paddles = std::move(paddles.second);
    in.paddle_tx = paddles.first;
    task = rt.handle().spawn(local_keyer_task(std::move(in)));
  }
};

}  // namespace tamrix::proxy_client::testing
