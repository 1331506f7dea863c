#pragma once
// The panadapter as the window holds it: the GPU renderer, the spectrum view it draws and the
// central panel's pointer state, clock and paints. UI thread only.
#include <memory>

#include "tamrix/ui/spectrum/panel.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::gui {

struct PanadapterRecord {
  std::shared_ptr<ui::spectrum::GpuSpectrumRenderer> renderer;
  std::unique_ptr<ui::spectrum::SpectrumView> spectrum;
  ui::spectrum::PanelContext panel;

  // Forgets the traces (after transmitting, a disconnect): no old peaks stay on the screen.
  void clear_history();
};

}  // namespace tamrix::gui
