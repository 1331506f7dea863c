#pragma once
// The queues from the window's own code back into the frame: commands the sink hands back to
// the window, and the sink's requests (recorder, voice messages). UI thread only.
#include <memory>

#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::gui {

struct RigctlRecord;
struct SessionRecord;

struct WindowQueues {
  runtime::Sender<types::RadioCommand> app_command_tx;
  runtime::Receiver<types::RadioCommand> app_command_rx;
  runtime::Sender<viewmodel::SinkRequest> sink_request_tx;
  runtime::Receiver<viewmodel::SinkRequest> sink_request_rx;

  // Both queues unbounded: the window's own code never waits on them.
  static WindowQueues open();
};

// The sink for one piece of window code, on the session as it stands now; it borrows both records.
std::unique_ptr<viewmodel::CommandSink> session_command_sink(SessionRecord& session, WindowQueues& queues);

// Takes the radio's command sender and the local audio record once a session hands them over.
void take_handovers(SessionRecord& session);

// The operator's Disconnect: the session's records cleared, Stop queued for the radio (it waits
// for room), a remote session closed.
void end_session(SessionRecord& session, RigctlRecord& rigctl, const runtime::RuntimeHandle& runtime);

}  // namespace tamrix::gui
