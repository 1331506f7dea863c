#pragma once
// The one process-wide logger.
//
// Line format: "[2026-01-02T03:04:05Z INFO  tamrix_gui::app] message", one record per line on
// standard error; further lines of a multi-line message are indented by four spaces.
//
// Filter syntax (environment variable TAMRIX_LOG, default "info"): comma-separated directives,
// each a bare level (the default), a bare target (everything of it) or "target=level", then
// optionally "/regex" that a message must contain a match of. A target directive covers the
// target itself and every "::" path below it; the longest matching directive wins.
// TAMRIX_LOG_STYLE: "always", "never", anything else means colour only on a terminal.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;
// Case-insensitive; accepts off/error/warn/info/debug/trace.
std::optional<Level> parse_level(std::string_view text) noexcept;

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default level
    Level level = Level::Trace;
  };

  // Parses a filter specification. Bad parts are skipped; each is described in `problems`.
  static Filter parse(std::string_view spec, std::vector<std::string>* problems = nullptr);

  bool enabled(Level level, std::string_view target) const noexcept;
  // True when no regex is set or the message contains a match.
  bool matches(std::string_view message) const;
  Level max_level() const noexcept { return max_level_; }
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length, longest first
  std::shared_ptr<const void> regex_;   // std::regex, kept out of this header
  Level max_level_ = Level::Off;
};

// Formats one line (with its newline) as it goes to standard error.
std::string format_line(const Record& record, bool colour);

// Where records go. The default sink writes formatted lines to standard error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide filter and the colour choice (the default sink stays).
void init(Filter filter, bool colour);
// Reads TAMRIX_LOG and TAMRIX_LOG_STYLE; reports bad filter parts on standard error.
void init_from_env();

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message);

// Test aid: while alive, records that pass `filter_spec` go to this capture instead of
// standard error, and the process filter is replaced by it.
class CaptureSink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };

  explicit CaptureSink(std::string_view filter_spec = "trace");
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Entry> entries() const;
  // Messages that contain `needle` (all levels and targets).
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with writers still inside a line
};

}  // namespace tamrix::log

#define TAMRIX_LOG(level, target, ...)                                            \
  do {                                                                            \
    if (::tamrix::log::enabled((level), (target)))                                \
      ::tamrix::log::write((level), (target), ::fmt::format(__VA_ARGS__));        \
  } while (0)

#define TAMRIX_ERROR(target, ...) TAMRIX_LOG(::tamrix::log::Level::Error, target, __VA_ARGS__)
#define TAMRIX_WARN(target, ...) TAMRIX_LOG(::tamrix::log::Level::Warn, target, __VA_ARGS__)
#define TAMRIX_INFO(target, ...) TAMRIX_LOG(::tamrix::log::Level::Info, target, __VA_ARGS__)
#define TAMRIX_DEBUG(target, ...) TAMRIX_LOG(::tamrix::log::Level::Debug, target, __VA_ARGS__)
#define TAMRIX_TRACE(target, ...) TAMRIX_LOG(::tamrix::log::Level::Trace, target, __VA_ARGS__)
