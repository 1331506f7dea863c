#include "tamrix/runtime/asio_bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <string>

#include "tamrix/runtime/channel.hpp"
#include "test_util.hpp"

namespace tamrix::runtime {
namespace {

using namespace testing;
using asio::ip::udp;

// Receives one datagram on `sock` and reports its text.
Task<std::string> receive_one(udp::socket* sock, std::atomic<bool>* dropped, std::atomic<bool>* started = nullptr) {
  DropFlag guard(dropped);
  if (started) started->store(true);
  std::array<char, 64> buf{};
  udp::endpoint from;
  auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio_bridge::use_task);
  if (ec) co_return "error: " + ec.message();
  co_return std::string(buf.data(), n);
}

TEST(AsioBridge, AwaitsAnAsioOperation) {
  auto rt = make_runtime();
  udp::socket sock(asio_bridge::io_context(rt.handle()), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> dropped{false};
  auto h = rt.handle().spawn(receive_one(&sock, &dropped));

  asio::io_context local;
  udp::socket out(local, udp::endpoint(udp::v4(), 0));
  out.send_to(asio::buffer(std::string("hello")), sock.local_endpoint());
  auto r = h.join_for(5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello");
  EXPECT_TRUE(dropped.load());
}

TEST(AsioBridge, AbortCancelsTheOperationInFlight) {
  auto rt = make_runtime();
  udp::socket sock(asio_bridge::io_context(rt.handle()), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> dropped{false};
  std::atomic<bool> started{false};
  auto h = rt.handle().spawn(receive_one(&sock, &dropped, &started));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::this_thread::sleep_for(10ms);  // most likely inside the receive; either way it must end
  h.abort();
  auto r = h.join_for(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JoinError::Aborted);
  EXPECT_TRUE(dropped.load());
  // The socket is still usable afterwards.
  std::atomic<bool> dropped2{false};
  auto again = rt.handle().spawn(receive_one(&sock, &dropped2));
  asio::io_context local;
  udp::socket out(local, udp::endpoint(udp::v4(), 0));
  out.send_to(asio::buffer(std::string("again")), sock.local_endpoint());
  EXPECT_EQ(again.join_for(5s).value(), "again");
}

TEST(AsioBridge, TasksReachTheirRuntimesContext) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn([](asio::io_context* expected) -> Task<bool> {
    asio::steady_timer t(asio_bridge::current_io_context(), std::chrono::milliseconds(2));
    auto [ec] = co_await t.async_wait(asio_bridge::use_task);
    co_return !ec && &asio_bridge::current_io_context() == expected;
  }(&asio_bridge::io_context(rt.handle())));
  EXPECT_TRUE(h.join_for(5s).value());
}


// An operation completed by hand. Its cancellation hook notes when it is reached after the
// completion was delivered: asio's own hooks point into the I/O object then, which may be gone.
struct ManualOp {
  std::mutex m;
  std::function<void(std::error_code)> complete;
  std::atomic<bool> completed{false};
  std::atomic<bool> cancelled_after_completion{false};
};

template <class Token>
auto async_manual(std::shared_ptr<ManualOp> op, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [op](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) {
            if (op->completed.load()) op->cancelled_after_completion.store(true);
          });
        }
        std::lock_guard lock(op->m);
        op->complete = [h = std::move(handler)](std::error_code ec) mutable { std::move(h)(ec); };
      },
      token);
}

TEST(AsioBridge, AbortNeverCancelsAnOperationThatHasCompleted) {
  auto rt = make_runtime();
  auto op = std::make_shared<ManualOp>();
  std::atomic<bool> dropped{false};
  auto h = rt.handle().spawn([](std::shared_ptr<ManualOp> op, std::atomic<bool>* dropped) -> Task<void> {
    DropFlag guard(dropped);
    co_await async_manual(op, asio_bridge::use_task);
  }(op, &dropped));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(op->m);
    return static_cast<bool>(op->complete);
  }));
  std::this_thread::sleep_for(10ms);  // past the arming of the wait

  // Hold both workers so that the abort's cancellation is still queued when the operation
  // completes.
  std::latch entered(2), release(1);
  auto block = [](std::latch* entered, std::latch* release) -> Task<void> {
    entered->count_down();
    release->wait();
    co_return;
  };
  auto b1 = rt.handle().spawn(block(&entered, &release));
  auto b2 = rt.handle().spawn(block(&entered, &release));
  entered.wait();
  h.abort();
  {
    std::lock_guard lock(op->m);
    op->completed.store(true);
    op->complete(std::error_code{});
    op->complete = nullptr;  // the handler holds the operation's state
  }
  release.count_down();

  ASSERT_TRUE(b1.join_for(5s).ok());
  ASSERT_TRUE(b2.join_for(5s).ok());
  (void)h.join_for(5s);
  EXPECT_TRUE(dropped.load());
  std::this_thread::sleep_for(20ms);  // anything still queued has run
  EXPECT_FALSE(op->cancelled_after_completion.load());
}


TEST(AsioBridge, ShutdownEndsATaskWhoseOperationIgnoresCancellation) {
  // Shared, so that a shutdown that hangs can be left behind safely.
  auto rt = std::make_shared<Runtime>(make_runtime());
  auto op = std::make_shared<ManualOp>();
  std::atomic<bool> dropped{false};
  auto h = rt->handle().spawn([](std::shared_ptr<ManualOp> op, std::atomic<bool>* dropped) -> Task<void> {
    DropFlag guard(dropped);
    co_await async_manual(op, asio_bridge::use_task);
  }(op, &dropped));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(op->m);
    return static_cast<bool>(op->complete);
  }));
  std::this_thread::sleep_for(10ms);

  // The operation never completes: shutdown must still end, after its grace time.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([rt, done] {
    rt->shutdown();
    done->store(true);
  });
  const bool ended = eventually([&] { return done->load(); }, 10000ms);
  if (!ended) {
    stopper.detach();
    FAIL() << "shutdown did not return";
  }
  stopper.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(h.join_for(1s).error(), JoinError::Aborted);
  std::lock_guard lock(op->m);
  op->complete = nullptr;
}

}  // namespace
}  // namespace tamrix::runtime
