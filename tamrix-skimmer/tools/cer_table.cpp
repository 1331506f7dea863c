// Character error rate of the CW reader decoder against SNR at 20 wpm: a 700 Hz keyed tone in
// white noise (SNR measured in 500 Hz), detected by a Goertzel bin like the reader's front end.
// Usage: skimmer-cer-table [wpm] [runs per SNR]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cw_signal.hpp"

using namespace tamrix::skimmer::testing;

int main(int argc, char** argv) {
  const double wpm = argc > 1 ? std::atof(argv[1]) : 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string sent = "CQ CQ DE DL1ABC DL1ABC K UR RST 599 599 NAME TOM QTH HAMBURG HW? BK "
                           "R R FB TOM TNX FER CALL 73 ES GUD DX SK";
  std::printf("| SNR in 500 Hz (dB) | CER (%%) | characters |\n|---:|---:|---:|\n");
  for (int snr = 10; snr >= -5; --snr) {
    std::size_t errors = 0, total = 0;
    for (int run = 0; run < runs; ++run) {
      const auto timeline = key_timeline(sent, wpm, 0, 1);
      const auto audio = keyed_tone(timeline, 700, snr, 100u + std::uint32_t(run));
      const auto text = decode(goertzel_envelope(audio, 700), 10, 40, 0.4f);
      errors += edit_distance(trim_right(text), sent);
      total += sent.size();
    }
    std::printf("| %d | %.1f | %zu |\n", snr, 100.0 * double(errors) / double(total), total);
  }
  return 0;
}
