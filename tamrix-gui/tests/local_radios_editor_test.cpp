// The radios editor in headless frames: sections, headers, add and remove, role candidates,
// the rows of each kind of radio, and the settings file the edited list becomes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "clip_check.hpp"
#include "headless_ui.hpp"
#include "local_radios/rows.hpp"
#include "tamrix/base/json_record.hpp"
#include "tamrix/devices/registry.hpp"
#include "tamrix/gui/local_radios.hpp"
#include "tamrix/gui/settings_file.hpp"

namespace tamrix::gui {
namespace {

using types::CompositeConfig;
using types::Flex1500Config;
using types::RadioSet;
using types::RtlConfig;
using types::TraditionalConfig;
using ui::testing::HeadlessUi;

// The written JSON without its layout (the texts here hold no white space).
std::string compact(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

// Leaves host and baud unset. An unset host makes this a cable rig, while a host that is set, even
// to empty text, makes a network entry.
TraditionalConfig serial_rig(std::string radio, std::string port) {
  TraditionalConfig e;
  e.radio = std::move(radio);
  e.port = std::move(port);
  return e;
}

// Draws the editor into a headless window and acts on it by item label. The editor, the radio set
// and the name lists persist between frames, as in a running window. The action helpers clear
// seen, draw frames that gather the editor's answers in it, and return it.
class Editor : public ::testing::Test {
 protected:
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // The window is 3000 points high so that long forms fit without scrolling and their items can
    // be reached by the mouse.
    ImGui::SetNextWindowSize(ImVec2(width, 3000));
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    const LocalRadioNames names{ports, inputs, outputs};
    const LocalRadiosResult r = editor.draw(radios, names, problems, &ui.fonts());
    // Answers are combined as bits because a click spans several frames and the editor may report
    // the change in just one of them. Assigning instead would let a later Nothing erase it.
    seen = static_cast<LocalRadiosResult>(static_cast<int>(seen) | static_cast<int>(r));
    ImGui::End();
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) ui.frame(drawer());
  }
  // Clicks and returns what the editor answered over the click's frames.
  LocalRadiosResult click(std::string_view label) {
    // Clearing here limits the returned answer to this click; whatever earlier frames reported is
    // dropped.
    seen = LocalRadiosResult::Nothing;
    EXPECT_TRUE(ui.click(label, drawer())) << label;
    frames();  // the layout after the click, for the next one
    return seen;
  }
  // Opens a combo box and picks one of its labels.
  LocalRadiosResult choose(std::string_view combo, std::string_view choice) {
    // The first click opens the list and the extra frame draws its entries, so that the second
    // click can find its label. The returned answer covers the second click alone, since click
    // clears seen.
    click(combo);
    frames();
    return click(choice);
  }
  // A click on empty space closes an open list.
  void dismiss() {
    // This point is near the lower right corner of the 1200 by 3000 window, away from the rows.
    ui.mouse_move(ImVec2(1150, 2950));
    ui.mouse_button(0, true);
    frames();
    ui.mouse_button(0, false);
    frames(2);
  }
  // Frames enough that the next press is not taken as a double click.
  void pause() { frames(20); }
  // Presses at the item's centre, moves dx points sideways and releases, with a frame after each
  // stage because ImGui samples the mouse once per frame. The pause matters because a double click
  // on an ImGui drag field turns it into a text field, and the value would then not follow the
  // mouse.
  LocalRadiosResult drag(std::string_view label, float dx) {
    pause();
    seen = LocalRadiosResult::Nothing;
    const ui::testing::ObservedItem* item = ui.find(label);
    EXPECT_NE(item, nullptr) << label;
    if (!item) return seen;
    const ImVec2 at = item->center();
    ui.mouse_move(at);
    ui.mouse_button(0, true);
    frames();
    ui.mouse_move(ImVec2(at.x + dx, at.y));
    frames();
    ui.mouse_button(0, false);
    frames();
    return seen;
  }
  // Clicks the field for focus, optionally empties it, then types. The answer covers the typed
  // text alone: seen is cleared after the erasing, so a call that only empties a field must be
  // checked through the stored value.
  LocalRadiosResult type_into(std::string_view field, std::string_view text, bool clear_first = false) {
    pause();
    click(field);
    if (clear_first) {
      // Control is set both as a key event and in the ImGui state for the select-all, and released
      // in both before Backspace, which then arrives as a plain key and deletes the selection.
      ui.key(GLFW_KEY_LEFT_CONTROL, true);
      ui.io().KeyCtrl = true;
      ui.press_key(GLFW_KEY_A, drawer());
      ui.key(GLFW_KEY_LEFT_CONTROL, false);
      ui.io().KeyCtrl = false;
      ui.press_key(GLFW_KEY_BACKSPACE, drawer());
    }
    seen = LocalRadiosResult::Nothing;
    ui.type(text);
    frames(2);
    return seen;
  }
  bool shown(std::string_view label) const { return ui.find(label) != nullptr; }
  // Whether the header of this text is drawn and open.
  bool open(std::string_view header) const {
    // A header that is not drawn also gives false, so a false answer does not tell closed from
    // absent.
    const auto* h = ui.find(header);
    return h && h->selected;
  }

