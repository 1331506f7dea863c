// A console session against the aiortc proxy stand-in (opening lines, keepalive, commands, CW,
// the release of a keyed transmitter, the microphone in every codec decoded by Python's own
// decoders), and the command task's lane and the uplink encoder on fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>

#include "aiortc_peer.hpp"
#include "non_finite_cases.hpp"
#include "tamrix/adaptive_pcm/rate_class.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/proxy_client/session.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "tamrix/types/command.hpp"

using namespace tamrix;
using namespace tamrix::proxy_client;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using proxy_protocol::ProxyAudioCodec;
using proxy_protocol::ProxyConfig;
namespace cmd = tamrix::types::cmd;

namespace {

// Tests the session at two levels. The Remote fixture opens a real session to a peer that records
// what it receives as JSON entries; a test feeds the command or microphone queue, then waits for
// the matching entry, because arrival is asynchronous. The later tests drive command_task,
// KeyingLink and the microphone encoder directly, with a lambda or fake sink collecting the output
// for exact comparison. Keying times come from a counter the test sets, so the expected edge times
// are exact numbers.
runtime::Runtime make_runtime() {
  auto r = runtime::Runtime::create();
  TAMRIX_CHECK(r.ok(), "runtime");
  return std::move(r).value();
}

bool is_line(const Json& j, std::string_view prefix) {
  // The type is tested first, so the text is read only from entries that are lines.
  return j["t"] == "line" && j["text"].get<std::string>().starts_with(prefix);
}

// Members are destroyed in reverse order, so the runtime, declared first, outlives the proxy,
// transport and session that use it.
struct Remote : ::testing::Test {
  runtime::Runtime rt = make_runtime();
  test::AiortcProxy proxy{true};
  Transport t;
  std::shared_ptr<Session> session;
  // Atomic because the test sets it while the running session reads it through key_clock.
  std::atomic<std::int64_t> key_clock_ms{0};

  // Replaces any key_clock in the options with the fixture's counter. The peer starts reading
  // before Session::connect runs, so the opening lines are recorded too.
  void open(ProxyConfig config = {}, SessionOptions options = {}) {
    t = test::connect_to(proxy, rt.handle());
    proxy.start_reading();
    options.key_clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(key_clock_ms.load())); };
    auto r = rt.handle().spawn(Session::connect("hermes:127.0.0.1:1024", t, config, options)).join_for(10s);
    ASSERT_TRUE(r.ok() && r.value().ok());
    session = std::move(r).value().value();
  }
  void TearDown() override {
    if (session) (void)rt.handle().spawn(session->close()).join_for(5s);
  }
  void send(types::RadioCommand c) { ASSERT_TRUE(session->command_tx().try_send(std::move(c)).ok()); }
  // The control lines so far, pings left out.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& j : proxy.snapshot())
      if (j["t"] == "line" && !is_line(j, "ping:")) out.push_back(j["text"]);
    return out;
  }
  // Matches the whole text and returns the entry's index. Passing that index plus one as `from`
  // asks for a later line, which matters when the same text occurs twice.
  std::optional<std::size_t> wait_line(std::string_view text, std::size_t from = 0) {
    return proxy.wait_for([&](const Json& j) { return j["t"] == "line" && j["text"] == text; }, from);
  }
  std::vector<Json> commands() {
    std::vector<Json> out;
    for (const auto& j : proxy.snapshot())
      if (j["t"] == "cmd") out.push_back(j["json"]);
    return out;
  }
};

// A loop-buffer command whose JSON text is exactly `size` bytes.
types::RadioCommand load_of_json_size(std::size_t size) {
  // Works from the size of an empty command. Three samples are reckoned as 8 bytes of text, so 800
  // bytes above the base give a first guess of 300 samples.
  const std::size_t base = proxy_protocol::encode_command(cmd::LoadTxLoopBuffer{{}, 0})->size();
  const std::size_t n0 = (size - base) / 8 * 3;
  // Tries counts up to 6 samples either side of the guess, in steps of 3. The remaining few bytes
  // are made up by the number of digits in the rate.
  for (std::size_t n = n0 >= 6 ? n0 - 6 : 0; n <= n0 + 6; n += 3)
    for (std::uint32_t rate = 1; rate <= 100000000; rate *= 10) {
      // Rates run from one digit to nine, which covers every remainder of an 8-byte step. The
      // one-digit case uses 0 in place of 1, at the same length.
      cmd::LoadTxLoopBuffer c{std::vector<float>(n, 0.25f), rate == 1 ? 0 : rate};
      if (proxy_protocol::encode_command(c)->size() == size) return c;
    }
  TAMRIX_CHECK(false, "no loop buffer of that JSON size");
  return {};
}

}  // namespace

