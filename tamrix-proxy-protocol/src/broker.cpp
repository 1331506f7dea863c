// Broker signalling messages and broker / proxy records.
#include <array>

#include "tamrix/proxy_protocol/broker.hpp"

namespace tamrix::proxy_protocol {

namespace {

using json::field;
using json::Presence;

// Views the body's own bytes without a copy, so the result holds only as long as the caller's
// buffer does.
std::string_view as_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Parses the whole body into a node first, then fills a value-initialised T from it through
// json::Codec<T>. The first step to fail ends the read and a partly filled T is dropped, so the
// caller gets a complete value or an error. ServerToClient does not use this path, because its
// type is known only once the tag has been read.
template <class T>
Result<T, json::Error> read_body(std::span<const std::uint8_t> body) {
  auto node = json::parse(as_text(body));
  if (!node) return Err{std::move(node).error()};
  T v{};
  auto r = json::Codec<T>::read(*node, v);
  if (!r) return Err{std::move(r).error()};
  return v;
}

// The position of a tag here is the number read_as switches on, so both must keep the same order.
// If a tag moved in this table alone, its messages would be read with another variant's fields.
constexpr std::array<std::string_view, 4> kTags{server_msg::SessionReady::kTag, server_msg::Answer::kTag,
                                                server_msg::Error::kTag, server_msg::Ping::kTag};

// Reads the members through the alternative's own field table into a fresh value, then wraps it.
// The node is either the whole object, tag included, or the array that is left once the tag has
// been taken off.
template <class Alt>
Result<ServerToClient, json::Error> read_variant(const json::Node& fields) {
  Alt a{};
  auto r = json::read_record(Alt::json_record(), fields, &a);
  if (!r) return Err{std::move(r).error()};
  return ServerToClient{std::move(a)};
}

// Turns the index found at run time into a type. The default stands for index 3, as read_tag_value
// returns nothing higher; a fifth tag would need its own case or it would be read as a Ping.
Result<ServerToClient, json::Error> read_as(std::size_t tag, const json::Node& fields) {
  switch (tag) {
    case 0: return read_variant<server_msg::SessionReady>(fields);
    case 1: return read_variant<server_msg::Answer>(fields);
    case 2: return read_variant<server_msg::Error>(fields);
    default: return read_variant<server_msg::Ping>(fields);
  }
}

// The node's type is checked before its text, so a number gives a type error and an unlisted
// string an unknown-variant error that names the known tags. The comparison is exact, so letter
// case counts.
Result<std::size_t, json::Error> read_tag_value(const json::Node& n) {
  if (!n.is_string()) return Err{json::invalid_type(n, "a message tag string")};
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == n.text) return i;
  return Err{json::unknown_variant(n.text, kTags, n.end)};
}

}  // namespace

// ---- records ----

const json::RecordSpec& IceServer::json_record() {
  // The table and its spec are function statics, built on the first call, and later calls return
  // the same object. The other json_record functions follow the same pattern.
  static const json::FieldSpec fields[] = {
      field<&IceServer::urls>("urls"),
      field<&IceServer::username>("username", Presence::Optional),
      field<&IceServer::credential>("credential", Presence::Optional),
  };
  static const json::RecordSpec spec{"IceServer", "struct IceServer", fields};
  return spec;
}

namespace server_msg {
const json::RecordSpec& SessionReady::json_record() {
  // The array form of a message has no keys, so the order of these rows decides what each position
  // means: the tag, then session_id, then ice_servers. Swapping rows changes how such a message is
  // read.
  static const json::FieldSpec fields[] = {
      field<&SessionReady::session_id>("session_id"),
      field<&SessionReady::ice_servers>("ice_servers"),
  };
  static const json::RecordSpec spec{"SessionReady", "struct variant ServerToClient::SessionReady", fields};
  return spec;
}
const json::RecordSpec& Answer::json_record() {
  static const json::FieldSpec fields[] = {
      field<&Answer::session_id>("session_id"),
      field<&Answer::sdp>("sdp"),
  };
  static const json::RecordSpec spec{"Answer", "struct variant ServerToClient::Answer", fields};
  return spec;
}
const json::RecordSpec& Error::json_record() {
  static const json::FieldSpec fields[] = {field<&Error::message>("message")};
  static const json::RecordSpec spec{"Error", "struct variant ServerToClient::Error", fields};
  return spec;
}
const json::RecordSpec& Ping::json_record() {
  static const json::FieldSpec fields[] = {field<&Ping::nonce>("nonce")};
  static const json::RecordSpec spec{"Ping", "struct variant ServerToClient::Ping", fields};
  return spec;
}
}  // namespace server_msg

const json::RecordSpec& RadioInfo::json_record() {
  static const json::FieldSpec fields[] = {
      field<&RadioInfo::addr>("addr"),
      field<&RadioInfo::hw_type>("hw_type"),
      field<&RadioInfo::mac>("mac"),
  };
  static const json::RecordSpec spec{"RadioInfo", "struct RadioInfo", fields};
  return spec;
}

