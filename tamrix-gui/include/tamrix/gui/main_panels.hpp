#pragma once
// The window's meter block, control strip, banners and emulator window as the frame shows them:
// their state in the application record and the calls of the frame's steps.
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/panels/panels.hpp"

namespace tamrix::gui {

struct MainPanelsState {
  ui::meters::MeterState meter;           // the window's one meter block
  ui::panels::LastCopiedBytes last_copied;  // the one-byte values last copied into the view
  double noise_fraction = 1e-4;           // the emulator window's copy of the noise slider
};

}  // namespace tamrix::gui
