#pragma once
// A secret string (token, password). Formatting it always prints a mask, so it cannot leak
// into a log line or a diagnostic text by accident; expose() is the one way to the text.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tamrix {

class Secret {
 public:
  static constexpr std::string_view kMask = "***";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  void clear() noexcept { value_.clear(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace tamrix

template <>
struct fmt::formatter<tamrix::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::Secret& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.empty() ? std::string_view{} : tamrix::Secret::kMask, ctx);
  }
};
