/*
 * Starts engine threads through spawn_engine_thread and checks the outcomes its caller can see: a
 * reported value, a reported error, and a body that returns without reporting. The body gets a
 * stop receiver and a report object that is moved from when it sends. On success the caller holds
 * the ring end the body reported and a control, whose stop call unblocks the body so the thread
 * can end. The last test makes that call from inside a task instead of from the test thread.
 */
#include "tamrix/audio/engine_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>

#include "tamrix/runtime/runtime.hpp"

#include "runtime_helpers.hpp"

namespace tamrix::audio {
namespace {

using namespace std::chrono_literals;

using audio::testing::make_runtime;
using audio::testing::run;

std::string own_thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(EngineThread, ReportsTheRingAndEndsOnStop) {
  auto rt = make_runtime();
  auto [w, r] = make_ring<float>(16);
  auto started = run(rt, spawn_engine_thread<SampleWriter>("local-radio-audio", [w = w](EngineStopReceiver stop,
                                                                                       EngineReport<SampleWriter> report) {
    (void)std::move(report).send(Result<SampleWriter, std::string>(w));
    (void)stop.blocking_recv();
  }));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->ring.capacity(), 16u);
  // Not a race: the body sits in blocking_recv until the stop below reaches it, so it cannot have
  // ended here.
  EXPECT_FALSE(started->control.ended());
  EXPECT_TRUE(started->control.stop_and_wait_blocking(30s));
  EXPECT_TRUE(started->control.ended());
}

TEST(EngineThread, FailureExitAndName) {
  auto rt = make_runtime();
  // The report carries the thread's own name: the given name, cut to what Linux keeps.
  auto named = run(rt, spawn_engine_thread<SampleWriter>("local-radio-audio", [](EngineStopReceiver,
                                                                                 EngineReport<SampleWriter> report) {
    (void)std::move(report).send(Result<SampleWriter, std::string>(Err{own_thread_name()}));
  }));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().kind, EngineThreadError::Kind::Failed);
  // Linux keeps 15 characters and a terminator, so the 17 given lose the last two.
  EXPECT_EQ(named.error().text, "local-radio-aud");

  // The report is dropped unsent, which must come back as Exited rather than leave the caller
  // waiting.
  auto silent = run(rt, spawn_engine_thread<SampleWriter>("", [](EngineStopReceiver, EngineReport<SampleWriter>) {}));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().kind, EngineThreadError::Kind::Exited);
}

TEST(EngineThread, WaitingForTheReleaseFromATask) {
  auto rt = make_runtime();
  auto ok = run(rt, []() -> runtime::Task<bool> {
    auto spawn = spawn_engine_thread<SampleReader>("", [](EngineStopReceiver stop, EngineReport<SampleReader> report) {
      auto ends = make_ring<float>(4);
      (void)std::move(report).send(Result<SampleReader, std::string>(std::move(ends.second)));
      (void)stop.blocking_recv();
    });
    auto started = co_await std::move(spawn);
    if (!started) co_return false;
    auto wait = started->control.stop_and_wait(30s);
    const bool released = co_await std::move(wait);
    co_return released && started->control.ended();
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tamrix::audio
