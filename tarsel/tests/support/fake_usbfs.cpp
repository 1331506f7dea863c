/*
 * Plays the kernel's side of usbfs in memory. ioctl() finds the device that owns the fd and either
 * finishes a submitted URB at once, through a control handler, IN source or OUT sink, or leaves it
 * in flight for a test to complete. A finished URB moves from in_flight_ to completed_ and makes
 * the device's eventfd readable until a reap takes it out. One kernel mutex guards the state of
 * all devices, and the _locked functions expect it to be held. Handlers, sources and sinks run
 * under that mutex, which is not recursive, so they must not call the fake's locking methods.
 */
#include "fake_usbfs.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tamrix::usb::fake {

namespace {

// Needs eight readable bytes, which the caller checks. The 16-bit fields are little-endian: bytes
// 0x34 0x12 give 0x1234. The data stage is left for the caller to fill in.
ControlSetup parse_setup(const std::uint8_t* b) {
  ControlSetup s;
  s.request_type = b[0];
  s.request = b[1];
  s.value = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  s.index = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  s.length = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  return s;
}

// A device with no handler answers GET_CONFIGURATION with its first configuration, other IN
// requests with zeros, and accepts every OUT request.
std::optional<ControlReply> default_control(const ControlSetup& s, const std::vector<std::uint8_t>& descriptors) {
  ControlReply r;
  // The configuration follows the 18-byte device descriptor and keeps its value at offset 5, so
  // byte 23 is the answer. With fewer than 24 bytes there is none, and the request falls through
  // to zeros.
  if (s.request_type == 0x80 && s.request == 0x08 && descriptors.size() > 18 + 5) {
    r.data = {descriptors[18 + 5]};
    return r;
  }
  if (s.in()) r.data.assign(s.length, 0);
  return r;
}

}  // namespace

// ---- FakeDevice -----------------------------------------------------------------------------

#define LOCK std::lock_guard lock_(kernel_->mutex_)

// The getters return copies made under the lock, so a test can look through them while another
// thread goes on submitting.
std::vector<ControlSetup> FakeDevice::controls() const { LOCK; return controls_; }
void FakeDevice::clear_controls() { LOCK; controls_.clear(); }
std::vector<std::string> FakeDevice::calls() const { LOCK; return calls_; }
std::vector<Submission> FakeDevice::submissions() const { LOCK; return submissions_; }
std::vector<void*> FakeDevice::discards() const { LOCK; return discards_; }
std::size_t FakeDevice::in_flight() const { LOCK; return in_flight_.size(); }
std::size_t FakeDevice::in_flight(std::uint8_t endpoint) const {
  LOCK;
  return static_cast<std::size_t>(std::count_if(in_flight_.begin(), in_flight_.end(),
                                                [&](const usbdevfs_urb* u) { return u->endpoint == endpoint; }));
}
bool FakeDevice::is_open() const { LOCK; return fd_ >= 0; }
int FakeDevice::fd() const { LOCK; return fd_; }
std::size_t FakeDevice::in_flight_at_close() const { LOCK; return in_flight_at_close_; }

void FakeDevice::set_control_handler(ControlHandler handler) { LOCK; control_handler_ = std::move(handler); }
// Error setters take positive errno values, which are negated when returned to the layer; 0 means
// success again.
void FakeDevice::set_claim_error(std::uint8_t interface, int os_error) { LOCK; claim_errors_[interface] = os_error; }
// URBs already waiting are not offered to a new source until offer_in() or the next OUT
// submission.
void FakeDevice::set_in_source(std::uint8_t endpoint, InSource source) { LOCK; in_sources_[endpoint] = std::move(source); }
void FakeDevice::set_out_sink(std::uint8_t endpoint, OutSink sink) { LOCK; out_sinks_[endpoint] = std::move(sink); }
void FakeDevice::set_read_error(int os_error) { LOCK; read_error_ = os_error; }
void FakeDevice::set_open_error(int os_error) { LOCK; open_error_ = os_error; }
void FakeDevice::set_discards_complete(bool complete) { LOCK; discards_complete_ = complete; }

// Keeps the eventfd readable exactly while there is something to reap or the device is gone.
// signalled_ holds the counter at 0 or 1: two completions cause one write, the first reap leaves
// it alone, and the second reads it back to zero. After an unplug it stays readable, so a poller
// wakes up and gets ENODEV.
void FakeDevice::signal_locked() {
  if (fd_ < 0) return;
  const bool ready = !completed_.empty() || unplugged_;
  if (ready && !signalled_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    signalled_ = true;
  } else if (!ready && signalled_) {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
    signalled_ = false;
  }
}

