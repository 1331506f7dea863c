#pragma once
// Scripted CI-V radios for tests: one on a pty's master side (a serial radio), one on the far
// end of an in-memory pipe (the network CI-V sub-stream's place).
//
//   CivPtyRadio radio(0x94);
//   radio.on({0x03}, {reply(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})});  // cmd + data -> replies
//   radio.echo = true;                                                   // a one-wire bus
//   radio.inject(frame_bytes(0x00, 0x94, 0x00, {...}));                  // unsolicited
//   radio.wait_for_frames(2); radio.frames();                            // what the link sent
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pty_radio.hpp"
#include "tamrix/cat/civ.hpp"
#include "tamrix/runtime/pipe.hpp"

namespace tamrix::cat {
// Readable frames in test failures.
inline void PrintTo(const CivFrame& f, std::ostream* os) { *os << fmt::format("{}", f); }
}  // namespace tamrix::cat

namespace tamrix::cat::testing {

using Bytes = std::vector<std::uint8_t>;

// FE FE to from cmd data FD, unchecked (tests may need bytes the encoder refuses).
Bytes frame_bytes(std::uint8_t to, std::uint8_t from, std::uint8_t cmd, const Bytes& data = {});

// The answering logic both radios share.
class CivScript {
 public:
  explicit CivScript(std::uint8_t addr) : addr_(addr) {}

  std::uint8_t addr() const noexcept { return addr_; }
  // A reply from the radio to the controller.
  Bytes reply(std::uint8_t cmd, const Bytes& data = {}) const { return frame_bytes(civ::kController, addr_, cmd, data); }
  Bytes ok() const { return reply(civ::kOk); }
  Bytes ng() const { return reply(civ::kNg); }

  // Answers a request whose cmd and data equal `request` (cmd first) with `replies`, in order,
  // after `delay`. Later calls for the same request replace earlier ones. Unknown requests get
  // no answer.
  void on(Bytes request, std::vector<Bytes> replies, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Answers every request with the command byte `cmd` and no exact entry.
  void on_cmd(std::uint8_t cmd, std::vector<Bytes> replies);
  std::atomic<bool> echo{false};  // send every received frame back first

  // Called on the peer thread with each frame the link sent, before it is answered.
  void set_on_frame(std::function<void(const CivFrame&)> fn);

  std::vector<CivFrame> frames() const;
  std::vector<std::uint8_t> raw() const;  // every byte received
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  void clear();

 protected:
  // Handles received bytes; returns what to write back, chunk by chunk.
  void handle(const std::uint8_t* data, std::size_t n, const std::function<void(const Bytes&)>& write);

 private:
  struct Answer {
    std::vector<Bytes> replies;
    std::chrono::milliseconds delay{0};
  };
  std::uint8_t addr_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<Bytes, Answer> exact_;
  std::map<std::uint8_t, std::vector<Bytes>> by_cmd_;
  std::function<void(const CivFrame&)> on_frame_;
  std::vector<CivFrame> frames_;
  Bytes raw_;
  Bytes pending_;  // peer thread only
};

class CivPtyRadio : public PtyPeer, public CivScript {
 public:
  explicit CivPtyRadio(std::uint8_t addr);
  ~CivPtyRadio() override;
  void inject(const Bytes& bytes) { write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }

 protected:
  void on_bytes(std::string_view chunk) override;
};

class CivPipeRadio : public CivScript {
 public:
  // Takes the far end of the link's pipe.
  CivPipeRadio(std::uint8_t addr, runtime::PipeEnd end);
  ~CivPipeRadio();
  void inject(const Bytes& bytes);
  // Drops the pipe end: the link sees end of stream.
  void hang_up();

 private:
  void loop();
  runtime::PipeEnd end_;
  std::mutex write_m_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tamrix::cat::testing
