#pragma once
// The console's side of one HPSDR protocol-1 radio: it starts the radio's IQ stream, sends the
// initial settings, and then runs one task that sends paced EP2 frames (command words and,
// while transmitting, transmit IQ), receives EP6 frames and applies commands.
#include <chrono>
#include <memory>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/protocol1_types.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::protocol {

inline constexpr std::size_t kRxIqQueue = 256;
inline constexpr std::size_t kStatusQueue = 64;
inline constexpr std::size_t kCommandQueue = 64;

struct Protocol1Timing {
  // The radio counts as lost after this long without a datagram.
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(10);
};

// What connect hands to the radio actor. Every queue closes when the link task ends.
struct LinkHandles {
  runtime::Receiver<std::vector<Iq>> rx_iq;  // receiver 0, one vector per EP6 subframe
  runtime::Receiver<Protocol1Status> status;
  TxIqProducer tx_iq;
  runtime::Sender<Protocol1Command> commands;
  runtime::TaskHandle<Result<void, ProtocolError>> task;
  SocketAddr local;  // where the client's socket is bound
};

class Protocol1Client {
 public:
  // Binds, starts the stream, sends the four initial command frames and starts the loop task
  // on the current runtime.
  static runtime::Task<Result<LinkHandles, ProtocolError>> connect(DiscoveredDevice radio, LinkSettings settings,
                                                                   Protocol1Timing timing = {});

  Protocol1Client(Protocol1Client&&) noexcept;
  Protocol1Client& operator=(Protocol1Client&&) noexcept;
  ~Protocol1Client();

  // A bounded queue of 256 for receiver `index`; a second call orphans the earlier one.
  runtime::Receiver<std::vector<Iq>> rx_iq_stream(std::size_t index);
  // Handed out once.
  Result<runtime::Receiver<Protocol1Status>, ProtocolError> status_stream();
  // The transmit ring's producer; a second call orphans the earlier ring.
  TxIqProducer tx_iq_sink();

  struct State;

 private:
  explicit Protocol1Client(std::unique_ptr<State> s);
  friend runtime::Task<Result<void, ProtocolError>> protocol1_client_loop(Protocol1Client client);
  std::unique_ptr<State> s_;
};

// The client's task: runs until Stop (ok), a send error (Io) or silence (ConnectionLost).
runtime::Task<Result<void, ProtocolError>> protocol1_client_loop(Protocol1Client client);

}  // namespace tamrix::protocol
