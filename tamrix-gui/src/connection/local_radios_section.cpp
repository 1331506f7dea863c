// The "Radios on this computer" header of the connection panel's Direct mode and what its
// editor asks for: a registry rebuild and a save after a change, fresh device lists on a rescan.
#include <fmt/format.h>

#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/local_radios.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui {

void radios_on_this_computer(const ConnectionPanelRecords& r) {
  ConnectionPanelState& p = r.panel;
  types::RadioSet& radios = r.settings.local_radios;
  const std::size_t count = radios.traditional.size() + radios.rtl.size() + radios.flex1500.size() + radios.composite.size();
  const std::string title = count == 0 ? std::string("Radios on this computer") : fmt::format("Radios on this computer ({})", count);
  p.local_radios_open = ui::collapsing_header(title, p.local_radios_open);
  if (!p.local_radios_open) return;
  DeviceLists& lists = r.device_lists;
  const LocalRadioNames names{lists.serial_ports, lists.capture_devices, lists.playback_devices};
  const LocalRadiosResult result = p.local_radios.draw(radios, names, lists.registry_notes, p.fonts);
  if (list_changed(result)) {
    lists.registry_notes = r.actions.build_registry(radios);
    r.settings.persist_settings();
  }
  if (rescan_asked(result)) r.actions.rescan_devices();
}

}  // namespace tamrix::gui
