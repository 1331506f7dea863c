/*
 * Pins down the diagnostic text that fmt::format gives for radio commands, records, enums, rigctl
 * requests and remote targets, on one line and in the indented {:#} form. Full-string comparisons
 * fix the layout of small values, while larger records are checked by their start, their end or a
 * fragment. The last test also sends such values through the log macros and reads the captured
 * entries back, so a password or token must stay out of direct output and log lines alike.
 */
#include <gtest/gtest.h>

#include "samples.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/types/rigctl.hpp"

using namespace tamrix::types;

TEST(DiagnosticText, ShapesOfCommandsAndRecords) {
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetRxFrequency{0, 7074000})), "SetRxFrequency { rx: 0, freq: 7074000 }");
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetPtt{true})), "SetPtt(true)");
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetTxMode{Mode::USB})), "SetTxMode(USB)");
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetAudioInputDevice{})), "SetAudioInputDevice(None)");
  // Quotes and the newline inside the text come out as escapes, so the result stays on one line;
  // the doubled backslashes here are C++ escaping on top of that.
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SendCwText{"CQ \"DE\"\n"})), "SendCwText(\"CQ \\\"DE\\\"\\n\")");
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::Stop{})), "Stop");
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetVfoAFrequency{14074000})), "SetVfoAFrequency(14074000)");
  // A floating-point field keeps .0 even for a whole number, unlike the integer frequency above
  // with the same digits.
  EXPECT_EQ(fmt::format("{}", RadioCommand(cmd::SetAdcGainCalibration{14074000.0})), "SetAdcGainCalibration(14074000.0)");
  EXPECT_EQ(fmt::format("{}", ChangeOrigin{7, 42}), "ChangeOrigin { emitter: 7, seq: 42 }");
  EXPECT_EQ(fmt::format("{}", CompressorMode::Legacy), "Legacy");
  EXPECT_EQ(fmt::format("{}", SpectralPreset::MidEmphasis), "MidEmphasis");
  EXPECT_EQ(fmt::format("{}", FilterSize::S2048), "S2048");

  std::string rx = fmt::format("{}", fixtures::sample_rx());
  EXPECT_TRUE(rx.starts_with("RxState { frequency: 7074000, mode: USB, filter_low: 100, "));
  EXPECT_TRUE(rx.ends_with("filter: Some(F3), cw_pitch: 600, click_tune_offset: 0, superhet_enabled: false, "
                           "superhet_strength: 0.1, origin: None }"))
      << rx;
  // Single characters print in single quotes and strings in double quotes, so an empty string
  // still shows as a pair of quotes.
  std::string kc = fmt::format("{}", KeyerConfig{});
  EXPECT_NE(kc.find("dit_key: Some('z'), dash_key: Some('x'), midi_device: None"), std::string::npos) << kc;
  EXPECT_NE(kc.find("macros: [\"CQ CQ DE <MYCALL> <MYCALL> K\", "), std::string::npos);
  EXPECT_TRUE(kc.ends_with("my_call: \"\", their_call: \"\" }"));
  EXPECT_EQ(fmt::format("{}", SpectralAnchor{1500, 0, 0}),
            "SpectralAnchor { frequency_hz: 1500.0, comp_gain_db: 0.0, eq_gain_db: 0.0 }");
}

TEST(DiagnosticText, MultiLineForm) {
  EXPECT_EQ(fmt::format("{:#}", RadioCommand(cmd::SetRit{true, -50})),
            "SetRit {\n    enabled: true,\n    offset_hz: -50,\n}");
  // The optional adds a nesting level of its own, which puts the string eight spaces deep.
  EXPECT_EQ(fmt::format("{:#}", RadioCommand(cmd::SetAudioOutputDevice{"hw:1"})),
            "SetAudioOutputDevice(\n    Some(\n        \"hw:1\",\n    ),\n)");
}

TEST(DiagnosticText, RigctlRequests) {
  ParsedCommand p{RigctlCommand::known(RigctlCommand::Kind::SetFreq), {"14074000"}, '+'};
  EXPECT_EQ(fmt::format("{}", p), "ParsedCommand { command: SetFreq, args: [\"14074000\"], extended: Some('+') }");
  EXPECT_EQ(fmt::format("{}", RigctlCommand::unknown("zz")), "Unknown(\"zz\")");
  EXPECT_EQ(fmt::format("{}", RigctlCommand::known(RigctlCommand::Kind::Quit)), "Quit");
  EXPECT_EQ(name(RigctlCommand::Kind::ChkVfo), "ChkVfo");

  // The request log line prints the optional parse result.
  std::optional<ParsedCommand> parsed = ParsedCommand{RigctlCommand::known(RigctlCommand::Kind::Password), {"pw"}, {}};
  EXPECT_EQ(fmt::format("rigctld [{}] parsed={}", 4, parsed),
            "rigctld [4] parsed=Some(ParsedCommand { command: Password, args: ***, extended: None })");
  EXPECT_EQ(fmt::format("{}", std::optional<ParsedCommand>{}), "None");
}

TEST(DiagnosticText, SecretsAreWithheld) {
  // The sink has to exist before the log calls, since the loop below reads the entries it
  // captured.
  tamrix::log::CaptureSink cap("trace");
  ParsedCommand pw{RigctlCommand::known(RigctlCommand::Kind::Password), {"s3cr3t-pass"}, std::nullopt};
  RemoteTarget hub{remote_target::Hub{"https://hub.example", "p1", tamrix::Secret("tok-abc123"), "10.0.0.2:1024"}};
  RemoteTarget hub_none{remote_target::Hub{"https://hub.example", "p1", std::nullopt, "a"}};
  RemoteTarget direct{remote_target::Direct{"http://192.168.1.5:8080", "10.0.0.2"}};
  TAMRIX_DEBUG("tamrix_rigctl::server", "rigctld [{}] parsed={}", 1, std::optional(pw).value());
  TAMRIX_INFO("tamrix_gui::app", "Proxy reconnect attempt {} → {}", 2, hub);
  TAMRIX_INFO("tamrix_gui::app", "Proxy reconnect attempt {} → {:#}", 3, hub);
  // Looking for the leading part of a secret, rather than the full value, also catches output that
  // cuts it short.
  for (const auto& e : cap.entries()) {
    EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("tok-abc"), std::string::npos) << e.message;
  }
  // Some(***) still tells that a token is set; without one the text is None, so presence stays
  // visible while the value does not.
  EXPECT_EQ(fmt::format("{}", hub),
            "Hub { hub_url: \"https://hub.example\", proxy_id: \"p1\", token: Some(***), target_addr: \"10.0.0.2:1024\" }");
  EXPECT_NE(fmt::format("{}", hub_none).find("token: None"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", direct), "Direct { proxy_url: \"http://192.168.1.5:8080\", target_addr: \"10.0.0.2\" }");
  // The argument list is masked as a whole for Password, whereas the SetFreq request in the test
  // above prints its arguments.
  EXPECT_EQ(fmt::format("{}", pw), "ParsedCommand { command: Password, args: ***, extended: None }");
}
