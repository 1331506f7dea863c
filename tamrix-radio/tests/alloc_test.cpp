// The pipelines allocate nothing per block once they have seen a block of the radio's size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pipeline_signals.hpp"
#include "tamrix/radio/pipelines.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Replacing the global operator new counts allocations made anywhere in the test binary through
// it, library code included. Direct malloc calls go uncounted.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would read as out of memory here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tamrix::radio {
namespace {

using types::DspProfile;

TEST(PipelineAllocations, NonePerBlockAfterWarmUp) {
  for (const DspProfile& profile :
       {DspProfile::full(), DspProfile::lite_f32(127), DspProfile::lite_q15(127), DspProfile::lite_usdx()}) {
    for (std::uint32_t rate : {48000u, 192000u}) {
      SCOPED_TRACE(fmt::format("{} at {} Hz", profile, rate));
      RadioState s = RadioState::create(protocol::HpsdrBoard::Hermes, protocol::HpsdrProtocol::Protocol1, 1);
      s.dsp_profile = profile;
      s.sample_rate = rate;
      RxPipeline rx = rebuild_rx_pipeline(s, 1024);
      TxPipeline tx = rebuild_tx_pipeline(s, 1024);
      auto iq = testing::noise(rx.input_block_len(), 0.01);
      auto mic = testing::mic_tone(1024, 700);
      for (int warm = 0; warm < 3; ++warm) {
        auto a = iq;
        rx.process(a);
        auto b = mic;
        tx.process(b);
      }
      // Copying a vector allocates, so both copies are made before counting starts. From here the
      // same two buffers go through all four rounds.
      auto a = iq;
      auto b = mic;
      g_allocations = 0;
      g_counting = true;
      for (int k = 0; k < 4; ++k) {
        rx.process(a);
        tx.process(b);
      }
      // Counting stops before the check, because a failing expectation allocates while it builds
      // its message.
      g_counting = false;
      EXPECT_EQ(g_allocations.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace tamrix::radio