TEST_F(Remote, OpensWithThreeLinesThenPingsAndFollowsTheRoundTrip) {
  open(ProxyConfig{2048, 20, ProxyAudioCodec::Ulaw, false}, SessionOptions{300ms});
  ASSERT_TRUE(proxy.wait_for([](const Json& j) { return is_line(j, "ping:"); }));
  std::vector<std::string> first;
  // Only the first four lines in order of arrival are kept, so a ping sent ahead of the opening
  // lines would fail the comparisons below.
  for (const auto& j : proxy.snapshot())
    if (j["t"] == "line" && first.size() < 4) first.push_back(j["text"]);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "mode:dsp");
  EXPECT_EQ(first[1], "proxy:config:codec=ulaw,waterfall=off,bins=2048,rate=20");
  EXPECT_EQ(first[2], "connect:hermes:127.0.0.1:1024");
  ASSERT_TRUE(first[3].starts_with("ping:"));
  EXPECT_LT(std::stoul(first[3].substr(5)), 1000u);  // sent at once, not a period later

  // The channels as the far side sees them: control reliable, media without retransmission,
  // both ordered.
  for (const auto& [label, retransmits] : {std::pair<std::string, Json>{"tamrix-control", nullptr},
                                           std::pair<std::string, Json>{"tamrix-media", 0}}) {
    auto i = proxy.wait_for([&](const Json& j) { return j["t"] == "channel" && j["label"] == label; });
    ASSERT_TRUE(i) << label;
    const Json ch = proxy.snapshot()[*i];
    EXPECT_EQ(ch["ordered"], true) << label;
    EXPECT_EQ(ch["max_retransmits"], retransmits) << label;
  }

  proxy.tell("pongdelay:150");
  // The figure changes only when a delayed pong comes back, so this polls for up to 100 × 50 ms =
  // 5 s.
  for (int i = 0; i < 100 && session->rtt_ms() < 150; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(session->rtt_ms(), 150u);
  EXPECT_LT(session->rtt_ms(), 1000u);
}

TEST_F(Remote, CommandsGoAsJsonLinesOrPiecesWithIds) {
  open();
  send(cmd::SetRxFrequency{0, 7074000});            // id 1
  send(cmd::SetWaterfallPalette{});                 // local: no line, no id
  send(cmd::SetAudioOutputDevice{std::string("x")});  // local
  send(cmd::Stop{});                                // local
  send(cmd::SetAdcGainCalibration{1.5});            // id 2
  // 49152 bytes is the most that goes in one line. The next command is a single byte longer and
  // must be split.
  send(load_of_json_size(49152));                   // id 3, whole
  send(load_of_json_size(49153));                   // id 4, two pieces
  send(cmd::SetRxMode{0, types::Mode::CWU});        // id 5, whole
  send(load_of_json_size(49153));                   // id 6: the gap shows
  // The control channel is ordered, so once the last command has arrived, all the earlier ones
  // have too.
  ASSERT_TRUE(proxy.wait_for([](const Json& j) { return j["t"] == "cmd" && j.contains("id") && j["id"] == 6; }));

  const auto cmds = commands();
  // Six entries for nine commands sent: the three local ones leave no trace, and a split command
  // counts once.
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[0], Json::parse(R"({"SetRxFrequency":{"rx":0,"freq":7074000}})"));
  EXPECT_EQ(cmds[1], Json::parse(R"({"SetAdcGainCalibration":1.5})"));
  EXPECT_TRUE(cmds[2].contains("LoadTxLoopBuffer"));
  EXPECT_EQ(cmds[4], Json::parse(R"({"SetRxMode":{"rx":0,"mode":"CWU"}})"));
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find("SetWaterfallPalette"), std::string::npos);
    EXPECT_EQ(l.find("SetAudioOutputDevice"), std::string::npos);
    EXPECT_NE(l, "cmd:\"Stop\"");
  }
  std::vector<std::tuple<int, int, int, int>> pieces;  // id, index, count, bytes
  for (const auto& j : proxy.snapshot())
    if (j["t"] == "cmdc") pieces.emplace_back(j["id"], j["i"], j["n"], j["bytes"]);
  // 49153 bytes split into 49152 and 1. Ids 4 and 6 also show that the whole command between them
  // used up id 5.
  const std::vector<std::tuple<int, int, int, int>> want{{4, 0, 2, 49152}, {4, 1, 2, 1}, {6, 0, 2, 49152}, {6, 1, 2, 1}};
  EXPECT_EQ(pieces, want);
  // The whole 49 152-byte command took one line.
  const auto all = lines();
  // The 4 is the length of the "cmd:" prefix.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.size() == 4 + 49152; }), 1);
}