  HeadlessUi ui{{1200, 3000}};
  float width = 1200;
  LocalRadiosEditor editor;
  RadioSet radios;
  // No serial port is known by default; a test that needs some fills ports itself. The audio lists
  // share one name, and the outputs have a second one.
  std::vector<std::string> ports, inputs{"USB Audio CODEC"}, outputs{"USB Audio CODEC", "Speakers"};
  std::vector<std::string> problems;
  LocalRadiosResult seen = LocalRadiosResult::Nothing;
};

// ---- the frame ----

TEST_F(Editor, AnEmptySetOffersEveryAddButtonButNoComposite) {
  ui.layout(drawer());
  for (const char* label : {"Rescan ports & audio", "Transceivers (CAT)", "Add a rig on a cable",
                            "Add an Icom on the network", "SDR hardware (USB)", "Add an RTL-SDR", "Add a FLEX-1500",
                            "Composite radios", "No radios configured yet to combine."})
    EXPECT_TRUE(shown(label)) << label;
  EXPECT_FALSE(shown("Add a composite radio"));
  // Drawing without input must report nothing, or the caller would take an idle frame for an edit.
  EXPECT_EQ(seen, LocalRadiosResult::Nothing);
}

// A header is a title, three spaces and a description. For a CAT entry the title is the name, else
// the port or host, else "(new radio)". The radio key is matched trimmed and without regard to
// case, so " FT-991A " is known, while the unknown ic9700 reads as the X6100. A network entry
// without a control port shows 50001.
TEST(LocalRadiosHeaders, TextsOfEachKind) {
  TraditionalConfig ft991 = serial_rig(" FT-991A ", "/dev/ttyUSB0");
  TraditionalConfig unknown = serial_rig("ic9700", "/dev/ttyUSB1");
  TraditionalConfig net_empty;
  // Set but empty: the entry is already a network radio, it just has no address yet.
  net_empty.host = "";
  TraditionalConfig net = net_empty;
  net.host = "192.168.1.20";
  TraditionalConfig named_net = net;
  named_net.name = "Shack 705";
  named_net.control_port = 50011;
  TraditionalConfig no_port;
  no_port.radio = "ic7300";
  EXPECT_EQ(cat_header_text(ft991), "/dev/ttyUSB0   FT-991A (CAT) · /dev/ttyUSB0");
  EXPECT_EQ(cat_header_text(unknown), "/dev/ttyUSB1   X6100 (CAT) · /dev/ttyUSB1");
  EXPECT_EQ(cat_header_text(net_empty), "(new radio)   network · no address yet");
  EXPECT_EQ(cat_header_text(net), "192.168.1.20   network · 192.168.1.20:50001");
  EXPECT_EQ(cat_header_text(named_net), "Shack 705   network · 192.168.1.20:50011");
  EXPECT_EQ(cat_header_text(no_port), "(new radio)   IC-7300 (CAT) · no port chosen");

  RtlConfig one;
  one.device_index = 1;
  EXPECT_EQ(rtl_header_text(one), "RTL-SDR #1   100.000 MHz · 2.4 MS/s");
  RtlConfig hf;
  // Frequencies show three decimals of a megahertz, giving 7.100, and rates one decimal: 960,000
  // samples per second is 0.96 and rounds to 1.0.
  hf.frequency = 7'100'000;
  hf.sample_rate = 960'000;
  hf.name = "  ";  // blank: the number stands in
  EXPECT_EQ(rtl_header_text(hf), "RTL-SDR #0   7.100 MHz · 1.0 MS/s");
  EXPECT_EQ(flex_header_text(Flex1500Config{}), "FLEX-1500   14.100 MHz");

  TraditionalConfig named = serial_rig("ft991a", "/dev/ttyUSB0");
  named.name = "FT-991A";
  RadioSet set;
  // The candidate's id comes from the name in lower case, "FT-991A" to "ft-991a", which is what
  // the tx role below refers to.
  set.traditional = {named};
  const auto candidates = role_candidates(set);
  CompositeConfig c;
  c.roles.tx = "ft-991a";
  // The set holds no RTL-SDR, so this reference finds no candidate and the header falls back to
  // the id itself, trimmed.
  c.roles.rx_audio = " rtl-0 ";
  EXPECT_EQ(composite_header_text(c, 0, candidates), "Composite #1   TX FT-991A · RX rtl-0");
  c.roles.tx.reset();
  c.name = "Station";
  // Index 4 would be shown as number 5, but a name takes the place of the number.
  EXPECT_EQ(composite_header_text(c, 4, candidates), "Station   TX (unset) · RX rtl-0");
}

TEST(LocalRadiosHeaders, BlankIsUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(std::optional<std::string>{}));
  // Besides the ASCII space and tab, the text holds a no-break space, an ideographic space and a
  // thin space. The cut sequence below is the first two of the three bytes of that ideographic
  // space.
  EXPECT_TRUE(is_blank(std::string_view(" \t\u00a0\u3000\u2009")));
  EXPECT_FALSE(is_blank(std::string_view(" a ")));
  EXPECT_FALSE(is_blank(std::string_view("\xe3\x80")));  // a cut sequence is not white space
}

// A CAT entry qualifies with a port or a host that is not blank, so the first and third entries
// drop out. FLEX entries are left out altogether. The order is CAT first, then RTL, which decides
// what a new composite picks up.
TEST(LocalRadiosCandidates, CatWithPortOrHostThenRtlNeverFlex) {
  RadioSet set;
  TraditionalConfig no_port;
  no_port.radio = "qmx";
  TraditionalConfig blank_host;
  blank_host.host = " ";
  set.traditional = {no_port, serial_rig("qmx", "/dev/ttyACM0"), blank_host};
  TraditionalConfig net;
  net.host = "ic705.local";
  set.traditional.push_back(net);
  set.rtl = {RtlConfig{}};
  set.flex1500 = {Flex1500Config{}};
  // Ids are lower case with other characters turned into dashes: "qmx" and the last part of
  // /dev/ttyACM0 give qmx-ttyacm0, and the host ic705.local gives cat-ic705-local. The last field
  // says whether the radio can transmit.
  const std::vector<RoleCandidate> want{
      {"qmx-ttyacm0", "/dev/ttyACM0", true}, {"cat-ic705-local", "ic705.local", true}, {"rtl-0", "RTL-SDR #0", false}};
  EXPECT_EQ(role_candidates(set), want);
}