// The URB must be in in_flight_, as erasing the end iterator is undefined. Callers set
// actual_length first, because the URB can be reaped once the lock is released. The erase
// invalidates iterators, so a loop over in_flight_ must stop after this call or work on a copy.
void FakeDevice::finish_locked(usbdevfs_urb* urb, int status) {
  urb->status = status;
  in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), urb));
  completed_.push_back(urb);
  signal_locked();
}

bool FakeDevice::complete(std::uint8_t endpoint, std::span<const std::uint8_t> data, int status, std::size_t nth) {
  LOCK;
  for (usbdevfs_urb* u : in_flight_) {
    if (u->endpoint != endpoint || u->type == USBDEVFS_URB_TYPE_CONTROL) continue;
    // Only matching URBs are counted: nth = 1 passes over the oldest and takes the second.
    if (nth-- != 0) continue;
    if (endpoint & 0x80) {
      // Data beyond the buffer is dropped. The copy does not look at status, so a cancelled URB
      // can still deliver the bytes it received.
      const std::size_t n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(u->buffer_length));
      if (n) std::memcpy(u->buffer, data.data(), n);
      u->actual_length = static_cast<int>(n);
    } else {
      // An OUT URB ignores data and counts as wholly sent or not sent at all.
      u->actual_length = status == 0 ? u->buffer_length : 0;
    }
    finish_locked(u, status);
    return true;
  }
  return false;
}

bool FakeDevice::complete_iso(std::uint8_t endpoint, const std::vector<IsoPacket>& packets, int status) {
  LOCK;
  for (usbdevfs_urb* u : in_flight_) {
    if (u->endpoint != endpoint || u->type != USBDEVFS_URB_TYPE_ISO) continue;
    std::size_t offset = 0;
    int total = 0;
    auto* base = static_cast<std::uint8_t*>(u->buffer);
    for (int i = 0; i < u->number_of_packets; ++i) {
      usbdevfs_iso_packet_desc& d = u->iso_frame_desc[i];
      // Packets the test did not list end with status 0, and with no bytes on an IN endpoint;
      // surplus entries are ignored.
      const IsoPacket* p = static_cast<std::size_t>(i) < packets.size() ? &packets[static_cast<std::size_t>(i)] : nullptr;
      std::size_t n = 0;
      if (p && (endpoint & 0x80)) {
        n = std::min<std::size_t>(p->data.size(), d.length);
        if (n) std::memcpy(base + offset, p->data.data(), n);
      } else if (!(endpoint & 0x80)) {
        n = d.length;
      }
      // A reported length changes only the packet's descriptor. The URB's total still counts the
      // bytes really copied.
      d.actual_length = p && p->reported_length ? *p->reported_length : static_cast<unsigned>(n);
      d.status = p ? static_cast<unsigned>(p->status) : 0;
      total += static_cast<int>(n);
      // Each packet keeps its full slot: with 192-byte slots the second starts at 192 even if the
      // first brought only 100 bytes.
      offset += d.length;
    }
    u->actual_length = total;
    finish_locked(u, status);
    return true;
  }
  return false;
}

void FakeDevice::unplug(int status) {
  LOCK;
  // Set before the URBs are finished, and nothing resets it, so the node cannot be opened again.
  unplugged_ = true;
  // finish_locked() removes the URB, so taking the front each time empties the queue from oldest
  // to newest.
  while (!in_flight_.empty()) {
    usbdevfs_urb* u = in_flight_.front();
    u->actual_length = 0;
    finish_locked(u, status);
  }
  // Needed when nothing was in flight, as the loop then never signalled.
  signal_locked();
}

void FakeDevice::offer_in(std::uint8_t endpoint) {
  LOCK;
  offer_in_locked(endpoint);
}

// Without an endpoint, the sources of all endpoints are asked. The URBs are collected first
// because finishing one changes in_flight_, which would break a loop running over it.
void FakeDevice::offer_in_locked(std::optional<std::uint8_t> endpoint) {
  std::vector<usbdevfs_urb*> waiting;
  for (usbdevfs_urb* u : in_flight_) {
    if (!(u->endpoint & 0x80) || u->type == USBDEVFS_URB_TYPE_ISO || u->type == USBDEVFS_URB_TYPE_CONTROL) continue;
    if (endpoint && u->endpoint != *endpoint) continue;
    if (in_sources_.count(u->endpoint)) waiting.push_back(u);
  }
  for (usbdevfs_urb* u : waiting) {
    auto r = in_sources_[u->endpoint](
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(u->buffer), static_cast<std::size_t>(u->buffer_length)));
    if (!r) continue;
    // A result of 0 or more is a byte count, cut to the buffer; a negative one becomes the URB's
    // status with no data.
    u->actual_length = *r >= 0 ? std::min(*r, u->buffer_length) : 0;
    finish_locked(u, *r >= 0 ? 0 : *r);
  }
}

