/*
 * Runs the toolkit without a window: input setters write straight into the context's io, and
 * frame() then builds one frame from it while on_item() records what is drawn. Records gather in
 * building_ and become items_ once the frame is complete, so find() and click() work on the last
 * finished frame. A frame must therefore have drawn an item before it can be clicked.
 */
#include "headless_ui.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tamrix/ui/gl_paint.hpp"

namespace tamrix::ui::testing {

namespace {

// The same key map the GLFW back end installs, so tests and the window agree on key codes.
void map_keys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
  io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
  io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
  io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
  io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
  io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
  io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
  io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
  io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
  io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
  io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
  io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

}  // namespace

HeadlessUi::HeadlessUi(ImVec2 display_size) {
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display_size;
  // Toolkit time moves by this fixed step whatever the real clock says: 30 frames are half a
  // second.
  io.DeltaTime = 1.0f / 60.0f;
  map_keys(io);
  ImGui::StyleColorsDark();
  fonts_ = FontSet::build(*io.Fonts);
  io.FontDefault = fonts_->default_font();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the atlas if nothing has yet, which NewFrame requires; the pixels
  // themselves go unused.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  set_item_observer(ctx_, this);
}

HeadlessUi::~HeadlessUi() {
  ImGui::DestroyContext(ctx_);
}

// Selects this context first, so input set through it reaches this instance even when a test holds
// several.
ImGuiIO& HeadlessUi::io() {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetIO();
}

void HeadlessUi::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(ctx_);
  begin_gl_paint_frame();
  building_.clear();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  // Swapped only after drawing, so a find() made inside draw() still sees the previous frame.
  items_.swap(building_);
  ImGuiIO& io = ImGui::GetIO();
  // wheel() adds to these, so they are zeroed here to keep one turn from scrolling later frames
  // too.
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
}

void HeadlessUi::on_item(const DrawnItem& item) {
  building_.push_back(
      {std::string(item.label), item.min, item.max, item.enabled, item.selected, std::string(item.inner_text)});
}

// "Gain##rx" is found by "Gain##rx" or by "Gain"; with duplicates the first one drawn wins. Don't
// keep the pointer across frame(), which replaces the records.
const ObservedItem* HeadlessUi::find(std::string_view label) const {
  for (const auto& it : items_) {
    const std::string_view l = it.label;
    if (l == label || l.substr(0, l.find("##")) == label) return &it;
  }
  return nullptr;
}

bool HeadlessUi::click(std::string_view label, const std::function<void()>& draw) {
  const ObservedItem* item = find(label);
  if (!item) return false;
  // Copied out now, because the frames below replace the record that item points to.
  const ImVec2 at = item->center();
  mouse_move(at);
  mouse_button(0, true);
  frame(draw);
  mouse_button(0, false);
  frame(draw);
  return true;
}

void HeadlessUi::mouse_move(ImVec2 pos) { io().MousePos = pos; }
void HeadlessUi::mouse_button(int button, bool down) { io().MouseDown[button] = down; }
void HeadlessUi::wheel(float vertical, float horizontal) {
  io().MouseWheel += vertical;
  io().MouseWheelH += horizontal;
}
void HeadlessUi::key(int glfw_key, bool down) {
  // KeysDown has 512 entries; codes outside it, such as GLFW_KEY_UNKNOWN (-1), are dropped.
  if (glfw_key >= 0 && glfw_key < 512) io().KeysDown[glfw_key] = down;
}
void HeadlessUi::press_key(int glfw_key, const std::function<void()>& draw) {
  key(glfw_key, true);
  frame(draw);
  key(glfw_key, false);
  frame(draw);
}
void HeadlessUi::type(std::string_view utf8) {
  std::string s(utf8);
  io().AddInputCharactersUTF8(s.c_str());
}
bool HeadlessUi::type_into(std::string_view field, std::string_view typed, const std::function<void()>& draw) {
  // Ctrl must be down in the frame that sees the press, and is let go even when the field is not
  // found.
  io().KeyCtrl = true;
  const bool found = click(field, draw);
  io().KeyCtrl = false;
  if (!found) return false;
  // The text waits for a frame without Ctrl, and Enter for a frame that has taken in the text. A
  // successful call runs draw seven times in all.
  frame(draw);
  type(typed);
  frame(draw);
  press_key(GLFW_KEY_ENTER, draw);
  frame(draw);
  return true;
}

}  // namespace tamrix::ui::testing