// Adds one entry of each kind and compares it with its expected defaults. New entries start with
// an open header, which lets the user fill them in at once.
TEST_F(Editor, AddedEntriesHaveTheirDefaultsAndOpenInTheNextFrame) {
  ui.layout(drawer());
  EXPECT_EQ(click("Add a rig on a cable"), LocalRadiosResult::Changed);
  ASSERT_EQ(radios.traditional.size(), 1u);
  EXPECT_EQ(radios.traditional[0].radio, "ic7300");
  EXPECT_FALSE(radios.traditional[0].port.has_value()) << "no serial port is known";
  EXPECT_TRUE(open("(new radio)   IC-7300 (CAT) · no port chosen"));

  // With ports known, a new cable rig takes the first one, and its id gains the port's last part:
  // ic7300-ttyusb3. The entry added before has no port, so its id is the bare model key.
  ports = {"/dev/ttyUSB3", "/dev/ttyUSB4"};
  click("Add a rig on a cable");
  click("Add an Icom on the network");
  ASSERT_EQ(radios.traditional.size(), 3u);
  EXPECT_EQ(radios.traditional[1].port, "/dev/ttyUSB3");
  // Each new entry carries its own id from the start.
  EXPECT_EQ(radios.traditional[0].id, "ic7300");
  EXPECT_EQ(radios.traditional[1].id, "ic7300-ttyusb3");
  // Comparing the whole entry also proves that no other field was filled in. The empty host is
  // what makes it a network radio.
  TraditionalConfig net;
  net.id = "icom-lan";
  net.host = "";
  net.control_port = 50001;
  EXPECT_EQ(radios.traditional[2], net);
  EXPECT_TRUE(open("(new radio)   network · no address yet"));

  EXPECT_EQ(click("Add an RTL-SDR"), LocalRadiosResult::Changed);
  ASSERT_EQ(radios.rtl.size(), 1u);
  RtlConfig rtl;
  rtl.id = "rtl-0";
  EXPECT_EQ(radios.rtl[0], rtl);
  // The default receive-only range runs from 0 to 5 GHz, so a new RTL-SDR starts with its
  // receive-only box ticked.
  EXPECT_EQ(radios.rtl[0].rx_only_bands, (types::RangeList{{0, 5'000'000'000}}));
  EXPECT_TRUE(open("RTL-SDR #0   100.000 MHz · 2.4 MS/s"));

  // One FLEX-1500 at most: its button goes while one exists and comes back after removal.
  EXPECT_EQ(click("Add a FLEX-1500"), LocalRadiosResult::Changed);
  Flex1500Config flex;
  flex.id = "flex1500";
  EXPECT_EQ(radios.flex1500, std::vector<Flex1500Config>{flex});
  EXPECT_TRUE(radios.flex1500[0].rx_only_bands.empty());
  frames();
  EXPECT_FALSE(shown("Add a FLEX-1500"));
  ASSERT_TRUE(open("FLEX-1500   14.100 MHz"));
  // The FLEX body's button is the last "Remove this radio" drawn (the CAT bodies come first).
  const ui::testing::ObservedItem* last = nullptr;
  // The loop keeps overwriting the pointer, so it ends on the last match. The button's label is
  // shared by the open bodies, so the press below goes by position instead of by label.
  for (const auto& item : ui.items())
    if (item.label == "Remove this radio") last = &item;
  ASSERT_NE(last, nullptr);
  ui.mouse_move(last->center());
  ui.mouse_button(0, true);
  frames();
  ui.mouse_button(0, false);
  frames(2);
  EXPECT_TRUE(radios.flex1500.empty());
  EXPECT_TRUE(shown("Add a FLEX-1500"));
}

// A port udev does not list (here a pseudo-terminal) is typed beside the list; what does not
// exist or is no character device is refused with the cause, and nothing is stored. At the
// window's widths of 1200 and 800 points.
TEST_F(Editor, ATypedPortPathIsCheckedThenStored) {
  // A pseudo-terminal gives a real character device without hardware. Its path exists while the
  // master end is open, so the master is closed only after the last check. O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname may return a static buffer that a later call overwrites, so the path is copied into a
  // string at once.
  const std::string pty = ::ptsname(master);
  // The process id in the name keeps test processes running side by side from sharing the file.
  // The temporary stream closes at the end of its statement, so the file is written before the
  // path is tried.
  const std::filesystem::path plain = std::filesystem::temp_directory_path() / fmt::format("tamrix-port-{}", ::getpid());
  std::ofstream(plain) << "not a port";

  for (const float w : {1200.0f, 800.0f}) {
    SCOPED_TRACE(w);
    width = w;
    // Both the radio set and the editor start over for the second width; otherwise the text and
    // refusal from the first pass would carry into it.
    radios = {};
    editor = {};
    radios.traditional = {serial_rig("ic7300", "/dev/ttyUSB0")};
    ui.layout(drawer());
    const ui::testing::ObservedItem* field = ui.find("##port_path");
    ASSERT_NE(field, nullptr);
    // The field's right edge must lie within the window, also at the narrower width.
    EXPECT_LE(field->max.x, w);

    struct Case {
      std::string typed;
      std::string refusal;
    };
    const Case refused[] = {
        {"/dev/tamrix-no-such-port", "/dev/tamrix-no-such-port does not exist"},
        {plain.string(), plain.string() + " is not a character device, so it is no serial port"},
    };
    for (const Case& c : refused) {
      type_into("##port_path", c.typed, true);
      ui.press_key(GLFW_KEY_ENTER, drawer());
      frames(2);
      // The port stored before must survive a refused path, and the cause must be on screen beside
      // it.
      EXPECT_EQ(radios.traditional[0].port, "/dev/ttyUSB0") << c.typed;
      EXPECT_TRUE(shown(c.refusal)) << c.refusal;
    }
    type_into("##port_path", pty, true);
    // Cleared once more so that the answer checked below comes from pressing Enter, not from the
    // typing before it.
    seen = LocalRadiosResult::Nothing;
    ui.press_key(GLFW_KEY_ENTER, drawer());
    frames(2);
    EXPECT_EQ(radios.traditional[0].port, pty);
    EXPECT_TRUE(list_changed(seen));
    EXPECT_FALSE(editor.typed_port.problem);
    // The title and description both derive from the port, so the expected header is computed from
    // the entry after the change.
    EXPECT_TRUE(shown(cat_header_text(radios.traditional[0])));
  }
  // Empty text gets a hint on what to type rather than a message about a missing file. An
  // acceptable path gives no problem at all.
  EXPECT_EQ(serial_port_path_problem(""), "Type the port's path, e.g. /dev/ttyUSB0.");
  EXPECT_EQ(serial_port_path_problem(pty), std::nullopt);
  std::filesystem::remove(plain);
  ::close(master);
}

// A CAT entry that is the sole one of its kind starts open, even with other kinds present. With
// two CAT entries both start closed.
TEST_F(Editor, HeadersStartClosedExceptALoneCatEntry) {
  radios.traditional = {serial_rig("qmx", "/dev/ttyACM0")};
  radios.rtl = {RtlConfig{}};
  radios.flex1500 = {Flex1500Config{}};
  radios.composite = {CompositeConfig{}};
  ui.layout(drawer());
  EXPECT_TRUE(open("/dev/ttyACM0   QMX+ (CAT) · /dev/ttyACM0"));
  EXPECT_FALSE(open("RTL-SDR #0   100.000 MHz · 2.4 MS/s"));
  EXPECT_FALSE(open("FLEX-1500   14.100 MHz"));
  EXPECT_FALSE(open("Composite #1   TX (unset) · RX (unset)"));

  // ImGui remembers which headers are open, so the second case uses a new context and a new
  // editor; in the old one the first header would still be open.
  HeadlessUi fresh{{1200, 3000}};
  radios.traditional.push_back(serial_rig("qmx", "/dev/ttyACM1"));
  LocalRadiosEditor other;
  auto two = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 3000));
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    other.draw(radios, LocalRadioNames{}, {});
    ImGui::End();
  };
  fresh.layout(two);
  EXPECT_FALSE(fresh.find("/dev/ttyACM0   QMX+ (CAT) · /dev/ttyACM0")->selected);
  EXPECT_FALSE(fresh.find("/dev/ttyACM1   QMX+ (CAT) · /dev/ttyACM1")->selected);
}

TEST_F(Editor, RemovalWaitsForTheListAndTheRestMoveUp) {
  // With three CAT entries the headers start closed, so the first is opened by hand. Its body is
  // then the one that shows a remove button, which makes the label unambiguous.
  radios.traditional = {serial_rig("qmx", "/dev/a"), serial_rig("qmx", "/dev/b"), serial_rig("qmx", "/dev/c")};
  ui.layout(drawer());
  click("/dev/a   QMX+ (CAT) · /dev/a");
  frames();
  EXPECT_EQ(click("Remove this radio"), LocalRadiosResult::Changed);
  ASSERT_EQ(radios.traditional.size(), 2u);
  EXPECT_EQ(radios.traditional[0].port, "/dev/b");
  EXPECT_EQ(radios.traditional[1].port, "/dev/c");
}

// The answer is a set of bits: a rescan alone must not count as a list change, or the caller would
// treat a mere rescan as an edit. The combined value satisfies both tests.
TEST_F(Editor, RescanIsItsOwnRequestAndBothCanComeTogether) {
  ui.layout(drawer());
  EXPECT_EQ(click("Rescan ports & audio"), LocalRadiosResult::Rescan);
  EXPECT_TRUE(rescan_asked(LocalRadiosResult::Rescan));
  EXPECT_FALSE(list_changed(LocalRadiosResult::Rescan));
  EXPECT_TRUE(list_changed(LocalRadiosResult::ChangedAndRescan) && rescan_asked(LocalRadiosResult::ChangedAndRescan));
  EXPECT_EQ(click("Add an RTL-SDR"), LocalRadiosResult::Changed);
}

TEST_F(Editor, CompositeProblemsAreListedAtTheTop) {
  // What the registry says about a composite without a transmitter.
  radios.rtl = {RtlConfig{}};
  CompositeConfig c;
  c.name = "Station";
  c.roles.rx_audio = "rtl-0";
  c.roles.spectrum = "rtl-0";
  radios.composite = {c};
  devices::DeviceRegistry registry;
  // The text comes from the registry's own check, so this test follows what that check really
  // returns. The editor adds "Composite: " in front.
  problems = devices::build_device_registry(radios, registry);
  ui.layout(drawer());
  EXPECT_TRUE(shown("Composite: composite 'Station' is missing a tx/rx_audio/spectrum role"));
}

// The longest problem the registry gives, in an editor as wide as the window at its smallest:
// wrapped, whole.
TEST_F(Editor, ALongCompositeProblemWrapsInsideTheEditor) {
  problems = {"composite 'Station': spectrum source is the same radio as tx while rx_audio is a different radio \u2014 "
              "a single VFO can't serve both the TX frequency and an independent panadapter. Use a dedicated spectrum "
              "source."};
  auto narrow = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 3000));
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    editor.draw(radios, LocalRadioNames{ports, inputs, outputs}, problems, &ui.fonts());
    ImGui::End();
  };
  // The check is set up before the layout whose drawing it judges. Finding the full text as a
  // single label also shows that wrapping did not cut it.
  ui::testing::ClipCheck clip;
  ui.layout(narrow);
  EXPECT_TRUE(shown("Composite: " + problems.front()));
  EXPECT_TRUE(clip.faults().empty()) << clip.report();
}