#undef LOCK

// ---- FakeKernel -----------------------------------------------------------------------------

FakeKernel::~FakeKernel() {
  // Closes eventfds the layer left open. No lock is taken, so no other thread may still be using
  // the kernel.
  for (auto& d : devices_)
    if (d->fd_ >= 0) ::close(d->fd_);
}

FakeDevice& FakeKernel::add_device(std::string node_path, std::vector<std::uint8_t> descriptors) {
  std::lock_guard lock(mutex_);
  auto d = std::make_unique<FakeDevice>();
  d->kernel_ = this;
  d->path_ = std::move(node_path);
  d->descriptors_ = std::move(descriptors);
  // Held by pointer, so the returned reference stays valid when later devices make the vector
  // grow.
  devices_.push_back(std::move(d));
  return *devices_.back();
}

FakeDevice* FakeKernel::device(const std::string& node_path) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->path_ == node_path) return d.get();
  return nullptr;
}

void FakeKernel::set_map_fails(bool fails) { std::lock_guard lock(mutex_); map_fails_ = fails; }
std::size_t FakeKernel::map_calls() const { std::lock_guard lock(mutex_); return map_calls_; }
std::size_t FakeKernel::live_mappings() const { std::lock_guard lock(mutex_); return live_mappings_; }

// Closed devices all have fd -1; without the check for fd >= 0, looking up -1 would find one of
// them.
FakeDevice* FakeKernel::by_fd_locked(int fd) {
  for (auto& d : devices_)
    if (d->fd_ == fd && fd >= 0) return d.get();
  return nullptr;
}

// Returns an fd or a negative errno. An opening that is not closed within five seconds ends in
// EBUSY.
int FakeKernel::open_node(const std::string& path) {
  std::unique_lock lock(mutex_);
  for (auto& slot : devices_) {
    FakeDevice* d = slot.get();  // stays put while the wait below lets go of the lock
    if (d->path_ != path) continue;
    if (d->open_error_) return -d->open_error_;
    if (d->unplugged_) return -ENOENT;
    // One opener at a time. The last handle of a previous opening may be dropped on the event
    // thread a moment after the test let go of it: a re-open waits for that close.
    if (!closed_.wait_for(lock, std::chrono::seconds(5), [&] { return d->fd_ < 0; })) return -EBUSY;
    d->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A new eventfd starts at zero, so the flag left from the previous opening must not carry
    // over.
    d->signalled_ = false;
    if (d->fd_ < 0) return -errno;
    // The device may have been unplugged while the wait let go of the lock, and the new fd has to
    // show that.
    d->signal_locked();
    return d->fd_;
  }
  return -ENOENT;
}

void FakeKernel::close_node(int fd) {
  std::lock_guard lock(mutex_);
  FakeDevice* d = by_fd_locked(fd);
  if (!d) return;
  // Counted before the queues are cleared. These URBs are dropped, not finished, so they can no
  // longer be reaped.
  d->in_flight_at_close_ = d->in_flight_.size();
  d->in_flight_.clear();
  d->completed_.clear();
  ::close(d->fd_);
  d->fd_ = -1;
  // Wakes an open_node() waiting for this device to become free.
  closed_.notify_all();
}

int FakeKernel::read_node(int fd, std::vector<std::uint8_t>& out) {
  std::lock_guard lock(mutex_);
  FakeDevice* d = by_fd_locked(fd);
  if (!d) return -EBADF;
  if (d->read_error_) return -d->read_error_;
  out = d->descriptors_;
  return 0;
}

