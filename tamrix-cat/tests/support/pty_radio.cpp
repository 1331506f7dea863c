/*
 * Runs the far end of a pseudo-terminal on its own thread, so code that opens a serial port can be
 * tested without hardware. The thread polls the master, logs what it reads and hands each chunk to
 * on_bytes(), where PtyRadio splits out commands, records them and writes the scripted replies. m_
 * guards the logs and answer tables, and write_m_ guards writing and closing. Fake modem lines
 * keep their record in a shared log instead.
 */
#include "pty_radio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "tamrix/base/check.hpp"

namespace tamrix::cat::testing {

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  TAMRIX_CHECK(master_ >= 0, "posix_openpt");
  TAMRIX_CHECK(::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "grantpt/unlockpt");
  char name[128];
  TAMRIX_CHECK(::ptsname_r(master_, name, sizeof name) == 0, "ptsname_r");
  path_ = name;
  // With a non-blocking master, a full buffer gives EAGAIN, which write() handles by polling.
  const int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
}

Pty::~Pty() { close_master(); }

void Pty::close_master() noexcept {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

PtyPeer::PtyPeer() = default;

// Derived destructors call stop() themselves, because the thread calls the virtual on_bytes() and
// their part is already gone here. This second call then finds nothing to join.
PtyPeer::~PtyPeer() { stop(); }

void PtyPeer::start() { thread_ = std::thread([this] { loop(); }); }

void PtyPeer::stop() noexcept {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void PtyPeer::close() {
  // The thread must end before the descriptor closes, or loop() could poll a closed or reused
  // number. Taking write_m_ next lets a write in progress finish first.
  stop();
  std::lock_guard lock(write_m_);
  pty_.close_master();
}

void PtyPeer::write(std::string_view bytes) {
  std::lock_guard lock(write_m_);
  if (pty_.master() < 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Waits up to 10 ms for room and then retries whatever poll() returned, so a partial write
      // continues with the remaining bytes.
      pollfd p{pty_.master(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else {
      return;
    }
  }
}

std::string PtyPeer::received() const {
  std::lock_guard lock(m_);
  return received_;
}

std::string PtyPeer::take_received() {
  std::lock_guard lock(m_);
  return std::exchange(received_, {});
}

void PtyPeer::loop() {
  char buf[512];
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (stop_) return;
    }
    pollfd p{pty_.master(), POLLIN, 0};
    // The 5 ms limit bounds how long an idle thread takes to notice stop_.
    const int r = ::poll(&p, 1, 5);
    if (r <= 0) continue;
    // poll() reports a hang-up at once, so without the pause this loop would spin.
    if ((p.revents & POLLIN) == 0) {
      // Hang-up: no slave is open (yet, or any more).
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(m_);
      received_.append(chunk);
    }
    cv_.notify_all();
    // Called without m_ held, since PtyRadio::on_bytes() locks it again and std::mutex is not
    // recursive.
    on_bytes(chunk);
  }
}

PtyRadio::PtyRadio() { start(); }

PtyRadio::~PtyRadio() { stop(); }

void PtyRadio::on(std::string command, std::vector<std::string> replies, std::chrono::milliseconds delay) {
  std::lock_guard lock(m_);
  exact_[std::move(command)] = Answer{std::move(replies), delay};
}

void PtyRadio::on_prefix(std::string prefix, std::vector<std::string> replies, std::chrono::milliseconds delay) {
  std::lock_guard lock(m_);
  prefixes_[std::move(prefix)] = Answer{std::move(replies), delay};
}

void PtyRadio::forget(const std::string& command) {
  std::lock_guard lock(m_);
  exact_.erase(command);
}

std::vector<std::string> PtyRadio::commands() const {
  std::lock_guard lock(m_);
  return commands_;
}

bool PtyRadio::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  // Counts commands since the last clear_commands(), and returns false if the limit passes first.
  return cv_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

void PtyRadio::clear_commands() {
  std::lock_guard lock(m_);
  commands_.clear();
}

// Returns a copy, so a test may replace the entry while the reply is still being delayed. With
// prefixes "RM" and "RM1", the command "RM15" gets the answer for "RM1".
std::optional<PtyRadio::Answer> PtyRadio::answer_for(const std::string& command) const {
  std::lock_guard lock(m_);
  if (auto it = exact_.find(command); it != exact_.end()) return it->second;
  const Answer* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, answer] : prefixes_) {
    if (command.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > best_len)) {
      best = &answer;
      best_len = prefix.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

void PtyRadio::on_bytes(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t semi;
  while ((semi = pending_.find(';')) != std::string::npos) {
    std::string command = pending_.substr(0, semi);
    pending_.erase(0, semi + 1);
    {
      std::lock_guard lock(m_);
      // Recorded before the answer goes out, so wait_for_commands() can return while the reply is
      // still pending.
      commands_.push_back(command);
    }
    cv_.notify_all();
    if (auto answer = answer_for(command)) {
      if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
      for (const std::string& reply : answer->replies) write(reply);
    }
  }
}

FakeLines::~FakeLines() {
  std::lock_guard lock(log_->m);
  log_->closed = true;
}

Result<void, serial::SerialError> FakeLines::set(char line, bool on, bool fail) {
  std::lock_guard lock(log_->m);
  // A failed change leaves no edge in the log.
  if (fail) return Err{serial::SerialError{line == 'D' ? "DTR line failed" : "RTS line failed", {}}};
  log_->edges.push_back({line, on});
  return {};
}

Result<void, serial::SerialError> FakeLines::set_dtr(bool on) {
  bool fail;
  {
    // The flag is read in its own scope because set() takes the same mutex.
    std::lock_guard lock(log_->m);
    fail = log_->fail_dtr;
  }
  return set('D', on, fail);
}

Result<void, serial::SerialError> FakeLines::set_rts(bool on) {
  bool fail;
  {
    std::lock_guard lock(log_->m);
    fail = log_->fail_rts;
  }
  return set('R', on, fail);
}

Result<serial::ModemStatus, serial::SerialError> FakeLines::read_status() {
  std::lock_guard lock(log_->m);
  return log_->status;
}

}  // namespace tamrix::cat::testing
