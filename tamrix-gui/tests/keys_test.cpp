// Keys and MIDI controls in headless frames: bound MIDI and key actions through the routing sink,
// the hold keys for push-to-talk and the paddles, binding capture, MIDI learning and the
// key-bindings MIDI input's polling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <set>
#include <vector>

#include "headless_ui.hpp"
#include "records_rig.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/keys.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
namespace cmd = types::cmd;
using types::Action;
using types::ActionKind;
using types::EncoderConfig;
using types::EncoderMode;
using types::KeyCode;
using types::MidiBinding;
using types::MidiMessage;
using types::MidiMessageKind;
using types::Modifiers;
using types::RadioCommand;
using types::Trigger;
using types::TriggerSlot;

// A release keeps the NoteOn kind and differs by its cleared flag and zero velocity, so one NoteOn
// binding matches both edges.
MidiMessage note(std::uint8_t number, bool on) { return {MidiMessageKind::NoteOn, on, 1, number, on ? std::uint8_t{100} : std::uint8_t{0}}; }
// The pressed flag follows the value, so a controller moved to 0 looks like a release.
MidiMessage cc(std::uint8_t number, std::uint8_t value, std::uint8_t channel = 1) {
  return {MidiMessageKind::ControlChange, value != 0, channel, number, value};
}

// MIDI tests call the keymap functions directly, while key tests queue events and run frame();
// both then read the routed commands with sent(). The references settings and lane point into rig
// and radio, so they must stay declared after them.
struct Keys : ::testing::Test {
  ui::testing::HeadlessUi ui;
  testing::SettingsRig rig;
  testing::SessionRig radio;
  SettingsModel& settings = rig.settings;
  KeysState keys;
  std::function<std::vector<std::string>()> midi_inputs = [] { return std::vector<std::string>{"MIDI Mix 20:0"}; };
  std::shared_ptr<radio::SafetyLane>& lane = radio.lane;
  std::set<int> keys_down;
  std::vector<ui::KeyEvent> events;
  bool text_field = false;
  bool connected = true;

  void SetUp() override {
    ui::theme::apply_theme(ui.context(), settings.view.ui_theme);  // as the window starts
    keys.keymap_midi.ports = midi_inputs();
    // Paddle keys work only in a CW mode with the keyer on, so both are set here and single tests
    // take one away.
    settings.view.mode = types::Mode::CWU;
    settings.view.keyer_enabled = true;
  }

  types::Keymap& keymap() { return settings.keymap; }
  void bind(ActionKind a, Trigger t, TriggerSlot slot = TriggerSlot::Primary) { keymap().assign(Action::of(a), slot, t); }

  // Takes the commands out of the queue, so each call returns what was routed since the one
  // before. An extra call in a test would hide commands from the next check.
  std::vector<RadioCommand> sent() { return radio.sent(); }

  // Runs one keyboard step inside a UI frame. The events are dropped afterwards so that a press is
  // seen once, while keys_down carries over and keeps a key held across frames.
  void frame() {
    ui.frame([&] {
      ui::FrameContext f{events, keys_down, text_field, ImVec2(1200, 800), ui::RepaintHandle{}};
      run_keyboard_step({keys, settings, *radio.sink()}, midi_inputs, f, connected);
    });
    events.clear();
  }
  // Records the edge in events and the held state in keys_down. Discrete actions run from the
  // first, push-to-talk and the paddles follow the second.
  void press(int key, int mods = 0) {
    events.push_back({key, 0, ui::KeyAction::Press, mods});
    keys_down.insert(key);
  }
  // Leaves keys_down alone, since a repeating key is already held.
  void repeat(int key) { events.push_back({key, 0, ui::KeyAction::Repeat, 0}); }
  void release(int key) {
    events.push_back({key, 0, ui::KeyAction::Release, 0});
    keys_down.erase(key);
  }
};

RadioCommand paddle(types::PaddleEvent e) { return cmd::KeyerPaddleEvent{e}; }

// ---- bound MIDI controls ----

