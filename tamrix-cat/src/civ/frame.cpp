/*
 * Turns CI-V frames into bytes and back, and converts the BCD numbers they carry. Encoding wraps
 * addresses, command and data in FE FE … FD; parse_frames undoes that on a receive buffer the
 * caller keeps between reads, removing complete frames and leaving a partial one for the next
 * call. Frequencies travel as five BCD bytes with the lowest digit pair first, other values with
 * the highest pair first.
 */
#include <algorithm>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"

namespace tamrix::cat {

namespace {
constexpr const char* kTarget = "tamrix_cat::civ::frame";

// Both nibbles must be 0 to 9: below A0 the high one is, and the mask tests the low one.
bool decimal(std::uint8_t b) noexcept { return b < 0xA0 && (b & 0x0F) <= 9; }
}  // namespace

CatResult<std::vector<std::uint8_t>> CivFrame::encode() const {
  // An FD inside the data would end the frame early at the receiver, so such data is refused.
  for (std::uint8_t b : data)
    if (b == civ::kTerminator || b == civ::kPreamble) return Err{CatError::out_of_range("civ: FD or FE inside frame data")};
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 6);
  out.insert(out.end(), {civ::kPreamble, civ::kPreamble, to, from, cmd});
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(civ::kTerminator);
  return out;
}

namespace civ {

std::vector<CivFrame> parse_frames(std::vector<std::uint8_t>& buf) {
  std::vector<CivFrame> frames;
  while (buf.size() >= 2) {
    std::size_t p = 0;
    while (p + 1 < buf.size() && !(buf[p] == kPreamble && buf[p + 1] == kPreamble)) ++p;
    if (p + 1 >= buf.size()) {
      // No preamble: the last byte may be the first half of the next one.
      buf.erase(buf.begin(), buf.end() - 1);
      break;
    }
    if (p > 0) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(p));
    // The shortest frame with a real command is six bytes: FE FE to from cmd FD.
    if (buf.size() < 6) break;
    // From the command position on: FE FE to from FD is a frame with command FD.
    const auto end = std::find(buf.begin() + 4, buf.end(), kTerminator);
    if (end == buf.end()) {
      // Bounds the buffer when a preamble is never followed by FD.
      if (buf.size() > kMaxPartialFrame) {
        TAMRIX_WARN(kTarget, "CI-V: discarding {} bytes without a frame end", buf.size());
        buf.clear();
      }
      break;
    }
    const auto k = static_cast<std::size_t>(end - buf.begin());
    CivFrame f{buf[2], buf[3], buf[4], {}};
    if (k > 5) f.data.assign(buf.begin() + 5, end);
    frames.push_back(std::move(f));
    buf.erase(buf.begin(), end + 1);
  }
  return frames;
}

// 14074000 becomes 00 40 07 14 00. Digits above the tenth are lost without an error, so
// check_bcd_frequency belongs before it.
std::array<std::uint8_t, 5> bcd_le_encode_freq(std::uint64_t hz) noexcept {
  std::array<std::uint8_t, 5> out{};
  for (std::uint8_t& b : out) {
    const auto lo = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    const auto hi = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    b = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

CatResult<std::uint64_t> bcd_le_decode(std::span<const std::uint8_t, 5> bytes) {
  std::uint64_t value = 0;
  for (std::size_t j = 5; j-- > 0;) {
    const std::uint8_t b = bytes[j];
    if (!decimal(b)) return Err{CatError::malformed("BCD-LE non-decimal nibble")};
    value = value * 100 + (b >> 4) * 10 + (b & 0x0F);
  }
  return value;
}

// 255 in two bytes becomes 02 55; digits that do not fit in nbytes are dropped.
std::vector<std::uint8_t> bcd_be_encode(std::uint32_t value, std::size_t nbytes) {
  std::vector<std::uint8_t> out(nbytes);
  for (std::size_t j = nbytes; j-- > 0;) {
    const auto lo = static_cast<std::uint8_t>(value % 10);
    value /= 10;
    const auto hi = static_cast<std::uint8_t>(value % 10);
    value /= 10;
    out[j] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

CatResult<std::uint8_t> bcd_be_decode_byte(std::uint8_t b) {
  if (!decimal(b)) return Err{CatError::malformed("BCD-BE non-decimal nibble")};
  return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

CatResult<void> check_bcd_frequency(std::uint64_t hz) {
  if (hz > kMaxBcdFrequency) return Err{CatError::out_of_range("frequency exceeds 10-digit BCD")};
  return {};
}

}  // namespace civ
}  // namespace tamrix::cat