const json::RecordSpec& ProxyListEntry::json_record() {
  using P = ProxyListEntry;
  static const json::FieldSpec fields[] = {
      field<&P::proxy_id>("proxy_id"),
      field<&P::name>("name", Presence::Optional),
      field<&P::role>("role"),
      field<&P::public_role>("public_role", Presence::Optional),
      field<&P::via_public>("via_public", Presence::Defaulted),
      field<&P::online>("online"),
      field<&P::radios>("radios"),
  };
  static const json::RecordSpec spec{"ProxyListEntry", "struct ProxyListEntry", fields};
  return spec;
}

const json::RecordSpec& SdpMessage::json_record() {
  static const json::FieldSpec fields[] = {
      field<&SdpMessage::type>("type"),
      field<&SdpMessage::sdp>("sdp"),
  };
  static const json::RecordSpec spec{"SdpMessage", "struct SdpMessage", fields};
  return spec;
}

const json::RecordSpec& LoginResult::json_record() {
  static const json::FieldSpec fields[] = {
      field<&LoginResult::token>("token"),
      field<&LoginResult::email_verified>("email_verified", Presence::Defaulted),
      field<&LoginResult::status>("status", Presence::Defaulted),
  };
  static const json::RecordSpec spec{"LoginResult", "struct LoginResult", fields};
  return spec;
}

// ---- reading and writing ----

Result<ServerToClient, json::Error> ServerToClient::deserialize(std::string_view text) {
  // Accepts two shapes: an object with a "t" member, or an array that starts with the tag. The tag
  // has to be resolved first because it selects the field table for the rest.
  auto parsed = json::parse(text);
  if (!parsed) return Err{std::move(parsed).error()};
  json::Node& node = *parsed;
  if (node.is_object()) {
    const json::Node* tag_node = nullptr;
    // Goes through all the keys instead of stopping at the first "t", so a second one is refused
    // and does not go unnoticed. The tag may stand anywhere in the object; keys[i] names items[i].
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      if (node.keys[i].name != "t") continue;
      if (tag_node != nullptr) return Err{json::duplicate_field("t", node.keys[i].end)};
      tag_node = &node.items[i];
    }
    if (tag_node == nullptr) return Err{json::missing_field("t", node.end)};
    auto tag = read_tag_value(*tag_node);
    if (!tag) return Err{std::move(tag).error()};
    // "t" is not a field of any variant, so the record reader skips it with the unknown members.
    return read_as(*tag, node);
  }
  if (node.is_array()) {
    // Has to come before front(), which is undefined on an empty vector.
    if (node.items.empty()) return Err{json::invalid_length(0, "a message tag and its fields", node.end)};
    auto tag = read_tag_value(node.items.front());
    if (!tag) return Err{std::move(tag).error()};
    // Removes the tag so that the first field moves to position 0, where the field table starts:
    // [tag, a, b] becomes [a, b]. The tag is an index by now, so erasing its node does not affect
    // it.
    node.items.erase(node.items.begin());
    return read_as(*tag, node);
  }
  return Err{json::invalid_type(node, "internally tagged enum ServerToClient")};
}

// Untyped on purpose of sharing one body among the variants: the record must point to an object of
// the type that the spec describes. With tag X, a record written as {"a":1} becomes
// {"t":"X","a":1}.
std::string write_tagged(std::string_view tag, const json::RecordSpec& spec, const void* record) {
  // The record writes "{...}"; the tag goes in front of its members.
  json::Writer body(json::Writer::Style::Compact, json::Writer::NonFinite::Null);
  json::write_record(spec, body, record, nullptr);
  std::string fields = body.take();
  std::string out;
  out += "{\"t\":";
  json::append_quoted(out, tag);
  // A record without members is just "{}", two characters, and gets no comma: {"t":"X"}. Otherwise
  // the copy starts at index 1, which skips the record's own opening brace and keeps its closing
  // one.
  if (fields.size() > 2) {
    out += ',';
    out.append(fields, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

std::string ServerToClient::to_json() const {
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Tag, field table and pointer all come from the same M, which keeps the untyped pointer
        // in step with its spec.
        return write_tagged(M::kTag, M::json_record(), &m);
      },
      static_cast<const variant&>(*this));
}

Result<std::vector<ProxyListEntry>, json::Error> ProxyListEntry::deserialize(std::span<const std::uint8_t> body) {
  return read_body<std::vector<ProxyListEntry>>(body);
}

Result<SdpMessage, json::Error> SdpMessage::deserialize(std::span<const std::uint8_t> body) {
  return read_body<SdpMessage>(body);
}

// Writes the plain record without a "t" member; "type" is an ordinary field here.
std::string SdpMessage::to_json() const {
  json::Writer w(json::Writer::Style::Compact);
  json::Codec<SdpMessage>::write(w, *this, nullptr);
  return w.take();
}

Result<LoginResult, json::Error> LoginResult::deserialize(std::span<const std::uint8_t> body) {
  return read_body<LoginResult>(body);
}

}  // namespace tamrix::proxy_protocol
