#pragma once
// Opening a configured CAT transceiver: over the network, through a host serial provider, or
// on its serial port directly with up to five attempts.
//
//   std::shared_ptr<cat::Transceiver> radio = co_await open_cat_radio(rt, entry);
//   if (!radio) { /* not opened; the reason is in the log */ }
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tamrix/cat/transceiver.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::devices {

// The direct road's retry plan; tests shorten the wait.
struct CatOpenTimings {
  std::uint32_t attempts = 5;
  runtime::Duration retry_delay = std::chrono::milliseconds(200);
};

// The driver of `entry`, or nullptr when it could not be opened (logged under
// tamrix_devices::cat). The serial opens run on the blocking pool; the drivers' tasks on `rt`.
runtime::Task<std::shared_ptr<cat::Transceiver>> open_cat_radio(runtime::RuntimeHandle rt, CatRadioEntry entry,
                                                                CatOpenTimings timings = {});

// "200ms", "6s", "1.5s", "250µs".
std::string compact_duration(runtime::Duration d);

}  // namespace tamrix::devices