int FakeKernel::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  FakeDevice* d = by_fd_locked(fd);
  if (!d) return -EBADF;
  switch (request) {
    case USBDEVFS_SUBMITURB: {
      if (d->unplugged_) return -ENODEV;
      auto* u = static_cast<usbdevfs_urb*>(arg);
      auto* buf = static_cast<std::uint8_t*>(u->buffer);
      const bool in = (u->endpoint & 0x80) != 0;
      // A snapshot taken at submission, so a URB submitted again gets a second record. The packet
      // count is read only for isochronous URBs, because the field shares its storage with the
      // stream id.
      Submission s{u, u->type, u->endpoint, u->buffer_length, u->type == USBDEVFS_URB_TYPE_ISO ? u->number_of_packets : 0, {}};
      if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer starts with the 8-byte setup packet, so a shorter one is refused before
        // anything is recorded.
        if (u->buffer_length < 8) return -EINVAL;
        s.out_data.assign(buf, buf + u->buffer_length);
        d->submissions_.push_back(s);
        ControlSetup setup = parse_setup(buf);
        // Takes no more than the buffer holds: a setup length of 64 in a 12-byte buffer gives 4
        // data bytes.
        if (!setup.in()) setup.data.assign(buf + 8, buf + 8 + std::min<int>(setup.length, u->buffer_length - 8));
        d->controls_.push_back(setup);
        const auto reply = d->control_handler_ ? d->control_handler_(setup) : default_control(setup, d->descriptors_);
        // Queued even when the reply is already known, since finish_locked() has to find it there.
        // With no reply it simply stays.
        d->in_flight_.push_back(u);
        if (!reply) return 0;
        if (setup.in()) {
          // The smallest of the reply, the length asked for and the room after the setup wins: 64
          // reply bytes, 18 asked and a 26-byte buffer give 18. actual_length leaves out the
          // setup's 8 bytes.
          const std::size_t n = std::min<std::size_t>({reply->data.size(), setup.length,
                                                       static_cast<std::size_t>(u->buffer_length - 8)});
          if (n) std::memcpy(buf + 8, reply->data.data(), n);
          u->actual_length = reply->status == 0 ? static_cast<int>(n) : 0;
        } else {
          u->actual_length = reply->status == 0 ? setup.length : 0;
        }
        d->finish_locked(u, reply->status);
        return 0;
      }
      // Copied now, because the layer may reuse the buffer once the URB is reaped.
      if (!in && buf) s.out_data.assign(buf, buf + u->buffer_length);
      d->submissions_.push_back(s);
      d->in_flight_.push_back(u);
      // Isochronous IN URBs are not offered to a source; they wait for complete_iso(), which fills
      // in each packet.
      if (in && u->type != USBDEVFS_URB_TYPE_ISO) {
        if (auto it = d->in_sources_.find(u->endpoint); it != d->in_sources_.end()) {
          if (auto r = it->second(std::span<std::uint8_t>(buf, static_cast<std::size_t>(u->buffer_length)))) {
            u->actual_length = *r >= 0 ? std::min(*r, u->buffer_length) : 0;
            d->finish_locked(u, *r >= 0 ? 0 : *r);
          }
        }
      } else if (!in) {
        if (auto it = d->out_sinks_.find(u->endpoint); it != d->out_sinks_.end()) {
          if (auto r = it->second(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(u->buffer_length)))) {
            u->actual_length = *r == 0 ? u->buffer_length : 0;
            d->finish_locked(u, *r);
          }
        }
        // Comes after the sink, so a reply the sink has prepared reaches an IN URB already waiting
        // for it. This happens without a sink too.
        d->offer_in_locked(std::nullopt);
      }
      return 0;
    }
    case USBDEVFS_DISCARDURB: {
      // Recorded before the check, so discards() also lists attempts that came too late. A URB
      // that already finished gives EINVAL and is still there to be reaped.
      d->discards_.push_back(arg);
      auto* u = static_cast<usbdevfs_urb*>(arg);
      if (std::find(d->in_flight_.begin(), d->in_flight_.end(), u) == d->in_flight_.end()) return -EINVAL;
      // A discarded URB still comes back through the reap, with ENOENT as its status; the discard
      // itself does not return it.
      if (d->discards_complete_) d->finish_locked(u, -ENOENT);
      return 0;
    }
    case USBDEVFS_REAPURBNDELAY: {
      // Finished URBs first; only then does a gone device say so.
      if (!d->completed_.empty()) {
        *static_cast<void**>(arg) = d->completed_.front();
        d->completed_.pop_front();
        // Run after the pop, so that taking the last URB makes the eventfd unreadable again.
        d->signal_locked();
        return 0;
      }
      return d->unplugged_ ? -ENODEV : -EAGAIN;
    }
    // The synchronous form: the result is a byte count or a negative errno, and no URB is
    // involved.
    case USBDEVFS_CONTROL: {
      if (d->unplugged_) return -ENODEV;
      auto* c = static_cast<usbdevfs_ctrltransfer*>(arg);
      ControlSetup setup;
      setup.request_type = c->bRequestType;
      setup.request = c->bRequest;
      setup.value = c->wValue;
      setup.index = c->wIndex;
      setup.length = c->wLength;
      auto* data = static_cast<std::uint8_t*>(c->data);
      if (!setup.in() && data) setup.data.assign(data, data + c->wLength);
      d->controls_.push_back(setup);
      const auto reply = d->control_handler_ ? d->control_handler_(setup) : default_control(setup, d->descriptors_);
      // A device that never answers times out at once, so tests do not wait for the requested
      // timeout.
      if (!reply) return -ETIMEDOUT;
      if (reply->status < 0) return reply->status;
      if (!setup.in()) return setup.length;
      const std::size_t n = std::min<std::size_t>(reply->data.size(), setup.length);
      if (n) std::memcpy(data, reply->data.data(), n);
      return static_cast<int>(n);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      auto* c = static_cast<usbdevfs_disconnect_claim*>(arg);
      // Logged before any failure is returned, so refused claims show up in calls() as well.
      // strnlen keeps within the fixed-size driver field even if it has no terminator.
      d->calls_.push_back(fmt::format("claim {} flags={} driver={}", c->interface, c->flags,
                                      std::string(c->driver, strnlen(c->driver, sizeof c->driver))));
      if (d->unplugged_) return -ENODEV;
      if (auto it = d->claim_errors_.find(static_cast<std::uint8_t>(c->interface)); it != d->claim_errors_.end())
        return -it->second;
      return 0;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      d->calls_.push_back(fmt::format("release {}", *static_cast<unsigned*>(arg)));
      return d->unplugged_ ? -ENODEV : 0;
    }
    case USBDEVFS_IOCTL: {
      auto* c = static_cast<usbdevfs_ioctl*>(arg);
      // Handing the interface back to a kernel driver arrives wrapped in the generic ioctl and
      // gets its own wording in the log.
      d->calls_.push_back(c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)
                              ? fmt::format("connect {}", c->ifno)
                              : fmt::format("ioctl {} code={:#x}", c->ifno, c->ioctl_code));
      return d->unplugged_ ? -ENODEV : 0;
    }
    default: return -ENOTTY;
  }
}

