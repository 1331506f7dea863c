#pragma once
// Opening a configured CAT transceiver: over the network, through a host serial provider, or
// on its serial port directly with up to five attempts.
//
//   CatOpenResult radio = co_await open_cat_radio(rt, entry);
//   if (!radio) { /* not opened: radio.error() is the reason, as logged */ }
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tamrix/cat/transceiver.hpp"
#include "tamrix/devices/icom_network.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/devices/serial_host.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::devices {

// The direct road's retry plan and the network road's settings; tests shorten the waits.
struct CatOpenOptions {
  std::uint32_t attempts = 5;
  runtime::Duration retry_delay = std::chrono::milliseconds(200);
  IcomNetworkOptions network;
  // A hosting program's serial provider: a port is opened through it when there is one.
  SerialHost serial_host;
  // The ports a failed direct open lists; empty: those udev knows.
  serial_host::PortEnumerator list_ports;
};

// The driver of `entry`, or why it could not be opened (the text logged under
// tamrix_devices::cat). The serial opens run on the blocking pool; the drivers' tasks on `rt`.
runtime::Task<CatOpenResult> open_cat_radio(runtime::RuntimeHandle rt, CatRadioEntry entry, CatOpenOptions options = {});

// "200ms", "6s", "1.5s", "250µs".
std::string compact_duration(runtime::Duration d);

}  // namespace tamrix::devices
