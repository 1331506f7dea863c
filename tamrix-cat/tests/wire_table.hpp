#pragma once
// Golden wire tables: each row scripts the radio, runs one operation and checks the exact bytes
// the radio saw and the value the driver made of its replies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cat_test_util.hpp"
#include "pty_radio.hpp"
#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/transceiver.hpp"

namespace tamrix::cat::testing {

inline std::string show_value(std::uint64_t v) { return std::to_string(v); }
inline std::string show_value(std::uint32_t v) { return std::to_string(v); }
inline std::string show_value(std::uint8_t v) { return std::to_string(v); }
inline std::string show_value(float v) { return fmt::format("{:.4f}", v); }
inline std::string show_value(bool v) { return v ? "on" : "off"; }
inline std::string show_value(Vfo v) { return std::string(to_string(v)); }
inline std::string show_value(ModeAndData m) {
  static const char* names[] = {"Lsb", "Usb", "Am", "Fm", "Cw", "CwR"};
  std::string s = m.mode.kind == CatMode::Other ? fmt::format("Other({})", static_cast<char>(m.mode.raw))
                                                : names[m.mode.kind];
  return m.data ? s + "+data" : s;
}

template <class T>
std::string show(const CatResult<T>& r) {
  if (!r.ok()) return "E:" + r.error().message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return show_value(*r);
  }
}

template <class T>
runtime::Task<std::string> shown(CatTask<T> t) {
  auto r = co_await std::move(t);
  co_return show(r);
}

// One operation of a row, shown as text.
#define TAMRIX_OP(call) [](::tamrix::cat::Transceiver& t) { return ::tamrix::cat::testing::shown(t.call); }

struct WireRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> script;  // command without ';' -> raw reply
  std::function<runtime::Task<std::string>(Transceiver&)> op;
  std::string wire;    // every byte the radio must see, in order
  std::string result;  // the shown result
};

// A driver on a scripted pty radio.
struct WireBench {
  runtime::Runtime rt = make_runtime();
  PtyRadio radio;
  std::optional<KenwoodTransport> link;
  std::shared_ptr<Transceiver> driver;

  WireBench() {
    KenwoodConstants c;
    c.reply_timeout = std::chrono::milliseconds(1000);
    auto l = KenwoodTransport::open(rt.handle(), radio.path(), 38400, c);
    TAMRIX_CHECK(l.ok(), "open the link");
    link.emplace(std::move(l).value());
    radio.on("ZZ", {"ZZ;"});
  }

  // Everything the radio saw since the last call. A round trip behind the operation's commands
  // makes sure the sends are on the wire.
  std::string wire() {
    auto r = await_on(rt.handle(), link->request("ZZ", "ZZ"));
    TAMRIX_CHECK(r.ok(), "sync round trip");
    std::string got = radio.take_received();
    TAMRIX_CHECK(got.size() >= 3 && got.compare(got.size() - 3, 3, "ZZ;") == 0, "sync marker last");
    got.resize(got.size() - 3);
    radio.clear_commands();
    return got;
  }

  void run(const std::vector<WireRow>& rows) {
    (void)wire();
    for (const WireRow& row : rows) {
      SCOPED_TRACE(row.name);
      for (const auto& [cmd, reply] : row.script) radio.on(cmd, {reply});
      const std::string result = await_on(rt.handle(), row.op(*driver));
      EXPECT_EQ(wire(), row.wire);
      EXPECT_EQ(result, row.result);
      for (const auto& [cmd, reply] : row.script) radio.forget(cmd);
    }
  }
};

}  // namespace tamrix::cat::testing