// ---- composites and their roles ----

TEST_F(Editor, CompositesNeedACandidateToBeShown) {
  radios.composite = {CompositeConfig{}, CompositeConfig{}};
  // A rig without a port is no candidate, so there is nothing to combine. The two stored
  // composites are then hidden but kept, and appear once the RTL-SDR is added.
  TraditionalConfig no_port;
  no_port.radio = "qmx";
  radios.traditional = {no_port};
  ui.layout(drawer());
  EXPECT_FALSE(shown("Composite #1   TX (unset) · RX (unset)"));
  EXPECT_TRUE(shown("No radios configured yet to combine."));
  click("Add an RTL-SDR");
  frames();
  EXPECT_TRUE(shown("Composite #1   TX (unset) · RX (unset)"));
  EXPECT_TRUE(shown("Composite #2   TX (unset) · RX (unset)"));
  EXPECT_TRUE(shown("Add a composite radio"));
}

// The roles of a new composite are prefilled from the candidates. The transmit role accepts just
// those that can transmit; with a lone RTL-SDR it stays unset, while receive audio takes rtl-0.
TEST_F(Editor, ANewCompositeTakesTheFirstCandidates) {
  radios.rtl = {RtlConfig{}};
  ui.layout(drawer());
  click("Add a composite radio");
  ASSERT_EQ(radios.composite.size(), 1u);
  EXPECT_FALSE(radios.composite[0].roles.tx.has_value()) << "an RTL-SDR cannot transmit";
  EXPECT_EQ(radios.composite[0].roles.rx_audio, "rtl-0");
  frames();
  EXPECT_TRUE(open("Composite #1   TX (unset) · RX RTL-SDR #0"));
  EXPECT_EQ(local_radios::role_preview(radios.composite[0].roles.tx, role_candidates(radios), false), "(none)");
  click("##role");  // Transmit: an empty list
  frames();
  int listed = 0;
  // Labels are compared whole, so the composite's header, which merely contains this text, is not
  // counted.
  for (const auto& item : ui.items()) listed += item.label == "RTL-SDR #0";
  EXPECT_EQ(listed, 0) << "an RTL-SDR is never offered to transmit";
}