TEST_F(Keys, MidiNoteOnPushToTalkKeysAndUnkeysWithoutAbortingTheMacro) {
  bind(ActionKind::PttPushToTalk, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 60}));
  run_keymap_actions({keys, settings, *radio.sink()}, note(60, true));
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{true}}));
  EXPECT_TRUE(settings.view.ptt);
  // The safety lane carries releases, so keying must leave it empty.
  EXPECT_FALSE(lane->take().ptt_off);

  // Unlike the release of a held key, a MIDI release adds no AbortCwMacro.
  run_keymap_actions({keys, settings, *radio.sink()}, note(60, false));
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{false}}));
  EXPECT_FALSE(settings.view.ptt);
  EXPECT_TRUE(lane->take().ptt_off);  // the release also took the safety lane

  run_keymap_actions({keys, settings, *radio.sink()}, note(61, true));  // bound to nothing
  EXPECT_TRUE(sent().empty());
}

TEST_F(Keys, MidiFaderOnVolumeSetsTheValueAndTheLiveStateAtOnce) {
  // The range runs from 0 to 1 in absolute mode, so controller value 127 maps to 1.0 and 0 to 0.0.
  bind(ActionKind::Volume, Trigger::midi(MidiBinding{1, MidiMessageKind::ControlChange, 7},
                                         EncoderConfig{EncoderMode::Absolute, {0, 1, 0.05}}));
  run_keymap_actions({keys, settings, *radio.sink()}, cc(7, 127));
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetVolume{1.0}}));
  EXPECT_DOUBLE_EQ(settings.view.volume, 1.0);
  run_keymap_actions({keys, settings, *radio.sink()}, cc(7, 0));  // a controller at 0 reads as a release: still a value
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetVolume{0.0}}));
  EXPECT_DOUBLE_EQ(settings.view.volume, 0.0);
  EXPECT_DOUBLE_EQ(keys.unmute_volume, 1.0);  // the last audible volume, for Mute
}

TEST_F(Keys, MidiDiscreteBindingsRunOnPressOnlyAndPaddlesNeverFromMidi) {
  bind(ActionKind::NbToggle, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 40}));
  bind(ActionKind::CwDit, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 41}));
  settings.view.nb_enabled = false;
  run_keymap_actions({keys, settings, *radio.sink()}, note(40, true));
  const auto on = sent();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_TRUE(on[0].is<cmd::SetNbEnabled>());
  EXPECT_TRUE(settings.view.nb_enabled);  // mirrored
  // The toggle must not run again on release. The check below covers this message and both edges
  // of the dit note.
  run_keymap_actions({keys, settings, *radio.sink()}, note(40, false));
  run_keymap_actions({keys, settings, *radio.sink()}, note(41, true));
  run_keymap_actions({keys, settings, *radio.sink()}, note(41, false));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Keys, TuneStepStaysWithinItsEightStepsAndSendsNothing) {
  // Index 7 is the top step and 0 the bottom one; stepping past either end stays put instead of
  // wrapping round.
  settings.view.tune_step_idx = 7;
  run_bound_action(settings.view, *radio.sink(), BoundAction{Action::of(ActionKind::TuneStepUp), std::nullopt, {}});
  EXPECT_EQ(settings.view.tune_step_idx, 7u);
  settings.view.tune_step_idx = 0;
  run_bound_action(settings.view, *radio.sink(), BoundAction{Action::of(ActionKind::TuneStepDown), std::nullopt, {}});
  EXPECT_EQ(settings.view.tune_step_idx, 0u);
  // From the default keys (Up/Down).
  press(GLFW_KEY_UP);
  frame();
  EXPECT_EQ(settings.view.tune_step_idx, 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Keys, ZoomActionsDropTheirCommands) {
  // The volume command is there to be dropped: it must neither be routed nor change the live
  // volume from 0.5.
  run_bound_action(settings.view, *radio.sink(), BoundAction{Action::of(ActionKind::SpectrumZoomIn), std::nullopt, {cmd::SetVolume{0.9}}});
  EXPECT_TRUE(sent().empty());
  EXPECT_DOUBLE_EQ(settings.view.volume, 0.5);
}

TEST_F(Keys, MirroredCommandsReachTheLiveStateBeforeTheyAreRouted) {
  // These commands have little to do with FilterWider. Mirroring goes by the command and not by
  // the action, so one action can carry the whole mix.
  run_bound_action(settings.view, *radio.sink(), BoundAction{Action::of(ActionKind::FilterWider), std::nullopt,
                                     {cmd::SetRxFilterCustom{0, 150, 2950}, cmd::SetRxMode{1, types::Mode::LSB},
                                      cmd::SetRit{true, -120}, cmd::SetActiveVfo{types::Vfo::B}, cmd::ToggleSplit{true},
                                      cmd::SetVfoBFrequency{14'070'000}, cmd::SetKeyerSpeed{31}}});
  const viewmodel::ViewState& v = settings.view;
  EXPECT_EQ(v.filter_low, 150);
  EXPECT_EQ(v.filter_high, 2950);
  EXPECT_FALSE(v.filter);  // a custom filter is no preset
  EXPECT_EQ(v.mode, types::Mode::LSB);  // whatever the receiver
  EXPECT_TRUE(v.rit_enabled);
  EXPECT_EQ(v.rit_offset_hz, -120);
  EXPECT_TRUE(v.vfo_b_active);
  EXPECT_TRUE(v.split);
  EXPECT_EQ(v.vfo_b_frequency, 14'070'000u);
  EXPECT_EQ(v.keyer_config.speed_wpm, 31);
  // Mirroring does not use a command up: all seven are still routed.
  EXPECT_EQ(sent().size(), 7u);
}

// ---- keys ----

TEST_F(Keys, HeldPttKeyKeysAndItsReleaseAbortsTheMacro) {
  bind(ActionKind::PttPushToTalk, Trigger::key(KeyCode::P));
  press(GLFW_KEY_P);
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{true}}));
  EXPECT_TRUE(settings.view.ptt);
  frame();  // still held: no second edge
  EXPECT_TRUE(sent().empty());
  release(GLFW_KEY_P);
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{false}, cmd::AbortCwMacro{}}));
  EXPECT_FALSE(settings.view.ptt);
  EXPECT_TRUE(lane->take().ptt_off);
}