TEST_F(Remote, CwKeyBecomesEdgesAndPttOffAfterKeyingResetsTheRun) {
  open();
  // The first key-down is the zero of the run: a clock of 1000 gives "cw:0:down", and 1120 gives
  // 1120 - 1000 = 120 for the key-up.
  key_clock_ms = 1000;
  send(cmd::SetCwKey{true});
  ASSERT_TRUE(wait_line("cw:0:down"));
  key_clock_ms = 1120;
  send(cmd::SetCwKey{false});
  ASSERT_TRUE(wait_line("cw:120:up"));
  send(cmd::SetPtt{false});
  auto reset = wait_line("cw:reset");
  ASSERT_TRUE(reset);
  // No keying run: no reset.
  send(cmd::SetPtt{true});
  send(cmd::SetPtt{false});
  // This command marks the end of the sequence. When it arrives, the lines of the PTT pair before
  // it have arrived as well.
  send(cmd::SetRxFrequency{0, 14000000});
  ASSERT_TRUE(proxy.wait_for([](const Json& j) { return j["t"] == "cmd" && j["json"].contains("SetRxFrequency"); }));
  std::this_thread::sleep_for(200ms);
  const auto all = lines();
  // There were two PTT-offs but only one reset, since the second had no keying before it.
  EXPECT_EQ(std::count(all.begin(), all.end(), "cw:reset"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "cmd:{\"SetPtt\":false}"), 2);
  for (const auto& l : all) EXPECT_EQ(l.find("SetCwKey"), std::string::npos) << l;  // never sent as a command
  // A new run starts its clock again.
  key_clock_ms = 5000;
  send(cmd::SetCwKey{true});
  // Searching from after the reset keeps the first run's identical "cw:0:down" from matching.
  EXPECT_TRUE(wait_line("cw:0:down", *reset + 1));
}

// A close waits for the proxy to answer a ping sent after the release; one that never answers
// holds it no longer than the limit.
TEST_F(Remote, AProxyThatNeverAnswersDoesNotHoldTheClose) {
  SessionOptions o;
  o.release_heard_limit = 200ms;
  open({}, o);
  proxy.tell("nopong");
  send(cmd::SetPtt{true});
  ASSERT_TRUE(wait_line("cmd:{\"SetPtt\":true}"));
  ASSERT_TRUE(rt.handle().spawn(session->close()).join_for(5s).ok());
  // The transport must be closed even though no pong ever came.
  EXPECT_FALSE(is_open(session->transport()));
}

// The operator's releases through the session's lane, past the command queue.
TEST_F(Remote, TheReleaseLaneReachesTheProxy) {
  open();
  key_clock_ms = 0;
  send(cmd::SetPtt{true});
  send(cmd::SetCwKey{true});
  ASSERT_TRUE(wait_line("cw:0:down"));
  key_clock_ms = 75;
  // The release bypasses the queue but still uses the key clock, so the up edge reads 75 - 0 = 75.
  session->release_cw_key();
  ASSERT_TRUE(wait_line("cw:75:up"));
  session->release_ptt();
  auto off = wait_line("cmd:{\"SetPtt\":false}");
  ASSERT_TRUE(off);
  EXPECT_TRUE(wait_line("cw:reset"));  // the run the key opened ends with the PTT
}

namespace {
// One way to end a session, with what was keyed before it. Nothing is listed as expected: the test
// derives it from `ptt || cw`.
struct EndCase {
  const char* name;
  bool ptt, cw;
  enum class End { Close, Drop, LinkLost } end;  // closed, last holder gone, proxy silent
};
}  // namespace