TEST_F(Editor, RoleSelectorsListAndStore) {
  // The name gives the id ic-7300, with a dash, not the model key ic7300. The roles below store
  // that id.
  TraditionalConfig rig = serial_rig("ic7300", "/dev/ttyUSB0");
  rig.name = "IC-7300";
  radios.traditional = {rig};
  radios.rtl = {RtlConfig{}};
  ui.layout(drawer());
  click("IC-7300   IC-7300 (CAT) · /dev/ttyUSB0");  // the lone CAT header starts open: close it
  click("Add a composite radio");
  // A reference into the vector, valid because the test adds and removes no composite from here
  // on.
  const CompositeConfig& c = radios.composite.at(0);
  EXPECT_EQ(c.roles.tx, "ic-7300");
  EXPECT_EQ(c.roles.rx_audio, "ic-7300");
  EXPECT_EQ(c.roles.spectrum, "ic-7300");
  EXPECT_FALSE(c.roles.control.has_value());
  EXPECT_FALSE(c.name.has_value());
  EXPECT_EQ(c.tracking, types::CompositeTracking{});
  EXPECT_EQ(c.tx_sequencing, types::TxSequencing{});
  frames();
  // Computed once and reused to the end, since the radios that supply the candidates do not change
  // after this.
  const auto candidates = role_candidates(radios);
  EXPECT_EQ(local_radios::role_preview(c.roles.control, candidates, true), "(same as transmit)");

  // The four role combo boxes in grid order: Transmit, Receive audio, Panadapter, Dial master.
  auto combo = [&](int n) {
    int k = 0;
    for (const auto& item : ui.items())
      if (item.label == "##role" && k++ == n) return item.center();
    ADD_FAILURE() << "no role selector " << n;
    return ImVec2{};
  };
  // Opens by position for the same reason: a click by label could not say which of the four is
  // meant.
  auto open_combo = [&](int n) {
    ui.mouse_move(combo(n));
    ui.mouse_button(0, true);
    frames();
    ui.mouse_button(0, false);
    frames(2);
  };
  auto listed = [&](std::string_view label) {
    int count = 0;
    for (const auto& item : ui.items()) count += item.label == label;
    return count;
  };
  // The transmit list holds the rig once and leaves out the RTL-SDR, though both are candidates.
  open_combo(0);
  EXPECT_EQ(listed("IC-7300"), 1);
  EXPECT_EQ(listed("RTL-SDR #0"), 0);
  dismiss();

  // The dial master may be a receiver too, so the RTL-SDR is listed here. The extra entry stands
  // for an unset role: choosing it removes the stored id instead of copying the transmit id.
  open_combo(3);
  EXPECT_EQ(listed("(same as transmit)"), 1);
  EXPECT_EQ(listed("RTL-SDR #0"), 1);
  EXPECT_EQ(click("RTL-SDR #0"), LocalRadiosResult::Changed);
  EXPECT_EQ(radios.composite[0].roles.control, "rtl-0");
  frames();
  open_combo(3);
  EXPECT_EQ(click("(same as transmit)"), LocalRadiosResult::Changed);
  EXPECT_FALSE(radios.composite[0].roles.control.has_value());

  // A stored id with a trailing space: the selector shows it as stored, the header matches it.
  radios.composite[0].roles.rx_audio = "rtl-0 ";
  EXPECT_EQ(local_radios::role_preview(radios.composite[0].roles.rx_audio, candidates, false), "rtl-0 ");
  EXPECT_EQ(composite_header_text(radios.composite[0], 0, candidates), "Composite #1   TX IC-7300 · RX RTL-SDR #0");
}