TEST_F(Keys, HeldPttKeyCountsAsReleasedWhenTheRadioDisconnectsOrTheWindowLosesFocus) {
  bind(ActionKind::PttPushToTalk, Trigger::key(KeyCode::P));
  press(GLFW_KEY_P);
  frame();
  ASSERT_EQ(sent().size(), 1u);
  connected = false;
  // The key stays in keys_down and no release event arrives, so the lost connection alone has to
  // unkey the transmitter.
  frame();  // key still down
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{false}, cmd::AbortCwMacro{}}));
  EXPECT_FALSE(settings.view.ptt);

  connected = true;
  // No new press is queued: the key still held is enough to key again once the radio is back.
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{true}}));
  keys_down.clear();  // what the window host does when the window loses the focus
  // Here too no release event comes, so the release must be found from the key missing in
  // keys_down.
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{false}, cmd::AbortCwMacro{}}));
}

TEST_F(Keys, PaddleKeysNeedTheKeyerACwModeAndARadio) {
  settings.view.keyer_enabled = false;
  press(GLFW_KEY_Z);  // the default dit key
  // The second frame shows that a held key stays silent for as long as the keyer is off, not just
  // on its first frame.
  frame();
  frame();
  EXPECT_TRUE(sent().empty());
  settings.view.keyer_enabled = true;
  // The dit goes down without a new press, because the held key is looked at afresh in each frame.
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DitDown)}));

  press(GLFW_KEY_X);
  frame();
  // Each edge gets a second frame to show that it sends one command. The dit key is held all along
  // and must add none of its own.
  frame();
  release(GLFW_KEY_X);
  frame();
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DashDown), paddle(types::PaddleEvent::DashUp)}));

  settings.view.mode = types::Mode::USB;  // out of CW: the held dit goes up
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DitUp)}));
}

TEST_F(Keys, PaddleKeyReleasesTakeTheSafetyLaneWhenTheRadioQueueIsFull) {
  press(GLFW_KEY_Z);
  press(GLFW_KEY_X);
  frame();
  // Reading the commands here also empties the queue, so the paddle presses are out of the way
  // before it is filled.
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DitDown), paddle(types::PaddleEvent::DashDown)}));
  // take() clears what it returns, so requests found later can come only from the releases.
  EXPECT_FALSE(lane->take().any());
  // Fills the bounded queue until it refuses a command. The paddle releases then cannot pass
  // through it, and a lost one would leave the radio sending.
  while (radio.session.radio_tx->commands.try_send(RadioCommand{cmd::SetVolume{0.5}}).ok()) {
  }
  release(GLFW_KEY_Z);
  release(GLFW_KEY_X);
  frame();
  const radio::SafetyLane::Requests r = lane->take();
  EXPECT_TRUE(r.dit_up);
  EXPECT_TRUE(r.dash_up);
}

