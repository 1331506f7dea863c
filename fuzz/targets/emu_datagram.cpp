// The emulator's handling of client datagrams: two clients' EP2 frames applied to their
// emulated radios over one shared echo recorder, each followed by an EP6 frame per client.
#include "fuzz_target.hpp"
#include "tamrix/emu/emulated_radio.hpp"

using namespace tamrix;
using namespace tamrix::emu;
using protocol::kFrameSize;

namespace {
Clock::time_point g_now;
Clock::time_point fake_clock() { return g_now; }

void check_bounds(const EchoState& st) {
  const std::size_t limit = st.max_len();
  FUZZ_CHECK(st.recorders.size() <= EchoState::kMaxFrequencies + 2);
  for (const auto& [f, rec] : st.recorders) FUZZ_CHECK(rec.samples.size() <= limit);
  for (const auto& [f, loop] : st.loops) FUZZ_CHECK(loop.size() <= limit);
  for (const auto& [f, lb] : st.live) FUZZ_CHECK(lb.samples.size() <= lb.max_len);
}
}  // namespace

TAMRIX_FUZZ_TARGET(emu_datagram) {
  if (input.empty()) return;
  // Byte 0: echo mode and whether the emulator has an echo at all.
  SharedEcho echo;
  echo.state.mode = static_cast<EchoMode>(input[0] % 3);
  echo.state.max_seconds = 0.5;  // short recordings keep each run quick
  echo.clock = &fake_clock;
  SharedEcho* shared = (input[0] & 4) ? nullptr : &echo;
  g_now = Clock::time_point(std::chrono::hours(1));

  const ClientId a = protocol::SocketAddr::v4(127, 0, 0, 1, 40001), b = protocol::SocketAddr::v4(127, 0, 0, 1, 40002);
  EmulatedRadio radios[2] = {EmulatedRadio(a, {}, {}), EmulatedRadio(b, {}, {})};
  protocol::Frame frame;
  // Each piece: one byte (client, time step), then a datagram as the client task sees it.
  fuzz::Pieces pieces(input.subspan(1), 1 + kFrameSize);
  while (!pieces.empty()) {
    const auto piece = pieces.next();
    EmulatedRadio& radio = radios[piece[0] & 1];
    g_now += std::chrono::milliseconds(piece[0] >> 1) * 20;
    const auto d = piece.subspan(1);
    if (d.size() >= kFrameSize) {
      for (std::size_t off : protocol::kSubframeOffsets)
        if (protocol::has_sync(d.data() + off)) radio.apply_ep2_subframe(d.data() + off, shared);
    }
    for (auto& r : radios) r.build_ep6_frame(frame, echo.state.mode == EchoMode::Off ? nullptr : &echo.state);
    check_bounds(echo.state);
  }
  for (auto& r : radios) r.release_on_stop(shared);
  check_bounds(echo.state);
  for (const auto& [f, rec] : echo.state.recorders) FUZZ_CHECK(rec.count == 0);
}
