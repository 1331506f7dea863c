/*
 * Reads paddle contacts from a MIDI port through the ALSA sequencer. open finds the source port by
 * name, subscribes a port of its own and starts a reader thread; the reader turns sequencer events
 * back into MIDI bytes, and the decoder parses them, compares them with the dit and dah bindings
 * and publishes contact changes to the shared paddle that wait_for_change watches. Parsed messages
 * also go to a channel whether or not they are bound. Port owns the ALSA handles and the thread,
 * and its destructor ends both.
 */
#include "tamrix/keyer/midi.hpp"

#include <alsa/asoundlib.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "paddle/shared_paddle.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/keyer/thread_priority.hpp"

namespace tamrix::keyer {

namespace {
constexpr const char* kMidiTarget = "tamrix_keyer::input::midi";
}

// The high half of the status byte gives the kind, the low half the channel, counted from 1. Bytes
// 0x91 0x3C 0x40 become NoteOn, channel 2, number 60, value 64, pressed. Two-byte messages and
// kinds other than notes and control changes give nullopt.
std::optional<MidiMessage> parse_midi_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t status = bytes[0];
  const std::uint8_t kind = status >> 4;
  MidiMessage m;
  m.channel = std::uint8_t((status & 0x0F) + 1);
  if (bytes.size() < 3) {
    // A lone Note Off / Note On status: note 0.
    if (bytes.size() != 1 || (kind != 0x8 && kind != 0x9)) return std::nullopt;
    m.kind = MidiMessageKind::NoteOn;
    m.pressed = kind == 0x9;
    return m;
  }
  m.number = bytes[1];
  m.value = bytes[2];
  switch (kind) {
    case 0x8:
      // Note Off is filed under NoteOn so that one binding matches both the press and the release.
      m.kind = MidiMessageKind::NoteOn;
      m.pressed = false;
      return m;
    case 0x9:
      m.kind = MidiMessageKind::NoteOn;
      m.pressed = m.value > 0;  // Note On with velocity 0 is a release
      return m;
    case 0xB:
      m.kind = MidiMessageKind::ControlChange;
      m.pressed = m.value > 0;
      return m;
    default:
      return std::nullopt;
  }
}

// An unset binding matches nothing; the value is left out, as it only decides pressed.
bool binding_matches(const std::optional<MidiBinding>& b, const MidiMessage& m) {
  return b && b->kind == m.kind && b->channel == m.channel && b->number == m.number;
}

namespace detail {

MidiPaddleDecoder::MidiPaddleDecoder(std::optional<MidiBinding> dit, std::optional<MidiBinding> dah,
                                     std::shared_ptr<SharedPaddle> paddle, runtime::Sender<MidiMessage> messages)
    : dit_(dit), dah_(dah), paddle_(std::move(paddle)), messages_(std::move(messages)) {}

void MidiPaddleDecoder::on_message(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us, Instant arrival) {
  const auto m = parse_midi_message(bytes);
  if (!m) return;
  if (messages_.valid()) (void)messages_.try_send(*m);
  // Reading the snapshot and publishing are separate steps, which works because this decoder is
  // the paddle's only publisher.
  auto snap = paddle_->snapshot().state;
  PaddleState next = snap;
  if (binding_matches(dit_, *m)) next.dit = m->pressed;
  if (binding_matches(dah_, *m)) next.dah = m->pressed;
  if (next.same_contacts(snap)) return;
  if (timestamp_us == 0) {
    next.changed_at = arrival;
  } else {
    // The layer's timestamps are steadier than our wake-ups: anchor them once, at the earliest.
    const auto ts = std::chrono::microseconds(timestamp_us);
    const Instant base = arrival - ts;
    // base estimates when the stamp clock read zero, and delay can only make it later, so the
    // smallest is kept. Stamps of 1000 and 2000 µs arriving at 1005 and 2050 give 5 and 50; the
    // second change is dated 2005, not 2050.
    if (!base_ || base < *base_) base_ = base;
    next.changed_at = *base_ + ts;
  }
  paddle_->publish(next);
}

}  // namespace detail