// However the session ends, a far transmitter keyed from here hears "cw:reset" and SetPtt(false)
// before the link goes; one that was never keyed hears nothing.
TEST_F(Remote, EndingTheSessionReleasesAKeyedTransmitterFirst) {
  using E = EndCase::End;
  const EndCase cases[] = {{"cw key down, close", false, true, E::Close},
                           {"ptt on, close", true, false, E::Close},
                           {"nothing keyed, close", false, false, E::Close},
                           {"ptt on and cw key down, dropped", true, true, E::Drop},
                           {"cw key down, proxy silent", false, true, E::LinkLost}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (proxy.snapshot().size() > 0) {
      if (session) (void)rt.handle().spawn(session->close()).join_for(5s);
      session.reset();
      // Each case gets a new peer in the same storage, so its log is empty and lines from an
      // earlier case cannot match. The session is closed and dropped first, before its peer goes.
      proxy.~AiortcProxy();
      new (&proxy) test::AiortcProxy(true);
    }
    SessionOptions o;
    // Short limits, so that the silence is noticed well inside the 10 s wait below.
    if (c.end == E::LinkLost) o = SessionOptions{200ms, 2000ms};
    open({}, o);
    if (c.end == E::LinkLost) proxy.tell("nopong");
    if (c.ptt) {
      send(cmd::SetPtt{true});
      ASSERT_TRUE(wait_line("cmd:{\"SetPtt\":true}"));
    }
    if (c.cw) {
      send(cmd::SetCwKey{true});
      ASSERT_TRUE(wait_line("cw:0:down"));
    }
    // Only entries from this index on count as the effect of the ending; the keying itself lies
    // before it.
    const std::size_t before = proxy.snapshot().size();
    if (c.end == E::LinkLost) {
      auto events = session->events();
      ASSERT_TRUE(events);
      auto e = events->recv_for(10s);
      ASSERT_TRUE(e.ok());
      EXPECT_TRUE(std::holds_alternative<proxy_event::LinkLost>(e.value()));
    } else if (c.end == E::Drop) {
      // No close() is called here: dropping the fixture's pointer must be enough to send the
      // release.
      session.reset();
    } else {
      ASSERT_TRUE(rt.handle().spawn(session->close()).join_for(5s).ok());
      EXPECT_FALSE(is_open(session->transport()));
    }
    if (c.ptt || c.cw) {
      auto r = wait_line("cw:reset", before);
      ASSERT_TRUE(r);
      // The search starts just after the reset, so PTT-off has to come second.
      auto p = wait_line("cmd:{\"SetPtt\":false}", *r + 1);
      EXPECT_TRUE(p);
    } else {
      // That nothing is sent can only be shown by waiting a fixed time. Pings may still arrive, so
      // only "cw:" and "cmd:" lines are refused.
      std::this_thread::sleep_for(300ms);
      const auto all = proxy.snapshot();
      for (std::size_t i = before; i < all.size(); ++i)
        EXPECT_FALSE(is_line(all[i], "cw:") || is_line(all[i], "cmd:")) << all[i].dump();
    }
  }
}

TEST_F(Remote, ReceiversAreHandedOutOnceAndSurviveTheClose) {
  open();
  auto spectrum = session->spectrum();
  EXPECT_TRUE(spectrum);
  // The first call took the receiver, so a second one gets nothing.
  EXPECT_FALSE(session->spectrum());
  EXPECT_TRUE(session->audio());
  EXPECT_FALSE(session->audio());
  EXPECT_TRUE(session->audio_secondary());
  EXPECT_FALSE(session->audio_secondary());
  ASSERT_TRUE(rt.handle().spawn(session->close()).join_for(5s).ok());
  ASSERT_TRUE(rt.handle().spawn(session->close()).join_for(5s).ok());  // twice is harmless
  // The event receiver is first asked for after both closes, and must still be there to take.
  auto events = session->events();
  ASSERT_TRUE(events);
  EXPECT_FALSE(session->events());
  // The dispatcher is gone: the queue ends after whatever it still holds.
  for (int i = 0; i < 300; ++i) {
    auto e = events->recv_for(5s);
    if (!e.ok()) {
      EXPECT_EQ(e.error(), runtime::RecvTimeoutError::Closed);
      break;
    }
  }
  // This receiver was taken before the close, and its queue must end as well, not leave a reader
  // waiting.
  EXPECT_EQ(spectrum->recv_for(5s).error(), runtime::RecvTimeoutError::Closed);
}

// ---- the microphone against Python's decoders ----

namespace {

constexpr int kBlocks = 50;  // one second

// Takes the sample's index in the whole recording, not in its block, so the tone runs on without a
// jump between blocks.
float signal(std::size_t i) {
  const double t = static_cast<double>(i) / 48000.0;
  return static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
}

// Best signal-to-noise ratio in dB over a decoder delay of up to 1000 samples.
double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
  double best = -1e9;
  for (std::size_t lag = 0; lag < 1000; ++lag) {
    double s = 0, n = 0;
    // Leaves out 4800 samples, 0.1 s, at both ends, so a codec's start and tail do not count as
    // noise.
    for (std::size_t i = 4800; i + lag < got.size() && i < ref.size() - 4800; ++i) {
      s += ref[i] * ref[i];
      n += (ref[i] - got[i + lag]) * (ref[i] - got[i + lag]);
    }
    // A lag with no error at all is skipped, as the ratio would divide by zero. The bit-exact
    // codec is therefore compared sample by sample, not by this measure.
    if (n > 0) best = std::max(best, 10 * std::log10(s / n));
  }
  return best;
}

struct MicCase {
  ProxyAudioCodec codec;
  double min_snr_db;  // 0: bit-exact
};

}  // namespace

