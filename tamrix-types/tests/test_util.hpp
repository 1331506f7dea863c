#pragma once
#include <string>
#include <string_view>

#include "tamrix/base/json_record.hpp"

namespace tamrix::types::fixtures {

// The full error text of reading `text` as T, or "ok".
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_json<T>(text);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

}  // namespace tamrix::types::fixtures
