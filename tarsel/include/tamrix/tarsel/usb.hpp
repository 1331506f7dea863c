#pragma once
// The USB host layer over usbfs and sysfs.
#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/device.hpp"
#include "tamrix/tarsel/endpoint_read.hpp"
#include "tamrix/tarsel/enumeration.hpp"
#include "tamrix/tarsel/error.hpp"
#include "tamrix/tarsel/transfer.hpp"
