/*
 * Measures how fast CI-V frames are parsed out of a byte stream that arrives in 512-byte pieces.
 * The stream is built once, before timing starts; the timed loop then appends it piece by piece to
 * one buffer and runs the parser after each append. Frame boundaries do not line up with the
 * pieces, so a frame can begin in one call and end in a later one.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tamrix/cat/civ.hpp"

namespace {

using tamrix::cat::CivFrame;
namespace civ = tamrix::cat::civ;

// A sweep of 11 scope frames (about 500 bytes each) followed by a few short replies and
// transceive reports, as an IC-7300 with its scope on sends them.
std::vector<std::uint8_t> recorded_mix() {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint8_t to, std::uint8_t cmd, std::vector<std::uint8_t> data) {
    auto f = CivFrame{to, civ::kIc7300, cmd, std::move(data)}.encode();
    out.insert(out.end(), f->begin(), f->end());
  };
  for (int sweep = 0; sweep < 20; ++sweep) {
    for (std::uint8_t p = 1; p <= 11; ++p) {
      std::vector<std::uint8_t> d{0x00, 0x00, civ::bcd_be_encode(p, 1)[0], 0x11};
      // The filler runs from 7 (p = 1) to 77 (p = 11), below the 0xFD and 0xFE bytes that delimit
      // CI-V frames.
      d.resize(p == 1 ? 16 + 475 : 4 + 475, static_cast<std::uint8_t>(p * 7 % 0xA0));
      put(civ::kBroadcast, 0x27, std::move(d));
    }
    put(civ::kController, 0x15, {0x02, 0x01, 0x28});
    put(civ::kBroadcast, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00});
    put(civ::kController, civ::kOk, {});
  }
  return out;
}

void BM_CivParseFrames(benchmark::State& state) {
  const std::vector<std::uint8_t> mix = recorded_mix();
  std::vector<std::uint8_t> buf;
  buf.reserve(1024);
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < mix.size(); at += 512) {
      const std::size_t n = std::min<std::size_t>(512, mix.size() - at);
      buf.insert(buf.end(), mix.begin() + static_cast<std::ptrdiff_t>(at),
                 mix.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Nothing here clears buf, so an unfinished tail has to survive in it until the next piece
      // arrives.
      frames += civ::parse_frames(buf).size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mix.size()));
}
BENCHMARK(BM_CivParseFrames);

}  // namespace
