// Per-frame costs. A radio at 48 kHz with one receiver needs 381 EP2 and 381 EP6 frames per
// second; at 384 kHz 3048 EP6 frames.
#include <benchmark/benchmark.h>

#include "protocol1_core.hpp"
#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/protocol/iq_accumulator.hpp"

namespace {

using namespace tamrix;
using protocol::Iq;

void BM_Ep2VoiceFrame(benchmark::State& state) {
  protocol::DiscoveredDevice radio;
  protocol::detail::Protocol1Core core(radio, protocol::RadioParams{});
  auto producer = core.make_tx_ring();
  core.apply(protocol::Protocol1Command::SetPtt{true});
  core.start_pacing(protocol::detail::Clock::now());
  std::vector<Iq> block(4096, Iq(0.3, -0.2));
  protocol::Frame frame;
  for (auto _ : state) {
    // The ring is topped up only when it has more room than one 4096-sample block needs, so the
    // whole block fits. A push counts in the time of the pass that makes it.
    if (producer.free_space() > block.size()) producer.push(block);
    benchmark::DoNotOptimize(core.send_tick(protocol::detail::Clock::now(), frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ep2VoiceFrame);

void BM_Ep6Parse(benchmark::State& state) {
  protocol::DiscoveredDevice radio;
  // The same address is handed to on_datagram as the sender, so the datagrams come from the radio
  // the core was built for.
  radio.addr = protocol::SocketAddr::v4(127, 0, 0, 1, 1024);
  protocol::RadioParams params;
  params.nddc = static_cast<std::uint8_t>(state.range(0));
  protocol::detail::Protocol1Core core(radio, params);
  std::size_t samples = 0;
  core.set_iq_sink([&](std::size_t, std::vector<Iq>&& v) { samples += v.size(); });
  core.set_status_sink([](const protocol::Protocol1Status&) {});
  core.set_registered({true});
  std::vector<std::uint8_t> f(protocol::kFrameSize, 0x11);
  f[0] = 0xEF;
  f[1] = 0xFE;
  f[2] = 0x01;
  // Each subframe opens with three 0x7F sync bytes.
  for (std::size_t off : protocol::kSubframeOffsets) f[off] = f[off + 1] = f[off + 2] = 0x7F;
  std::uint32_t seq = 1;
  for (auto _ : state) {
    // The sequence number sits at offset 4 in big-endian order and goes up by one per pass, so the
    // stream shows no gap or repeat: 258 is written as 00 00 01 02.
    protocol::write_be32(f.data() + 4, seq++);
    core.on_datagram(f, radio.addr, protocol::detail::Clock::now());
  }
  benchmark::DoNotOptimize(samples);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ep6Parse)->Arg(1)->Arg(4);

void BM_IqAccumulator(benchmark::State& state) {
  protocol::IqAccumulator acc(4096);
  std::vector<Iq> piece(63, Iq(0.1, 0.1)), out(4096);
  for (auto _ : state) {
    // 65 pieces hold 4095 samples, one short of a block, so the 66th push is the first to let a
    // block out, with 62 samples left over. Most passes pop nothing.
    acc.push(piece);
    while (acc.pop_block(out)) benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 63);
}
BENCHMARK(BM_IqAccumulator);

void BM_EmulatorFrame(benchmark::State& state) {
  emu::EchoState echo;
  // Arg 0 leaves the map empty; arg 1 puts one loop of 48000 samples in it, built before the
  // timing starts.
  if (state.range(0)) echo.loops[7074000] = std::vector<Iq>(48000, Iq(0.5, 0.1));
  emu::EmulatedRadio radio(protocol::SocketAddr::v4(127, 0, 0, 1, 5000), {}, {0.01, 48000});
  protocol::Frame frame;
  for (auto _ : state) {
    radio.build_ep6_frame(frame, &echo);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatorFrame)->Arg(0)->Arg(1);

}  // namespace