// The sequencer client, its port and the thread that reads it.
struct MidiPaddleInput::Port {
  snd_seq_t* seq = nullptr;
  snd_midi_event_t* parser = nullptr;
  // An eventfd polled beside the sequencer; writing to it wakes the reader's endless poll.
  int stop_fd = -1;
  std::thread reader;

  ~Port() {
    // The reader uses seq and parser, so it is joined before they are freed. Each handle is tested
    // because open may fail halfway and leave the rest unset.
    if (reader.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
      reader.join();
    }
    if (stop_fd >= 0) ::close(stop_fd);
    if (parser) snd_midi_event_free(parser);
    if (seq) snd_seq_close(seq);
  }

  void run(detail::MidiPaddleDecoder decoder) {
    ::pthread_setname_np(::pthread_self(), "keyer-midi");
    bool first = true;
    const int n = snd_seq_poll_descriptors_count(seq, POLLIN);
    std::vector<pollfd> fds(std::size_t(n) + 1);
    snd_seq_poll_descriptors(seq, fds.data(), unsigned(n), POLLIN);
    fds[std::size_t(n)] = {stop_fd, POLLIN, 0};
    std::array<std::uint8_t, 64> bytes{};
    for (;;) {
      // A signal only interrupts the poll; other failures end the reader.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[std::size_t(n)].revents & POLLIN) return;
      snd_seq_event_t* ev = nullptr;
      // The client is non-blocking, so an empty queue gives a negative result and control returns
      // to poll, where a stop can be seen.
      while (snd_seq_event_input(seq, &ev) >= 0 && ev) {
        if (first) {
          elevate_thread_priority();
          first = false;
        }
        const Instant arrival = PaddleClock::now();
        std::uint64_t ts = 0;
        // Seconds and nanoseconds become microseconds; other stamps leave 0, which tells the
        // decoder to use the arrival time.
        if ((ev->flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL)
          ts = std::uint64_t(ev->time.time.tv_sec) * 1'000'000 + ev->time.time.tv_nsec / 1000;
        snd_midi_event_reset_decode(parser);
        const long len = snd_midi_event_decode(parser, bytes.data(), long(bytes.size()), ev);
        // Events with no MIDI byte form have no positive length and are skipped.
        if (len > 0) decoder.on_message(std::span(bytes.data(), std::size_t(len)), ts, arrival);
      }
    }
  }
};

Result<std::unique_ptr<MidiPaddleInput>, std::string> MidiPaddleInput::open(const std::string& device,
                                                                             const std::optional<MidiBinding>& dit,
                                                                             const std::optional<MidiBinding>& dah) {
  auto port = std::make_unique<Port>();
  // Duplex, because starting the queue needs output; non-blocking, because the reader loop relies
  // on it.
  int err = snd_seq_open(&port->seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  if (err < 0) {
    port->seq = nullptr;
    return Err{fmt::format("MIDI init failed: {}", snd_strerror(err))};
  }
  snd_seq_set_client_name(port->seq, "tamrix-keyer");

  // The first input port with exactly this name.
  std::optional<std::pair<int, int>> source;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* info;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&info);
  // Starting at -1 makes the query begin with the lowest client; ports work the same way below.
  snd_seq_client_info_set_client(client, -1);
  while (!source && snd_seq_query_next_client(port->seq, client) >= 0) {
    snd_seq_port_info_set_client(info, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(info, -1);
    while (snd_seq_query_next_port(port->seq, info) >= 0) {
      const unsigned caps = snd_seq_port_info_get_capability(info);
      const char* name = snd_seq_port_info_get_name(info);
      // The port must be both readable and open to subscription. With duplicate names the first
      // found wins.
      if ((caps & SND_SEQ_PORT_CAP_READ) && (caps & SND_SEQ_PORT_CAP_SUBS_READ) && name && device == name) {
        source = {{snd_seq_port_info_get_client(info), snd_seq_port_info_get_port(info)}};
        break;
      }
    }
  }
  if (!source) return Err{fmt::format("MIDI port not found: {}", device)};

  // Our port, with real-time stamps from a queue of our own so that change times are exact.
  const int queue = snd_seq_alloc_named_queue(port->seq, "tamrix-keyer");
  snd_seq_port_info_t* own;
  snd_seq_port_info_alloca(&own);
  snd_seq_port_info_set_name(own, "tamrix-paddle");
  snd_seq_port_info_set_capability(own, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
  snd_seq_port_info_set_type(own, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  // Without a queue the port is still made, only unstamped.
  if (queue >= 0) {
    snd_seq_port_info_set_timestamping(own, 1);
    snd_seq_port_info_set_timestamp_real(own, 1);
    snd_seq_port_info_set_timestamp_queue(own, queue);
  }
  if ((err = snd_seq_create_port(port->seq, own)) < 0) return Err{fmt::format("MIDI connect failed: {}", snd_strerror(err))};
  if (queue >= 0) {
    snd_seq_start_queue(port->seq, queue, nullptr);
    // The start request sits in the output buffer until drained; without this the stamp clock
    // would not run.
    snd_seq_drain_output(port->seq);
  }
  if ((err = snd_seq_connect_from(port->seq, snd_seq_port_info_get_port(own), source->first, source->second)) < 0)
    return Err{fmt::format("MIDI connect failed: {}", snd_strerror(err))};
  if ((err = snd_midi_event_new(64, &port->parser)) < 0) return Err{fmt::format("MIDI init failed: {}", snd_strerror(err))};
  snd_midi_event_no_status(port->parser, 1);  // every message with its status byte
  port->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (port->stop_fd < 0) return Err{fmt::format("MIDI init failed: {}", std::strerror(errno))};

  std::unique_ptr<MidiPaddleInput> input(new MidiPaddleInput());
  input->paddle_ = std::make_shared<detail::SharedPaddle>(PaddleClock::now());
  auto [tx, rx] = runtime::Channel<MidiMessage>::unbounded();
  input->messages_rx_ = std::move(rx);
  detail::MidiPaddleDecoder decoder(dit, dah, input->paddle_, std::move(tx));
  try {
    // p stays valid when port is moved into the input below: only the owner changes, and Port
    // joins the thread before it goes.
    port->reader = std::thread([p = port.get(), d = std::move(decoder)]() mutable { p->run(std::move(d)); });
  } catch (const std::system_error& e) {
    return Err{fmt::format("MIDI init failed: {}", e.what())};
  }
  input->port_ = std::move(port);
  return input;
}

MidiPaddleInput::~MidiPaddleInput() = default;

PaddleState MidiPaddleInput::wait_for_change(std::optional<Duration> timeout) {
  // Only a change after the call began ends the wait early.
  const auto start = paddle_->snapshot().counter;
  return paddle_->wait_past(start, timeout).state;
}

PaddleState MidiPaddleInput::state() { return paddle_->snapshot().state; }

std::vector<std::string> list_midi_inputs() {
  static std::mutex m;
  static snd_seq_t* seq = nullptr;  // kept for the process once it opened
  std::lock_guard lock(m);
  if (!seq) {
    const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0) {
      // Lets the next call try again.
      seq = nullptr;
      TAMRIX_WARN(kMidiTarget, "[Keyer] MIDI enumeration unavailable — client init failed: {}", snd_strerror(err));
      return {};
    }
    snd_seq_set_client_name(seq, "tamrix-midi");
  }
  std::vector<std::string> names;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* info;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&info);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    snd_seq_port_info_set_client(info, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(info, -1);
    while (snd_seq_query_next_port(seq, info) >= 0) {
      const unsigned caps = snd_seq_port_info_get_capability(info);
      // The same test as in open, so these are names it can look up; duplicates stay in the list.
      if (!(caps & SND_SEQ_PORT_CAP_READ) || !(caps & SND_SEQ_PORT_CAP_SUBS_READ)) continue;
      if (const char* name = snd_seq_port_info_get_name(info)) names.emplace_back(name);
    }
  }
  TAMRIX_DEBUG(kMidiTarget, "[Keyer] MIDI enumeration: {} device(s) {}", names.size(), names);
  return names;
}

}  // namespace tamrix::keyer
