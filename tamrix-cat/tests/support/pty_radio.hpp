#pragma once
// Test peers for serial radios: a pseudo-terminal pair, a scripted ';'-command radio on its
// master side, and fake modem lines.
//
//   PtyRadio radio;                                   // opens the pty and starts the peer thread
//   radio.on("FA", {"FA00014074000;"});               // command (without ';') → raw replies
//   radio.on("SM0", {"SM0120;"}, 50ms);               // answered after a delay
//   auto link = KenwoodTransport::open(rt, radio.path(), 38400, fast);
//   radio.inject("FB00007074000;");                  // unsolicited bytes
//   radio.wait_for_commands(2); radio.commands();     // {"FA", "SM0"}
//   radio.close();                                    // hang up: the port sees an error/EOF
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamrix/cat/serial.hpp"

namespace tamrix::cat::testing {

using namespace std::chrono_literals;

// A pseudo-terminal: the master fd for the test, the slave path for the code under test.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const noexcept { return master_; }
  const std::string& path() const noexcept { return path_; }
  void close_master() noexcept;

 private:
  int master_ = -1;
  std::string path_;
};

// A byte-level peer on a pty's master side: a thread hands every chunk it reads to `on_bytes`,
// which may answer with write(). Radios with other framings build on this.
class PtyPeer {
 public:
  PtyPeer();
  virtual ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& path() const noexcept { return pty_.path(); }
  // The master side, for reading the line settings the port under test chose.
  int master_fd() const noexcept { return pty_.master(); }
  // Raw bytes to the port, at once (from any thread).
  void write(std::string_view bytes);
  // Everything the port sent so far.
  std::string received() const;
  // As received(), and forgets it.
  std::string take_received();
  // Stops the thread and closes the master: the port's reads fail from then on.
  void close();

 protected:
  // Starts the thread; call at the end of a derived constructor.
  void start();
  // Called on the peer thread with each chunk read from the port.
  virtual void on_bytes(std::string_view chunk) = 0;
  void stop() noexcept;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;

 private:
  void loop();
  Pty pty_;
  std::thread thread_;
  std::string received_;
  bool stop_ = false;
  std::mutex write_m_;
};

// A radio speaking ';'-terminated commands, answering from a table.
class PtyRadio : public PtyPeer {
 public:
  struct Answer {
    std::vector<std::string> replies;  // written verbatim, one after the other
    std::chrono::milliseconds delay{0};
  };

  PtyRadio();
  ~PtyRadio() override;

  // Answers `command` (exactly, without ';'). A later `on` for the same command replaces it.
  void on(std::string command, std::vector<std::string> replies, std::chrono::milliseconds delay = 0ms);
  // Answers every command that starts with `prefix` and has no exact entry (longest prefix wins).
  void on_prefix(std::string prefix, std::vector<std::string> replies, std::chrono::milliseconds delay = 0ms);
  void forget(const std::string& command);

  // The commands received so far, without ';', in order.
  std::vector<std::string> commands() const;
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit = 5000ms) const;
  void clear_commands();

 protected:
  void on_bytes(std::string_view chunk) override;

 private:
  std::optional<Answer> answer_for(const std::string& command) const;
  std::string pending_;  // peer thread only
  std::map<std::string, Answer> exact_;
  std::map<std::string, Answer> prefixes_;
  std::vector<std::string> commands_;
};

// Modem lines that record every change and can be told to fail.
class FakeLines final : public serial::LineControl {
 public:
  struct Edge {
    char line;  // 'D' (DTR) or 'R' (RTS)
    bool on;
    bool operator==(const Edge&) const = default;
  };
  Result<void, serial::SerialError> set_dtr(bool on) override;
  Result<void, serial::SerialError> set_rts(bool on) override;
  Result<serial::ModemStatus, serial::SerialError> read_status() override;

  // Shared with the test so it can be read after the owner dropped the port.
  struct Log {
    std::mutex m;
    std::vector<Edge> edges;
    bool fail_dtr = false;
    bool fail_rts = false;
    bool closed = false;
    serial::ModemStatus status;
  };
  explicit FakeLines(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeLines() override;

 private:
  Result<void, serial::SerialError> set(char line, bool on, bool fail);
  std::shared_ptr<Log> log_;
};

}  // namespace tamrix::cat::testing
