#include "tamrix/proxy_client/webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/proxy_protocol/media.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::proxy_client {

namespace {

constexpr std::string_view kT = kTransportTarget;

template <class T>
struct GPtr {  // owns one GObject reference
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* adopted) : p(adopted) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) gst_object_unref(p);
  }
};

std::string take_error(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

// A promise whose reply is posted to a one-place queue: the waiting coroutine never blocks a worker.
struct PromiseBox {
  runtime::OneShotSender<bool> tx;
};
void on_promise(GstPromise*, gpointer data) {
  auto* box = static_cast<PromiseBox*>(data);
  (void)std::move(box->tx).send(true);
}
void free_box(gpointer data) { delete static_cast<PromiseBox*>(data); }

std::pair<GstPromise*, runtime::OneShotReceiver<bool>> async_promise() {
  auto [tx, rx] = runtime::oneshot<bool>();
  auto* box = new PromiseBox{std::move(tx)};
  return {gst_promise_new_with_change_func(on_promise, box, free_box), std::move(rx)};
}

}  // namespace

// Everything the callbacks share with the rest: the incoming queue's sending ends, the flag.
struct CallbackState {
  std::atomic<bool> pc_lost{false};
  std::mutex m;
  runtime::Sender<IncomingMessage> control_tx, media_tx;  // dropped on close: the queue closes
  runtime::Sender<bool> gathered_tx;
  // The length of the first piece of an over-long message being dropped, per channel; 0: none.
  std::size_t control_piece = 0, media_piece = 0;
};

// A TURN server as configured, resolved only when gathering starts.
struct TurnServer {
  std::string url, user, credential;
};

