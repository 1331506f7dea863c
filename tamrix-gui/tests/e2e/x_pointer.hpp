#pragma once
// The mouse as the X server delivers it (XTest): real pointer motion and button events, which
// the window toolkit reads exactly as it reads a user's. Kept apart from files that include the
// toolkit or the test framework, whose names Xlib's macros collide with.
#include <memory>

namespace tamrix::gui::testing {

class XPointer {
 public:
  XPointer();
  ~XPointer();
  // False when there is no display or it lacks the XTest extension.
  bool usable() const;
  // Moves the pointer to screen pixel (x, y) and waits until the server has done it.
  void move_to(int x, int y);
  // Presses or releases button 1 (left), 2 (middle) or 3 (right).
  void button(int number, bool down);
  // Presses or releases the key of an X keysym name ("z", "t"); it goes to the window with the
  // keyboard focus.
  void key(const char* keysym, bool down);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::gui::testing
