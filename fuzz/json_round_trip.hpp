#pragma once
// Read, write, read again: what reads once must be written in both styles so that it reads
// back, and a second trip must give the same value again. Where nothing was replaced while
// writing (a non-finite number, a text that is not UTF-8), the value read back equals the first
// one too, up to what `same` leaves out (fields that are read but never written). Texts are not
// compared: maps of bands are written in their own (unordered) order.
#include <concepts>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tamrix/base/json_record.hpp"

namespace tamrix::fuzz {

template <class T>
struct WriteOutcome {
  std::string text;
  bool exact = false;  // nothing was replaced
};

template <class T>
WriteOutcome<T> write_json(const T& value, json::Writer::Style style) {
  json::Writer w(style);
  json::Codec<T>::write(w, value, nullptr);
  const bool exact = w.sanitized().empty() && w.replaced_text().empty();
  return {w.take(), exact};
}

template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}

// `read` turns text into a Result<T, json::Error>.
template <class T, class Read, class Same = decltype(&same_value<T>)>
void check_round_trip(const T& first, Read read, Same same = &same_value<T>) {
  (void)json::debug_text(first);
  (void)json::debug_text(first, true);
  for (auto style : {json::Writer::Style::Pretty, json::Writer::Style::Compact}) {
    const auto once = write_json(first, style);
    auto back = read(once.text);
    FUZZ_CHECK(back.ok());
    auto again = read(write_json(back.value(), style).text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(again.value(), back.value()));
    if (once.exact) FUZZ_CHECK(same(back.value(), first));
  }
}

template <json::Encodable T>
void json_round_trip(std::string_view text) {
  auto first = json::from_json<T>(text);
  if (!first) {
    (void)first.error().to_string();
    return;
  }
  check_round_trip(first.value(), [](std::string_view t) { return json::from_json<T>(t); });
}

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

}  // namespace tamrix::fuzz
