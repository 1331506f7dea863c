/*
 * Converts commands and the two radio states to and from the link's JSON text. The state functions
 * are thin wrappers over one write and one read template, which leave the field work to
 * json::Codec. Commands take the same route except for two: one is refused, and the loop buffer is
 * written by hand so that its samples travel as one Base64 string.
 */
#include "tamrix/proxy_protocol/link_json.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::proxy_protocol {

namespace {

constexpr auto kStyle = json::Writer::Style::Compact;
constexpr auto kNull = json::Writer::NonFinite::Null;
// The link's nesting limit; deeper documents fail while they are read.
constexpr json::ParseOptions kLinkParse{.max_depth = 128};

// A written RxState is about 700 bytes, a TxState about 1500.
constexpr std::size_t kStateTextBytes = 2048;

template <class T>
std::string write_state(const T& state) {
  json::Writer w(kStyle, kNull);
  w.reserve(kStateTextBytes);
  json::Codec<T>::write(w, state, nullptr);
  return w.take();
}

// Syntax and nesting errors surface in the parse, wrong fields in the Codec step; either way no
// partial state is returned.
template <class T>
Result<T, json::Error> read_state(std::string_view text) {
  auto node = json::parse(text, kLinkParse);
  if (!node) return Err{std::move(node).error()};
  T v{};
  auto r = json::Codec<T>::read(*node, v);
  if (!r) return Err{std::move(r).error()};
  return v;
}

}  // namespace

// Scaling by 32767 keeps both ends symmetric: 1.0 becomes 32767 (bytes FF 7F), -1.0 becomes -32767
// (01 80), and 0.5 becomes 16383 after truncation. Going through uint16_t keeps the
// two's-complement bits, and the shifts fix the byte order whatever the host uses.
std::string encode_loop_samples(const std::vector<float>& samples) {
  std::vector<unsigned char> pcm(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f;
    const auto v = static_cast<std::uint16_t>(saturating_cast<std::int16_t>(x));
    pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a final NUL. Four samples are 8 bytes, so 3 groups, 12 characters and 13 bytes of room. The
  // returned length leaves out the NUL, and the resize drops it.
  std::string out(4 * ((pcm.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length: a loop buffer is far below that.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), pcm.data(), static_cast<int>(pcm.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string, std::string> encode_command(const types::RadioCommand& command) {
  using namespace types;
  if (command.is<cmd::SetKeyerConfig>()) return Err{std::string(kKeyerConfigNotSerializable)};
  json::Writer w(kStyle, kNull);
  // Written by hand in the same externally tagged shape as the other commands: the outer key is
  // the command's name, the inner object holds its fields.
  if (const auto* load = command.get_if<cmd::LoadTxLoopBuffer>()) {
    w.begin_object();
    w.key(cmd::LoadTxLoopBuffer::kName);
    w.begin_object();
    w.key("samples");
    w.string(encode_loop_samples(load->samples));
    w.key("sample_rate");
    w.unsigned_integer(load->sample_rate);
    w.end_object();
    w.end_object();
    return w.take();
  }
  json::Codec<RadioCommand>::write(w, command, nullptr);
  return w.take();
}

std::string write_link_rx_state(const types::RxState& state) { return write_state(state); }
std::string write_link_tx_state(const types::TxState& state) { return write_state(state); }

Result<types::RxState, json::Error> read_link_rx_state(std::string_view text) {
  return read_state<types::RxState>(text);
}
Result<types::TxState, json::Error> read_link_tx_state(std::string_view text) {
  return read_state<types::TxState>(text);
}

}  // namespace tamrix::proxy_protocol