TEST_F(Remote, MicrophoneFramesInEveryCodecDecodeToTheSignal) {
  const MicCase cases[] = {{ProxyAudioCodec::Pcm, 0},
                           {ProxyAudioCodec::Ulaw, 30},
                           {ProxyAudioCodec::Opus64, 30},
                           {ProxyAudioCodec::Opus32, 25}};
  for (const MicCase& c : cases) {
    SCOPED_TRACE(proxy_protocol::codec_word(c.codec));
    if (session) {
      (void)rt.handle().spawn(session->close()).join_for(5s);
      session.reset();
      proxy.~AiortcProxy();
      new (&proxy) test::AiortcProxy(true);
    }
    open(ProxyConfig{4096, 12, c.codec, true});
    std::vector<double> ref;
    for (int b = 0; b < kBlocks; ++b) {
      // 960 samples are 20 ms at 48 kHz, the same as the pause after each block, so the microphone
      // is fed at about real speed.
      AudioBlock block(960);
      // `ref` grows only after the block is filled, so its size is the index of the block's first
      // sample.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = signal(ref.size() + i);
      for (float x : block) ref.push_back(x);
      ASSERT_TRUE(session->mic_tx().try_send(std::move(block)).ok());
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(proxy.wait_for([](const Json& j) { return j["t"] == "mic" && j["seq"] == kBlocks - 1; }));
    std::map<int, Json> frames;
    // The map puts the frames in sequence order and folds repeats together, so a size of 50 means
    // that no number from 0 to 49 is missing.
    for (const auto& j : proxy.snapshot())
      if (j["t"] == "mic") frames[j["seq"]] = j;
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kBlocks));
    std::vector<double> got;
    for (const auto& [seq, f] : frames) {
      EXPECT_EQ(f["codec"], proxy_protocol::codec_byte(c.codec));
      EXPECT_EQ(f["count"], 960);
      // Opus samples are taken as they come, while the other codecs give 16-bit integers, which
      // are divided by 32768 to reach the scale of `ref`.
      for (const auto& v : f["samples"]) got.push_back(c.codec == ProxyAudioCodec::Opus32 || c.codec == ProxyAudioCodec::Opus64
                                                           ? v.get<double>()
                                                           : v.get<double>() / 32768.0);
    }
    if (c.min_snr_db == 0) {
      ASSERT_EQ(got.size(), ref.size());
      // Dividing by 32768 and multiplying back is exact in a double, so this compares the integers
      // that were sent with the encoder's own conversion.
      for (std::size_t i = 0; i < ref.size(); ++i)
        ASSERT_EQ(std::lround(got[i] * 32768.0), mic_sample_i16(static_cast<float>(ref[i]))) << i;
    } else {
      EXPECT_GE(snr_db(ref, got), c.min_snr_db);
    }
  }
}

// The adaptive-PCM rate follows the passband the window writes, block by block.
TEST_F(Remote, AdaptivePcmTakesItsClassFromThePassbandOfEachBlock) {
  open(ProxyConfig{4096, 12, ProxyAudioCodec::AdaptivePcm, true});
  const std::pair<MicPassband, int> steps[] = {
      {{150, 2850, 0, false}, 5}, {{-400, 400, 600, true}, 2}, {{0, 0, 0, false}, 0}};
  int seq = 0;
  for (const auto& [pb, cls] : steps) {
    // The passband is stored before its block is queued, and the frame is awaited before the next
    // store. Otherwise a block could be encoded with its neighbour's passband.
    session->mic_passband()->store(pb);
    ASSERT_TRUE(session->mic_tx().try_send(AudioBlock(960, 0.1f)).ok());
    auto i = proxy.wait_for([&](const Json& j) { return j["t"] == "mic" && j["seq"] == seq; });
    ASSERT_TRUE(i) << seq;
    const Json f = proxy.snapshot()[*i];
    EXPECT_EQ(f["codec"], 3);
    EXPECT_EQ(f["class"], cls);
    // The divisor is how many 48 kHz samples make one at the class rate. For class 0 at 1500 Hz it
    // is 48000 / 1500 = 32, so 960 samples become 30.
    EXPECT_EQ(f["count"], 960 / (48000 / static_cast<int>(adaptive_pcm::RATE_CLASS_HZ[cls])));
    ++seq;
  }
}

// ---- the command task's lane, on a fake control channel ----

