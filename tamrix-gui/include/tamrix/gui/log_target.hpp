#pragma once
// The log target of the application's window side.

namespace tamrix::gui {

inline constexpr const char* kAppTarget = "tamrix_gui::app";

}  // namespace tamrix::gui
