/*
 * Simulates a CI-V radio that answers from a script, reached either through a pseudo-terminal or
 * through an in-process pipe. Both transports pass incoming bytes to handle, which parses frames,
 * records them and writes the scripted replies through a callback. Tests set up answers and
 * inspect the records from their own thread, so that state is guarded by m_.
 */
#include "civ_radio.hpp"

#include <thread>

namespace tamrix::cat::testing {

Bytes frame_bytes(std::uint8_t to, std::uint8_t from, std::uint8_t cmd, const Bytes& data) {
  Bytes out{civ::kPreamble, civ::kPreamble, to, from, cmd};
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(civ::kTerminator);
  return out;
}

// The request is the command byte followed by its data, without preamble, addresses or terminator.
// An exact match takes precedence over on_cmd, and registering the same request again replaces its
// answer.
void CivScript::on(Bytes request, std::vector<Bytes> replies, std::chrono::milliseconds delay) {
  std::lock_guard lock(m_);
  exact_[std::move(request)] = Answer{std::move(replies), delay};
}

void CivScript::set_on_frame(std::function<void(const CivFrame&)> fn) {
  std::lock_guard lock(m_);
  on_frame_ = std::move(fn);
}

void CivScript::on_cmd(std::uint8_t cmd, std::vector<Bytes> replies) {
  std::lock_guard lock(m_);
  by_cmd_[cmd] = std::move(replies);
}

std::vector<CivFrame> CivScript::frames() const {
  std::lock_guard lock(m_);
  return frames_;
}

std::vector<std::uint8_t> CivScript::raw() const {
  std::lock_guard lock(m_);
  return raw_;
}

bool CivScript::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

// Only the records are dropped; scripted answers and partly received bytes stay.
void CivScript::clear() {
  std::lock_guard lock(m_);
  frames_.clear();
  raw_.clear();
}

void CivScript::handle(const std::uint8_t* data, std::size_t n, const std::function<void(const Bytes&)>& write) {
  {
    std::lock_guard lock(m_);
    raw_.insert(raw_.end(), data, data + n);
  }
  // Bytes accumulate across calls because a frame may arrive in several chunks.
  pending_.insert(pending_.end(), data, data + n);
  std::vector<CivFrame> got = civ::parse_frames(pending_);
  for (const CivFrame& f : got) {
    std::function<void(const CivFrame&)> hook;
    {
      std::lock_guard lock(m_);
      // The hook is copied and then run without the lock, so it can call the script's own methods.
      // It runs before the lookup and can still change the answer to this very frame.
      hook = on_frame_;
    }
    if (hook) hook(f);
    Answer answer;
    bool found = false;
    {
      std::lock_guard lock(m_);
      frames_.push_back(f);
      Bytes key{f.cmd};
      key.insert(key.end(), f.data.begin(), f.data.end());
      if (auto it = exact_.find(key); it != exact_.end()) {
        answer = it->second;
        found = true;
      } else if (auto c = by_cmd_.find(f.cmd); c != by_cmd_.end()) {
        answer.replies = c->second;
        found = true;
      }
    }
    // Waiters wake before the echo and replies are written, so a recorded frame does not mean it
    // has been answered.
    cv_.notify_all();
    if (echo) write(frame_bytes(f.to, f.from, f.cmd, f.data));
    if (!found) continue;
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    for (const Bytes& r : answer.replies) write(r);
  }
}

CivPtyRadio::CivPtyRadio(std::uint8_t addr) : CivScript(addr) { start(); }
CivPtyRadio::~CivPtyRadio() { stop(); }

void CivPtyRadio::on_bytes(std::string_view chunk) {
  handle(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(),
         [this](const Bytes& b) { write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); });
}

CivPipeRadio::CivPipeRadio(std::uint8_t addr, runtime::PipeEnd end) : CivScript(addr), end_(std::move(end)) {
  thread_ = std::thread([this] { loop(); });
}

CivPipeRadio::~CivPipeRadio() { hang_up(); }

void CivPipeRadio::hang_up() {
  {
    std::lock_guard lock(write_m_);
    stop_ = true;
  }
  // Joined without holding write_m_, because loop needs that mutex to see stop_ and to send
  // replies.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(write_m_);
  end_ = runtime::PipeEnd{};
}

void CivPipeRadio::inject(const Bytes& bytes) {
  // Held for the whole write, so frames from the test and from loop cannot interleave.
  std::lock_guard lock(write_m_);
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty() && end_.valid()) {
    auto n = end_.try_write(rest);
    if (n.ok()) {
      rest = rest.subspan(*n);
    } else if (n.error() == runtime::PipeError::WouldBlock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return;
    }
  }
}

void CivPipeRadio::loop() {
  std::uint8_t buf[512];
  for (;;) {
    {
      std::lock_guard lock(write_m_);
      if (stop_) return;
    }
    // The short timeout lets the loop notice stop_ on a silent pipe.
    auto n = end_.read_for(buf, std::chrono::milliseconds(20));
    if (!n.ok()) {
      if (n.error() == runtime::PipeError::Timeout) continue;
      return;
    }
    handle(buf, *n, [this](const Bytes& b) { inject(b); });
  }
}

}  // namespace tamrix::cat::testing