// A number dragged to 0 is stored as absent, which keeps an untouched composite's JSON free of
// empty objects. The drags far past the ends show the limits: 0 to 5000 ms for the delay and -100
// to 100 ppm for the calibration.
TEST_F(Editor, CompositeNumbersStoreZeroAsAbsentAndStayInRange) {
  radios.rtl = {RtlConfig{}};
  CompositeConfig c;
  c.roles.rx_audio = "rtl-0";
  radios.composite = {c};
  ui.layout(drawer());
  click("Composite #1   TX (unset) · RX RTL-SDR #0");
  frames();
  drag("##rx_offset", 30);
  ASSERT_TRUE(radios.composite[0].tracking.rx_offset_hz.has_value());
  EXPECT_GT(*radios.composite[0].tracking.rx_offset_hz, 0);
  EXPECT_NE(json::to_json(radios.composite[0]).find("tracking"), std::string::npos);
  // Set by hand to a known start: 100 Hz and 10 points to the left at 10 Hz each give exactly 0.
  // The value must then be gone, and the whole tracking object with it.
  radios.composite[0].tracking.rx_offset_hz = 100;
  drag("##rx_offset", -10);  // 10 Hz a point: back to 0
  EXPECT_FALSE(radios.composite[0].tracking.rx_offset_hz.has_value()) << *radios.composite[0].tracking.rx_offset_hz;
  EXPECT_EQ(json::to_json(radios.composite[0]).find("tracking"), std::string::npos);

  // 6000 points overshoot the upper limit and stop at 5000. Dragging 8000 back from there reaches
  // 0, which is stored as absent.
  drag("##pre_tx_delay", 6000);
  EXPECT_EQ(radios.composite[0].tx_sequencing.pre_tx_delay_ms, 5000u);
  drag("##pre_tx_delay", -8000);
  EXPECT_FALSE(radios.composite[0].tx_sequencing.pre_tx_delay_ms.has_value());
  drag("##rx_cal", 4000);
  EXPECT_EQ(radios.composite[0].tracking.rx_cal_ppm, 100.0);
  // Here the range has a negative side, so the same long drag runs through 0 and stops at the
  // lower limit.
  drag("##rx_cal", -8000);
  EXPECT_EQ(radios.composite[0].tracking.rx_cal_ppm, -100.0);

  // Follows: absent reads as the RX frequency; choosing it stores "rx".
  EXPECT_EQ(local_radios::follow_label(std::nullopt), "the RX frequency (VFO A)");
  // The label was already showing, yet picking it counts as a change, because an absent value
  // becomes a stored one.
  EXPECT_EQ(choose("##follows", "the RX frequency (VFO A)"), LocalRadiosResult::Changed);
  EXPECT_EQ(radios.composite[0].tracking.spectrum_follows, types::SpectrumFollow::Rx);

  // An offset no receiver can reach is kept and named in the row.
  radios.composite[0].tracking.spectrum_offset_hz = 10'000'000'001;
  frames();
  EXPECT_TRUE(shown("Beyond ±10 GHz: the shifted frequency is outside what any receiver tunes."));
  EXPECT_EQ(local_radios::offset_problem(-10'000'000'000), std::nullopt);
}

// ---- CAT rows ----

TEST_F(Editor, CatRowsOfACableRig) {
  ui.layout(drawer());
  click("Add a rig on a cable");
  frames();
  // A reference into the vector: adding or removing a CAT entry later in this test would leave it
  // dangling.
  TraditionalConfig& e = radios.traditional.at(0);
  EXPECT_EQ(local_radios::cat_short_label(local_radios::cat_model_index(e)), "IC-7300 (CAT)");
  // No speed is stored yet, so the row shows the model's default: 19200 here and 9600 after the
  // change to the QMX+. Switching models leaves baud unset, which is why the shown speed follows
  // the model.
  EXPECT_EQ(local_radios::shown_baud(e), 19200u);
  EXPECT_TRUE(shown("Radio's own panadapter"));
  EXPECT_TRUE(local_radios::shown_cat_spectrum(e));
  EXPECT_TRUE(ui.find("##rf_gain_poll")->selected);
  EXPECT_FALSE(ui.find("##force_data")->selected);
  EXPECT_FALSE(shown("CW keying port"));

  EXPECT_EQ(choose("##model", "QMX+ (CAT)"), LocalRadiosResult::Changed);
  EXPECT_EQ(e.radio, "qmx");
  EXPECT_EQ(local_radios::shown_baud(e), 9600u);
  EXPECT_FALSE(e.baud.has_value());
  frames();
  EXPECT_FALSE(shown("Radio's own panadapter"));
  // Dragging starts from the shown default and stores a value for the first time, so from here the
  // speed no longer follows the model.
  drag("##baud", 10);
  ASSERT_TRUE(e.baud.has_value());
  EXPECT_GT(*e.baud, 9600u);

  // With no serial ports known.
  EXPECT_TRUE(choose("##port", "no serial ports found") == LocalRadiosResult::Nothing);
  dismiss();
  EXPECT_EQ(choose("##device", "USB Audio CODEC"), LocalRadiosResult::Changed);
  EXPECT_EQ(e.audio_in, "USB Audio CODEC");
  // The system default is stored as an absent name, not as this label.
  EXPECT_EQ(choose("##device", "(system default)"), LocalRadiosResult::Changed);
  EXPECT_FALSE(e.audio_in.has_value());

  // The keying line: DTR, then a keying port row with only the CAT port to offer.
  EXPECT_EQ(choose("##cwline", "DTR"), LocalRadiosResult::Changed);
  EXPECT_EQ(e.cw_key_line, "dtr");
  frames();
  EXPECT_TRUE(shown("CW keying port"));
  click("##cwport");
  frames();
  EXPECT_TRUE(shown("(the CAT port)"));
  EXPECT_FALSE(shown("/dev/ttyUSB0"));
  dismiss();

  // Stored in upper case, the line matches no choice but its port row stays.
  e.cw_key_line = "DTR";
  e.cw_key_port = "/dev/ttyUSB9";
  click("##cwline");
  frames();
  EXPECT_EQ(local_radios::cw_line_preview(e.cw_key_line), "(none)");
  for (const char* label : {"DTR", "RTS"}) EXPECT_FALSE(ui.find(label)->selected) << label;
  EXPECT_TRUE(shown("CW keying port"));
  EXPECT_EQ(click("(none)"), LocalRadiosResult::Changed);
  frames();
  EXPECT_FALSE(e.cw_key_line.has_value());
  EXPECT_FALSE(shown("CW keying port"));
  // Clearing the line hides the port row but keeps the stored port, so choosing a line again finds
  // it.
  EXPECT_EQ(e.cw_key_port, "/dev/ttyUSB9");

  // An unknown model reads as the X6100 and choosing it replaces the key.
  e.radio = "ic9700";
  frames();
  EXPECT_FALSE(shown("Radio's own panadapter"));
  EXPECT_EQ(local_radios::cat_short_label(local_radios::cat_model_index(e)), "X6100 (CAT)");
  choose("##model", "X6100 (CAT)");
  EXPECT_EQ(e.radio, "x6100");
}

// A name is stored as typed, surrounding spaces included, but text of spaces alone or an emptied
// field removes it. Headers and ids then fall back to the port or model.
TEST_F(Editor, CatNamesAndABaudOfZero) {
  radios.traditional = {serial_rig("qmx", "/dev/ttyACM0")};
  ui.layout(drawer());
  TraditionalConfig& e = radios.traditional[0];
  EXPECT_EQ(type_into("##name", "   "), LocalRadiosResult::Changed);
  EXPECT_FALSE(e.name.has_value()) << "spaces only make no name";
  // Here clear_first matters: without it the text would be appended to what the field already
  // holds.
  type_into("##name", " Shack ", true);
  EXPECT_EQ(e.name, " Shack ");
  type_into("##name", "", true);
  EXPECT_FALSE(e.name.has_value());

  // Zero is neither corrected nor replaced by the model's default. It is kept and explained in the
  // row, unlike an absent speed, which shows the default.
  e.baud = 0;
  frames();
  EXPECT_TRUE(shown("A speed of 0 baud cannot open the port: set the rig's CAT speed."));
  EXPECT_EQ(e.baud, 0u) << "kept as stored";
}

TEST_F(Editor, NetworkRowsAndAMaskedPassword) {
  ui.layout(drawer());
  click("Add an Icom on the network");
  frames();
  TraditionalConfig& e = radios.traditional.at(0);
  for (const char* label : {"Host", "Control port", "Username", "Password", "Radio's own panadapter"})
    EXPECT_TRUE(shown(label)) << label;
  // The cable rows must be missing, since a network radio has no serial port or keying line of its
  // own here.
  for (const char* label : {"Model", "CAT port", "Baud", "Rig audio in", "CW keying line"})
    EXPECT_FALSE(shown(label)) << label;
  // For a network entry the panadapter default depends on the host: off while it is empty, on as
  // soon as an address is typed.
  EXPECT_FALSE(local_radios::shown_cat_spectrum(e)) << "no host yet";
  type_into("##host", "192.168.1.20");
  EXPECT_EQ(e.host, "192.168.1.20");
  EXPECT_TRUE(local_radios::shown_cat_spectrum(e));
  type_into("##host", "", true);
  // Emptying the host must leave it set to empty text. An unset host would turn the entry into a
  // cable rig and swap its rows.
  ASSERT_TRUE(e.host.has_value()) << "an emptied host keeps the entry on the network";
  EXPECT_EQ(*e.host, "");

  type_into("##password", "hunter2");
  ASSERT_TRUE(e.password.has_value());
  // The plain text is reachable through expose alone; formatting the whole set must not reveal it.
  EXPECT_EQ(e.password->expose(), "hunter2");
  // The password is stored but never printed.
  EXPECT_EQ(fmt::format("{}", radios).find("hunter2"), std::string::npos);
}

// A stored hook command is shown, and the window says it is not run: the console runs none.
TEST_F(Editor, HookCommandsAreShownNotEdited) {
  // The commands are placed in the set directly, since the editor shows them as text and has no
  // field for them.
  TraditionalConfig e = serial_rig("qmx", "/dev/ttyACM0");
  e.pre_connect = "rigpower on";
  e.post_disconnect = "rigpower off";
  radios.traditional = {e};
  ui.layout(drawer());
  EXPECT_TRUE(shown("Before connecting: rigpower on"));
  EXPECT_TRUE(shown("After disconnecting: rigpower off"));
  EXPECT_TRUE(shown("The console does not run these commands; they are edited in the settings file, not here."));
}

// ---- RTL-SDR and FLEX-1500 rows ----

TEST_F(Editor, RtlRows) {
  ui.layout(drawer());
  click("Add an RTL-SDR");
  frames();
  RtlConfig& e = radios.rtl.at(0);
  EXPECT_FALSE(ui.find("manual")->selected);
  EXPECT_FALSE(shown("##gain_db"));
  EXPECT_FALSE(ui.find("##bias_tee")->selected);
  EXPECT_TRUE(ui.find("##dc_block")->selected);
  EXPECT_TRUE(ui.find("##rx_only")->selected);

  click("manual");
  // An absent gain means automatic. Ticking the box stores 30.0, and unticking removes the value,
  // so the gain set by the slider in between is not remembered.
  EXPECT_EQ(e.gain_db, 30.0);
  frames();
  EXPECT_TRUE(shown("##gain_db"));
  drag("##gain_db", 40);
  EXPECT_NE(e.gain_db, 30.0);
  click("manual");
  EXPECT_FALSE(e.gain_db.has_value());
  click("manual");
  EXPECT_EQ(e.gain_db, 30.0) << "a fresh manual gain, not the last slider value";

  EXPECT_EQ(click("##rx_only"), LocalRadiosResult::Changed);
  // Unticked means an explicit empty list, which must be written as []. Leaving it out would bring
  // back the default range on the next load, and with it the ticked box.
  EXPECT_TRUE(e.rx_only_bands.empty());
  EXPECT_NE(compact(json::to_json(e)).find(R"("rx_only_bands":[])"), std::string::npos) << json::to_json(e);
  click("##rx_only");
  EXPECT_EQ(e.rx_only_bands, types::default_rx_only_bands());

  type_into("##name", "  ");
  EXPECT_FALSE(e.name.has_value());

  // Rates the dongle refuses stay stored and are named in the row.
  e.sample_rate = 0;
  frames();
  EXPECT_TRUE(shown("The dongle refuses 0 Hz: it runs at 225001–300000 Hz or 900001–3200000 Hz."));
  // These are the edges of the two accepted ranges plus the usual rate. The refused ones below lie
  // one step outside: 225,000 and 300,001 around the lower range, 900,000 and 3,200,001 around the
  // upper.
  for (std::uint32_t ok : {225'001u, 300'000u, 900'001u, 2'400'000u, 3'200'000u}) {
    e.sample_rate = ok;
    EXPECT_EQ(local_radios::rtl_rate_problem(e), std::nullopt) << ok;
  }
  for (std::uint32_t bad : {225'000u, 300'001u, 900'000u, 3'200'001u}) {
    e.sample_rate = bad;
    EXPECT_NE(local_radios::rtl_rate_problem(e), std::nullopt) << bad;
  }
}

TEST_F(Editor, FlexRowsAndAntennas) {
  Flex1500Config f;
  // "com" is an accepted second spelling of the transverter port, while "foo" is unknown and reads
  // as the antenna jack.
  f.rx_antenna = "com";
  f.tx_antenna = "foo";
  radios.flex1500 = {f};
  ui.layout(drawer());
  click("FLEX-1500   14.100 MHz");
  frames();
  Flex1500Config& e = radios.flex1500[0];
  EXPECT_EQ(local_radios::antenna_label(local_radios::antenna_index(e.rx_antenna)), "Transverter TX / COM");
  EXPECT_EQ(local_radios::antenna_label(local_radios::antenna_index(e.tx_antenna)), "Antenna jack (PA)");
  EXPECT_TRUE(ui.find("##dc_block")->selected);
  EXPECT_TRUE(ui.find("##iq_balance")->selected);
  // Choosing the label already shown rewrites the stored spelling to "xvtx". The selector touches
  // the receive antenna alone, so the unknown transmit key survives.
  EXPECT_EQ(choose("##antenna", "Transverter TX / COM"), LocalRadiosResult::Changed);
  EXPECT_EQ(e.rx_antenna, "xvtx");
  EXPECT_EQ(e.tx_antenna, "foo") << "an unknown key stays until another is chosen";
  drag("##lo_offset", 20);
  // An offset that was not stored would read as 0 here and fail, so this checks both that the drag
  // stored a value and that it lies above 3800.
  EXPECT_GT(e.lo_offset_hz.value_or(0), 3800u);
}

// ---- the settings file ----

TEST(LocalRadiosFile, AnEditedSetRoundTripsThroughTheSettingsFileAndTheRegistry) {
  // Follows one set through the JSON text, the settings file, the reader and the registry. The
  // entries cover a cable rig, a network rig with a password, an RTL-SDR with its bands cleared, a
  // bare FLEX and a composite.
  RadioSet set;
  TraditionalConfig rig = serial_rig("qmx", "/dev/ttyACM0");
  rig.name = "QMX";
  rig.cw_key_line = "dtr";
  TraditionalConfig net;
  net.host = "192.168.1.20";
  net.control_port = 50001;
  net.username = "op";
  net.password = Secret("hunter2");
  set.traditional = {rig, net};
  RtlConfig rtl;
  rtl.rx_only_bands.clear();  // unticked "Receive-only"
  set.rtl = {rtl};
  set.flex1500 = {Flex1500Config{}};
  CompositeConfig c;
  // Refers to the rig through the id derived from its name, "QMX" to "qmx". If that derivation
  // changed, the registry check at the end would report a missing role.
  c.roles.tx = "qmx";
  c.roles.rx_audio = "rtl-0";
  c.roles.spectrum = "rtl-0";
  set.composite = {c};

  const std::string text = compact(json::to_json(set));
  // Fields at their defaults are left out, so the RTL entry consists of its empty list alone, and
  // the FLEX entry below is an empty object that must still be written to count as one radio.
  EXPECT_NE(text.find(R"("rtl":[{"rx_only_bands":[]}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("flex1500":[{}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("composite":[{"roles":{"tx":"qmx","rx_audio":"rtl-0","spectrum":"rtl-0"}}])"),
            std::string::npos)
      << "zeros and unset objects absent: " << text;
  EXPECT_EQ(text.find("baud"), std::string::npos);

  // Through the settings store: a private file, read back by the settings reader.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tamrix-radios-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "settings.json").string();
  {
    // The inner scope destroys the store before the file's mode and content are looked at.
    SettingsStore store(path, real_file_system());
    PersistedRoot root;
    root.global.local_radios = set;
    store.save_settings(root);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner read and write, nothing for group or others. The mask drops the file type bits that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds a password";
  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto root = parse_root(file);
  ASSERT_TRUE(root) << file;
  // The comparison includes the password, so the file must hold its real value even though
  // formatting the set hides it.
  EXPECT_EQ(root.value().global.local_radios, set);
  std::filesystem::remove_all(dir);

  devices::DeviceRegistry registry;
  // An empty list of problems shows that the composite's role ids found their radios after the
  // reload.
  EXPECT_TRUE(devices::build_device_registry(root.value().global.local_radios, registry).empty());
  EXPECT_EQ(registry.cat_entries().size(), 2u);
  EXPECT_EQ(registry.rtl_entries().size(), 1u);
  EXPECT_EQ(registry.flex1500_entries().size(), 1u);
  ASSERT_EQ(registry.composite_entries().size(), 1u);
  // Registry entries keep the order of the set, so index 1 is the network radio, and its password
  // arrives intact for the connection.
  EXPECT_EQ(registry.cat_entries()[1].network->password.expose(), "hunter2");
}

}  // namespace
}  // namespace tamrix::gui
