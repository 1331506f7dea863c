#pragma once
// A second webrtcbin as the answering far side, on 127.0.0.1 only: the transport tests and the
// transport benchmark both talk to it.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamrix/proxy_client/webrtc.hpp"

namespace tamrix::proxy_client::test {

using namespace std::chrono_literals;

// The far side: answers, keeps the channels the offerer announces, echoes control text and
// media bytes back on the channel they came on.
struct Answerer {
  bool gst_ready = ensure_glib_loop();
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  std::mutex m;
  std::condition_variable cv;
  std::vector<GstWebRTCDataChannel*> channels;
  bool echo = true;

  Answerer() {
    gst_bin_add(GST_BIN(pipe), w);
    g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(w, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    gst_object_unref(ice);
    g_signal_connect(w, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer self) {
                       auto* a = static_cast<Answerer*>(self);
                       g_object_ref(ch);
                       g_signal_connect(ch, "on-message-string",
                                        G_CALLBACK(+[](GstWebRTCDataChannel* c, gchar* s, gpointer me) {
                                          if (static_cast<Answerer*>(me)->echo)
                                            gst_webrtc_data_channel_send_string_full(c, s, nullptr);
                                        }),
                                        a);
                       g_signal_connect(ch, "on-message-data",
                                        G_CALLBACK(+[](GstWebRTCDataChannel* c, GBytes* b, gpointer me) {
                                          if (static_cast<Answerer*>(me)->echo)
                                            gst_webrtc_data_channel_send_data_full(c, b, nullptr);
                                        }),
                                        a);
                       std::lock_guard lock(a->m);
                       a->channels.push_back(ch);
                       a->cv.notify_all();
                     }),
                     this);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
  }
  ~Answerer() {
    for (auto* c : channels) g_object_unref(c);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
  }

  GstWebRTCDataChannel* channel(std::string_view label) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return channels.size() == 2; });
    for (auto* c : channels) {
      gchar* l = nullptr;
      g_object_get(c, "label", &l, nullptr);
      const bool match = l && label == l;
      g_free(l);
      if (match) return c;
    }
    return nullptr;
  }

  static const GstStructure* wait(GstPromise* p) {
    gst_promise_wait(p);
    return gst_promise_get_reply(p);
  }

  std::string answer(const std::string& offer_sdp) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp);
    auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(w, "set-remote-description", offer, p);
    wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);

    p = gst_promise_new();
    g_signal_emit_by_name(w, "create-answer", nullptr, p);
    GstWebRTCSessionDescription* ans = nullptr;
    gst_structure_get(wait(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
    gst_promise_unref(p);
    p = gst_promise_new();
    g_signal_emit_by_name(w, "set-local-description", ans, p);
    wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(ans);
    for (int i = 0; i < 1000; ++i) {
      GstWebRTCICEGatheringState s{};
      g_object_get(w, "ice-gathering-state", &s, nullptr);
      if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
      std::this_thread::sleep_for(10ms);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(w, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }
};

}  // namespace tamrix::proxy_client::test
