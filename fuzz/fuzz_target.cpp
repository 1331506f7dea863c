#include "fuzz_target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tamrix/base/log.hpp"

namespace tamrix::fuzz {

namespace {
std::vector<Target>& registry() {
  static std::vector<Target> all;
  return all;
}
}  // namespace

std::span<const Target> targets() {
  auto& all = registry();
  std::sort(all.begin(), all.end(), [](const Target& a, const Target& b) { return a.name < b.name; });
  return all;
}

bool register_target(std::string_view name, Entry entry) {
  registry().push_back({name, entry});
  return true;
}

void run_one(Entry entry, Input input) {
  // Lines written between inputs (by threads a target leaves running) are not wanted either.
  static const bool silenced = (log::init(log::Filter::parse("off"), false), true);
  (void)silenced;
  // Every level is on so that each log text is formatted; nothing is kept past the input.
  log::CaptureSink quiet("trace");
  entry(input);
}

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace tamrix::fuzz