TEST(CommandTask, ReleasesOvertakeAFullQueueAndStaleKeyOnsAreDropped) {
  runtime::Runtime rt = make_runtime();
  std::mutex m;
  std::vector<std::string> sent;
  auto link = std::make_shared<KeyingLink>([&](std::string_view line) -> Result<void, TransportError> {
    // The task calls this from the runtime while the test reads `sent`, so both sides take the
    // lock.
    std::lock_guard lock(m);
    sent.emplace_back(line);
    return {};
  });
  auto [ctx, crx] = runtime::Channel<types::RadioCommand>::bounded(kCommandCapacity);
  auto [cwtx, cwrx] = runtime::Channel<CwEvent>::bounded(kCwCapacity);
  ASSERT_TRUE(ctx.try_send(cmd::SetPtt{true}).ok());
  // The queue is filled before the task exists, with the PTT-on at its head, so the outcome does
  // not depend on timing.
  for (std::size_t i = 1; i < kCommandCapacity; ++i) ASSERT_TRUE(ctx.try_send(cmd::SetRxFrequency{0, 7000000 + i}).ok());
  EXPECT_TRUE(ctx.try_send(cmd::SetPtt{false}).error().full());  // what the command sink would meet
  // Asked for before the task starts, so the release must go out first, and the older PTT-on still
  // in the queue must not key the radio after it.
  link->request_ptt_off();
  auto task = rt.handle().spawn(command_task(link, std::move(crx), cwtx));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (sent.size() >= kCommandCapacity) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Dropping the only sender closes the command queue, which lets the task finish and be joined.
  ctx = {};
  (void)task.join_for(5s);
  std::lock_guard lock(m);
  ASSERT_EQ(sent.size(), kCommandCapacity);  // the release and 63 frequencies; the stale PTT-on is gone
  EXPECT_EQ(sent[0], "cmd:{\"SetPtt\":false}");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(sent[i].starts_with("cmd:{\"SetRxFrequency\"")) << sent[i];
  EXPECT_FALSE(link->keyed());
}