void* FakeKernel::map(int fd, std::size_t len, int* error) {
  std::lock_guard lock(mutex_);
  // Counts failed attempts too, whereas live_mappings_ counts only memory handed out and not yet
  // returned.
  ++map_calls_;
  if (map_fails_ || !by_fd_locked(fd)) {
    *error = ENOMEM;
    return nullptr;
  }
  // Anonymous memory stands in for the node's own mapping, since an eventfd cannot be mapped. mmap
  // refuses length 0, so one byte is asked for, and unmap() must apply the same adjustment.
  void* p = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *error = errno;
    return nullptr;
  }
  ++live_mappings_;
  return p;
}

// Takes no fd, so buffers can outlive the node they were mapped for. len has to be the length
// given to map().
void FakeKernel::unmap(void* addr, std::size_t len) {
  std::lock_guard lock(mutex_);
  ::munmap(addr, len == 0 ? 1 : len);
  --live_mappings_;
}

// An eventfd signals by becoming readable, while a real usbfs node reports finished URBs as
// EPOLLOUT.
std::uint32_t FakeKernel::node_ready_events() const { return EPOLLIN; }

// ---- descriptor builders ----------------------------------------------------------------------

std::vector<std::uint8_t> device_descriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t num_configurations) {
  // USB 2.00 with a 64-byte control endpoint and strings 1, 2 and 3. Words are stored low byte
  // first, so vendor 0x0BDA becomes 0xDA, 0x0B.
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
          static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
          static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8),
          0x00, 0x01, 1, 2, 3, num_configurations};
}

std::vector<std::uint8_t> interface_descriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t num_endpoints,
                                               std::uint8_t cls) {
  return {9, 4, number, alternate, num_endpoints, cls, 0xFF, 0xFF, 0};
}

std::vector<std::uint8_t> endpoint_descriptor(std::uint8_t address, std::uint8_t attributes,
                                              std::uint16_t max_packet_size, std::uint8_t interval) {
  // A packet size of 512 is 0x0200 and is stored as 0x00, 0x02.
  return {7, 5, address, attributes, static_cast<std::uint8_t>(max_packet_size),
          static_cast<std::uint8_t>(max_packet_size >> 8), interval};
}

std::vector<std::uint8_t> config_descriptor(std::uint8_t value, std::uint8_t num_interfaces,
                                            const std::vector<std::uint8_t>& body) {
  // The total covers this 9-byte header too: one interface (9) and one endpoint (7) make 25. The
  // value lands at offset 5, where default_control() looks for it.
  const std::size_t total = 9 + body.size();
  std::vector<std::uint8_t> out = {9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
                                   num_interfaces, value, 0, 0x80, 250};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  // Order matters to parsers: endpoints belong to the interface before them.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tamrix::usb::fake
