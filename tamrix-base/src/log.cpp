/*
 * Decides which log records pass, then writes them to standard error or hands them to a sink. A
 * textual spec is parsed into a filter, and filter, colour and sink form one configuration that is
 * replaced as a whole. An atomic copy of the filter's highest level can refuse a record without
 * the lock; the write itself tests the filter again. A capturing sink installs its own
 * configuration and puts the earlier one back when destroyed.
 */
#include "tamrix/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include "tamrix/base/text.hpp"

namespace tamrix::log {
namespace {

struct Config {
  Filter filter;
  bool colour = false;
  // Null: standard error. Shared, so that a writer that loaded this configuration can finish
  // its line after the sink's owner has put another configuration in place.
  std::shared_ptr<Sink> sink;
};

// `target` is `prefix` itself or lies below it on a "::" path.
bool covers(std::string_view prefix, std::string_view target) {
  // The empty prefix comes from a bare level such as "info" and covers every target.
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // Whole path segments must match: "tamrix::log" covers "tamrix::log::sink" but not
  // "tamrix::logger".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::shared_ptr<const Config> make_default() {
  auto c = std::make_shared<Config>();
  c->filter = Filter::parse("info");
  return c;
}

// The configuration is swapped whole under a mutex (libstdc++'s atomic<shared_ptr> uses an
// internal spin bit that ThreadSanitizer cannot see). Readers copy the pointer and let go.
struct Slot {
  std::mutex mu;
  std::shared_ptr<const Config> cfg = make_default();
};
// Never destroyed: detached device threads may still log while the process exits.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}
std::shared_ptr<const Config> load_config() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.cfg;
}
// Upper bound on the levels the installed filter lets through, kept outside the slot so that it
// can be read without the mutex.
std::atomic<Level>& max_level() {
  static std::atomic<Level> lvl{Level::Info};
  return lvl;
}
void install(std::shared_ptr<const Config> c) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  // Stored under the same lock as the pointer, so two concurrent installs cannot leave one's level
  // beside the other's configuration.
  max_level().store(c->filter.max_level(), std::memory_order_relaxed);
  s.cfg = std::move(c);
}

std::mutex& stderr_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  std::string t;
  for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto [name, lvl] : kNames)
    if (t == name) return lvl;
  return std::nullopt;
}

// Directives are separated by commas, and a regex on the message may follow a '/':
// "warn,tamrix::json=debug/open" sets a default of Warn, allows Debug below tamrix::json and keeps
// only messages containing "open". Bad parts are reported and dropped; the rest still applies.
Filter Filter::parse(std::string_view spec, std::vector<std::string>* problems) {
  Filter f;
  auto report = [&](std::string text) {
    if (problems) problems->push_back(std::move(text));
  };
  std::string_view dirs = spec;
  // Only the first '/' splits, so the pattern may itself hold slashes, commas and '='.
  std::size_t slash = spec.find('/');
  if (slash != std::string_view::npos) {
    dirs = spec.substr(0, slash);
    std::string pattern(spec.substr(slash + 1));
    try {
      f.regex_ = std::make_shared<std::regex>(pattern);
    } catch (const std::regex_error& e) {
      report(fmt::format("invalid regex filter '{}': {}", pattern, e.what()));
    }
  }
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t comma = dirs.find(',', pos);
    std::string part(trim_ascii(dirs.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    pos = comma == std::string_view::npos ? dirs.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      // Without '=', a level name sets the default, and other text is a target opened up to Trace.
      if (auto lvl = parse_level(part)) {
        f.directives_.push_back({"", *lvl});
      } else {
        f.directives_.push_back({part, Level::Trace});
      }
      continue;
    }
    std::string target(trim_ascii(part.substr(0, eq)));
    std::string level(trim_ascii(part.substr(eq + 1)));
    auto lvl = parse_level(level);
    if (!lvl || part.find('=', eq + 1) != std::string::npos) {
      report(fmt::format("invalid logging spec '{}', ignoring it", part));
      continue;
    }
    f.directives_.push_back({target, *lvl});
  }
  // Later duplicates of a target win; longest targets are matched first.
  std::vector<Directive> unique;
  // Walking backwards meets the last directive for a target first: of "a=warn,a=debug" only
  // a=debug is kept.
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

// The first directive that covers the target decides alone, and parse() has put the longest first.
// With "info,a=warn", an Info record for "a::b" meets a=warn and is refused, though the default
// would pass it.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  for (const auto& d : directives_)
    if (covers(d.target, target)) return level <= d.level;
  return false;  // no default directive: targets not named are off
}

