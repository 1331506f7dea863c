// Every committed input of every fuzz target, run through the target as the fuzzer runs it:
// the seeds (seeds/<target>/) and the inputs that once made a target fail
// (reproducers/<target>/), so a mended fault stays mended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace tamrix::fuzz {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot = TAMRIX_FUZZ_DIR;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const auto& t : targets()) names.emplace_back(t.name);
  return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, EverySeedAndReproducer) {
  Entry entry = nullptr;
  for (const auto& t : targets())
    if (t.name == GetParam()) entry = t.entry;
  ASSERT_NE(entry, nullptr);
  const auto seeds = files_in(kRoot / "seeds" / GetParam());
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << GetParam() << " (make fuzz-seeds writes them)";
  auto inputs = seeds;
  for (auto& p : files_in(kRoot / "reproducers" / GetParam())) inputs.push_back(p);
  for (const auto& p : inputs) {
    SCOPED_TRACE(p.string());
    const auto bytes = read_all(p);
    run_one(entry, bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(target_names()),
                         [](const auto& info) { return info.param; });

// A folder of inputs for a target that no longer exists would silently stop being replayed.
TEST(Replay, EveryInputFolderBelongsToATarget) {
  const auto names = target_names();
  ASSERT_FALSE(names.empty());
  for (const char* kind : {"seeds", "reproducers"}) {
    for (const auto& e : fs::directory_iterator(kRoot / kind)) {
      if (!e.is_directory()) continue;
      EXPECT_NE(std::find(names.begin(), names.end(), e.path().filename().string()), names.end())
          << kind << "/" << e.path().filename().string() << " names no fuzz target";
    }
  }
}

}  // namespace
}  // namespace tamrix::fuzz
