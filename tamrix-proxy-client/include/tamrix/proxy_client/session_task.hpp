#pragma once
// The one reader of a remote session's incoming messages: round trip from "pong:" lines, every
// media frame decoded by its first byte and handed to the event, spectrum or audio queues.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "tamrix/base/variant.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/proxy_protocol/media.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"

namespace tamrix::proxy_client {

inline constexpr std::string_view kSessionTarget = "tamrix_proxy_client::session";
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::size_t kSpectrumCapacity = 64;
inline constexpr std::size_t kAudioCapacity = 512;

namespace proxy_event {
// The decoded frames a session passes on, under the names its events go by.
using proxy_protocol::frame_event::RxMeter;
using proxy_protocol::frame_event::TxMeters;
using proxy_protocol::frame_event::DspLoad;
using proxy_protocol::frame_event::Ptt;
using proxy_protocol::frame_event::TuneState;
using proxy_protocol::frame_event::StateReport12;
using proxy_protocol::frame_event::ModeCapabilities;
using proxy_protocol::frame_event::StateReport16;
using proxy_protocol::frame_event::StateReport17;
using proxy_protocol::frame_event::StateReport15;
using proxy_protocol::frame_event::SquelchLevel;
using proxy_protocol::frame_event::StateReport14;
using proxy_protocol::frame_event::SwrTrip;
using proxy_protocol::frame_event::TxLoopStatus;
using proxy_protocol::frame_event::RxFrequency;
using proxy_protocol::frame_event::RxMode;
using proxy_protocol::frame_event::RxFilter;
using proxy_protocol::frame_event::ProxyFlag;
using proxy_protocol::frame_event::VfoBlock;
using proxy_protocol::frame_event::RxState;
using proxy_protocol::frame_event::TxState;
using proxy_protocol::frame_event::CompactSpectrum;
using proxy_protocol::frame_event::SecondSpectrum;
// The last event of a session whose link is gone.
struct LinkLost {
  friend bool operator==(const LinkLost&, const LinkLost&) = default;
};
using Closed = LinkLost;
}  // namespace proxy_event

// Every link event, then the end of the session.
using ProxyEvent = variant_cat_t<proxy_protocol::LinkEvent, std::variant<proxy_event::LinkLost>>;

using AudioBlock = std::vector<float>;

// The highest pong number seen so far, and a doorbell rung on each pong: what a wait for the
// proxy's answer to one ping watches.
struct PongsSeen {
  std::atomic<std::uint64_t> highest{0};
  runtime::Sender<std::uint8_t> bell;  // bounded(1): a full bell already rings
};

struct SessionSinks {
  runtime::Sender<ProxyEvent> events;            // awaited send
  runtime::Sender<spectrum::SpectrumFrame> spectrum;  // offered, dropped when full
  runtime::Sender<AudioBlock> audio;             // offered
  runtime::Sender<AudioBlock> audio_second;      // offered
  std::chrono::steady_clock::time_point session_start;
  std::shared_ptr<std::atomic<std::uint32_t>> rtt_ms;
  // A proxy that answers no ping for this long counts as lost: the peer connection's states
  // do not report a far side that died or froze. Zero: no limit.
  std::chrono::milliseconds pong_silence_limit{15000};
  std::shared_ptr<PongsSeen> pongs;  // null: not watched
};

// The event a decoded frame becomes; none for audio, the main spectrum and undecodable frames.
std::optional<ProxyEvent> to_proxy_event(proxy_protocol::FrameEvent&& ev);

// Runs until the incoming queue closes (or the proxy falls silent), then sends one LinkLost.
runtime::Task<void> session_task(runtime::Receiver<IncomingMessage> incoming, SessionSinks sinks);

}  // namespace tamrix::proxy_client