bool Filter::matches(std::string_view message) const {
  if (!regex_) return true;
  const auto& re = *static_cast<const std::regex*>(regex_.get());
  return std::regex_search(message.begin(), message.end(), re);
}

std::string format_line(const Record& record, bool colour) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  // Padded before the colour codes go on, because their bytes would otherwise count towards the
  // width of five.
  std::string level = fmt::format("{:<5}", level_name(record.level));
  if (colour) {
    const char* code = "";
    switch (record.level) {
      case Level::Error: code = "\x1b[31m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      case Level::Trace: code = "\x1b[36m"; break;
      case Level::Off: break;
    }
    level = fmt::format("{}{}\x1b[0m", code, level);
  }

  std::string out = fmt::format("[{} {} {}] ", stamp, level, record.target);
  std::string_view msg = record.message;
  // Continuation lines are indented by four spaces, which sets them apart from lines that start a
  // record.
  for (std::size_t nl; (nl = msg.find('\n')) != std::string_view::npos;) {
    out.append(msg.substr(0, nl));
    out += "\n    ";
    msg.remove_prefix(nl + 1);
  }
  out.append(msg);
  out += '\n';
  return out;
}

// Carries the current sink over, so a call during a capture changes the filter but records still
// go to the capture.
void init(Filter filter, bool colour) {
  auto old = load_config();
  auto c = std::make_shared<Config>();
  c->filter = std::move(filter);
  c->colour = colour;
  c->sink = old->sink;
  install(std::move(c));
}

void init_from_env() {
  const char* spec = std::getenv("TAMRIX_LOG");
  std::vector<std::string> problems;
  Filter f = Filter::parse(spec && *spec ? spec : "info", &problems);
  for (const auto& p : problems) std::fprintf(stderr, "warning: %s\n", p.c_str());
  const char* style = std::getenv("TAMRIX_LOG_STYLE");
  std::string_view s = style ? style : "";
  // Only the exact words "always" and "never" decide; otherwise colour depends on standard error
  // being a terminal.
  bool colour = s == "always" ? true : s == "never" ? false : isatty(STDERR_FILENO) != 0;
  init(std::move(f), colour);
}

bool enabled(Level level, std::string_view target) noexcept {
  if (level > max_level().load(std::memory_order_relaxed)) return false;
  return load_config()->filter.enabled(level, target);
}

// The regex can be tested only here, where the message text is known. One configuration pointer
// serves the whole call, so filter, sink and colour belong together.
void write(Level level, std::string_view target, std::string_view message) {
  auto c = load_config();
  if (!c->filter.enabled(level, target) || !c->filter.matches(message)) return;
  Record r{level, target, message, std::chrono::system_clock::now()};
  if (c->sink) {
    c->sink->write(r);
    return;
  }
  std::string line = format_line(r, c->colour);
  // Held around a single fwrite of the finished line, so lines from several threads do not mix.
  std::lock_guard lock(stderr_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Shared between the CaptureSink and the configuration that names it as sink, so a writer still
// holding that configuration can append after the CaptureSink is gone.
struct CaptureSink::Impl : Sink {
  mutable std::mutex mu;
  std::vector<Entry> entries;
  std::shared_ptr<const Config> previous;

  void write(const Record& r) override {
    std::lock_guard lock(mu);
    entries.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
};

CaptureSink::CaptureSink(std::string_view filter_spec) : impl_(std::make_shared<Impl>()) {
  // Taken before install(), or the destructor would put back the capture itself.
  impl_->previous = load_config();
  auto c = std::make_shared<Config>();
  c->filter = Filter::parse(filter_spec);
  c->sink = impl_;
  install(std::move(c));
}

// Nested captures must end in reverse order of creation, as each puts back the configuration it
// found. One set by init() in the meantime is dropped too.
CaptureSink::~CaptureSink() { install(impl_->previous); }

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->entries;
}

std::size_t CaptureSink::count(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->entries.begin(), impl_->entries.end(), [&](const Entry& e) {
    return e.message.find(needle) != std::string::npos;
  }));
}

void CaptureSink::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->entries.clear();
}

}  // namespace tamrix::log