struct TransportImpl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* control = nullptr;
  GstWebRTCDataChannel* media = nullptr;
  guint bus_watch = 0;
  // Guards the four handles above: sends from several tasks meet the close on another thread.
  std::mutex handles_m;
  std::shared_ptr<CallbackState> cb = std::make_shared<CallbackState>();
  runtime::Receiver<IncomingMessage> incoming;
  TransportOptions options;
  std::optional<std::string> stun_url;
  std::vector<TurnServer> turn_servers;

  // What a close takes over; empty once the transport has been closed.
  struct Parts {
    GstElement* pipeline = nullptr;
    GstWebRTCDataChannel* control = nullptr;
    GstWebRTCDataChannel* media = nullptr;
    guint bus_watch = 0;
    std::shared_ptr<CallbackState> cb;
  };

  Parts take() {
    std::lock_guard lock(handles_m);
    Parts p{std::exchange(pipeline, nullptr), std::exchange(control, nullptr), std::exchange(media, nullptr),
            std::exchange(bus_watch, 0u), cb};
    webrtc = nullptr;
    return p;
  }

  // The channel with a reference of the caller's own, or null once closed.
  GstWebRTCDataChannel* channel_ref(bool media_channel) {
    std::lock_guard lock(handles_m);
    GstWebRTCDataChannel* ch = media_channel ? media : control;
    if (ch) g_object_ref(ch);
    return ch;
  }

  // The transport reads as closed at once; the slow rest (the far side's stream reset, then
  // stopping webrtcbin, which joins its threads) runs on the runtime's blocking pool when there
  // is one, so no worker waits for it, and right here otherwise.
  void close_now() {
    Parts p = take();
    if (!p.pipeline) return;
    if (auto rt = runtime::RuntimeHandle::current()) {
      rt->spawn_blocking([p] { finish_close(p); });
    } else {
      finish_close(p);
    }
  }

  ~TransportImpl() { close_now(); }

  static bool closing(GstWebRTCDataChannel* ch) {
    if (!ch) return false;
    GstWebRTCDataChannelState s{};
    g_object_get(ch, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  static std::uint64_t buffered(GstWebRTCDataChannel* ch) {
    guint64 n = 0;
    if (ch) g_object_get(ch, "buffered-amount", &n, nullptr);
    return n;
  }
  // A far side that stopped taking data (frozen, or gone without a word) leaves the SCTP
  // encoder waiting for window space with its pad's stream lock held; stopping the pipeline
  // would wait on that lock until the association gives up, minutes later. A flush ends the
  // wait: whatever is still queued would be dropped by the stop anyway.
  static void flush_sctp_sends(GstElement* pipeline) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue v = G_VALUE_INIT;
    for (bool more = true; more;) {
      switch (gst_iterator_next(it, &v)) {
        case GST_ITERATOR_OK: {
          auto* e = GST_ELEMENT(g_value_get_object(&v));
          GstElementFactory* f = gst_element_get_factory(e);
          if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "sctpenc")
            gst_element_foreach_sink_pad(
                e, [](GstElement*, GstPad* pad, gpointer) -> gboolean {
                  gst_pad_send_event(pad, gst_event_new_flush_start());
                  return TRUE;
                },
                nullptr);
          g_value_reset(&v);
          break;
        }
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: more = false; break;
      }
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }
  static void finish_close(const Parts& p) {
    // Closing drops what the channels still buffer: the last lines sent (a transmitter's
    // release among them) go out first.
    for (int i = 0; i < 50 && (buffered(p.control) > 0 || buffered(p.media) > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (p.control) gst_webrtc_data_channel_close(p.control);
    if (p.media) gst_webrtc_data_channel_close(p.media);
    // The far side learns of the close only from the stream reset, which needs the association
    // a moment longer; stopping webrtcbin at once would leave it believing the link is up.
    for (int i = 0; i < 100 && (closing(p.control) || closing(p.media)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flush_sctp_sends(p.pipeline);
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    if (p.bus_watch) g_source_remove(p.bus_watch);
    if (p.control) g_object_unref(p.control);
    if (p.media) g_object_unref(p.media);
    gst_object_unref(p.pipeline);
    std::lock_guard lock(p.cb->m);
    p.cb->control_tx = {};
    p.cb->media_tx = {};
  }
};

// ---- the process's one GLib loop ----

bool ensure_glib_loop() {
  static const bool ok = [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      TAMRIX_WARN(kT, "GStreamer unavailable: {}", take_error(err));
      return false;
    }
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) {
      TAMRIX_WARN(kT, "GStreamer has no webrtcbin element");
      return false;
    }
    gst_object_unref(f);
    std::thread([] {
      pthread_setname_np(pthread_self(), "glib-main");
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return true;
  }();
  return ok;
}

// ---- texts ----

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

std::string display(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Signaling: return fmt::format("signaling: {}", e.text);
    case TransportError::Kind::WebRtc: return fmt::format("webrtc: {}", e.text);
    case TransportError::Kind::DataChannelTimeout:
      return fmt::format("DataChannel did not open within {}", duration_text(e.waited));
    case TransportError::Kind::SendFailed: return fmt::format("send failed (channel closed?): {}", e.text);
    case TransportError::Kind::Hub: return fmt::format("hub signaling: {}", e.text);
  }
  return {};
}

std::string display(const SessionError& e) {
  if (const auto* t = std::get_if<TransportError>(&e)) return display(*t);
  return "channel closed";
}

// ---- SharedBytes ----

SharedBytes::SharedBytes(const SharedBytes& o) noexcept : b_(o.b_ ? g_bytes_ref(static_cast<GBytes*>(o.b_)) : nullptr) {}
SharedBytes& SharedBytes::operator=(const SharedBytes& o) noexcept {
  if (this != &o) {
    SharedBytes c(o);
    std::swap(b_, c.b_);
  }
  return *this;
}
SharedBytes& SharedBytes::operator=(SharedBytes&& o) noexcept {
  std::swap(b_, o.b_);
  return *this;
}
SharedBytes::~SharedBytes() {
  if (b_) g_bytes_unref(static_cast<GBytes*>(b_));
}
SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SharedBytes(g_bytes_new(bytes.data(), bytes.size()));
}
std::span<const std::uint8_t> SharedBytes::bytes() const noexcept {
  if (!b_) return {};
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(static_cast<GBytes*>(b_), &n));
  return {p, n};
}

// ---- URIs ----

std::string stun_uri(std::string_view url) {
  if (url.starts_with("stun:") && !url.starts_with("stun://")) return "stun://" + std::string(url.substr(5));
  return std::string(url);
}

std::string turn_uri(std::string_view url, std::string_view user, std::string_view credential, bool redacted) {
  std::string_view rest = url;
  std::string scheme = "turn";
  if (rest.starts_with("turns:")) {
    scheme = "turns";
    rest.remove_prefix(6);
  } else if (rest.starts_with("turn:")) {
    rest.remove_prefix(5);
  }
  if (rest.starts_with("//")) rest.remove_prefix(2);
  auto esc = [](std::string_view s) {
    gchar* e = g_uri_escape_string(std::string(s).c_str(), nullptr, FALSE);
    std::string out = e;
    g_free(e);
    return out;
  };
  const std::string cred = redacted ? std::string("***:***") : esc(user) + ":" + esc(credential);
  return fmt::format("{}://{}@{}", scheme, cred, rest);
}

// ---- server hosts ----

namespace {

// "stun:host:port", "stun://host:port", "turn:host:port?transport=udp": where the host is in it.
struct HostSpan {
  std::size_t at = 0, size = 0;
};
std::optional<HostSpan> host_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t at = colon + 1;
  if (url.substr(at).starts_with("//")) at += 2;
  std::size_t end = at;
  if (end < url.size() && url[end] == '[') {
    end = url.find(']', end);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    end = url.find_first_of(":?/", at);
    if (end == std::string_view::npos) end = url.size();
  }
  if (end == at) return std::nullopt;
  return HostSpan{at, end - at};
}

bool numeric_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string address_text(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// Every address of `host`, IPv4 ones first.
std::vector<sockaddr_storage> addresses_of(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::vector<sockaddr_storage> v4, v6;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0) return {};
  for (addrinfo* i = found; i; i = i->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ai_addr, std::min<std::size_t>(i->ai_addrlen, sizeof ss));
    (i->ai_family == AF_INET ? v4 : v6).push_back(ss);
  }
  freeaddrinfo(found);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace

std::optional<std::string> resolve_host(const std::string& host) {
  const auto all = addresses_of(host);
  if (all.empty()) return std::nullopt;
  return address_text(reinterpret_cast<const sockaddr*>(&all.front()));
}

std::optional<std::string> local_address_towards(const std::string& host) {
  for (sockaddr_storage ss : addresses_of(host)) {
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Any port: a datagram socket's connect only picks the route, nothing is sent.
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(9);
    else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(9);
    const socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
    ::close(fd);
    if (ok) return address_text(reinterpret_cast<const sockaddr*>(&local));
  }
  return std::nullopt;
}

std::string with_max_message_size(std::string sdp) {
  if (sdp.find("a=max-message-size:") != std::string::npos) return sdp;
  const auto port = sdp.find("a=sctp-port:");
  if (port == std::string::npos) return sdp;
  const auto eol = sdp.find('\n', port);
  const std::string line = fmt::format("a=max-message-size:{}\r\n", kMaxMessageBytes);
  if (eol == std::string::npos) return sdp + "\r\n" + line;
  sdp.insert(eol + 1, line);
  return sdp;
}

// ---- callbacks (on webrtcbin's own threads: copy and queue, never touch the runtime) ----

namespace {

// Holds back the stack's reading of the channel while the queue is full, as the queue's
// back-pressure demands; a closed queue drops the message silently.
void queue_blocking(CallbackState& st, bool media, IncomingMessage msg) {
  for (;;) {
    runtime::Sender<IncomingMessage> tx;
    {
      std::lock_guard lock(st.m);
      tx = media ? st.media_tx : st.control_tx;
    }
    if (!tx.valid()) return;
    auto r = tx.try_send(std::move(msg));
    if (r.ok()) return;
    auto e = std::move(r).error();
    if (e.closed()) return;
    msg = std::move(e.item);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The stack hands a message longer than its receive window over in pieces that look like
// messages of their own (66,000 bytes each here); decoding the rest of one would let a peer
// that ignores the announced limit slip a frame in. A message over the limit is the first
// piece; every following one of the same length, and the shorter last one, go with it.
bool refuse_piece(CallbackState& st, bool media, std::size_t n) {
  std::lock_guard lock(st.m);
  std::size_t& piece = media ? st.media_piece : st.control_piece;
  if (piece != 0) {
    if (n != piece) piece = 0;
    return true;
  }
  if (n <= kMaxMessageBytes) return false;
  piece = n;
  TAMRIX_WARN(kT, "a message over {} bytes on {} dropped whole", kMaxMessageBytes, media ? kMediaLabel : kControlLabel);
  return true;
}

void on_control_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
  if (refuse_piece(st, false, str ? std::strlen(str) : 0)) return;
  gchar* valid = g_utf8_make_valid(str ? str : "", -1);
  IncomingText t{valid};
  g_free(valid);
  queue_blocking(st, false, std::move(t));
}
void on_control_data(GstWebRTCDataChannel*, GBytes* b, gpointer) {
  TAMRIX_DEBUG(kT, "unexpected {} binary bytes on control channel", b ? g_bytes_get_size(b) : 0);
}
void on_media_data(GstWebRTCDataChannel*, GBytes* b, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
  if (refuse_piece(st, true, b ? g_bytes_get_size(b) : 0)) return;
  // An empty message goes on as one: the frame decoder refuses it as too short.
  queue_blocking(st, true, IncomingBinary{b ? SharedBytes(g_bytes_ref(b)) : SharedBytes::copy_of({})});
}
void on_media_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  // The stack reports an empty binary message as a missing string.
  if (!str || !*str) {
    auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
    if (refuse_piece(st, true, 0)) return;
    queue_blocking(st, true, IncomingBinary{SharedBytes::copy_of({})});
    return;
  }
  TAMRIX_DEBUG(kT, "unexpected text on media channel (ignored)");
}

const char* pc_state_name(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "Unspecified";
}

void log_pc_state(GstElement* w, GParamSpec*, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
  GstWebRTCPeerConnectionState s{};
  g_object_get(w, "connection-state", &s, nullptr);
  TAMRIX_DEBUG(kT, "PC state: {}", pc_state_name(s));
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || s == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      s == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    st.pc_lost.store(true);
}

void on_ice_state(GstElement* w, GParamSpec*, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
  GstWebRTCICEConnectionState s{};
  g_object_get(w, "ice-connection-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED || s == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED ||
      s == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
    st.pc_lost.store(true);
}

void on_gathering(GstElement* w, GParamSpec*, gpointer data) {
  auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
  GstWebRTCICEGatheringState s{};
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard lock(st.m);
  if (st.gathered_tx.valid()) (void)st.gathered_tx.try_send(true);
}

// The association's end shows first as an SCTP encoder error on the bus: the states never say it.
gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    auto& st = **static_cast<std::shared_ptr<CallbackState>*>(data);
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    TAMRIX_DEBUG(kT, "peer connection error from {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), take_error(e));
    st.pc_lost.store(true);
  }
  return TRUE;
}

void free_cb_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<CallbackState>*>(data); }

template <class F>
void connect_cb(gpointer obj, const char* sig, F f, const std::shared_ptr<CallbackState>& st) {
  g_signal_connect_data(obj, sig, G_CALLBACK(f), new std::shared_ptr<CallbackState>(st), free_cb_ref,
                        GConnectFlags{});
}

GstWebRTCDataChannel* create_channel(GstElement* w, std::string_view label, bool reliable) {
  GstStructure* opts = reliable ? gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr)
                                : gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE,
                                                    "max-retransmits", G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(w, "create-data-channel", std::string(label).c_str(), opts, &ch);
  gst_structure_free(opts);
  return ch;
}

