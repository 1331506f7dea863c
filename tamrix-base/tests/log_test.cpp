#include "tamrix/base/log.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/secret.hpp"

#include <atomic>
#include <thread>

namespace tamrix::log {
namespace {

TEST(LogLine, FormatPadsLevelAndIndentsContinuationLines) {
  Record r{Level::Info, "tamrix_gui::app", "first\nsecond",
           std::chrono::system_clock::from_time_t(1767323045)};  // 2026-01-02T03:04:05Z
  EXPECT_EQ(format_line(r, false), "[2026-01-02T03:04:05Z INFO  tamrix_gui::app] first\n    second\n");
  r.level = Level::Error;
  r.message = "x";
  EXPECT_EQ(format_line(r, false), "[2026-01-02T03:04:05Z ERROR tamrix_gui::app] x\n");
  EXPECT_EQ(format_line(r, true), "[2026-01-02T03:04:05Z \x1b[31mERROR\x1b[0m tamrix_gui::app] x\n");
}

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, Table) {
  const FilterCase cases[] = {
      {"info", Level::Info, "tamrix_gui::app", true},
      {"info", Level::Warn, "anything", true},
      {"info", Level::Debug, "tamrix_gui::app", false},
      {"warn", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"DEBUG", Level::Debug, "x", true},
      // pairs: named targets get their level, others are off without a default
      {"tamrix_radio=debug", Level::Debug, "tamrix_radio::radio", true},
      {"tamrix_radio=debug", Level::Error, "tamrix_gui", false},
      {"warn,tamrix_radio=trace", Level::Trace, "tamrix_radio", true},
      {"warn,tamrix_radio=trace", Level::Info, "tamrix_gui", false},
      // prefix match follows "::" segments, and the longest directive wins
      {"info,tamrix_radio=trace", Level::Trace, "tamrix_radiox", false},
      {"tamrix_cat=warn,tamrix_cat::civ=trace", Level::Trace, "tamrix_cat::civ::transport", true},
      {"tamrix_cat=warn,tamrix_cat::civ=trace", Level::Info, "tamrix_cat::kenwood", false},
      // a bare target means everything of it
      {"tamrix_keyer", Level::Trace, "tamrix_keyer::input::midi", true},
      // spaces and empty parts are tolerated, the last duplicate wins
      {" info , , tamrix_gui = debug ,tamrix_gui=error", Level::Warn, "tamrix_gui", false},
  };
  for (const auto& c : cases) {
    Filter f = Filter::parse(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.spec << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, BadPartsAreReportedAndSkipped) {
  std::vector<std::string> problems;
  Filter f = Filter::parse("info,tamrix_gui=loud,a=b=c", &problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("tamrix_gui=loud"), std::string::npos);
  EXPECT_TRUE(f.enabled(Level::Info, "tamrix_gui"));
  EXPECT_FALSE(f.enabled(Level::Debug, "tamrix_gui"));
}

TEST(LogFilter, RegexSelectsMessages) {
  Filter f = Filter::parse("debug/\\[TX\\]");
  EXPECT_TRUE(f.matches("[TX] MOX on"));
  EXPECT_FALSE(f.matches("[RX] tuned"));
  EXPECT_TRUE(Filter::parse("debug").matches("anything"));
}

TEST(LogCapture, CollectsRecordsThatPassItsFilterAndRestoresTheLogger) {
  {
    CaptureSink cap("info,tamrix_radio=debug");
    TAMRIX_INFO("tamrix_gui", "hello {}", 42);
    TAMRIX_DEBUG("tamrix_gui", "hidden");
    TAMRIX_DEBUG("tamrix_radio::radio", "shown");
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, "hello 42");
    EXPECT_EQ(e[0].level, Level::Info);
    EXPECT_EQ(e[1].target, "tamrix_radio::radio");
    EXPECT_EQ(cap.count("shown"), 1u);
  }
  EXPECT_FALSE(enabled(Level::Trace, "tamrix_gui"));
}

TEST(LogCapture, SecretsAreMaskedInMessages) {
  CaptureSink cap;
  Secret token("hunter2");
  TAMRIX_INFO("tamrix_proxy_client", "token {}", token);
  EXPECT_FALSE(cap.contains("hunter2"));
  EXPECT_TRUE(cap.contains("token ***"));
  EXPECT_EQ(token.expose(), "hunter2");
}

// Run under ThreadSanitizer too: logging threads race with filter changes and sink swaps.
TEST(LogCapture, ConcurrentLoggingWhileTheFilterChanges) {
  CaptureSink cap("trace");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) TAMRIX_INFO("tamrix_test", "thread {} line {}", t, i);
    });
  std::thread changer([&] {
    while (!stop.load()) {
      CaptureSink inner("warn");
      std::this_thread::yield();
    }
  });
  for (auto& th : loggers) th.join();
  stop = true;
  changer.join();
  // Lines logged while the inner "warn" capture was installed went nowhere; none is torn.
  for (const auto& e : cap.entries()) EXPECT_EQ(e.message.rfind("thread ", 0), 0u);
  EXPECT_LE(cap.entries().size(), 8000u);
}

// A line being written on another thread may still be on its way into a capture when the
// capture is dropped (AddressSanitizer builds report the use after free this once was).
TEST(LogCapture, DroppedWhileAnotherThreadIsWritingIntoIt) {
  CaptureSink quiet("warn");  // keeps the lines between the inner captures off standard error
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) TAMRIX_INFO("tamrix_test", "a line of some length to copy: {}", 12345);
  });
  for (int i = 0; i < 3000; ++i) {
    CaptureSink cap("trace");
    std::this_thread::yield();
  }
  stop = true;
  logger.join();
}

}  // namespace
}  // namespace tamrix::log