// Every floating-point field of every command made not finite: the far radio is sent none of
// them (the writer would have put a default in their place), and each is logged once.
TEST(CommandTask, NonFiniteCommandsAreNeverSent) {
  runtime::Runtime rt = make_runtime();
  std::mutex m;
  std::vector<std::string> sent;
  auto link = std::make_shared<KeyingLink>([&](std::string_view line) -> Result<void, TransportError> {
    std::lock_guard lock(m);
    sent.emplace_back(line);
    return {};
  });
  auto [ctx, crx] = runtime::Channel<types::RadioCommand>::bounded(kCommandCapacity);
  auto [cwtx, cwrx] = runtime::Channel<CwEvent>::bounded(kCwCapacity);
  log::CaptureSink logs("tamrix_proxy_client=warn");
  auto task = rt.handle().spawn(command_task(link, std::move(crx), cwtx));
  const auto cases = types::test::non_finite_cases();
  // Waits only while the queue is full, for up to 10000 tries of 1 ms. Any other error, such as a
  // closed queue, fails at once.
  auto put = [&](const types::RadioCommand& c) {
    auto r = ctx.try_send(c);
    for (int i = 0; !r && r.error().full() && i < 10'000; ++i) {
      std::this_thread::sleep_for(1ms);
      r = ctx.try_send(c);
    }
    return r.ok();
  };
  for (const auto& c : cases) ASSERT_TRUE(put(c.command)) << c.field;
  // Being last, it also marks the end: by the time it is sent, every case before it has been dealt
  // with.
  ASSERT_TRUE(put(cmd::SetMicGain{12.0}));  // the same command, finite, goes
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(m);
      if (!sent.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ctx = {};
  (void)task.join_for(5s);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(sent, std::vector<std::string>{"cmd:{\"SetMicGain\":12.0}"});
  }
  // `cwtx` is still held here, so an untouched queue reads Empty and not Closed. A key edge would
  // come out as a value.
  EXPECT_TRUE(cwrx.try_recv().error() == runtime::TryRecvError::Empty);
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

TEST(KeyingLink, TheReleaseComesOnceAndNothingKeysAfterIt) {
  std::vector<std::string> sent;
  KeyingLink link([&](std::string_view line) -> Result<void, TransportError> {
    sent.emplace_back(line);
    return {};
  });
  EXPECT_FALSE(link.release("nothing keyed"));  // nothing to release, but the link is done
  EXPECT_TRUE(sent.empty());
  KeyingLink keyed([&](std::string_view line) -> Result<void, TransportError> {
    sent.emplace_back(line);
    return {};
  });
  ASSERT_TRUE(keyed.send_cw(cw_event::Edge{true, 0}).ok());
  ASSERT_TRUE(keyed.send_cw(cw_event::Edge{false, 40}).ok());
  EXPECT_FALSE(keyed.keyed());
  // The key-up above cleared the keyed state, so this second key-down is what gives release()
  // something to end.
  ASSERT_TRUE(keyed.send_cw(cw_event::Edge{true, 80}).ok());
  EXPECT_TRUE(keyed.release("closed"));
  EXPECT_FALSE(keyed.release("again"));
  // Sending after the release still returns ok, but writes nothing: `want` below has no line for
  // it.
  ASSERT_TRUE(keyed.send_cw(cw_event::Edge{true, 120}).ok());  // dropped
  ASSERT_TRUE(keyed.send_command_line("cmd:{\"SetPtt\":true}", true).ok());  // dropped
  const std::vector<std::string> want{"cw:0:down", "cw:40:up", "cw:80:down", "cw:reset", "cmd:{\"SetPtt\":false}"};
  EXPECT_EQ(sent, want);
}

TEST(KeyingLink, ATuneCarrierLeftOnIsSwitchedOffToo) {
  std::vector<std::string> sent;
  KeyingLink link([&](std::string_view line) -> Result<void, TransportError> {
    sent.emplace_back(line);
    return {};
  });
  // Nothing here touches PTT, only the tune flag in the last argument. That alone must count as
  // keyed and add a SetTune(false) after the usual two release lines.
  ASSERT_TRUE(link.send_command_line("cmd:{\"SetTune\":true}", std::nullopt, true).ok());
  EXPECT_TRUE(link.keyed());
  EXPECT_TRUE(link.release("link lost"));
  const std::vector<std::string> want{"cmd:{\"SetTune\":true}", "cw:reset", "cmd:{\"SetPtt\":false}",
                                      "cmd:{\"SetTune\":false}"};
  EXPECT_EQ(sent, want);
}

// ---- the uplink encoder on a fake media channel ----

namespace {
// Keeps each frame even when told to fail, so a test can count the attempts and not just the
// successes.
struct FakeMedia final : MicFrameSink {
  std::vector<std::vector<std::uint8_t>> frames;
  bool fail = false;
  bool send(std::span<const std::uint8_t> f) override {
    frames.emplace_back(f.begin(), f.end());
    return !fail;
  }
};
std::uint16_t u16_at(const std::vector<std::uint8_t>& f, std::size_t at) {
  // The 16-bit header fields and samples are little-endian: E0 01 is 0x01E0 = 480.
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
}  // namespace

TEST(MicUplink, FramesAndSequences) {
  FakeMedia media;
  MicUplinkEncoder pcm(ProxyAudioCodec::Pcm);
  ASSERT_TRUE(pcm.encode(std::vector<float>(480, 0.5f), {}, media));
  ASSERT_TRUE(pcm.encode(std::vector<float>{1.0f, -1.0f, NAN, 2.0f}, {}, media));
  ASSERT_EQ(media.frames.size(), 2u);
  // Six header bytes and 480 samples of 2 bytes: 6 + 960 = 966.
  EXPECT_EQ(media.frames[0].size(), 966u);
  EXPECT_EQ(std::vector<std::uint8_t>(media.frames[0].begin(), media.frames[0].begin() + 6),
            (std::vector<std::uint8_t>{0xB0, 0, 0, 0, 0xE0, 0x01}));
  EXPECT_EQ(u16_at(media.frames[1], 2), 1u);
  EXPECT_EQ(u16_at(media.frames[1], 6), 32767u);
  // Full scale is symmetric, so -1.0 gives -32767 and not -32768. NaN becomes 0, and 2.0 is
  // clamped to the same value as 1.0.
  EXPECT_EQ(u16_at(media.frames[1], 8), static_cast<std::uint16_t>(-32767));
  EXPECT_EQ(u16_at(media.frames[1], 10), 0u);
  EXPECT_EQ(u16_at(media.frames[1], 12), 32767u);

  media.frames.clear();
  MicUplinkEncoder ulaw(ProxyAudioCodec::Ulaw);
  // Starts at the top of the 16-bit range, so the very next frame shows the wrap to 0.
  ulaw.set_sequence(65535);
  ASSERT_TRUE(ulaw.encode(std::vector<float>{0.0f, 1.0f, -1.0f}, {}, media));
  ASSERT_TRUE(ulaw.encode(std::vector<float>{0.0f}, {}, media));
  // After the header comes one byte per sample: 0.0 is 0xFF, 1.0 is 0x80 and -1.0 is 0x00.
  EXPECT_EQ(media.frames[0], (std::vector<std::uint8_t>{0xB0, 1, 0xFF, 0xFF, 3, 0, 0xFF, 0x80, 0x00}));
  EXPECT_EQ(u16_at(media.frames[1], 2), 0u);  // wrapped

  media.frames.clear();
  MicUplinkEncoder opus(ProxyAudioCodec::Opus64);
  // Opus goes out in frames of 960. From 1000 samples one frame is sent and 40 wait; the next 920
  // complete the second frame, 40 + 920 = 960.
  ASSERT_TRUE(opus.encode(std::vector<float>(1000, 0.1f), {}, media));
  EXPECT_EQ(media.frames.size(), 1u);
  EXPECT_EQ(opus.opus_pending(), 40u);
  ASSERT_TRUE(opus.encode(std::vector<float>(920, 0.1f), {}, media));
  ASSERT_EQ(media.frames.size(), 2u);
  EXPECT_EQ(opus.opus_pending(), 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(media.frames[i][1], 2);
    EXPECT_EQ(u16_at(media.frames[i], 2), i);
    EXPECT_EQ(u16_at(media.frames[i], 4), 960u);
    EXPECT_GT(media.frames[i].size(), 6u);
  }

  media.frames.clear();
  MicUplinkEncoder adaptive(ProxyAudioCodec::AdaptivePcm);
  ASSERT_TRUE(adaptive.encode(std::vector<float>(960, 0.1f), {}, media));  // all-zero passband: class 0
  ASSERT_EQ(media.frames.size(), 1u);
  // Six header bytes, one class byte and 30 samples of 2 bytes: 6 + 1 + 60 = 67.
  EXPECT_EQ(media.frames[0].size(), 67u);
  EXPECT_EQ(media.frames[0][6], 0);
  EXPECT_EQ(u16_at(media.frames[0], 4), 30u);
}

TEST(MicUplink, AFailedSendEndsTheLinearCodecsButNotOpus) {
  const std::pair<ProxyAudioCodec, bool> cases[] = {{ProxyAudioCodec::Pcm, false},
                                                    {ProxyAudioCodec::Ulaw, false},
                                                    {ProxyAudioCodec::AdaptivePcm, false},
                                                    {ProxyAudioCodec::Opus32, true}};
  for (const auto& [codec, goes_on] : cases) {
    FakeMedia media;
    media.fail = true;
    MicUplinkEncoder e(codec);
    // The result says whether the uplink should go on. Two Opus frames' worth of samples go in, so
    // an early stop after the first failure can be seen.
    EXPECT_EQ(e.encode(std::vector<float>(2 * 960, 0.1f), {}, media), goes_on) << proxy_protocol::codec_word(codec);
    if (codec == ProxyAudioCodec::Opus32) {
      EXPECT_EQ(media.frames.size(), 1u);  // the second frame waits for the next block
      // 1920 - 960: the samples of the failed frame are used up, not kept for another try.
      EXPECT_EQ(e.opus_pending(), 960u);
    }
  }
}

// ---- on a transport whose channels never opened: every send is refused ----

TEST(Unopened, ConnectFailsAtTheFirstLineAndTheUplinkFollowsItsCodecsFailureRule) {
  runtime::Runtime rt = make_runtime();
  // The connection is built but never joined to a peer, so its channels do not open.
  auto built = build_peer_connection({}, TransportOptions{{"127.0.0.1"}, 10000ms});
  ASSERT_TRUE(built.ok());
  Transport t = std::move(built).value();

  auto s = rt.handle().spawn(Session::connect("x", t, {})).join_for(5s);
  // Two results are nested: the outer one says the task was joined, the inner one holds the error
  // from the connect.
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(s.value().ok());
  EXPECT_TRUE(display(s.value().error()).starts_with("send failed (channel closed?): ")) << display(s.value().error());

  // With three blocks queued, PCM logs once because its first failure ends the task, while Opus
  // logs a failure for each block.
  for (const auto& [codec, logged] : {std::pair{ProxyAudioCodec::Pcm, 1}, std::pair{ProxyAudioCodec::Opus32, 3}}) {
    log::CaptureSink logs("warn");
    auto [tx, rx] = runtime::Channel<AudioBlock>::bounded(kMicCapacity);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(AudioBlock(960, 0.1f)).ok());
    auto task = rt.handle().spawn(mic_uplink_encoder(t, std::move(rx), nullptr, codec));
    if (codec == ProxyAudioCodec::Pcm) {
      EXPECT_TRUE(task.join_for(5s).ok());  // ended by the failed send, the queue still open
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(task.is_finished());  // Opus goes on with the next block
      // Closing the queue is what ends the Opus task, since failed sends do not.
      tx = {};
      EXPECT_TRUE(task.join_for(5s).ok());
    }
    std::size_t n = 0;
    for (const auto& e : logs.entries()) n += e.message.starts_with("mic send failed: send failed (channel closed?): ");
    EXPECT_EQ(n, static_cast<std::size_t>(logged)) << proxy_protocol::codec_word(codec);
  }
}