TEST_F(Keys, TypingIntoATextFieldKeysNothingButAHeldKeyStillReleases) {
  text_field = true;
  press(GLFW_KEY_Z);
  press(GLFW_KEY_M);  // ModeNext: not run while a text field has the keyboard
  frame();
  EXPECT_TRUE(sent().empty());
  // Both keys go up before the text field lets go of the keyboard, so that the next press of Z is
  // a new edge.
  release(GLFW_KEY_Z);
  release(GLFW_KEY_M);
  text_field = false;
  press(GLFW_KEY_Z);
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DitDown)}));
  text_field = true;
  // The release arrives while a text field has the keyboard. If it were swallowed like typing, the
  // dit would stay down.
  release(GLFW_KEY_Z);
  frame();
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{paddle(types::PaddleEvent::DitUp)}));
}

TEST_F(Keys, AutoRepeatRepeatsStepsButNotToggles) {
  bind(ActionKind::NbToggle, Trigger::key(KeyCode::N));
  settings.view.frequency = 7'000'000;
  settings.view.tune_step_idx = 4;  // 1 kHz
  // Press and repeat land in one frame. The second step starts from the frequency the first has
  // already mirrored into the live state: 7,000,000, then 7,001,000, then 7,002,000.
  press(GLFW_KEY_RIGHT);
  repeat(GLFW_KEY_RIGHT);
  press(GLFW_KEY_N);
  repeat(GLFW_KEY_N);
  frame();
  const auto out = sent();
  // Four events give three commands, because the repeat of the toggle key is ignored.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], RadioCommand{cmd::SetVfoAFrequency{7'001'000}});
  EXPECT_EQ(out[1], RadioCommand{cmd::SetVfoAFrequency{7'002'000}});
  EXPECT_TRUE(out[2].is<cmd::SetNbEnabled>());
  EXPECT_EQ(settings.view.frequency, 7'002'000u);
}

TEST_F(Keys, HoldAndValueActionsAreNotRunFromPresses) {
  bind(ActionKind::PttPushToTalk, Trigger::key(KeyCode::P));
  bind(ActionKind::Volume, Trigger::key(KeyCode::V));
  // With no radio the hold path cannot key, so a SetPtt seen here would have come from the
  // ordinary press path. A key press also carries no value for Volume to take.
  connected = false;  // the PTT key itself is not live
  press(GLFW_KEY_P);
  press(GLFW_KEY_V);
  frame();
  EXPECT_TRUE(sent().empty());
}

// ---- capture ----

TEST_F(Keys, CapturingAValueActionTakesOnlyAControllerWithItsRange) {
  keys.window_open = true;
  keys.window.capture = ui::BindingCapture::start(Action::of(ActionKind::Wpm), TriggerSlot::Primary);
  run_keymap_actions({keys, settings, *radio.sink()}, note(20, true));
  EXPECT_TRUE(keys.window.capture);  // a note cannot drive a value
  // The capture keeps channel 3 and controller 21. The value 64 is not stored, and the range of 5
  // to 60 in steps of 1 comes from the action.
  run_keymap_actions({keys, settings, *radio.sink()}, cc(21, 64, 3));
  EXPECT_FALSE(keys.window.capture);
  const types::KeymapEntry* e = keymap().find(Action::of(ActionKind::Wpm));
  ASSERT_TRUE(e && e->primary);
  EXPECT_EQ(*e->primary, Trigger::midi(MidiBinding{3, MidiMessageKind::ControlChange, 21},
                                       EncoderConfig{EncoderMode::Absolute, {5, 60, 1}}));
  // The message that makes a binding must not also act through it.
  EXPECT_TRUE(sent().empty());
  // The save has to finish before the file is read back.
  rig.wait_saved();
  const PersistedRoot disk = rig.on_disk();
  const types::KeymapEntry* stored = disk.global.keymap.find(Action::of(ActionKind::Wpm));
  ASSERT_TRUE(stored && stored->primary);
  EXPECT_EQ(*stored->primary, *e->primary);
}

