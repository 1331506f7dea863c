// The non-finite rule on the HPSDR radio's command path: every floating-point field of every
// command, NaN and both infinities, refused whole with its warning once.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using test::CommandFixture;
using types::test::non_finite_cases;
using types::test::refusal_log_faults;

// What the record holds of every command's work.
struct Stored {
  types::TxState tx;
  std::vector<types::RxState> receivers;
  VfoState vfo;
  types::DspProfile profile;
  std::uint32_t sample_rate;
  std::int32_t qrg_offset_hz;
  PipelineOnlySettings pipeline_only;
  LinkOnlySettings link_only;
  double volume;
  double adc_gain_calibration;
  bool out_of_phase;
  friend bool operator==(const Stored&, const Stored&) = default;
};

Stored stored(const Radio& r) {
  const RadioState& s = r.state;
  return {s.tx,          s.receivers,  s.vfo,      s.dsp_profile,          s.sample_rate, s.qrg_offset_hz,
          s.pipeline_only, s.link_only, r.volume, r.adc_gain_calibration, r.out_of_phase};
}

std::vector<std::string> messages(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) out.push_back(e.message);
  return out;
}

TEST(NonFiniteCommands, TheConnectedRadioStoresAndSendsNothingOfThem) {
  CommandFixture f;
  (void)f.link();
  (void)f.events();
  const Stored before = stored(f.radio);
  log::CaptureSink logs("tamrix_radio=warn");
  const auto cases = non_finite_cases();
  for (const auto& c : cases) {
    EXPECT_EQ(f.run(c.command), run_detail::CommandOutcome::Continue) << c.field;
    EXPECT_TRUE(f.link().empty()) << c.field;
    EXPECT_TRUE(f.events().empty()) << c.field;
    ASSERT_TRUE(stored(f.radio) == before) << c.field;
  }
  EXPECT_EQ(refusal_log_faults(messages(logs), cases), std::vector<std::string>{});
  // The same commands with finite values still work: the rule refuses only what it names.
  f.run(types::cmd::SetMicGain{12.0});
  EXPECT_EQ(f.radio.state.tx.mic_gain_db, 12.0);
}

}  // namespace
}  // namespace tamrix::radio
