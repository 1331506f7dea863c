/*
 * Fixes the JSON form of radio commands in both directions. Exact texts cover one command of each
 * shape, and a round trip then covers the variants that can be written. The keyer configuration is
 * the exception: writing it has to fail, and a compile-time check keeps commands away from the
 * generic writer that would not refuse it. Sample states come from shared fixtures, so the long
 * expected text depends on their values.
 */
#include <gtest/gtest.h>

#include "samples.hpp"
#include "tamrix/types/command.hpp"
#include "test_util.hpp"

using namespace tamrix::types;
namespace json = tamrix::json;

namespace {

// A failed write becomes text as well, so a mismatch shows the error instead of ending the test.
std::string compact(const RadioCommand& c) {
  auto r = radio_command_to_json(c);
  return r ? *r : "error: " + r.error();
}

// Builds each variant by its index with default contents, in index order, so a new variant joins
// the round trip without a change here.
template <std::size_t... I>
std::vector<RadioCommand> one_of_each(std::index_sequence<I...>) {
  return {RadioCommand(std::in_place_index<I>)...};
}

}  // namespace

TEST(RadioCommandJson, GoldenFormPerShape) {
  // A command without data is a plain string, one with a single value is an object holding that
  // value, and one with named fields nests a second object.
  EXPECT_EQ(compact(cmd::Stop{}), R"("Stop")");
  EXPECT_EQ(compact(cmd::VfoSwap{}), R"("VfoSwap")");
  EXPECT_EQ(compact(cmd::SetPtt{true}), R"({"SetPtt":true})");
  EXPECT_EQ(compact(cmd::KeyerPaddleEvent{PaddleEvent::DashUp}), R"({"KeyerPaddleEvent":"DashUp"})");
  EXPECT_EQ(compact(cmd::SetRxFrequency{0, 7074000}), R"({"SetRxFrequency":{"rx":0,"freq":7074000}})");
  // An unset device is written as null and not left out, so the command keeps its shape.
  EXPECT_EQ(compact(cmd::SetAudioOutputDevice{std::nullopt}), R"({"SetAudioOutputDevice":null})");
  EXPECT_EQ(compact(cmd::SetAudioInputDevice{"USB Audio"}), R"({"SetAudioInputDevice":"USB Audio"})");
  // 0.1f is written as 0.1, not as its longer double expansion 0.10000000149.
  EXPECT_EQ(compact(cmd::LoadTxLoopBuffer{{0.5f, -0.25f, 0.1f}, 48000}),
            R"({"LoadTxLoopBuffer":{"samples":[0.5,-0.25,0.1],"sample_rate":48000}})");
  EXPECT_EQ(compact(cmd::SetDspProfile{DspProfile::lite_f32(511)}), R"({"SetDspProfile":{"LiteF32":{"filter_taps":511}}})");
  EXPECT_EQ(compact(cmd::SetMonitorVolume{0.7f}), R"({"SetMonitorVolume":0.7})");

  RxState rx = fixtures::sample_rx();
  // The state inside a command must match the text that the state gives on its own.
  std::string state = json::to_json(rx, json::Writer::Style::Compact);
  EXPECT_EQ(compact(cmd::ApplyRxState{1, rx}), R"({"ApplyRxState":{"rx":1,"state":)" + state + "}}");
  EXPECT_EQ(compact(cmd::ApplyTxState{fixtures::sample_tx()}),
            R"({"ApplyTxState":)" + json::to_json(fixtures::sample_tx(), json::Writer::Style::Compact) + "}");
}