TEST_F(Keys, CapturingADiscreteActionTakesAPressOrTheFirstChord) {
  keys.window_open = true;
  keys.window.capture = ui::BindingCapture::start(Action::of(ActionKind::AgcCycle), TriggerSlot::Alt);
  // A release must not bind, or letting go of a note pressed before the capture began would end
  // it.
  run_keymap_actions({keys, settings, *radio.sink()}, note(30, false));  // a release
  EXPECT_TRUE(keys.window.capture);
  press(GLFW_KEY_F21);  // no chord: the capture waits
  frame();
  ASSERT_TRUE(keys.window.capture);
  press(GLFW_KEY_F5, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT);
  frame();
  EXPECT_FALSE(keys.window.capture);
  const types::KeymapEntry* e = keymap().find(Action::of(ActionKind::AgcCycle));
  ASSERT_TRUE(e && e->alt);
  // Control and Shift set the first and third flags.
  EXPECT_EQ(*e->alt, Trigger::key(KeyCode::F5, Modifiers{true, false, true, false}));
  EXPECT_TRUE(sent().empty());  // the capturing press ran no action
}

// The key pressed to bind a paddle or the transmit key keys nothing while it is held; pressed
// again, it works. A paddle key moved to the other paddle counts the same.
TEST_F(Keys, TheKeyPressedToMakeAHoldBindingKeysNothingUntilPressedAgain) {
  struct Case {
    ActionKind action;
    int key;
    RadioCommand down;
  };
  // The cases share one keymap, so bindings made by an earlier case are still there in the next.
  const Case cases[] = {
      {ActionKind::CwDit, GLFW_KEY_Q, paddle(types::PaddleEvent::DitDown)},
      {ActionKind::CwDit, GLFW_KEY_X, paddle(types::PaddleEvent::DitDown)},  // off the dah paddle
      {ActionKind::PttPushToTalk, GLFW_KEY_T, cmd::SetPtt{true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    keys.window_open = true;
    keys.window.capture = ui::BindingCapture::start(Action::of(c.action), TriggerSlot::Alt);
    // Push-to-talk and the paddles follow held keys, so the new binding would key at once if the
    // capturing press were not set aside.
    press(c.key);
    frame();
    EXPECT_FALSE(keys.window.capture);
    const types::KeymapEntry* e = keymap().find(Action::of(c.action));
    ASSERT_TRUE(e && e->alt);
    // GLFW numbers its letter keys in alphabetical order and KeyCode is taken to do the same, so
    // the distance from A carries over: Q is 16 past A in both.
    EXPECT_EQ(*e->alt, Trigger::key(static_cast<KeyCode>(static_cast<int>(KeyCode::A) + (c.key - GLFW_KEY_A)), Modifiers{}));
    // Further frames with the key down catch a suppression that lasts for the capturing frame
    // alone.
    frame();
    frame();
    EXPECT_TRUE(sent().empty());
    // Nothing went down, so nothing may go up; this release merely makes the key usable again.
    release(c.key);
    frame();
    EXPECT_TRUE(sent().empty());
    press(c.key);
    frame();
    EXPECT_EQ(sent(), (std::vector<RadioCommand>{c.down}));
    // Unkeys and discards the resulting commands, so that the next case starts with an empty queue
    // and no key held.
    release(c.key);
    frame();
    (void)sent();
    keys.window_open = false;
  }
}

TEST_F(Keys, EscapeCancelsAFaderCaptureAndOtherKeysAreIgnored) {
  keys.window_open = true;
  keys.window.capture = ui::BindingCapture::start(Action::of(ActionKind::Volume), TriggerSlot::Primary);
  // A copy, not a reference, since it is compared with the keymap after the capture.
  const types::Keymap before = keymap();
  press(GLFW_KEY_A);
  frame();
  EXPECT_TRUE(keys.window.capture);
  // Both keys fall into one frame: B must be passed over without hiding the Escape behind it.
  press(GLFW_KEY_B);
  press(GLFW_KEY_ESCAPE);
  frame();
  EXPECT_FALSE(keys.window.capture);
  EXPECT_EQ(keymap(), before);
}

TEST_F(Keys, TheKeyBindingsWindowIsDrawnWithinTheWindow) {
  keys.window_open = true;
  ui.layout([&] {
    // The step is called directly because frame() fixes the screen at 1200 by 800. This one is 600
    // by 400, and the limits below leave 24 pixels in each direction.
    ui::FrameContext f{events, keys_down, text_field, ImVec2(600, 400), ui::RepaintHandle{}};
    run_keyboard_step({keys, settings, *radio.sink()}, midi_inputs, f, connected);
  });
  EXPECT_NE(ui.find("Reset to defaults"), nullptr);
  ImGuiWindow* w = ImGui::FindWindowByName("⌨ Keybindings");
  ASSERT_NE(w, nullptr);
  EXPECT_LE(w->Size.x, 576.0f);
  EXPECT_LE(w->Size.y, 376.0f);
}

// ---- MIDI events, learning and the key-bindings input ----

TEST_F(Keys, MidiEventsDriveBindingsOnlyFromThisComputer) {
  bind(ActionKind::PttPushToTalk, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 60}));
  keys.learn.mode = 0;
  // The packed word holds the value 100 in its low byte, then note 60, channel 1 and the pressed
  // flag; the leading 0 marks a note and a 1 would mark a controller.
  radio::ev::KeymapInput remote{0, 100u | 60u << 8 | 1u << 16 | 1u << 24};
  // An event counts as remote unless it is marked otherwise, so one whose sender forgets the
  // origin cannot key the transmitter.
  ASSERT_EQ(remote.origin, radio::ev::InputOrigin::Remote);
  on_midi_event({keys, settings, *radio.sink()}, remote);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(settings.view.ptt);
  EXPECT_EQ(keys.learn.seen.size(), 1u);  // learning still sees it

  // Just the origin differs, so it alone explains the other outcome.
  radio::ev::KeymapInput local = remote;
  local.origin = radio::ev::InputOrigin::Local;
  on_midi_event({keys, settings, *radio.sink()}, local);
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{true}}));

  // With a key-bindings input of its own, the keyer's messages are not bindings.
  settings.keymap.keybindings_midi_device = "nanoKONTROL2";
  on_midi_event({keys, settings, *radio.sink()}, local);
  EXPECT_TRUE(sent().empty());
}

