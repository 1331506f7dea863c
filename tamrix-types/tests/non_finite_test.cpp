// The non-finite rule's table: every floating-point value of every command, found through the
// command's field tables, and the refusal of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/types/command.hpp"

using namespace tamrix;
using namespace tamrix::types;
using types::test::filled_command;
using types::test::float_paths;
using types::test::non_finite_cases;

namespace {

struct AllNan final : json::FloatWalk {
  std::size_t unknowns = 0;
  bool on(double& v) override {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool on(float& v) override {
    v = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  bool unknown() override {
    ++unknowns;
    return true;
  }
};

std::string without_indices(std::string p) {
  for (std::size_t open; (open = p.find('[')) != std::string::npos;) p.erase(open, p.find(']', open) - open + 1);
  return p;
}

}  // namespace

// The walk and the JSON writer come from the same tables by different code: every value the
// writer finds not finite is one the walk reaches, and no field of a command is out of the walk.
TEST(NonFinite, TheWalkReachesEveryFloatTheJsonFormHolds) {
  std::size_t commands_with_floats = 0;
  for (std::size_t i = 0; i < RadioCommand::kVariantCount; ++i) {
    RadioCommand c = filled_command(i);
    std::set<std::string> walked;
    for (const std::string& p : float_paths(c))
      walked.insert(p.empty() ? std::string(c.name()) : std::string(c.name()) + "." + without_indices(p));
    AllNan nan;
    ASSERT_TRUE(json::walk_floats(nan, c));
    EXPECT_EQ(nan.unknowns, 0u) << c.name() << " has a field the walk cannot enter";
    json::Writer w(json::Writer::Style::Compact);
    json::Codec<RadioCommand>::write(w, c, nullptr);
    const std::set<std::string> written(w.sanitized().begin(), w.sanitized().end());
    EXPECT_EQ(walked, written) << c.name();
    if (!walked.empty()) ++commands_with_floats;
  }
  EXPECT_GE(commands_with_floats, 35u);  // as many as carry one today: the walk is not vacuous
}

TEST(NonFinite, TheTableHoldsTheFieldsThatReachTransmitterAndSoundCard) {
  std::set<std::string> fields;
  for (const auto& c : non_finite_cases()) fields.insert(c.field);
  for (const char* f : {"SetMicGain", "SetVolume", "SetTxAudioGain", "SetMonitorVolume", "SetSpectrumGamma",
                        "SetNrKneeDb.db", "SetRxEqGains.mid_db", "ApplyTxState.mic_gain_db",
                        "ApplyRxState.state.agc_target_db", "SetSpectralCompressorSettings.pre_gain_db",
                        "SetKeyerConfig.sidetone_volume", "LoadTxLoopBuffer.samples[0]", "TxLoopRecordStart.max_seconds"})
    EXPECT_TRUE(fields.contains(f)) << f;
  EXPECT_FALSE(fields.contains("SetRxFrequency"));
}

TEST(NonFinite, EveryCaseIsRefusedWithItsLineOnceAndFiniteCommandsPass) {
  log::CaptureSink logs("warn");
  const auto cases = non_finite_cases();
  for (const auto& c : cases) {
    const auto bad = first_non_finite(c.command);
    ASSERT_TRUE(bad.has_value()) << c.field;
    EXPECT_TRUE(refuse_non_finite(c.command, "test")) << c.field;
  }
  const auto entries = logs.entries();
  EXPECT_EQ(entries.size(), cases.size());
  for (const auto& c : cases) {
    const std::string line = c.log_line();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.message == line; }), 1)
        << line;
  }
  logs.clear();
  for (std::size_t i = 0; i < RadioCommand::kVariantCount; ++i) {
    const RadioCommand c = filled_command(i);
    EXPECT_FALSE(refuse_non_finite(c, "test")) << c.name();
  }
  EXPECT_TRUE(logs.entries().empty());
}