void configure_ice(GstElement* w, const TransportOptions& o) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  if (!ice) return;
  for (const auto& a : o.local_addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
  }
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck")) {
    // UPnP would map ports on the network; keepalive checks are what notice a dead peer.
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  } else {
    TAMRIX_WARN(kT, "ICE agent without libnice settings: UPnP and keepalive checks left as they are");
  }
  if (agent) g_object_unref(agent);
  gst_object_unref(ice);
}

}  // namespace

// ---- operations ----

Result<Transport, TransportError> build_peer_connection(const std::vector<IceServerConfig>& ice_servers,
                                                        const TransportOptions& options) {
  if (!ensure_glib_loop()) return Err{TransportError::webrtc("webrtcbin is not available")};
  auto impl = std::make_shared<TransportImpl>();
  impl->options = options;
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) return Err{TransportError::webrtc("cannot create webrtcbin")};
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // The servers are handed to the stack once their hosts have resolved, when gathering starts.
  for (const auto& s : ice_servers) {
    for (const auto& u : s.urls) {
      if (u.starts_with("stun:")) {
        if (impl->stun_url) {
          TAMRIX_INFO(kT, "STUN server {} not used: only one STUN server can be used", u);
          continue;
        }
        impl->stun_url = u;
      } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
        impl->turn_servers.push_back(TurnServer{u, s.username, s.credential});
      }
    }
  }
  configure_ice(impl->webrtc, options);

  auto& cb = impl->cb;
  connect_cb(impl->webrtc, "notify::connection-state", log_pc_state, cb);
  connect_cb(impl->webrtc, "notify::ice-connection-state", on_ice_state, cb);
  connect_cb(impl->webrtc, "notify::ice-gathering-state", on_gathering, cb);
  GstBus* bus = gst_element_get_bus(impl->pipeline);
  impl->bus_watch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus, new std::shared_ptr<CallbackState>(cb),
                                           [](gpointer d) { delete static_cast<std::shared_ptr<CallbackState>*>(d); });
  gst_object_unref(bus);

  if (gst_element_set_state(impl->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return Err{TransportError::webrtc("cannot start webrtcbin")};
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Err{TransportError::webrtc("cannot start webrtcbin")};

  impl->control = create_channel(impl->webrtc, kControlLabel, true);
  if (!impl->control) return Err{TransportError::webrtc("cannot create data channel tamrix-control")};
  impl->media = create_channel(impl->webrtc, kMediaLabel, false);
  if (!impl->media) return Err{TransportError::webrtc("cannot create data channel tamrix-media")};

  auto [tx, rx] = runtime::Channel<IncomingMessage>::bounded(kIncomingCapacity);
  cb->control_tx = tx;
  cb->media_tx = std::move(tx);
  impl->incoming = std::move(rx);
  connect_cb(impl->control, "on-message-string", on_control_string, cb);
  connect_cb(impl->control, "on-message-data", on_control_data, cb);
  connect_cb(impl->media, "on-message-data", on_media_data, cb);
  connect_cb(impl->media, "on-message-string", on_media_string, cb);
  return Transport(std::move(impl));
}

namespace {

constexpr std::chrono::seconds kResolveLimit{3};

// The URL with its host replaced by `address`.
std::string with_host(const std::string& url, const std::string& address) {
  const auto h = host_of(url);
  if (!h) return url;
  const std::string a = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return url.substr(0, h->at) + a + url.substr(h->at + h->size);
}

// Hands the servers to the stack, each by the address its host resolves to. A host that does
// not resolve is left out: the ICE agent would report it at once and then never finish
// gathering, holding every connect for the whole gathering limit.
runtime::Task<void> configure_servers(TransportImpl& im) {
  std::vector<std::string> urls;
  if (im.stun_url) urls.push_back(*im.stun_url);
  for (const TurnServer& t : im.turn_servers) urls.push_back(t.url);
  if (urls.empty()) co_return;
  HostResolver resolve = im.options.resolve ? im.options.resolve : HostResolver(resolve_host);
  auto lookup = [urls, resolve] {
    std::vector<std::optional<std::string>> out;
    for (const std::string& u : urls) {
      const auto h = host_of(u);
      if (!h) {
        out.emplace_back();
        continue;
      }
      const std::string host = u.substr(h->at, h->size);
      if (numeric_host(host)) {
        out.emplace_back(u);
      } else if (auto a = resolve(host)) {
        out.emplace_back(with_host(u, *a));
      } else {
        out.emplace_back();
      }
    }
    return out;
  };
  std::vector<std::optional<std::string>> resolved(urls.size());
  if (auto rt = runtime::RuntimeHandle::current()) {
    auto [tx, rx] = runtime::oneshot<std::vector<std::optional<std::string>>>();
    rt->spawn_blocking([lookup, tx = std::make_shared<runtime::OneShotSender<std::vector<std::optional<std::string>>>>(
                                    std::move(tx))]() mutable { (void)std::move(*tx).send(lookup()); });
    runtime::Deadline limit = runtime::Deadline::after(kResolveLimit);
    auto r = co_await runtime::select(runtime::or_closed(rx.receiver()), limit);
    if (r.index() == 0 && r.template get<0>()) resolved = std::move(*r.template get<0>());
  } else {
    resolved = lookup();
  }
  std::size_t i = 0;
  if (im.stun_url) {
    if (resolved[i])
      g_object_set(im.webrtc, "stun-server", stun_uri(*resolved[i]).c_str(), nullptr);
    else
      TAMRIX_INFO(kT, "STUN server {} not used: its host does not resolve", *im.stun_url);
    ++i;
  }
  for (const TurnServer& t : im.turn_servers) {
    const std::optional<std::string>& u = resolved[i++];
    if (!u) {
      TAMRIX_INFO(kT, "TURN server {} not used: its host does not resolve", turn_uri(t.url, t.user, t.credential, true));
      continue;
    }
    // webrtcbin and its ICE layer print the whole URI, credentials included, at debug level.
    for (const char* cat : {"webrtcbin", "webrtcice", "webrtcnice"}) gst_debug_set_threshold_for_name(cat, GST_LEVEL_WARNING);
    gboolean ok = FALSE;
    g_signal_emit_by_name(im.webrtc, "add-turn-server", turn_uri(*u, t.user, t.credential, false).c_str(), &ok);
    if (!ok) TAMRIX_INFO(kT, "TURN server {} refused", turn_uri(t.url, t.user, t.credential, true));
  }
}

}  // namespace

runtime::Task<Result<std::string, TransportError>> create_offer_and_gather(Transport& t) {
  TransportImpl* im = t.impl();
  // Before the offer: the ICE agent takes its servers when the offer makes its stream.
  co_await configure_servers(*im);
  auto [p, done] = async_promise();
  g_signal_emit_by_name(im->webrtc, "create-offer", nullptr, p);
  co_await done.recv();
  const GstStructure* reply = gst_promise_get_reply(p);
  GstWebRTCSessionDescription* offer = nullptr;
  GError* err = nullptr;
  if (reply) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(p);
  if (!offer) co_return Err{TransportError::webrtc(err ? take_error(err) : "no offer")};
  if (err) g_error_free(err);

  // Armed before the local description starts gathering, so completion cannot be missed.
  auto [gtx, grx] = runtime::Channel<bool>::bounded(1);
  {
    std::lock_guard lock(im->cb->m);
    im->cb->gathered_tx = std::move(gtx);
  }
  auto [p2, set] = async_promise();
  g_signal_emit_by_name(im->webrtc, "set-local-description", offer, p2);
  co_await set.recv();
  gst_webrtc_session_description_free(offer);
  const GstStructure* r2 = gst_promise_get_reply(p2);
  GError* err2 = nullptr;
  if (r2) gst_structure_get(r2, "error", G_TYPE_ERROR, &err2, nullptr);
  gst_promise_unref(p2);
  if (err2) co_return Err{TransportError::webrtc(take_error(err2))};

  GstWebRTCICEGatheringState gs{};
  g_object_get(im->webrtc, "ice-gathering-state", &gs, nullptr);
  if (gs != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    runtime::Deadline limit = runtime::Deadline::after(im->options.gather_limit);
    auto r = co_await runtime::select(runtime::or_closed(grx), limit);
    if (r.index() == 1)
      TAMRIX_WARN(kT, "ICE gathering didn't complete within {}; sending offer with the candidates gathered so far",
                  duration_text(im->options.gather_limit));
  }
  {
    std::lock_guard lock(im->cb->m);
    im->cb->gathered_tx = {};
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(im->webrtc, "local-description", &local, nullptr);
  if (!local) co_return Err{TransportError::webrtc("no local description after ICE gathering")};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  // Without it a peer may send up to 65,536 bytes by default, and more.
  co_return with_max_message_size(std::move(out));
}

runtime::Task<Result<void, TransportError>> apply_answer(Transport& t, std::string sdp) {
  // The stack's parser takes nearly anything: insist on the two lines an answer cannot lack.
  if (!(sdp.starts_with("v=") || sdp.find("\nv=") != std::string::npos) ||
      !(sdp.starts_with("m=application") || sdp.find("\nm=application") != std::string::npos))
    co_return Err{TransportError::webrtc("answer is not an SDP with an application section")};
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
      GST_SDP_OK) {
    gst_sdp_message_free(msg);
    co_return Err{TransportError::webrtc("answer does not parse as SDP")};
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  auto [p, done] = async_promise();
  g_signal_emit_by_name(t.impl()->webrtc, "set-remote-description", answer, p);
  gst_webrtc_session_description_free(answer);
  co_await done.recv();
  const GstStructure* r = gst_promise_get_reply(p);
  GError* err = nullptr;
  if (r) gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
  gst_promise_unref(p);
  if (err) co_return Err{TransportError::webrtc(take_error(err))};
  co_return Result<void, TransportError>{};
}

namespace {
struct OpenBox {
  runtime::Sender<bool> tx;
};
void on_channel_open(GstWebRTCDataChannel*, gpointer data) { (void)static_cast<OpenBox*>(data)->tx.try_send(true); }
void free_open_box(gpointer data, GClosure*) { delete static_cast<OpenBox*>(data); }

bool channel_open(GstWebRTCDataChannel* ch) {
  if (!ch) return false;
  GstWebRTCDataChannelState s{};
  g_object_get(ch, "ready-state", &s, nullptr);
  return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// A channel reference and its open handler, let go of by the guard: an abort while waiting must
// not leave the handler behind.
struct HeldChannel {
  GstWebRTCDataChannel* ch;
  gulong id = 0;
  explicit HeldChannel(GstWebRTCDataChannel* c) : ch(c) {}
  HeldChannel(const HeldChannel&) = delete;
  HeldChannel& operator=(const HeldChannel&) = delete;
  ~HeldChannel() {
    if (!ch) return;
    if (id) g_signal_handler_disconnect(ch, id);
    g_object_unref(ch);
  }
};
}  // namespace

runtime::Task<Result<void, TransportError>> wait_channel_open(Transport& t, Channel which,
                                                              std::chrono::milliseconds timeout) {
  HeldChannel held(t.impl()->channel_ref(which == Channel::Media));
  if (!held.ch) co_return Err{TransportError::timeout(timeout)};
  if (channel_open(held.ch)) co_return Result<void, TransportError>{};
  auto [tx, rx] = runtime::Channel<bool>::bounded(1);
  held.id = g_signal_connect_data(held.ch, "on-open", G_CALLBACK(on_channel_open), new OpenBox{std::move(tx)},
                                  free_open_box, GConnectFlags{});
  bool ok = channel_open(held.ch);
  if (!ok) {
    runtime::Deadline limit = runtime::Deadline::after(timeout);
    auto r = co_await runtime::select(runtime::or_closed(rx), limit);
    ok = r.index() == 0 && r.template get<0>().has_value();
  }
  if (!ok) co_return Err{TransportError::timeout(timeout)};
  co_return Result<void, TransportError>{};
}

runtime::Task<Result<Transport, TransportError>> wait_channels_open(Transport t, std::chrono::milliseconds timeout) {
  auto a = co_await wait_channel_open(t, Channel::Control, timeout);
  if (!a.ok()) co_return Err{std::move(a).error()};
  auto b = co_await wait_channel_open(t, Channel::Media, timeout);
  if (!b.ok()) co_return Err{std::move(b).error()};
  co_return std::move(t);
}

bool peer_lost(const Transport& t) { return t.impl()->cb->pc_lost.load(); }

bool is_open(const Transport& t) {
  if (peer_lost(t)) return false;
  std::lock_guard lock(t.impl()->handles_m);
  return channel_open(t.impl()->control) && channel_open(t.impl()->media);
}

namespace {
Result<void, TransportError> send_on(TransportImpl& im, bool media, std::span<const std::uint8_t> bytes) {
  // An empty message would close the channel on both sides.
  if (bytes.empty()) return Err{TransportError::send_failed("empty message not sent")};
  GstWebRTCDataChannel* ch = im.channel_ref(media);
  if (!ch) return Err{TransportError::send_failed("data channel is not open")};
  // webrtcbin 1.22 dereferences the association it has not made yet when a channel that never
  // opened is given data: refuse it here.
  GstWebRTCDataChannelState state{};
  g_object_get(ch, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    g_object_unref(ch);
    return Err{TransportError::send_failed("data channel is not open")};
  }
  GError* err = nullptr;
  gboolean ok = FALSE;
  if (!media) {
    std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ok = gst_webrtc_data_channel_send_string_full(ch, s.c_str(), &err);
  } else {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    ok = gst_webrtc_data_channel_send_data_full(ch, b, &err);
    g_bytes_unref(b);
  }
  g_object_unref(ch);
  if (!ok) return Err{TransportError::send_failed(take_error(err))};
  if (err) g_error_free(err);
  return {};
}
}  // namespace

Result<void, TransportError> send_control_text(const Transport& t, std::string_view text) {
  return send_on(*t.impl(), false, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<void, TransportError> send_media_bytes(const Transport& t, std::span<const std::uint8_t> bytes) {
  return send_on(*t.impl(), true, bytes);
}

runtime::Receiver<IncomingMessage>& incoming(Transport& t) { return t.impl()->incoming; }

runtime::Task<std::optional<IncomingMessage>> recv(Transport& t) { return t.impl()->incoming.recv(); }

runtime::Task<void> send_proxy_config(Transport t, proxy_protocol::ProxyConfig config) {
  auto r = send_control_text(t, proxy_protocol::config_line(config));
  if (!r.ok()) TAMRIX_WARN(kT, "proxy config send failed: {}", display(r.error()));
  co_return;
}

void close(Transport& t) { t.impl()->close_now(); }

}  // namespace tamrix::proxy_client