TEST(KeymapInputDecoding, UnpacksTheKeyersFields) {
  const MidiMessage m = midi_message_of(radio::ev::KeymapInput{1, 0x7Fu | 21u << 8 | 16u << 16 | 1u << 24});
  EXPECT_EQ(m, (MidiMessage{MidiMessageKind::ControlChange, true, 16, 21, 0x7F}));
  // The top byte and the low byte are both zero here, giving a release with velocity 0.
  EXPECT_EQ(midi_message_of(radio::ev::KeymapInput{0, 60u << 8 | 1u << 16}),
            (MidiMessage{MidiMessageKind::NoteOn, false, 1, 60, 0}));
}

// Stands in for the port opener: it counts attempts, fails while present is false, and keeps the
// sending end so that a test can play messages or close the port.
struct FakeMidi {
  int attempts = 0;
  bool present = false;
  std::vector<std::string> opened;
  runtime::Sender<MidiMessage> tx;

  MidiInputOpener opener() {
    // The opener points back to this object, so it must not be called once the object is gone.
    return [this](const std::string& device) -> Result<KeybindingsMidiInput, std::string> {
      ++attempts;
      if (!present) return Err(std::string("MIDI port not found: ") + device);
      opened.push_back(device);
      auto [t, r] = runtime::Channel<MidiMessage>::unbounded();
      tx = std::move(t);
      return KeybindingsMidiInput{std::move(r), nullptr};
    };
  }
};