TEST(RadioCommandJson, GoldenReceiveStateInDeclaredKeyOrder) {
  RxState rx = fixtures::sample_rx();
  // Spelled out in full, so that a moved key fails here; a comparison with the writer's own output
  // would not notice. No origin key appears while the stamp is unset.
  EXPECT_EQ(compact(cmd::ApplyRxState{1, rx}),
            R"({"ApplyRxState":{"rx":1,"state":{"frequency":7074000,"mode":"USB","filter_low":100,"filter_high":2900,)"
            R"("agc_mode":"Medium","gain_db":20.5,"nr_mode":"Nr2","nr_reduction":0.5,"nr_strength":0.7,)"
            R"("nr_release_ms":120.0,"nr_threshold_db":-30.0,"nr_knee_db":6.0,"anf_enabled":true,"nb_enabled":false,)"
            R"("nb_threshold":3.3,"agc_decay_ms":250.0,"agc_target_db":-20.0,"agc_lookahead_ms":5.0,)"
            R"("fm_deemphasis":"Us50","wfm_deemphasis":"Us75","squelch_enabled":false,"squelch_level":0.25,)"
            R"("filter":"F3","cw_pitch":600,"click_tune_offset":0,"superhet_enabled":false,"superhet_strength":0.1}}})");
  rx.origin = ChangeOrigin{3, 9};
  std::string stamped = compact(cmd::ApplyRxState{0, rx});
  // Once set, the stamp comes after all other keys.
  EXPECT_TRUE(stamped.ends_with(R"("superhet_strength":0.1,"origin":{"emitter":3,"seq":9}}}})")) << stamped;
}

// The generic writer would happily write a keyer configuration; commands go out only
// through radio_command_to_json.
template <class T>
concept GenericallyWritable = requires(const T& v) { json::to_json(v); };
// This must hold at compile time, as a call to the generic writer would otherwise build and run.
static_assert(!GenericallyWritable<RadioCommand>);
// Shows that the concept can be true, so the assertion before it does not pass merely because
// nothing satisfies it.
static_assert(GenericallyWritable<RxState>);

// The refusal depends on the variant and not on its contents: a default configuration is refused
// too.
TEST(RadioCommandJson, KeyerConfigIsNeverWritten) {
  auto r = radio_command_to_json(cmd::SetKeyerConfig{KeyerConfig{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the enum variant RadioCommand::SetKeyerConfig cannot be serialized");
}

TEST(RadioCommandJson, EveryOtherVariantRoundTripsInCodeOrder) {
  auto all = one_of_each(std::make_index_sequence<RadioCommand::kVariantCount>{});
  ASSERT_EQ(all.size(), 108u);
  // The names at fixed positions catch a variant inserted or moved ahead of them, which the total
  // alone would not reveal.
  EXPECT_EQ(all[0].name(), "ApplyRxState");
  EXPECT_EQ(all[54].name(), "SetDspProfile");
  EXPECT_EQ(all[90].name(), "SetKeyerConfig");
  EXPECT_EQ(all[107].name(), "TxLoopPlayStop");
  for (const RadioCommand& c : all) {
    // This variant cannot be written, so it has no text to read back.
    if (c.is<cmd::SetKeyerConfig>()) continue;
    auto text = radio_command_to_json(c);
    ASSERT_TRUE(text) << c.name();
    auto back = radio_command_from_json(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c) << *text;
    EXPECT_EQ(back->code(), c.code());
  }
}

TEST(RadioCommandJson, ReadingErrors) {
  // Reduces each result to "ok" or the error text, so accepted and refused inputs are compared in
  // the same way.
  auto err = [](std::string_view t) {
    auto r = radio_command_from_json(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  // Column 28 is the inner closing brace, where the missing field becomes certain.
  EXPECT_EQ(err(R"({"SetRxFrequency": {"rx": 0}})"), "missing field `freq` at line 1 column 28");
  EXPECT_EQ(err(R"("SetPtt")"), "invalid type: unit variant, expected newtype variant at line 1 column 8");
  // 300 is above 255, the largest value of an unsigned 8-bit integer, and is refused rather than
  // cut down.
  EXPECT_EQ(err(R"({"SetTxDrive": 300})"), "invalid value: integer `300`, expected u8 at line 1 column 18");
  // Reading also takes a command without data as an object with null, though it is written as a
  // plain string.
  EXPECT_EQ(err(R"({"Stop": null})"), "ok");
  // The full message goes on to list the variants, so only its beginning is compared.
  EXPECT_EQ(err(R"("Stp")").substr(0, 58), "unknown variant `Stp`, expected one of `ApplyRxState`, `Ap");
}