TEST_F(Keys, AnUnopenableDeviceWarnsOnceAndIsRetriedEveryTwoSeconds) {
  log::CaptureSink cap("warn");
  FakeMidi midi;
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  keys.open_midi_input = midi.opener();
  // Captured by reference, so moving the local variable moves the clock that the polling reads.
  keys.now = [&] { return now; };
  settings.keymap.keybindings_midi_device = "nanoKONTROL2";

  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 1);
  EXPECT_EQ(cap.count("[keybindings] MIDI device 'nanoKONTROL2' open failed: MIDI port not found: nanoKONTROL2"), 1u);
  // The wait is two seconds with the end included: at 1999 ms nothing happens, and one more
  // millisecond brings the second attempt.
  now += 1999ms;
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 1);
  now += 1ms;
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 2);
  now += 2s;
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 3);
  EXPECT_EQ(cap.count("open failed"), 1u);  // silent retries

  midi.present = true;  // plugged in
  now += 1s;
  // The device is back, but one second after the third attempt is still too early; polling does
  // not notice it before the retry is due.
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 3);
  now += 1s;
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.opened, std::vector<std::string>{"nanoKONTROL2"});
  ASSERT_TRUE(keys.midi_input);
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 4);  // open: nothing more to do

  // Its messages drive the bindings and reach MIDI learning.
  bind(ActionKind::PttPushToTalk, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 60}));
  keys.learn.mode = 0;
  ASSERT_TRUE(midi.tx.try_send(note(60, true)));
  ASSERT_TRUE(midi.tx.try_send(note(60, false)));
  // Both messages wait in the channel and one call handles them in order, so the transmitter keys
  // and then unkeys.
  drain_keybindings_midi({keys, settings, *radio.sink()});
  EXPECT_EQ(sent(), (std::vector<RadioCommand>{cmd::SetPtt{true}, cmd::SetPtt{false}}));
  // Press and release of the same note count as one control.
  EXPECT_EQ(keys.learn.seen.size(), 1u);
  EXPECT_EQ(keys.learn.started_at, now);

  // A port that goes away is opened again.
  midi.tx = {};
  // Dropping the sender has closed the channel, which the drain notices and answers by letting go
  // of the input.
  drain_keybindings_midi({keys, settings, *radio.sink()});
  EXPECT_FALSE(keys.midi_input);
  // The clock has not moved since the port was opened, so this attempt does not wait out the two
  // seconds that follow a failure.
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.attempts, 5);
  EXPECT_TRUE(keys.midi_input);
}

TEST_F(Keys, TheKeyersOwnDeviceClosesTheKeyBindingsInput) {
  FakeMidi midi;
  midi.present = true;
  keys.open_midi_input = midi.opener();
  settings.keymap.keybindings_midi_device = "Launch Control XL";
  poll_midi_devices(keys, settings);
  ASSERT_TRUE(keys.midi_input);
  EXPECT_EQ(keybindings_midi_device_changed(settings), std::optional<std::string>("Launch Control XL"));

  // One device cannot serve both inputs. The keyer takes precedence, so the key-bindings side no
  // longer wants a device and the next poll closes its input without another attempt.
  settings.view.keyer_config.midi_device = "Launch Control XL";
  EXPECT_EQ(keybindings_midi_device_changed(settings), std::nullopt);
  poll_midi_devices(keys, settings);
  EXPECT_FALSE(keys.midi_input);
  // The remembered name goes as well as the input.
  EXPECT_FALSE(keys.midi_device);
  EXPECT_EQ(midi.attempts, 1);

  // Another choice opens at once, without waiting for a retry time.
  settings.view.keyer_config.midi_device.reset();
  settings.keymap.keybindings_midi_device = "nanoKONTROL2";
  poll_midi_devices(keys, settings);
  EXPECT_EQ(midi.opened, (std::vector<std::string>{"Launch Control XL", "nanoKONTROL2"}));
}

TEST(KeyHintLine, ListsTheTransmitAndPaddleKeys) {
  types::Keymap k = types::Keymap::default_keymap();
  EXPECT_EQ(key_hint_line(k), "Space:TX  Z:DIT  X:DAH");
  // A second binding adds an entry of its own after the primary one, so DAH appears twice below.
  k.assign(Action::of(ActionKind::CwDah), TriggerSlot::Alt, Trigger::midi(MidiBinding{1, MidiMessageKind::NoteOn, 61}));
  // Space belongs to PttToggle in the default keymap, so clearing that slot removes the TX entry
  // and leaves no gap in the line.
  k.assign(Action::of(ActionKind::PttToggle), TriggerSlot::Primary, std::nullopt);
  EXPECT_EQ(key_hint_line(k), "Z:DIT  X:DAH  MIDI Note 61 ch1:DAH");
  EXPECT_EQ(key_hint_line(types::Keymap{}), "");
}

}  // namespace
}  // namespace tamrix::gui
